/*
 * Serves the worker app's control page and its two actions. Render fills a ctemplate dictionary
 * from the WorkerManager's configuration, running state and setup notice, and expands a template
 * parsed once into ctemplate's cache. Serve answers GET and HEAD with that page, and POST on
 * "/start" or "/stop" by calling the manager once the loopback and SameSite checks pass. host_ and
 * port_, fixed at construction, are what SameSite compares a request's Host against.
 */
#include "work/page.h"

#include <ctemplate/template.h>

#include "base/text.h"
#include "net/framing.h"

namespace ludra::work {

namespace {

constexpr std::string_view kTemplateName = "work";

constexpr std::string_view kTemplate = R"HTML({{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>LudraVarn Work</title>
<style>
  body { background: #1e1e1e; color: #d4d4d4; font-family: ui-monospace, Menlo, Consolas, monospace; font-size: 14px; margin: 0; padding: 24px; }
  main { max-width: 640px; margin: 0 auto; }
  h1 { font-size: 20px; font-weight: normal; color: #9cdcfe; }
  .muted { color: #808080; }
  table { border-collapse: collapse; width: 100%; margin: 16px 0; }
  td { padding: 6px 10px; vertical-align: top; border-top: 1px solid #2a2a2a; }
  td:first-child { color: #808080; width: 40%; }
  .yes { color: #6a9955; }
  .no { color: #f44747; }
  .notice { color: #f44747; border: 1px solid #8b1a1a; padding: 8px 10px; overflow-wrap: anywhere; }
  button { background: #0e639c; color: #ffffff; border: 0; border-radius: 3px; padding: 8px 18px; font: inherit; cursor: pointer; }
  button.stop { background: #8b1a1a; }
  a { color: #9cdcfe; }
</style>
</head>
<body>
<main>
<h1>LudraVarn Work <span class="muted">· native worker app</span></h1>
<table>
<tr><td>Coordinator</td><td>{{COORDINATOR}}</td></tr>
<tr><td>This machine</td><td>{{NAME}}</td></tr>
<tr><td>Contributing compute</td><td>{{#CONTRIBUTING}}<span class="yes">● yes — running as a runner</span>{{/CONTRIBUTING}}{{#PAUSED}}<span class="no">○ paused</span>{{/PAUSED}}</td></tr>
<tr><td>Capabilities</td><td>{{#CAPS}}{{CAP}} {{/CAPS}}{{#NO_CAPS}}—{{/NO_CAPS}}</td></tr>
</table>
{{#NOTICE}}<p class="notice">{{NOTICE_TEXT}}</p>{{/NOTICE}}
<p>{{#CONTRIBUTING}}<button class="stop" data-path="/stop">Stop contributing</button>{{/CONTRIBUTING}}{{#PAUSED}}<button data-path="/start">Start contributing</button>{{/PAUSED}}</p>
<p><a href="{{BOARD_URL}}" target="_blank" rel="noopener">Open my task board →</a></p>
<p class="muted">This app runs the runner in-process; your machine claims and runs tasks without anyone SSHing in. Tray icon + packaged installer come next.</p>
</main>
<script>
for (const b of document.querySelectorAll('button[data-path]')) {
  b.addEventListener('click', async () => {
    let r;
    try {
      r = await fetch(b.dataset.path, { method: 'POST' });
    } catch (e) {
      alert('Failed: ' + e);
      return;
    }
    if (!r.ok && r.status !== 204) {
      alert('Failed: ' + r.status + ' ' + (await r.text()));
      return;
    }
    setTimeout(() => location.reload(), 400);
  });
}
</script>
</body>
</html>
)HTML";

// Built from pointer and length, so a view needs no terminating NUL.
ctemplate::TemplateString Text(std::string_view s) {
  return ctemplate::TemplateString(s.data(), s.size());
}

// Parsed into ctemplate's cache once; a key missing from the cache would make ctemplate look for
// a file of that name.
bool TemplateReady() {
  // A function-local static is initialised once, even across threads; if parsing fails the false
  // sticks and each Render returns "".
  static const bool ready = ctemplate::StringToTemplateCache(Text(kTemplateName), Text(kTemplate),
                                                             ctemplate::DO_NOT_STRIP);
  return ready;
}

void Plain(net::ResponseWriter& w, int status, std::string_view body) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.set_status(status);
  (void)w.write(body);
}

// The host part of "host:port" ("[::1]:7788" gives "[::1]"); the whole text without a port.
std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  // A colon followed by "]" lies inside an IPv6 literal: "[::1]" stays whole with port "", while
  // "[::1]:7788" splits after the bracket.
  if (colon == std::string_view::npos || hp.substr(colon).find(']') != std::string_view::npos) {
    return {std::string(hp), ""};
  }
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

}  // namespace

ControlPage::ControlPage(WorkerManager& manager, std::string addr, int port)
    : manager_(manager), host_(SplitHostPort(addr).first), port_(port) {
  // A wildcard listen address names no host; an empty host_ makes SameSite accept only the
  // localhost names.
  if (host_ == "0.0.0.0" || host_ == "[::]") host_.clear();
}

bool ControlPage::SameSite(std::string_view host, std::string_view origin) const {
  auto [h, p] = SplitHostPort(text::ascii_lower(host));
  // The Host must carry exactly the bound port: with port_ 7788, "localhost:7788" passes and a
  // bare "localhost" gives port "" and is refused.
  if (p != std::to_string(port_)) return false;
  const bool local = h == "localhost" || h == "127.0.0.1" || h == "[::1]";
  if (!local && (host_.empty() || h != text::ascii_lower(host_))) return false;
  if (origin.empty()) return true;
  return text::ascii_lower(origin) == "http://" + h + ":" + p;
}

std::string ControlPage::Render() const {
  const runner::Config& cfg = manager_.config();
  ctemplate::TemplateDictionary dict("work");
  dict.SetValue("COORDINATOR", Text(cfg.coordinator));
  dict.SetValue("NAME", Text(cfg.name));
  // Exactly one of the two sections is shown, so status text and button match the running state at
  // render time.
  dict.ShowSection(manager_.Running() ? "CONTRIBUTING" : "PAUSED");
  if (cfg.capabilities.empty()) dict.ShowSection("NO_CAPS");
  for (const std::string& cap : cfg.capabilities) {
    dict.AddSectionDictionary("CAPS")->SetValue("CAP", Text(cap));
  }
  dict.SetValue("BOARD_URL", Text(cfg.coordinator + "/app"));
  if (std::string notice = manager_.Notice(); !notice.empty()) {
    dict.AddSectionDictionary("NOTICE")->SetValue("NOTICE_TEXT", Text(notice));
  }
  std::string page;
  if (!TemplateReady() ||
      !ctemplate::ExpandTemplate(Text(kTemplateName), ctemplate::DO_NOT_STRIP, &dict, &page)) {
    // An empty page stands for failure; Serve answers it with a 500.
    return "";
  }
  return page;
}

void ControlPage::Serve(net::Request& r, net::ResponseWriter& w) {
  const std::string& m = r.method();
  if (m == "GET" || m == "HEAD") {
    std::string page = Render();
    if (page.empty()) return Plain(w, 500, "control page template failed\n");
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    net::deny_framing(w.headers());
    w.set_status(200);
    (void)w.write(page);
    return;
  }
  if (m != "POST") {
    w.headers().set("Allow", "GET, HEAD, POST");
    return Plain(w, 405, "method not allowed\n");
  }
  // The path is checked before the sender, so an unknown path gets 404 from anyone.
  if (r.path() != "/start" && r.path() != "/stop") return Plain(w, 404, "not found\n");
  // The headers are the sender's to write: a peer on another machine must not act however it
  // names the page.
  if (!r.from_loopback() || !SameSite(r.headers().get("Host"), r.headers().get("Origin"))) {
    return Plain(w, 403, "forbidden: the control page acts only for itself\n");
  }
  // Start may block while a runner stopped just before ends; when one already runs it changes
  // nothing and the answer is still 204, and its error text becomes a 400 body.
  if (r.path() == "/start") {
    if (auto st = manager_.Start(); !st) return Plain(w, 400, st.error().message);
  } else {
    // Stop clears the running flag at once without waiting, so the page reloaded 400 ms later
    // shows it paused.
    manager_.Stop();
  }
  w.set_status(204);
}

}  // namespace ludra::work
