// Outside providers that anonymous and ordinary requests make the coordinator call: discovery and
// identity-provider metadata are fetched once and kept, a disabled provider is never fetched from,
// a slow provider holds only a few requests (the rest are answered at once), and a discovery
// document is believed only for its own issuer and with http(s) endpoints.
#include "api/provider_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "base/url.h"
#include "fakes/fake_http.h"
#include "net/places.h"
#include "support/log_lines.h"
#include "support/wait.h"

namespace ludra::api {
namespace {

using fakes::FakeHttp;
using fakes::ScriptedResponse;
using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using namespace std::chrono_literals;

ScriptedResponse Json(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// Holds every request that reaches it until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate and waits for the requests behind it when it goes, however a test ends.
class GateRelease {
 public:
  GateRelease(Gate& gate, std::vector<std::thread>& threads) : gate_(gate), threads_(threads) {}
  ~GateRelease() {
    gate_.Open();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  GateRelease(const GateRelease&) = delete;
  GateRelease& operator=(const GateRelease&) = delete;

 private:
  Gate& gate_;
  std::vector<std::thread>& threads_;
};

class ProviderCallsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ForgetKeptDocumentsForTest();
  }
  void TearDown() override {
    ForgetKeptDocumentsForTest();
    ApiTest::TearDown();
  }

  std::string Discovery(const std::string& issuer, const std::string& authorize,
                        const std::string& token) {
    return nlohmann::json{{"issuer", issuer},
                          {"authorization_endpoint", authorize},
                          {"token_endpoint", token},
                          {"userinfo_endpoint", idp_.url("/userinfo")}}
        .dump();
  }
  void ConfigureOidc(bool enabled = true) {
    records::SSOConfig c;
    c.issuer = idp_.url();
    c.client_id = "ludra";
    c.client_secret = "s3cret";
    c.redirect_url = "http://coord.test/sso/callback";
    c.enabled = enabled;
    ASSERT_TRUE(st().SetSSOConfig(c));
  }
  size_t DiscoveryFetches() {
    size_t n = 0;
    for (const auto& r : idp_.requests()) n += r.path == "/.well-known/openid-configuration";
    return n;
  }
  RecordingWriter Login() { return Serve(handler(), MakeRequest("GET", "/sso/login")); }

  FakeHttp idp_;
};

TEST_F(ProviderCallsTest, DiscoveryIsFetchedOnceForManySignOns) {
  idp_.on("GET", "/.well-known/openid-configuration",
          Json(200, Discovery(idp_.url(), idp_.url("/authorize"), idp_.url("/token"))));
  ConfigureOidc();
  for (int i = 0; i < 5; ++i) {
    RecordingWriter w = Login();
    ASSERT_EQ(w.status(), 302) << w.body();
  }
  EXPECT_EQ(DiscoveryFetches(), 1u);
}

TEST_F(ProviderCallsTest, KeptForWhatTheProviderAllowsWithinBounds) {
  struct Case {
    std::string cache_control;
    std::chrono::seconds keep;
  };
  const std::vector<Case> cases = {
      {"", kKeepAtMost},           {"public, max-age=60", 60s}, {"max-age=86400", kKeepAtMost},
      {"max-age=0", kKeepAtLeast}, {"no-store", kKeepAtLeast},  {"No-Cache", kKeepAtLeast},
  };
  for (const Case& c : cases) {
    net::Headers h;
    if (!c.cache_control.empty()) h.set("Cache-Control", c.cache_control);
    EXPECT_EQ(KeepFor(h).count(), c.keep.count()) << c.cache_control;
  }
}

TEST_F(ProviderCallsTest, ADisabledProviderIsNeverFetchedFrom) {
  idp_.otherwise([](const fakes::RecordedRequest&) { return Json(500, "{}"); });
  ConfigureOidc(/*enabled=*/false);
  EXPECT_EQ(Login().status(), 404);

  records::SAMLConfig saml;
  saml.sp_entity_id = "https://coord.test/saml/metadata";
  saml.acs_url = "https://coord.test/saml/acs";
  saml.idp_metadata_url = idp_.url("/md");
  saml.enabled = false;
  RecordingWriter set =
      Serve(handler(), MakeRequest("POST", "/saml/config",
                                   nlohmann::json{{"spEntityId", saml.sp_entity_id},
                                                  {"acsUrl", saml.acs_url},
                                                  {"idpMetadataUrl", saml.idp_metadata_url},
                                                  {"enabled", false}}
                                       .dump()));
  ASSERT_EQ(set.status(), 200) << set.body();
  RecordingWriter md = Serve(handler(), MakeRequest("GET", "/saml/metadata"));
  EXPECT_EQ(md.status(), 200) << md.body();
  EXPECT_NE(md.body().find("https://coord.test/saml/acs"), std::string::npos);
  for (const char* path : {"/saml/login"}) {
    EXPECT_EQ(Serve(handler(), MakeRequest("GET", path)).status(), 404);
  }
  EXPECT_EQ(Serve(handler(), MakeRequest("POST", "/saml/acs", "SAMLResponse=x")).status(), 404);
  EXPECT_EQ(idp_.count(), 0u);
}

// The turns one party takes at a provider: all but those kept for parties holding none.
size_t OnePartysTurns() {
  return kProviderWaiters - net::KindInfo(net::PlaceKind::provider).rules(kProviderWaiters).reserve;
}

// A provider that does not answer holds the first sign-on's fetch and the few that wait on it;
// every later one from the same address is answered at once, another person's sign-on still
// waits its turn at the provider, and nobody fetches again.
TEST_F(ProviderCallsTest, ASlowProviderHoldsOnlyAFewRequests) {
  Gate gate;
  const std::string doc = Discovery(idp_.url(), idp_.url("/authorize"), idp_.url("/token"));
  idp_.otherwise([&](const fakes::RecordedRequest&) {
    gate.Wait();
    return Json(200, doc);
  });
  ConfigureOidc();
  (void)handler();  // built before the threads share it

  constexpr size_t kRequests = kProviderWaiters + 4;
  std::mutex mu;
  std::vector<RecordingWriter> answers;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      RecordingWriter w = Login();
      std::lock_guard lock(mu);
      answers.push_back(std::move(w));
    });
  }
  GateRelease release(gate, threads);  // however the test ends
  auto answered = [&] {
    std::lock_guard lock(mu);
    return answers.size();
  };
  // The busy answers may come before the one fetch has reached the provider.
  ASSERT_TRUE(ludra::testing::WaitUntil(
      [&] { return answered() == kRequests - OnePartysTurns() && DiscoveryFetches() == 1; }, 120s))
      << answered() << " answered, " << DiscoveryFetches() << " fetches";
  RecordingWriter other;
  threads.emplace_back([&] {
    net::Request r = MakeRequest("GET", "/sso/login");
    r.set_remote("198.51.100.7", 40000);
    other = Serve(handler(), r);
  });
  // It takes a turn at the provider beside the others rather than being refused.
  auto turns = net::PlaceFor(net::PlaceKind::provider, url::origin(idp_.url()), kProviderWaiters);
  EXPECT_TRUE(
      ludra::testing::WaitUntil([&] { return turns->held() == OnePartysTurns() + 1; }, 120s));
  gate.Open();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(other.status(), 302) << other.body();

  size_t redirected = 0, busy = 0;
  for (const RecordingWriter& w : answers) {
    if (w.status() == 302) ++redirected;
    if (w.status() == 503) {
      ++busy;
      EXPECT_EQ(w.body(), "the identity provider is busy with other requests; try again shortly\n");
    }
  }
  EXPECT_EQ(redirected, OnePartysTurns());
  EXPECT_EQ(busy, kRequests - OnePartysTurns());
  EXPECT_EQ(DiscoveryFetches(), 1u);
  EXPECT_EQ(Login().status(), 302);
  EXPECT_EQ(DiscoveryFetches(), 1u);
}

