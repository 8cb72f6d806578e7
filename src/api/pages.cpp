// The status page of the fleet and queue, and the documents that make the personal board an
// installable web app: its manifest, service worker and icons.
#include "api/pages.h"

#include <ctemplate/template.h>
#include <ctemplate/template_emitter.h>
#include <ctemplate/template_modifiers.h>
#include <png.h>

#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "api/handler.h"
#include "api/respond.h"
#include "api/web_files.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "net/framing.h"
#include "store/store.h"

namespace ludra::api {

namespace {

constexpr std::string_view kNone = "\u2014";  // an em dash
constexpr std::string_view kStatusTemplate = "status.html";
const std::string kLocal = "local";  // how a model served by Ollama on the worker is tagged

using Dict = ctemplate::TemplateDictionary;
using NameMap = std::map<std::string, std::string, std::less<>>;

ctemplate::TemplateString Text(std::string_view s) {
  return ctemplate::TemplateString(s.data(), s.size());
}

// Tasks read from the store at a time: at most this many, and of texts of about this many bytes
// (a large task is a page alone).
constexpr size_t kTaskPage = 256;
constexpr size_t kTaskPageBytes = 256 << 10;
// Rows go out in pieces of about this size as they are made.
constexpr size_t kPageChunk = 64 << 10;
// Stands where a row's long text goes. Every text of the page's own is escaped, so no value can
// spell it.
constexpr std::string_view kLongTextMark = "<!--long-->";

// Stands where a page's list of rows goes, as kLongTextMark does for a text.
std::string ListMark(std::string_view name) { return "<!--list:" + std::string(name) + "-->"; }

// What the template's automatic escaping does to a value in the page's text.
void AppendEscaped(std::string& out, std::string_view value) {
  ctemplate::StringEmitter emitter(&out);
  ctemplate::html_escape.Modify(value.data(), value.size(), nullptr, &emitter, "");
}

// The row count beside a section's heading, and the "none" row when it has no rows.
void RowsOrNone(Dict& dict, const char* count_name, const char* none_section, size_t rows) {
  dict.SetIntValue(count_name, static_cast<long>(rows));
  if (rows == 0) dict.ShowSection(none_section);
}

void AddWorkers(Dict& dict, const json::List<records::Worker>& workers,
                const std::map<std::string, records::StrList, std::less<>>& models_by_machine,
                int64_t now) {
  for (const records::Worker& worker : workers) {
    Dict* row = dict.AddSectionDictionary("WORKERS");
    row->SetValue("NAME", Text(worker.name));
    row->SetValue("STATUS", Text(worker.status));
    row->SetValue("CAPS", joinTexts(worker.capabilities));
    auto models = models_by_machine.find(worker.name);
    if (models != models_by_machine.end() && !models->second.empty()) {
      row->SetValueAndShowSection("MODELS", joinTexts(models->second), "HAS_MODELS");
    } else {
      row->ShowSection("NO_MODELS");
    }
    row->SetValue("LAST_SEEN", ago(worker.last_heartbeat, now));
  }
  RowsOrNone(dict, "WORKER_ROWS", "NO_WORKERS", workers.size());
}

constexpr std::string_view kStatusRows = "status_rows.html";

// The page's four kinds of task: every status word but the three is waiting.
enum class Kind { in_progress, waiting, done, failed };

Kind KindOf(std::string_view status) {
  if (status == records::kTaskClaimed) return Kind::in_progress;
  if (status == records::kTaskDone) return Kind::done;
  if (status == records::kTaskFailed) return Kind::failed;
  return Kind::waiting;
}

// The counts of the heading; the rows are written as the page goes out, so that neither the
// tasks being worked nor a backlog is held whole.
Status AddTaskCounts(store::Store& s, Dict& dict) {
  auto counts = s.CountTasksByStatus();
  if (!counts) return fail(counts.error());
  std::array<int64_t, 4> by_kind{};
  for (const auto& [status, n] : *counts) by_kind[static_cast<size_t>(KindOf(status))] += n;
  int64_t in_progress = by_kind[static_cast<size_t>(Kind::in_progress)];
  int64_t queued = by_kind[static_cast<size_t>(Kind::waiting)];
  int64_t done = by_kind[static_cast<size_t>(Kind::done)];
  int64_t failed = by_kind[static_cast<size_t>(Kind::failed)];
  dict.SetIntValue("IN_PROGRESS_TASKS", static_cast<long>(in_progress));
  dict.SetIntValue("QUEUED_TASKS", static_cast<long>(queued));
  dict.SetIntValue("DONE_TASKS", static_cast<long>(done));
  dict.SetIntValue("FAILED_TASKS", static_cast<long>(failed));
  RowsOrNone(dict, "IN_PROGRESS_ROWS", "NO_IN_PROGRESS", static_cast<size_t>(in_progress));
  RowsOrNone(dict, "QUEUED_ROWS", "NO_QUEUED", static_cast<size_t>(queued));
  return {};
}

// One row of the status page's task tables.
Status AddTaskRow(PageRows& rows, const char* section, const records::Task& task,
                  const NameMap* names) {
  return rows.Add(
      section,
      [&](Dict& row) {
        row.SetValue("ID", shortID(task.id));
        if (names != nullptr) row.SetValue("WORKER", resolveWorker(task.assigned_worker, *names));
        row.SetIntValue("PRIORITY", static_cast<long>(task.priority));
        row.SetValue("TYPE", Text(task.type));
        row.SetValue("PROJECT", Text(task.project));
      },
      task.brief);
}

void AddProjects(Dict& dict, const json::List<records::Project>& projects, int64_t now) {
  for (const records::Project& project : projects) {
    Dict* row = dict.AddSectionDictionary("PROJECTS");
    row->SetValue("NAME", Text(project.name));
    row->SetValue("CREATED", ago(project.created, now));
  }
  RowsOrNone(dict, "PROJECT_ROWS", "NO_PROJECTS", projects.size());
}

void AddEndpoints(Dict& dict, const json::List<records::Endpoint>& endpoints) {
  for (const records::Endpoint& endpoint : endpoints) {
    Dict* row = dict.AddSectionDictionary("ENDPOINTS");
    row->SetValue("PROVIDER", Text(endpoint.provider));
    row->SetValue("MODEL", Text(endpoint.model));
    row->SetValue("ADDRESS", Text(url::without_password(endpoint.address)));
    row->SetIntValue("TIER", static_cast<long>(endpoint.capability_tier));
    row->ShowSection(endpoint.available ? "AVAILABLE" : "UNAVAILABLE");
  }
  RowsOrNone(dict, "ENDPOINT_ROWS", "NO_ENDPOINTS", endpoints.size());
}

// Answers a constant document of web/.
void ServeWebFile(net::ResponseWriter& w, std::string_view name, std::string_view content_type) {
  w.headers().set("Content-Type", content_type);
  w.set_status(200);
  (void)w.write(WebFile(name));
}

// Whether the pixel at (x, y) of an n × n icon belongs to the white anchor. Coordinates are taken
// at the pixel's centre, x from the vertical middle line and y from the top.
bool AnchorPixel(int x, int y, int n) {
  double px = x + 0.5 - n / 2.0;
  double py = y + 0.5;
  auto between = [](double v, double lo, double hi) { return lo <= v && v <= hi; };
  auto dist2 = [&](double cx, double cy) { return (px - cx) * (px - cx) + (py - cy) * (py - cy); };
  auto ring = [&](double cy, double r_in, double r_out) {
    return between(dist2(0, cy), r_in * r_in, r_out * r_out);
  };
  double s = n;
  bool ring_top = ring(0.2 * s, 0.06 * s, 0.115 * s);
  bool shank = std::abs(px) <= 0.045 * s && between(py, 0.15 * s, 0.72 * s);
  bool stock = std::abs(px) <= 0.2 * s && std::abs(py - 0.31 * s) <= 0.032 * s;
  bool arc = ring(0.6 * s, 0.205 * s, 0.27 * s) && py >= 0.6 * s;
  return ring_top || shank || stock || arc;
}

std::string DrawIconPNG(int n) {
  std::vector<png_byte> pixels(static_cast<size_t>(n) * n * 3);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      png_byte* p = &pixels[(static_cast<size_t>(y) * n + x) * 3];
      bool white = AnchorPixel(x, y, n);
      p[0] = white ? 255 : 37;
      p[1] = white ? 255 : 99;
      p[2] = white ? 255 : 235;
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(n);
  image.height = static_cast<png_uint_32>(n);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return {};
  }
  bytes.resize(size);
  return bytes;
}

void ServeIcon(net::ResponseWriter& w, int size) {
  std::string png = iconPNG(size);
  if (png.empty()) return writeError(w, 500, "icon: PNG encoding failed");
  w.headers().set("Content-Type", "image/png");
  w.headers().set("Cache-Control", "public, max-age=86400");
  w.set_status(200);
  (void)w.write(png);
}

}  // namespace

