// The status page, the web-app documents and the icons, driven in-process.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/pages.h"

namespace ludra::api {
namespace {

using nlohmann::json;
using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

// The mark the page shows for a missing value: the capabilities of a worker with none, a task with
// no worker, and a time of 0 in ago().
constexpr std::string_view kDash = "\u2014";

// The <tr>...</tr> of html that holds needle, "" when none does.
std::string RowWith(const std::string& html, std::string_view needle) {
  // Finds only the first occurrence of needle, so a test that needs a later row must pass a needle
  // that first appears in that row.
  size_t at = html.find(needle);
  if (at == std::string::npos) return {};
  // Searching back from the match finds the nearest row opening at or before it. Adding 5, the
  // length of "</tr>", keeps the closing tag, so "<tr><td>a</td></tr>" with needle "a" comes back
  // whole.
  size_t start = html.rfind("<tr>", at);
  size_t end = html.find("</tr>", at);
  if (start == std::string::npos || end == std::string::npos) return {};
  return html.substr(start, end + 5 - start);
}

class PagesApiTest : public ApiTest {
 protected:
  // Serves straight through routes(). The tests about sign-in and framing headers go through
  // handler() instead.
  RecordingWriter Get(std::string target) {
    return Serve(routes(), MakeRequest("GET", std::move(target)));
  }

  // A failed registration is only a non-fatal expectation, so the test carries on with an empty id
  // and fails at its later checks.
  std::string Worker(std::string_view name, const records::StrList& caps) {
    auto w = st().RegisterWorker(name, caps);
    EXPECT_TRUE(w) << w.error();
    return w ? w->id : std::string();
  }