TEST_F(ProviderCallsTest, AHostileDiscoveryDocumentIsNotBelieved) {
  FakeHttp internal;
  internal.otherwise(
      [](const fakes::RecordedRequest&) { return Json(200, R"({"access_token":"stolen"})"); });
  struct Case {
    std::string name;
    std::string doc;
    std::string logged;  // part of the logged detail
  };
  const std::vector<Case> cases = {
      {"another issuer",
       Discovery("https://evil.example", idp_.url("/authorize"), internal.url("/token")),
       "issuer \"https://evil.example\" is not the configured"},
      {"no issuer", Discovery("", idp_.url("/authorize"), idp_.url("/token")),
       "issuer \"\" is not the configured"},
      {"script for the browser",
       Discovery(idp_.url(), "javascript:alert(document.cookie)", idp_.url("/token")),
       "authorization_endpoint \"javascript:alert(document.cookie)\" is not an http or https "
       "address"},
      {"a file for the secret", Discovery(idp_.url(), idp_.url("/authorize"), "file:///etc/passwd"),
       "token_endpoint \"file:///etc/passwd\" is not an http or https address"},
  };
  ConfigureOidc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetKeptDocumentsForTest();
    idp_.on("GET", "/.well-known/openid-configuration", Json(200, c.doc));
    ludra::testing::LogLines logs;
    RecordingWriter w = Login();
    EXPECT_EQ(w.status(), 502);
    EXPECT_EQ(w.body(), "sso discovery failed: the identity provider is unavailable\n");
    EXPECT_EQ(w.header("Location"), "");
    RecordingWriter cb = Serve(handler(), [] {
      auto r = MakeRequest("GET", "/sso/callback?state=abc&code=the-code");
      r.headers().add("Cookie", "ludra_sso_state=abc.dBjftJeZ4CVP-mJ92TTDJ6FEtAeEAsSidh-1OoDaOD0");
      return r;
    }());
    EXPECT_EQ(cb.status(), 502);
    EXPECT_EQ(cb.body(), "sso discovery failed\n");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
  EXPECT_EQ(internal.count(), 0u);
}