std::string shortID(std::string_view text) { return std::string(text.substr(0, 8)); }

std::string ago(int64_t t, int64_t now) {
  if (t == 0) return std::string(kNone);
  int64_t d = now - t;
  if (d < 0) return "just now";
  if (d < 60) return std::to_string(d) + "s ago";
  if (d < 3600) return std::to_string(d / 60) + "m ago";
  if (d >= 86400) return std::to_string(d / 86400) + "d ago";
  return std::to_string(d / 3600) + "h ago";
}

bool ExpandWebTemplate(std::string_view name, const ctemplate::TemplateDictionary& dict,
                       std::string& out) {
  // Each template goes into ctemplate's cache once. A key that is not there would make ctemplate
  // look for a file of that name on disk, so a template that failed to parse is never expanded.
  static std::mutex mu;
  static std::map<std::string, bool, std::less<>> ready;
  bool ok = false;
  {
    std::lock_guard lock(mu);
    auto it = ready.find(name);
    if (it == ready.end()) {
      std::string_view text = WebFile(name);
      bool parsed = !text.empty() && ctemplate::StringToTemplateCache(Text(name), Text(text),
                                                                      ctemplate::DO_NOT_STRIP);
      it = ready.emplace(std::string(name), parsed).first;
    }
    ok = it->second;
  }
  return ok && ctemplate::ExpandTemplate(Text(name), ctemplate::DO_NOT_STRIP, &dict, &out);
}

