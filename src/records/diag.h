// The diagnostics log's records: one metadata-only entry and the query filter, with the scrubbing
// that every sender and the store apply to an entry's detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/fmt.h"
#include "base/json.h"
#include "base/text.h"

namespace ludra::records {

// The longest detail kept, in bytes, before the ellipsis.
inline constexpr size_t kDiagDetailMax = 240;

// The detail with every run of white space made one blank, both ends trimmed, and cut to
// kDiagDetailMax bytes followed by "…" when longer. The cut counts bytes, so it may split a
// character; the JSON writer shows such a broken tail as U+FFFD.
inline std::string ScrubDetail(std::string_view detail) {
  return fmt::cut_bytes_raw(text::collapse_space(detail), kDiagDetailMax, "\u2026");
}

// One diagnostic entry: what happened and how it failed, never task content.
struct DiagEntry {
  int64_t id = 0;       // given by the database; ignored on append
  int64_t ts = 0;       // Unix seconds; 0 on append means now
  std::string level{};  // "info" when empty
  std::string component{};
  std::string event{};
  std::string task_id{};
  std::string task_type{};
  std::string project{};
  std::string worker{};
  std::string model{};
  std::string stage{};
  int64_t dur_ms = 0;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  std::string err_class{};
  std::string detail{};  // always stored scrubbed

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &DiagEntry::id),
        json::field("ts", &DiagEntry::ts),
        json::field("level", &DiagEntry::level),
        json::field("component", &DiagEntry::component),
        json::field("event", &DiagEntry::event),
        json::field("taskId", &DiagEntry::task_id),
        json::field("taskType", &DiagEntry::task_type),
        json::field("project", &DiagEntry::project),
        json::field("worker", &DiagEntry::worker),
        json::field("model", &DiagEntry::model),
        json::field("stage", &DiagEntry::stage),
        json::field("durMs", &DiagEntry::dur_ms),
        json::field("tokensIn", &DiagEntry::tokens_in),
        json::field("tokensOut", &DiagEntry::tokens_out),
        json::field("errClass", &DiagEntry::err_class),
        json::field("detail", &DiagEntry::detail),
    };
  }
};

// Conditions of a diagnostics query; empty or zero fields select everything.
struct DiagFilter {
  std::string level{};
  std::string task_id{};
  int64_t since = 0;  // Unix seconds; rows at or after it
  int64_t limit = 0;  // 0 or below means 200
};

}  // namespace ludra::records
