// What the browser pages show beside the raw records: short identifiers, ages, joined lists, the
// model tags of a worker and the name of a task's worker, and the app icon in PNG.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "records/codecs.h"
#include "records/worker.h"

namespace ctemplate {
class TemplateDictionary;
}

namespace ludra::api {

// The personal board's sign-in form (with sign-up when the coordinator allows it), as a visitor
// without a session sees "/my" and "/app" under authentication.
void SignInPage(const Settings& cfg, net::ResponseWriter& w);

// Expands the template of web/ with that name into out (DO_NOT_STRIP); false when it cannot be
// parsed or expanded. Each template is parsed once, on first use.
bool ExpandWebTemplate(std::string_view name, const ctemplate::TemplateDictionary& dict,
                       std::string& out);

// The text when it has 8 bytes or fewer, else its first 8 bytes.
std::string shortID(std::string_view text);

// How long ago Unix time t was, seen at now: "—" for 0, "just now" for the future, then "42s ago",
// "5m ago", "3h ago", "2d ago" (whole units, remainder dropped).
std::string ago(int64_t t, int64_t now);

// The items joined with ", ".
std::string joinTexts(const records::StrList& items);

// "model (provider)", where the provider "ollama" reads "local".
std::string modelTag(const records::Endpoint& endpoint);

// The name of the worker a task is assigned to: the registered worker's name, else the first 8
// bytes of the identifier, or "—" when the task has none.
std::string resolveWorker(std::string_view assigned_worker,
                          const std::map<std::string, std::string, std::less<>>& names);

// The app icon, size × size pixels, as PNG bytes. Each size is drawn once per process; later
// calls (and calls waiting while it is drawn) get the same bytes.
std::string iconPNG(int size);

}  // namespace ludra::api