PageRows::PageRows(net::ResponseWriter& w, std::string_view row_template)
    : w_(w), template_(row_template) {
  out_.reserve(kPageChunk + 4096);
}

Status PageRows::Add(const char* section, const std::function<void(Dict&)>& fill,
                     std::string_view long_text) {
  Dict dict("rows");
  Dict* row = dict.AddSectionDictionary(section);
  fill(*row);
  row->SetValue("LONG_TEXT", Text(kLongTextMark));
  std::string text;
  if (!ExpandWebTemplate(template_, dict, text)) {
    return fail(Errc::other, "template: " + std::string(template_) + ": cannot be rendered");
  }
  size_t mark = text.find(kLongTextMark);
  if (mark == std::string::npos) mark = text.size();
  out_.append(text, 0, mark);
  // The long text a piece at a time, each escaped as the template escapes its values.
  for (size_t at = 0; at < long_text.size(); at += kPageChunk) {
    AppendEscaped(out_, long_text.substr(at, kPageChunk));
    if (out_.size() >= kPageChunk) {
      if (Status st = Flush(); !st) return st;
    }
  }
  if (mark < text.size()) out_.append(text, mark + kLongTextMark.size());
  if (out_.size() >= kPageChunk) return Flush();
  return {};
}

Status PageRows::Flush() {
  Status st = w_.write(out_);
  out_.clear();
  return st;
}

void SendListedPage(net::ResponseWriter& w, std::string_view page_template, Dict& dict,
                    std::string_view row_template, std::span<const PageList> lists) {
  for (const PageList& list : lists) dict.SetValue(list.mark_name, ListMark(list.mark_name));
  std::string page;
  if (!ExpandWebTemplate(page_template, dict, page)) {
    return writeError(w, 500, "template: " + std::string(page_template) + ": cannot be rendered");
  }
  // Every mark in its place, in order, before anything goes out.
  std::vector<std::pair<size_t, size_t>> places;  // where each mark begins, and its length
  size_t from = 0;
  for (const PageList& list : lists) {
    std::string mark = ListMark(list.mark_name);
    size_t at = page.find(mark, from);
    if (at == std::string::npos) {
      return writeError(w, 500, "template: " + std::string(page_template) + ": cannot be rendered");
    }
    places.emplace_back(at, mark.size());
    from = at + mark.size();
  }
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  net::deny_framing(w.headers());
  w.set_status(200);
  // Everything around the lists is small; the lists may be long, so the page streams once they
  // start.
  std::string_view text(page);
  PageRows rows(w, row_template);
  from = 0;
  for (size_t i = 0; i < places.size(); ++i) {
    if (!w.write(text.substr(from, places[i].first - from))) return;
    if (i == 0 && !w.stream()) return;
    if (Status st = lists[i].rows(rows); !st || !rows.Flush()) return w.abort();
    from = places[i].first + places[i].second;
  }
  (void)w.write(text.substr(from));
}