  // Priority 2 and type "chore" are the defaults. They let the tests that check queue order or row
  // cells set just the field they vary.
  std::string Task(std::string_view brief, std::string_view type = "chore", int64_t priority = 2,
                   std::string_view project = "") {
    records::Task t;
    t.brief = brief;
    t.type = type;
    t.priority = priority;
    t.project = project;
    auto id = st().CreateTask(t);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  void Endpoint(std::string id, std::string provider, std::string model, std::string machine,
                bool available) {
    records::Endpoint e;
    e.id = std::move(id);
    e.provider = std::move(provider);
    e.model = std::move(model);
    e.machine = std::move(machine);
    e.address = "http://" + e.machine + ":11434";
    e.capability_tier = 3;
    e.available = available;
    auto added = st().AddEndpoint(e);
    // A fatal assertion inside this void helper returns only from the helper. The calling test
    // still stops at its next fatal check or runs on failed.
    ASSERT_TRUE(added) << added.error();
  }
};

TEST_F(PagesApiTest, StatusPageShowsTheStoresFleetAndQueue) {
  std::string alpha = Worker("alpha", {"can-code", "gpu"});
  Worker("beta", {});
  // The heartbeat sets alpha's status word, which the row shows both as its text and as its cell's
  // class.
  ASSERT_TRUE(st().Heartbeat(alpha, "working"));
  // e1 and e2 sit on machine "alpha", so they are listed in alpha's row whether or not they are
  // available. e3 on "elsewhere" counts only toward the endpoint total of 3.
  Endpoint("e1", "ollama", "qwen3", "alpha", true);
  Endpoint("e2", "openai", "gpt-x", "alpha", false);
  Endpoint("e3", "ollama", "llama", "elsewhere", true);
  ASSERT_TRUE(st().CreateProject("harbour"));

  std::string worked = Task("tidy the docs", "docs", 1, "harbour");
  ASSERT_TRUE(st().ClaimTaskAs(worked, alpha));
  std::string orphan = Task("left behind");
  ASSERT_TRUE(st().ClaimTaskAs(orphan, "0123456789abcdef"));  // a worker since deleted
  std::string queued = Task("write the tests", "code", 3);
  std::string blocked = Task("pipeline parent");
  // Blocked and paused tasks both count as queued: 3 queued is queued, blocked and paused. The 2
  // in progress are worked and orphan. The finished and broken tasks make 1 done and 1 failed.
  ASSERT_TRUE(st().SetTaskStatus(blocked, "blocked"));
  std::string odd = Task("odd word");
  ASSERT_TRUE(st().SetTaskStatus(odd, "paused"));
  ASSERT_TRUE(st().CompleteTask(Task("finished"), "ref"));
  ASSERT_TRUE(st().FailTask(Task("broken"), "why"));

  auto w = Get("/status");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = w.body();
  EXPECT_NE(html.find("<title>LudraVarn \u2014 status</title>"), std::string::npos);
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  EXPECT_NE(html.find("· 2 workers · 2 in progress · 3 queued · 1 done · 1 failed"),
            std::string::npos)
      << html;
  for (std::string_view heading :
       {"Workers &amp; sessions (2)", "In progress \u2014 actively worked (2)",
        "Queued \u2014 waiting (3)", "Projects (1)", "Endpoints (3)"}) {
    EXPECT_NE(html.find(heading), std::string::npos) << heading;
  }

  // The first ">alpha<" is the workers table's row, because the in-progress row that also names
  // alpha comes after it.
  std::string alpha_row = RowWith(html, ">alpha<");
  EXPECT_NE(alpha_row.find("class=\"working\">working<"), std::string::npos) << alpha_row;
  EXPECT_NE(alpha_row.find("can-code, gpu"), std::string::npos) << alpha_row;
  // Ollama endpoints are tagged "local" and others carry their provider's name, joined in the
  // order they were added.
  EXPECT_NE(alpha_row.find("qwen3 (local), gpt-x (openai)"), std::string::npos) << alpha_row;
  EXPECT_NE(alpha_row.find("s ago"), std::string::npos) << alpha_row;
  std::string beta_row = RowWith(html, ">beta<");
  // Beta registered with no capabilities, so its cell holds the dimmed dash.
  EXPECT_NE(beta_row.find("<span class=\"dim\">" + std::string(kDash) + "</span>"),
            std::string::npos)
      << beta_row;

  // Task ids are 16 characters and rows show only the first 8, so the full id must be absent from
  // the row.
  std::string worked_row = RowWith(html, ">" + worked.substr(0, 8) + "<");
  EXPECT_EQ(worked.size(), 16u);
  EXPECT_EQ(worked_row.find(worked), std::string::npos) << "the id is shortened";
  for (std::string_view cell : {">alpha<", ">1<", ">docs<", ">harbour<", ">tidy the docs<"}) {
    EXPECT_NE(worked_row.find(cell), std::string::npos) << cell << " in " << worked_row;
  }
  // An id that names no worker falls back to its own first 8 characters in the worker cell.
  EXPECT_NE(RowWith(html, ">left behind<").find(">01234567<"), std::string::npos);

  // Queued rows keep the store's order (most urgent first, then oldest) and carry no worker.
  size_t q1 = html.find(">pipeline parent<"), q2 = html.find(">odd word<"),
         q3 = html.find(">write the tests<");
  ASSERT_NE(q1, std::string::npos);
  ASSERT_NE(q2, std::string::npos);
  ASSERT_NE(q3, std::string::npos);
  // Pipeline parent and odd word share priority 2 and keep their creation order. Write the tests,
  // at priority 3, comes last, so a lower number sorts first.
  EXPECT_TRUE(q1 < q2 && q2 < q3);
  EXPECT_EQ(RowWith(html, ">write the tests<").find(kDash), std::string::npos);
  // Done and failed tasks are counted in the summary but get no rows.
  EXPECT_EQ(html.find(">finished<"), std::string::npos);
  EXPECT_EQ(html.find(">broken<"), std::string::npos);

  std::string project_row = RowWith(html, ">harbour</td><td>");
  EXPECT_NE(project_row.find("s ago"), std::string::npos) << project_row;
  // The available flag shows as a check mark and the unavailable one as a cross.
  EXPECT_NE(RowWith(html, ">qwen3<").find("\u2713"), std::string::npos);
  EXPECT_NE(RowWith(html, ">gpt-x<").find("\u2717"), std::string::npos);
  EXPECT_NE(html.find("auto-refreshes every 5s · "), std::string::npos);
}

TEST_F(PagesApiTest, StatusPageEscapesEveryValueForItsPlace) {
  std::string id = Worker("<b>bold</b>", {"a&b"});
  // The status word is also the cell's class: a quote must not end the attribute.
  ASSERT_TRUE(st().Heartbeat(id, "x\" onmouseover=\"alert(1)"));
  Task("<script>alert('brief')</script>", "<i>", 2, "p&q");

  // "/" serves the same status page as "/status".
  auto w = Get("/");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string& html = w.body();
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>bold"), std::string::npos);
  EXPECT_EQ(html.find("\" onmouseover"), std::string::npos);
  EXPECT_EQ(html.find("<i>"), std::string::npos);
  // The apostrophe is written as &#39;, so the value is safe inside single-quoted attributes as
  // well as in text.
  EXPECT_NE(html.find("&lt;script&gt;alert(&#39;brief&#39;)&lt;/script&gt;"), std::string::npos)
      << html;
  EXPECT_NE(html.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(html.find(">a&amp;b<"), std::string::npos);
  EXPECT_NE(html.find(">p&amp;q<"), std::string::npos);
}

// A waiting task's row is written as the page streams, a worked one by the template: the same
// values come out the same, whatever they hold.
TEST_F(PagesApiTest, WaitingAndWorkedRowsEscapeAlike) {
  std::string alpha = Worker("alpha", {});
  const std::vector<std::string> values = {
      "<script>x</script>",        "a & b",
      "quote \" and ' apostrophe", "tab\tnew\nline\rend",
      "\u00e9t\u00e9 \u2028",      std::string("bad \xff byte")};
  for (const std::string& v : values) {
    // The same value is used as brief, type and project, so every text cell of the row carries it.
    std::string worked = Task(v, v, 2, v);
    ASSERT_TRUE(st().ClaimTaskAs(worked, alpha));
    std::string waiting = Task(v, v, 2, v);
    auto w = Get("/status");
    ASSERT_EQ(w.status(), 200) << w.body();
    std::string worked_row = RowWith(w.body(), ">" + worked.substr(0, 8) + "<");
    std::string waiting_row = RowWith(w.body(), ">" + waiting.substr(0, 8) + "<");
    ASSERT_FALSE(worked_row.empty()) << v;
    ASSERT_FALSE(waiting_row.empty()) << v;
    // Less the worker's cell, the rows are the same.
    std::string worker_cell = "<td class=\"name\">alpha</td>";
    // The worked row has a worker cell that the waiting row lacks. Removing it, and then giving
    // the waiting row the worked task's short id, leaves the rows comparable cell for cell.
    worked_row.erase(worked_row.find(worker_cell), worker_cell.size());
    waiting_row.replace(waiting_row.find(waiting.substr(0, 8)), 8, worked.substr(0, 8));
    EXPECT_EQ(waiting_row, worked_row) << v;
    // Both tasks are completed, so the next value's page lists only its own two rows.
    ASSERT_TRUE(st().CompleteTask(worked, "r"));
    ASSERT_TRUE(st().CompleteTask(waiting, "r"));
  }
}

// A backlog goes out as it is read, not as one whole body.
TEST_F(PagesApiTest, ABacklogStreams) {
  // 1500 waiting rows are enough for the writer to report a streamed answer. The last row and the
  // closing tag prove the stream was not cut short.
  for (int i = 0; i < 1500; ++i) Task("waiting task number " + std::to_string(i));
  auto w = Get("/status");
  ASSERT_EQ(w.status(), 200);
  EXPECT_TRUE(w.streamed());
  EXPECT_NE(w.body().find("Queued \u2014 waiting (1500)"), std::string::npos);
  EXPECT_NE(w.body().find(">waiting task number 1499<"), std::string::npos);
  EXPECT_NE(w.body().find("</html>"), std::string::npos);
}

TEST_F(PagesApiTest, EmptyStoreShowsNoneInEverySection) {
  auto w = Get("/");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string& html = w.body();
  EXPECT_NE(html.find("· 0 workers · 0 in progress · 0 queued · 0 done · 0 failed"),
            std::string::npos);
  // Each section has its own empty placeholder: five-column and two-column "none" rows, "right
  // now" for in progress and "queue empty" for the queue.
  for (std::string_view row : {"colspan=\"5\" class=\"dim\">none<", "right now<", "queue empty<",
                               "colspan=\"2\" class=\"dim\">none<"}) {
    EXPECT_NE(html.find(row), std::string::npos) << row;
  }
  EXPECT_NE(html.find("Projects (0)"), std::string::npos);
}

// The tasks are read in pages: counts and rows span them, and the rows keep the list's order.
TEST_F(PagesApiTest, StatusPageCountsAndListsTasksAcrossPages) {
  std::vector<std::string> queued;
  // Each block of 50 gives one queued, one claimed and one failed task, and 47 done. Over 600
  // tasks that is 12, 12 and 12, with 564 done. Priorities cycle 1, 2, 3 so the queue's order is
  // not creation order.
  for (int i = 0; i < 600; ++i) {
    std::string id = Task("t" + std::to_string(i), "chore", 1 + i % 3);
    if (i % 50 == 0) {
      queued.push_back(id);
    } else if (i % 50 == 1) {
      // The claiming id belongs to no registered worker, which keeps the worker count at 0.
      ASSERT_TRUE(st().ClaimTaskAs(id, "gone-worker-id"));
    } else if (i % 50 == 2) {
      ASSERT_TRUE(st().FailTask(id, "r"));
    } else {
      ASSERT_TRUE(st().CompleteTask(id, "r"));
    }
  }
  auto w = Get("/status");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string& html = w.body();
  EXPECT_NE(html.find("· 0 workers · 12 in progress · 12 queued · 564 done · 12 failed"),
            std::string::npos);
  EXPECT_NE(html.find("Queued — waiting (12)"), std::string::npos);
  auto list = st().ListTasks({"queued", "", ""});
  ASSERT_TRUE(list) << list.error();
  size_t at = 0;
  for (const records::Task& t : *list) {
    // Each search starts where the previous id was found, so a row printed out of the store's
    // order is missed and reported.
    at = html.find("<td>" + t.id.substr(0, 8) + "</td>", at);
    EXPECT_NE(at, std::string::npos) << t.id << " out of order";
  }
}

TEST_F(PagesApiTest, StoreFailureAnswers500WithItsMessage) {
  ASSERT_TRUE(st().Close());
  auto w = Get("/status");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  // The message comes from the first store call the page makes, listing workers, prefixed by that
  // step's name.
  EXPECT_EQ(w.body(), "list workers: sql: database is closed\n");
}

TEST_F(PagesApiTest, WithAuthTheStatusPageNeedsAUserAndTheAppDocumentsNothing) {
  server().SetAuth(true);
  for (std::string_view path : {"/", "/status"}) {
    // handler() enforces auth, so both status paths refuse an anonymous request.
    EXPECT_EQ(Serve(handler(), MakeRequest("GET", std::string(path))).status(), 401) << path;
  }
  auto token = st().CreateToken("viewer", "user", "");
  ASSERT_TRUE(token) << token.error();
  auto r = MakeRequest("GET", "/status");
  EXPECT_EQ(Serve(handler(), WithBearer(r, token->secret)).status(), 200);
  // The web-app documents and icons answer anonymous requests even with auth on.
  for (std::string_view path : {"/manifest.webmanifest", "/sw.js", "/icon.svg", "/icon-192.png",
                                "/icon-512.png", "/apple-touch-icon.png"}) {
    EXPECT_EQ(Serve(handler(), MakeRequest("GET", std::string(path))).status(), 200) << path;
  }
}

// No page may be shown inside another site's frame, where a click on it laid invisibly over a
// decoy would be the page's own request: every HTML answer of every GET route without a wildcard,
// signed in and signed out, and the sign-in steps of both sign-on kinds, forbid framing.
TEST_F(PagesApiTest, EveryPageForbidsFraming) {
  server().SetAuth(true);
  server().SetAllowSignup(true);
  auto account = st().CreateAccount("viewer", "correct horse", "", "admin", "");
  ASSERT_TRUE(account) << account.error();
  auto session = st().CreateSessionToken(*account, 3600);
  ASSERT_TRUE(session) << session.error();
  auto expect_denied = [](const RecordingWriter& w, const std::string& what) {
    EXPECT_EQ(w.header("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(w.header("Content-Security-Policy"), "frame-ancestors 'none'") << what;
  };
  int pages = 0;
  // Walks the real route table, so a new plain GET page is checked without this test changing.
  for (const Route& route : RouteTable()) {
    std::string_view pattern = route.pattern;
    // The root's pattern is rewritten because the filter below skips any pattern with a brace.
    if (pattern == "GET /{$}") pattern = "GET /";
    if (!pattern.starts_with("GET ") || pattern.find('{') != std::string_view::npos) continue;
    std::string path(pattern.substr(4));
    // Long answers and calls to outside services are no pages.
    if (path == "/events" || path.starts_with("/update/") || path.starts_with("/runner/")) continue;
    for (bool signed_in : {false, true}) {
      net::Request r = MakeRequest("GET", path);
      if (signed_in) r.headers().add("Cookie", "ludra_session=" + session->secret);
      RecordingWriter w = Serve(handler(), r);
      // Only HTML answers count as pages; JSON and other answers are skipped.
      if (!w.header("Content-Type").starts_with("text/html")) continue;
      ++pages;
      expect_denied(w, path + (signed_in ? " signed in" : " signed out"));
    }
  }
  // "/", "/status", "/my" and "/app" signed in, and the sign-in form of "/my" and "/app".
  EXPECT_GE(pages, 6);
  // The sign-on steps are checked whatever they answer, even with no provider configured.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/sso/login"},
                                                        {"GET", "/sso/callback"},
                                                        {"GET", "/saml/login"},
                                                        {"POST", "/saml/acs"}}) {
    expect_denied(Serve(handler(), MakeRequest(method, path)), method + " " + path);
  }
}

TEST_F(PagesApiTest, ManifestDescribesTheInstallableBoard) {
  auto w = Get("/manifest.webmanifest");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "application/manifest+json");
  json m = w.json();
  ASSERT_TRUE(m.is_object()) << w.body();
  EXPECT_EQ(m["name"], "LudraVarn Work");
  EXPECT_EQ(m["short_name"], "Ludra Work");
  EXPECT_EQ(m["description"], "Sign in and work your tasks from any device.");
  EXPECT_EQ(m["start_url"], "/app");
  EXPECT_EQ(m["scope"], "/");
  EXPECT_EQ(m["display"], "standalone");
  EXPECT_EQ(m["orientation"], "portrait-primary");
  EXPECT_EQ(m["background_color"], "#0f1115");
  EXPECT_EQ(m["theme_color"], "#2563eb");
  // The icons are compared as one array, so their order and every field must match.
  EXPECT_EQ(m["icons"], json::parse(R"([
    {"src": "/icon-192.png", "sizes": "192x192", "type": "image/png", "purpose": "any maskable"},
    {"src": "/icon-512.png", "sizes": "512x512", "type": "image/png", "purpose": "any maskable"},
    {"src": "/icon.svg", "sizes": "any", "type": "image/svg+xml"}])"));
}

TEST_F(PagesApiTest, ServiceWorkerAndVectorIcon) {
  auto sw = Get("/sw.js");
  ASSERT_EQ(sw.status(), 200);
  EXPECT_EQ(sw.header("Content-Type"), "application/javascript");
  EXPECT_EQ(sw.header("Service-Worker-Allowed"), "/");
  // A new name, so browsers that installed the worker which answered pages from its cache
  // replace it and drop that cache.
  EXPECT_NE(sw.body().find("\"ludra-v2\""), std::string::npos);
  // The files the service worker caches are the manifest and the two PNG icons, not any page.
  EXPECT_NE(sw.body().find(R"(["/manifest.webmanifest", "/icon-192.png", "/icon-512.png"])"),
            std::string::npos);

  auto svg = Get("/icon.svg");
  ASSERT_EQ(svg.status(), 200);
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  EXPECT_TRUE(
      svg.body().starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">)"));
  EXPECT_NE(svg.body().find(R"(rx="22" fill="#2563eb")"), std::string::npos);
}

// An icon decoded back to RGB pixels.
struct Decoded {
  int width = 0, height = 0;
  std::vector<png_byte> rgb;
  // Pixels are 3 bytes in rows of width pixels, e.g. x=2, y=1 at width 192 starts at byte
  // (192+2)*3 = 582.
  bool white(int x, int y) const {
    const png_byte* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  }
  bool blue(int x, int y) const {
    const png_byte* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    // The blue is the manifest's theme colour #2563eb as RGB.
    return p[0] == 37 && p[1] == 99 && p[2] == 235;
  }
};

Decoded DecodePNG(const std::string& bytes) {
  Decoded d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // On a read failure the result has zero width and height, which the callers' size assertions
  // catch.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return d;
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, 0u) << "every pixel is opaque";
  // Asking for RGB makes 3 bytes per pixel, the layout white() and blue() index.
  image.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks libpng for tightly packed rows. A failed finish returns an empty
  // result.
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) return {};
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  return d;
}

TEST_F(PagesApiTest, IconsAreTheAnchorDrawnAtEachSize) {
  struct Case {
    const char* path;
    int size;
  };
  // Points as fractions of the size, from the middle line (x) and from the top (y).
  struct Point {
    const char* what;
    double x, y;
    bool white;
  };
  const Point points[] = {
      {"corner", -0.49, 0.01, false},
      {"shank", 0.0, 0.45, true},
      {"ring", 0.09, 0.2, true},
      {"ring's hole", 0.052, 0.2, false},
      {"above the ring", 0.0, 0.04, false},
      {"stock", 0.15, 0.31, true},
      {"arc's bottom", 0.0, 0.835, true},
      {"arc's level, above", 0.24, 0.55, false},
      {"below the arc", 0.3, 0.92, false},
      {"between shank and arc", 0.1, 0.7, false},
  };
  // Three sizes of the same drawing: 192, 512 and the 180-pixel touch icon.
  for (const Case& c : {Case{"/icon-192.png", 192}, Case{"/icon-512.png", 512},
                        Case{"/apple-touch-icon.png", 180}}) {
    SCOPED_TRACE(c.path);
    auto w = Get(c.path);
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Type"), "image/png");
    EXPECT_EQ(w.header("Cache-Control"), "public, max-age=86400");
    // A second fetch must give identical bytes, so the icon does not change from one request to
    // the next.
    EXPECT_EQ(Get(c.path).body(), w.body()) << "the same bytes every time";
    Decoded d = DecodePNG(w.body());
    ASSERT_EQ(d.width, c.size);
    ASSERT_EQ(d.height, c.size);
    size_t white = 0;
    for (int y = 0; y < c.size; ++y) {
      for (int x = 0; x < c.size; ++x) {
        // Every pixel is exactly white or exactly blue, so the drawing has no blended edge
        // colours.
        ASSERT_TRUE(d.white(x, y) || d.blue(x, y)) << x << "," << y;
        white += d.white(x, y) ? 1 : 0;
      }
    }
    EXPECT_GT(white, 0u);
    for (const Point& p : points) {
      // Example at size 192: the ring point (0.09, 0.2) is x = floor(96 + 17.28) = 113 and y =
      // floor(38.4) = 38. The corner point (-0.49, 0.01) is (1, 1).
      int x = static_cast<int>(std::floor(c.size / 2.0 + p.x * c.size));
      int y = static_cast<int>(std::floor(p.y * c.size));
      EXPECT_EQ(d.white(x, y), p.white) << p.what << " at " << x << "," << y;
    }
  }
}

TEST(PageTextTest, Ago) {
  const int64_t now = 1'700'000'000;
  struct Case {
    int64_t t;
    const char* want;
  } cases[] = {
      {0, "\u2014"},           {now + 5, "just now"},
      {now, "0s ago"},         {now - 59, "59s ago"},
      {now - 60, "1m ago"},    {now - 90, "1m ago"},
      {now - 3599, "59m ago"}, {now - 3600, "1h ago"},
      {now - 7200, "2h ago"},  {now - 86399, "23h ago"},
      {now - 86400, "1d ago"}, {now - 172800, "2d ago"},
  };
  // A time of 0 prints the dash and a time after now prints "just now". Otherwise the age is cut
  // down to the largest whole unit, e.g. 90 seconds is "1m ago" and 86399 seconds is "23h ago".
  for (const Case& c : cases) EXPECT_EQ(ago(c.t, now), c.want) << now - c.t;
}

TEST(PageTextTest, ShortJoinModelTagAndWorkerNames) {
  // Ids of 8 characters or fewer are returned unchanged.
  EXPECT_EQ(shortID("0123456789abcdef"), "01234567");
  EXPECT_EQ(shortID("abc"), "abc");
  EXPECT_EQ(shortID("01234567"), "01234567");
  EXPECT_EQ(joinTexts({}), "");
  // Values are joined with a comma and a space. An empty list gives an empty string.
  EXPECT_EQ(joinTexts(records::StrList{std::vector<std::string>{"a", "b", "c"}}), "a, b, c");

  records::Endpoint e;
  e.model = "qwen3";
  e.provider = "ollama";
  EXPECT_EQ(modelTag(e), "qwen3 (local)");
  e.provider = "anthropic";
  EXPECT_EQ(modelTag(e), "qwen3 (anthropic)");

  // The map's transparent comparator lets lookups by string_view avoid building a string. A known
  // id gives the worker's name, an unknown one its short id, and an empty one the dash.
  const std::map<std::string, std::string, std::less<>> names{{"0123456789abcdef", "mac-1"}};
  EXPECT_EQ(resolveWorker("0123456789abcdef", names), "mac-1");
  EXPECT_EQ(resolveWorker("fedcba9876543210", names), "fedcba98");
  EXPECT_EQ(resolveWorker("", names), "\u2014");
}

}  // namespace
}  // namespace ludra::api
