// The control page: what it shows (escaped), and which POSTs it obeys. A POST from any other web
// page (another Host, or a foreign Origin) is refused before it reaches the manager.
#include "work/page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "net/http_client.h"
#include "net/server.h"
#include "runner/runner_fixture.h"
#include "support/wait.h"

namespace ludra::work {
namespace {

using runner::testing::FakeCoordinator;
using runner::testing::LogCapture;

// The name and a capability carry HTML metacharacters so the rendering tests can see them escaped.
// The render target gives the runner something to do, so Start can succeed.
runner::Config PageConfig(const std::string& coordinator) {
  runner::Config c = runner::testing::TestConfig(coordinator, "");
  c.name = "<b>box</b>";
  c.capabilities = runner::StrList(std::vector<std::string>{"gpu", "a&b"});
  c.render = runner::RenderConfig{};
  c.render->ssh_host = "gpu1";
  return c;
}

// No update-check interval is touched here; the manager's own handling of that lives in its tests.
RunnerFactory Factory() {
  return [](runner::Config c) {
    return runner::NewRunner(std::move(c), runner::testing::TestOptions());
  };
}

// A paused manager renders the "○ paused" state with only the Start button. The coordinator URL
// becomes a link to its /app page that opens in a new tab.
TEST(ControlPageTest, ShowsTheStateEscaped) {
  std::stop_source app;
  WorkerManager m(PageConfig("http://coord.example:7080"), app.get_token(), Factory());
  ControlPage page(m, "127.0.0.1:7788", 7788);
  std::string html = page.Render();
  EXPECT_NE(html.find("<title>LudraVarn Work</title>"), std::string::npos);
  EXPECT_NE(html.find("<td>&lt;b&gt;box&lt;/b&gt;</td>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>box</b>"), std::string::npos);
  EXPECT_NE(html.find("gpu a&amp;b "), std::string::npos);
  EXPECT_NE(html.find("○ paused"), std::string::npos);
  EXPECT_NE(html.find(">Start contributing</button>"), std::string::npos);
  EXPECT_EQ(html.find("Stop contributing"), std::string::npos);
  EXPECT_NE(html.find(R"(href="http://coord.example:7080/app" target="_blank")"),
            std::string::npos);

  // A coordinator address with a non-http scheme must never reach an href. An empty capability
  // list shows the "—" placeholder cell instead.
  runner::Config bare = PageConfig("javascript:alert(1)//");
  bare.capabilities = runner::StrList::Empty();
  WorkerManager m2(bare, app.get_token(), Factory());
  std::string html2 = ControlPage(m2, "127.0.0.1:7788", 7788).Render();
  EXPECT_NE(html2.find("<td>—</td>"), std::string::npos);
  EXPECT_EQ(html2.find("href=\"javascript:"), std::string::npos) << html2;
}

TEST(ControlPageTest, OnlyThePageItselfMayAct) {
  std::stop_source app;
  WorkerManager m(PageConfig("http://c"), app.get_token(), Factory());
  struct Case {
    std::string addr;
    std::string host;
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:7788", "127.0.0.1:7788", "", true},
      {"127.0.0.1:7788", "127.0.0.1:7788", "http://127.0.0.1:7788", true},
      {"127.0.0.1:7788", "localhost:7788", "http://localhost:7788", true},
      {"127.0.0.1:7788", "LOCALHOST:7788", "", true},
      {"127.0.0.1:7788", "[::1]:7788", "", true},
      {"127.0.0.1:7788", "127.0.0.1:7788", "http://evil.example", false},
      {"127.0.0.1:7788", "127.0.0.1:7788", "null", false},
      {"127.0.0.1:7788", "127.0.0.1:7788", "http://localhost:7788", false},
      {"127.0.0.1:7788", "evil.example:7788", "", false},  // a rebound name
      {"127.0.0.1:7788", "evil.example", "", false},
      {"127.0.0.1:7788", "127.0.0.1:7789", "", false},
      {"127.0.0.1:7788", "", "", false},
      {"box.lan:7788", "box.lan:7788", "http://box.lan:7788", true},
      {":7788", "box.lan:7788", "", false},
      {":7788", "localhost:7788", "", true},
  };
  // Each row gets its own page over the shared manager. SameSite depends only on the listen
  // address, the port and the two header values.
  for (const Case& c : cases) {
    ControlPage page(m, c.addr, 7788);
    EXPECT_EQ(page.SameSite(c.host, c.origin), c.allowed)
        << c.addr << " host=" << c.host << " origin=" << c.origin;
  }
}

// The page on a real server: GET and HEAD, the two buttons' routes and refused POSTs.
TEST(ControlPageTest, RoutesOverHttp) {
  FakeCoordinator coord;
  LogCapture log;
  std::stop_source app;
  WorkerManager m(PageConfig(coord.url()), app.get_token(), Factory());
  std::unique_ptr<ControlPage> page;
  // The handler captures page by reference. page is assigned only after listen, because
  // ControlPage needs the bound port, and no request is sent before that assignment.
  net::Server server([&](net::Request& r, net::ResponseWriter& w) { page->Serve(r, w); });
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  page = std::make_unique<ControlPage>(m, "127.0.0.1:0", server.port());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  net::HttpClient hc(std::chrono::seconds(10));
  // Empty origin or host means the header is not set. The client then sends its own Host, which
  // matches base.
  auto call = [&](std::string method, std::string path, std::string origin = "",
                  std::string host = "") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = base + path;
    if (!origin.empty()) req.headers.set("Origin", origin);
    if (!host.empty()) req.headers.set("Host", host);
    auto resp = hc.send(req);
    EXPECT_TRUE(resp);
    return resp ? *resp : net::ClientResponse{};
  };

  // Any GET path serves the page, together with headers that forbid framing.
  auto got = call("GET", "/anything/else");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("Content-Type"), "text/html; charset=utf-8");
  // Another site may not frame the page and lay it under a decoy.
  EXPECT_EQ(got.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(got.headers.get("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(call("HEAD", "/").status, 200);

  // Both refusals come before the manager is touched: it stays paused and the coordinator sees no
  // registration.
  EXPECT_EQ(call("POST", "/start", "http://evil.example").status, 403);
  EXPECT_EQ(call("POST", "/start", "", "evil.example:" + std::to_string(server.port())).status,
            403);
  EXPECT_FALSE(m.Running());
  EXPECT_EQ(coord.Count("POST", "/workers/register"), 0u);

  // A matching Origin starts the runner, and the page then offers the Stop button.
  EXPECT_EQ(call("POST", "/start", base).status, 204);
  EXPECT_TRUE(m.Running());
  EXPECT_NE(call("GET", "/").body.find(">Stop contributing</button>"), std::string::npos);
  // A second start while running is still 204 and does not register a second time; the wait below
  // expects exactly one registration.
  EXPECT_EQ(call("POST", "/start").status, 204);
  EXPECT_TRUE(ludra::testing::WaitUntil(
      [&] { return coord.Count("POST", "/workers/register") == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(call("POST", "/stop", "http://evil.example").status, 403);
  EXPECT_TRUE(m.Running());
  EXPECT_EQ(call("POST", "/stop").status, 204);
  EXPECT_FALSE(m.Running());
  // Stopping an already stopped manager is also 204. Only an unknown POST path gives 404.
  EXPECT_EQ(call("POST", "/stop").status, 204);
  EXPECT_EQ(call("POST", "/other").status, 404);
  server.stop();
}

// This machine's first IPv4 address that is not a loopback one; "" when it has none.
std::string NonLoopbackAddress() {
  // getifaddrs failing is treated like having no such address, so the test below skips instead of
  // failing.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    // Only the first non-loopback IPv4 address is kept; the loop condition stops once found is
    // set.
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) && !net::is_loopback(text)) {
      found = text;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// Served on every address, the page acts only for a peer on this machine's loopback: another
// machine that names the page as 127.0.0.1 in its headers is refused.
TEST(ControlPageTest, OnlyALoopbackPeerMayAct) {
  const std::string lan = NonLoopbackAddress();
  if (lan.empty()) GTEST_SKIP() << "no address other than loopback to come from";
  FakeCoordinator coord;
  LogCapture log;
  std::stop_source app;
  WorkerManager m(PageConfig(coord.url()), app.get_token(), Factory());
  std::unique_ptr<ControlPage> page;
  net::Server server([&](net::Request& r, net::ResponseWriter& w) { page->Serve(r, w); });
  ASSERT_TRUE(server.listen("0.0.0.0:0"));
  const std::string port = std::to_string(server.port());
  page = std::make_unique<ControlPage>(m, "0.0.0.0:" + port, server.port());
  net::HttpClient hc(std::chrono::seconds(10));
  auto post = [&](const std::string& via) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + via + ":" + port + "/start";
    req.headers.set("Host", "127.0.0.1:" + port);
    req.headers.set("Origin", "http://127.0.0.1:" + port);
    auto resp = hc.send(req);
    EXPECT_TRUE(resp) << via;
    return resp ? *resp : net::ClientResponse{};
  };
  // Headers that pass SameSite are not enough: a connection that arrives from a non-loopback
  // address is answered 403.
  auto refused = post(lan);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_FALSE(m.Running());
  EXPECT_EQ(post("127.0.0.1").status, 204);
  EXPECT_TRUE(m.Running());
  m.Stop();
  server.stop();
}

TEST(ControlPageTest, LoopbackPeers) {
  struct Case {
    std::string ip;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},
               {"127.8.9.10", true},
               {"::1", true},
               {"[::1]", true},
               {"::ffff:127.0.0.1", true},
               {"192.0.2.7", false},
               {"::ffff:192.0.2.7", false},
               {"10.0.0.1", false},
               {"::", false},
               {"", false},
               {"localhost", false},
               {"128.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(net::is_loopback(c.ip), c.loopback) << c.ip;
}

// A config with no endpoints and no render target makes Start fail. The page then returns its
// message as a 400 body instead of 204.
TEST(ControlPageTest, RefusedRunnerComesBackAs400) {
  std::stop_source app;
  WorkerManager m(runner::testing::TestConfig("http://c", ""), app.get_token(), Factory());
  std::unique_ptr<ControlPage> page;
  net::Server server([&](net::Request& r, net::ResponseWriter& w) { page->Serve(r, w); });
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  page = std::make_unique<ControlPage>(m, "127.0.0.1:0", server.port());
  net::HttpClient hc(std::chrono::seconds(10));
  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/start";
  auto resp = hc.send(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 400);
  EXPECT_EQ(resp->body,
            "create runner: runner has no endpoints and no render target: nothing to do");
  server.stop();
}

// What the machine lacks (a git identity, say) is on the page from the start that found it until a
// start that no longer does; the page escapes it like every other text.
TEST(ControlPageTest, ShowsWhatTheMachineLacksUntilAStartFindsItMended) {
  std::stop_source app;
  // The checker sees the config at each Start and returns what is lacking, or "" when nothing is
  // lacking. Its text holds <, > and & to prove the page escapes it.
  std::string lacking = "git has no identity to commit with (<set> user.name & user.email)";
  WorkerManager m(runner::testing::TestConfig("http://c", ""), app.get_token(), Factory(),
                  [&lacking](const runner::Config&) { return lacking; });
  ControlPage page(m, "127.0.0.1:7788", 7788);
  EXPECT_EQ(page.Render().find("no identity"), std::string::npos);

  // Told even when the runner itself cannot be built.
  EXPECT_FALSE(m.Start());
  std::string html = page.Render();
  EXPECT_NE(html.find("<p class=\"notice\">git has no identity to commit with (&lt;set&gt; "
                      "user.name &amp; user.email)</p>"),
            std::string::npos)
      << html;

  // Clearing the text makes the next Start's check report nothing. The notice then disappears,
  // even though Start still fails for the missing endpoints.
  lacking.clear();
  EXPECT_FALSE(m.Start());
  EXPECT_EQ(page.Render().find("class=\"notice\""), std::string::npos);
}

}  // namespace
}  // namespace ludra::work