Status ForEachTask(net::Request& r, const records::TaskFilter& filter,
                   const std::function<Status(const records::Task&)>& each) {
  return store(r).ForEachTaskPage(filter, kTaskPage, kTaskPageBytes,
                                  ChargedRows<records::Task>(r, records::TextBytes, each));
}

std::string joinTexts(const records::StrList& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string modelTag(const records::Endpoint& endpoint) {
  const std::string& provider = endpoint.provider == "ollama" ? kLocal : endpoint.provider;
  return endpoint.model + " (" + provider + ")";
}

std::string resolveWorker(std::string_view assigned_worker, const NameMap& names) {
  if (assigned_worker.empty()) return std::string(kNone);
  if (auto it = names.find(assigned_worker); it != names.end()) return it->second;
  return shortID(assigned_worker);
}

std::string iconPNG(int size) {
  static std::mutex mu;
  static std::map<int, std::string> cache;
  // Held while drawing: concurrent first requests for one size draw it once.
  std::lock_guard lock(mu);
  if (auto it = cache.find(size); it != cache.end()) return it->second;
  std::string png = DrawIconPNG(size);
  if (!png.empty()) cache.emplace(size, png);
  return png;
}

void statusPage(const Settings&, net::Request& r, net::ResponseWriter& w) {
  store::Store& s = store(r);
  auto workers = s.ListWorkers();
  if (!workers) return writeError(w, 500, workers.error().message);
  NameMap names;
  for (const records::Worker& worker : *workers) names[worker.id] = worker.name;
  Dict dict("status");
  if (auto st = AddTaskCounts(s, dict); !st) return writeError(w, 500, st.error().message);
  auto projects = s.ListProjects();
  if (!projects) return writeError(w, 500, projects.error().message);
  auto endpoints = s.ListEndpoints();
  if (!endpoints) return writeError(w, 500, endpoints.error().message);

  std::map<std::string, records::StrList, std::less<>> models_by_machine;
  for (const records::Endpoint& e : *endpoints) {
    models_by_machine[e.machine].push_back(modelTag(e));
  }

  int64_t now = store::unixNow();
  dict.SetIntValue("TOTAL_WORKERS", static_cast<long>(workers->size()));
  AddWorkers(dict, *workers, models_by_machine, now);
  AddProjects(dict, *projects, now);
  AddEndpoints(dict, *endpoints);
  dict.SetValue("NOW", timefmt::local_datetime(now));

  const PageList lists[] = {
      {"IN_PROGRESS_LIST",
       [&](PageRows& rows) {
         records::TaskFilter claimed{std::string(records::kTaskClaimed), "", ""};
         return ForEachTask(r, claimed, [&](const records::Task& task) {
           return AddTaskRow(rows, "IN_PROGRESS", task, &names);
         });
       }},
      {"QUEUED_LIST",
       [&](PageRows& rows) {
         return ForEachTask(r, {}, [&](const records::Task& task) -> Status {
           if (KindOf(task.status) != Kind::waiting) return {};
           return AddTaskRow(rows, "QUEUED", task, nullptr);
         });
       }},
  };
  SendListedPage(w, kStatusTemplate, dict, kStatusRows, lists);
}

void manifest(const Settings&, net::Request&, net::ResponseWriter& w) {
  ServeWebFile(w, "manifest.webmanifest", "application/manifest+json");
}

void serviceWorkerJS(const Settings&, net::Request&, net::ResponseWriter& w) {
  // The script lives at /sw.js but serves the whole site, the board's "/app" included.
  w.headers().set("Service-Worker-Allowed", "/");
  ServeWebFile(w, "sw.js", "application/javascript");
}

void iconSVGHandler(const Settings&, net::Request&, net::ResponseWriter& w) {
  ServeWebFile(w, "icon.svg", "image/svg+xml");
}

void icon192(const Settings&, net::Request&, net::ResponseWriter& w) { ServeIcon(w, 192); }
void icon512(const Settings&, net::Request&, net::ResponseWriter& w) { ServeIcon(w, 512); }
void icon180(const Settings&, net::Request&, net::ResponseWriter& w) { ServeIcon(w, 180); }

}  // namespace ludra::api
