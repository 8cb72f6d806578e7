// The notification targets against one recording fake: the exact POST each target sends, the
// severity filter, and failure texts that never show a target's secret address or token.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "fakes/fake_http.h"
#include "notify/notify.h"
#include "support/raw_server.h"

// The case table leaves trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ludra::notify {
namespace {

// The secret part of a webhook address: its path and query.
constexpr std::string_view kHookPath = "/services/T0/B0/s3cretHook";
constexpr std::string_view kHookQuery = "?sig=qu3rySecret";

struct Case {
  std::string name;
  Config cfg;  // url "" means the fake's hook address
  Event event;
  int status = 200;
  std::string answer = "";
  bool sent = true;
  std::string body = "";  // the payload sent
  std::map<std::string, std::string> headers = {};
  std::string error = "";  // "PORT" stands for the fake's port
};

const Event kTitleOnly{"test", "Deploy done", "", "", "", "info"};
const Event kFull{"run-failed", "A run failed",        "\"fix\" failed: boom",
                  "web",        "https://l/x?a=1&b=2", "error"};

std::vector<Case> Cases() {
  const std::map<std::string, std::string> json{{"Content-Type", "application/json"}};
  return {
      {"slack title only",
       {"slack"},
       kTitleOnly,
       200,
       "",
       true,
       R"({"text":"*Deploy done*"})",
       json},
      {"slack everything",
       {"slack", "", "tok", "#ops"},
       kFull,
       200,
       "",
       true,
       R"({"channel":"#ops","text":"*A run failed*  _(web)_\n\"fix\" failed: boom\n\u003chttps://l/x?a=1\u0026b=2|open\u003e"})",
       json},
      {"teams error",
       {"teams"},
       kFull,
       200,
       "",
       true,
       R"j({"@context":"https://schema.org/extensions","@type":"MessageCard","summary":"A run failed","text":"Project: **web**\n\n\"fix\" failed: boom\n\n[Open](https://l/x?a=1\u0026b=2)","themeColor":"D64541","title":"A run failed"})j",
       json},
      {"teams warn, body only",
       {"teams"},
       {"land-waiting", "Waiting", "Run it.", "", "", "warn"},
       200,
       "",
       true,
       R"j({"@context":"https://schema.org/extensions","@type":"MessageCard","summary":"Waiting","text":"Run it.","themeColor":"E0A32E","title":"Waiting"})j",
       json},
      {"teams other severity, project without body",
       {"teams"},
       {"x", "T", "", "web", "", "loud"},
       200,
       "",
       true,
       R"j({"@context":"https://schema.org/extensions","@type":"MessageCard","summary":"T","text":"Project: **web**\n\n","themeColor":"2FA96B","title":"T"})j",
       json},
      {"webhook with token",
       {"webhook", "", "hook-t0ken"},
       kFull,
       202,
       "",
       true,
       R"({"body":"\"fix\" failed: boom","kind":"run-failed","project":"web","severity":"error","title":"A run failed","url":"https://l/x?a=1\u0026b=2"})",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer hook-t0ken"}}},
      {"webhook without token, empty fields kept",
       {"webhook"},
       kTitleOnly,
       204,
       "",
       true,
       R"({"body":"","kind":"test","project":"","severity":"info","title":"Deploy done","url":""})",
       json},
      {"refused with a short body",
       {"webhook", "", "hook-t0ken"},
       kTitleOnly,
       400,
       "  \n invalid_payload \t\n",
       true,
       R"({"body":"","kind":"test","project":"","severity":"info","title":"Deploy done","url":""})",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer hook-t0ken"}},
       "POST http://127.0.0.1:PORT: status 400: invalid_payload"},
      {"refused with a long body",
       {"slack"},
       kTitleOnly,
       500,
       std::string(500, 'x'),
       true,
       R"({"text":"*Deploy done*"})",
       json,
       "POST http://127.0.0.1:PORT: status 500: " + std::string(180, 'x') + "…"},
      {"refused with exactly 180 bytes",
       {"teams"},
       kTitleOnly,
       503,
       std::string(180, 'y'),
       true,
       R"j({"@context":"https://schema.org/extensions","@type":"MessageCard","summary":"Deploy done","text":"","themeColor":"2FA96B","title":"Deploy done"})j",
       json,
       "POST http://127.0.0.1:PORT: status 503: " + std::string(180, 'y')},
      {"below the minimum: nothing, even for an unknown target",
       {"pager", "", "", "", "", "error"},
       {"land-waiting", "W", "", "", "", "warn"},
       200,
       "",
       false},
      {"minimum met exactly",
       {"slack", "", "", "", "", "warn"},
       {"k", "W", "", "", "", "warn"},
       200,
       "",
       true,
       R"({"text":"*W*"})",
       json},
      {"unknown minimum lets everything through",
       {"slack", "", "", "", "", "urgent"},
       {"k", "W", "", "", "", "info"},
       200,
       "",
       true,
       R"({"text":"*W*"})",
       json},
      {"unknown severity ranks as info",
       {"slack", "", "", "", "", "warn"},
       {"k", "W", "", "", "", "critical"},
       200,
       "",
       false},
      {"names match exactly",
       {"Slack"},
       kTitleOnly,
       200,
       "",
       false,
       "",
       {},
       R"(notify: unknown target "Slack" (have [slack teams webhook]))"},
  };
}