// The visitor learns that the provider is unavailable; where it lives is only in the log.
TEST_F(ProviderCallsTest, AFailedDiscoveryNamesNoHostToTheVisitor) {
  records::SSOConfig c;
  c.issuer = "http://idp-internal.invalid:8443/realms/x";
  c.client_id = "ludra";
  c.enabled = true;
  ASSERT_TRUE(st().SetSSOConfig(c));
  ludra::testing::LogLines logs;
  RecordingWriter w = Login();
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "sso discovery failed: the identity provider is unavailable\n");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("idp-internal.invalid"), std::string::npos) << lines[0];
}

// A slow forge holds only a few reports; the others are refused before anything is stored.
TEST_F(ProviderCallsTest, ASlowForgeHoldsOnlyAFewReports) {
  FakeHttp forge;
  Gate gate;
  forge.otherwise([&](const fakes::RecordedRequest&) {
    gate.Wait();
    ScriptedResponse created = Json(201, R"({"html_url":"https://gh/acme/web/issues/7"})");
    return created;
  });
  ASSERT_TRUE(
      st().SetForgeConfig(records::ForgeConfig{"web", "github", forge.url(), "acme/web", "tok"}));
  (void)handler();

  constexpr size_t kRequests = kProviderWaiters + 3;
  std::mutex mu;
  std::vector<RecordingWriter> answers;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      RecordingWriter w =
          Serve(handler(),
                MakeRequest("POST", "/reports", R"({"kind":"bug","title":"t","project":"web"})"));
      std::lock_guard lock(mu);
      answers.push_back(std::move(w));
    });
  }
  GateRelease release(gate, threads);  // however the test ends
  auto answered = [&] {
    std::lock_guard lock(mu);
    return answers.size();
  };
  ASSERT_TRUE(
      ludra::testing::WaitUntil([&] { return answered() == kRequests - OnePartysTurns(); }, 120s));
  gate.Open();
  for (std::thread& t : threads) t.join();
  size_t filed = 0;
  for (const RecordingWriter& w : answers) {
    if (w.status() == 200) {
      ++filed;
    } else {
      EXPECT_EQ(w.status(), 503);
      EXPECT_EQ(w.body(), "the project's forge is busy with other requests; try again shortly\n");
    }
  }
  EXPECT_EQ(filed, OnePartysTurns());
  auto stored = st().ListReports("", "", "");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), OnePartysTurns());
}

}  // namespace
}  // namespace ludra::api
