// Joining again rewrites the runner configuration file: what joining writes replaces what an
// earlier join wrote there, and everything a person added (other keys, endpoints joining did not
// detect itself) is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ludra::cli {

struct MergedRunnerFile {
  std::string text;                         // the file to write: two-space indented JSON
  std::vector<std::string> kept_keys;       // keys of the earlier file kept, in file order
  std::vector<std::string> kept_endpoints;  // "provider model" of each kept endpoint
};

// fresh: the configuration joining builds now (a JSON object; "endpoints" its detected entries).
// earlier: the existing file's text, or none. ollama_listed: the local model server's address when
// its models were listed now; its earlier entries are then replaced by the fresh ones. An earlier
// endpoint equal in provider, address and model to a fresh one is replaced by it. An earlier file
// that is not a JSON object is an error, so that nothing in it is lost.
[[nodiscard]] Result<MergedRunnerFile> MergeRunnerFile(
    std::string_view fresh, const std::optional<std::string>& earlier,
    const std::optional<std::string>& ollama_listed);

}  // namespace ludra::cli