TEST(NotifyTargetsTest, PayloadsAndAnswers) {
  fakes::FakeHttp fake;
  std::mutex mu;
  fakes::ScriptedResponse answer;
  fake.otherwise([&](const fakes::RecordedRequest&) {
    std::lock_guard lock(mu);
    return answer;
  });
  const std::string hook = fake.url(std::string(kHookPath) + std::string(kHookQuery));
  const std::string port = std::to_string(fake.port());
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      answer = fakes::ScriptedResponse{};
      answer.status = c.status;
      answer.body = c.answer;
    }
    Config cfg = c.cfg;
    if (cfg.url.empty()) cfg.url = hook;
    size_t before = fake.count();
    Status st = Send(std::stop_token(), cfg, c.event);

    ASSERT_EQ(fake.count() - before, c.sent ? 1u : 0u);
    if (c.sent) {
      fakes::RecordedRequest got = fake.last();
      EXPECT_EQ(got.method, "POST");
      EXPECT_EQ(got.target, std::string(kHookPath) + std::string(kHookQuery));
      EXPECT_EQ(got.body, c.body);
      for (const auto& [name, value] : c.headers) EXPECT_EQ(got.header(name), value) << name;
      if (!c.headers.contains("Authorization")) {
        EXPECT_FALSE(got.has_header("Authorization"));
      }
    }
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error();
      continue;
    }
    ASSERT_FALSE(st);
    std::string want = c.error;
    if (size_t at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, port);
    EXPECT_EQ(st.error().message, want);
    EXPECT_EQ(st.error().message.find("s3cret"), std::string::npos);
    EXPECT_EQ(st.error().message.find("t0ken"), std::string::npos);
  }
}

TEST(NotifyTargetsTest, MissingAddressFailsBeforeSending) {
  const std::pair<std::string, std::string> cases[] = {
      {"slack", "slack: url (incoming webhook) required"},
      {"teams", "teams: url (incoming webhook) required"},
      {"webhook", "webhook: url required"},
  };
  for (const auto& [target, want] : cases) {
    Status st = Send(std::stop_token(), Config{target}, kTitleOnly);
    ASSERT_FALSE(st) << target;
    EXPECT_EQ(st.error().message, want);
  }
}

// A failure to send names only the scheme and host of the address, never its path, query, user
// information or the token.
TEST(NotifyTargetsTest, TransportFailureShowsOnlySchemeAndHost) {
  const std::string addresses[] = {
      "http://127.0.0.1:1/services/T0/B0/s3cretHook?sig=s3cret",
      "http://user:s3cret@127.0.0.1:1/hooks/s3cret",
  };
  for (const std::string& address : addresses) {
    for (const char* target : {"slack", "teams", "webhook"}) {
      Status st = Send(std::stop_token(), Config{target, address, "t0ken"}, kFull);
      ASSERT_FALSE(st) << target;
      const std::string& msg = st.error().message;
      EXPECT_EQ(msg.rfind(R"(Post "http://127.0.0.1:1": )", 0), 0u) << msg;
      EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("t0ken"), std::string::npos) << msg;
    }
  }
  Status scheme = Send(std::stop_token(), Config{"slack", "ftp://h/s3cret"}, kFull);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message, R"(Post "ftp://h": unsupported protocol scheme "ftp")");
}

// The status decides: a success whose body never completes is still sent, and a failure names its
// status with the start of a body that never completes, instead of a transport error.
TEST(NotifyTargetsTest, TheStatusDecidesWhateverTheBodyDoes) {
  struct Answer {
    std::string head;
    bool sent;
    std::string error;  // PORT stands for the server's port
  };
  const std::string lot(100000, 'x');
  const Answer answers[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n" + lot, true, ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 300000000\r\n\r\n" + lot, false,
       "POST http://127.0.0.1:PORT: status 500: " + std::string(180, 'x') + "…"},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.head.substr(0, 24));
    testing::RawServer server(1, [&](int) { return a.head; });
    Status st = Send(std::stop_token(), Config{"webhook", server.url() + "/hook"}, kTitleOnly);
    if (a.sent) {
      EXPECT_TRUE(st) << st.error();
      continue;
    }
    ASSERT_FALSE(st);
    std::string want = a.error;
    want.replace(want.find("PORT"), 4, std::to_string(server.port()));
    EXPECT_EQ(st.error().message, want);
  }
}

TEST(NotifyRegistryTest, TableIsSortedAndEveryTargetNamesItself) {
  std::vector<std::string> names;
  for (const Registration& r : Registry()) {
    auto t = r.make();
    ASSERT_NE(t, nullptr) << r.name;
    EXPECT_EQ(t->Name(), r.name);
    EXPECT_EQ(Get(r.name)->Name(), r.name);
    names.emplace_back(r.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"slack", "teams", "webhook"}));
  EXPECT_EQ(Supported(), names);
  EXPECT_EQ(Get("Slack"), nullptr);
  EXPECT_EQ(Get(" slack"), nullptr);
}

TEST(NotifyRegistryTest, SeverityOrder) {
  struct Case {
    std::string severity, min;
    bool want;
  };
  const Case cases[] = {
      {"info", "info", true},   {"warn", "info", true},   {"error", "warn", true},
      {"warn", "error", false}, {"info", "warn", false},  {"", "info", true},
      {"info", "", true},       {"Error", "warn", false}, {"error", "bogus", true},
      {"bogus", "warn", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtLeast(c.severity, c.min), c.want) << c.severity << " >= " << c.min;
  }
}

}  // namespace
}  // namespace ludra::notify
