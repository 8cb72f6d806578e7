// What the browser pages show beside the raw records: short identifiers, ages, joined lists, the
// model tags of a worker and the name of a task's worker, and the app icon in PNG.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "api/respond.h"
#include "records/codecs.h"
#include "records/task.h"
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

// Rows of a page sent as they are made, in pieces of about 64 KiB: each row is a section of a row
// template of web/ expanded with its short values alone, and its long text (a brief, a message's
// body) is written in place of the template's LONG_TEXT mark a piece at a time, escaped as the
// template escapes, so that the page holds a piece and one row's short values whatever its rows
// hold.
class PageRows {
 public:
  PageRows(net::ResponseWriter& w, std::string_view row_template);
  [[nodiscard]] Status Add(const char* section,
                           const std::function<void(ctemplate::TemplateDictionary&)>& fill,
                           std::string_view long_text);
  // Sends what is held.
  [[nodiscard]] Status Flush();

 private:
  net::ResponseWriter& w_;
  std::string_view template_;
  std::string out_;
};

// A list of a page's rows, in the place of the template's value mark_name.
struct PageList {
  const char* mark_name;
  std::function<Status(PageRows&)> rows;
};

// Answers 200 with the page expanded from its template, each list's rows (lists in the order their
// marks come in the page) written through PageRows in its place as they are read. A list that
// fails after the head went out gives the answer up.
void SendListedPage(net::ResponseWriter& w, std::string_view page_template,
                    ctemplate::TemplateDictionary& dict, std::string_view row_template,
                    std::span<const PageList> lists);

// A page sink that charges each page (bytes_of its records) to the request's party while each
// of its records is handed to each.
template <class T>
std::function<Status(std::span<T>)> ChargedRows(const net::Request& r, size_t (*bytes_of)(const T&),
                                                std::function<Status(const T&)> each) {
  return [like = std::make_shared<const net::Charge>(r.charge(net::Held::kept)), bytes_of,
          each = std::move(each)](std::span<T> page) -> Status {
    size_t bytes = 0;
    for (const T& item : page) bytes += bytes_of(item);
    net::Charge charge = like->sibling(net::Held::kept);
    if (Status st = TakeKept(charge, bytes); !st) return st;
    for (const T& item : page) {
      if (Status st = each(item); !st) return st;
    }
    return {};
  };
}

// The tasks of filter in the store's order, in pages charged as ChargedRows charges them.
[[nodiscard]] Status ForEachTask(net::Request& r, const records::TaskFilter& filter,
                                 const std::function<Status(const records::Task&)>& each);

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
