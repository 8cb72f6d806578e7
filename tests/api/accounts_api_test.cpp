// Login, sign-up, the session, logout and the administrator's account endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/login_guard.h"
#include "api/server.h"
#include "api_test_util.h"
#include "base/cancel.h"
#include "base/password.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "fakes/fake_clock.h"
#include "records/auth.h"
#include "support/run_places_wait.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

constexpr char kPassword[] = "correct horse";
constexpr char kCleared[] = "ludra_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

// The answer's top-level keys in the order they were written.
std::vector<std::string> Keys(const RecordingWriter& w) {
  auto j = nlohmann::ordered_json::parse(w.body(), nullptr, false);
  std::vector<std::string> keys;
  if (!j.is_object()) return keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class AccountsTest : public ApiTest {
 protected:
  records::Account Account(std::string name, std::string role = "user", std::string project = "") {
    auto a = st().CreateAccount(name, kPassword, "Name of " + name, role, project);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : records::Account{};
  }

  RecordingWriter Post(std::string target, std::string body) {
    return Serve(handler(), MakeRequest("POST", std::move(target), std::move(body)));
  }

  RecordingWriter Login(std::string username, std::string password) {
    return Post("/login", R"({"username":")" + username + R"(","password":")" + password + R"("})");
  }

  // A request carrying the session cookie as a browser sends it.
  static net::Request WithCookie(std::string method, std::string target, std::string token,
                                 std::string body = "") {
    net::Request r = MakeRequest(std::move(method), std::move(target), std::move(body));
    r.headers().add("Cookie", "theme=dark; ludra_session=" + token);
    return r;
  }

  // Checks the one Set-Cookie of a sign-in against the answer's token and expiry.
  static void ExpectSessionCookie(const RecordingWriter& w) {
    auto j = w.json();
    ASSERT_TRUE(j.is_object()) << w.body();
    std::vector<std::string> cookies = w.header_fields().values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0], "ludra_session=" + j["token"].get<std::string>() + "; Path=/; Expires=" +
                              timefmt::http_date(j["expires"].get<int64_t>()) +
                              "; HttpOnly; SameSite=Lax");
  }
};

TEST_F(AccountsTest, LoginNormalisesTheNameMintsAnEightHourSessionAndSetsTheCookie) {
  Account("alice", "runner", "web");
  // The coordinator's clock, not time(), which may still say the second before it.
  const int64_t before = real_clock().now();
  RecordingWriter w = Login("  ALICE ", kPassword);
  const int64_t after = real_clock().now();
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  auto j = w.json();
  ASSERT_TRUE(j.is_object()) << w.body();
  EXPECT_EQ(Keys(w),
            (std::vector<std::string>{"displayName", "expires", "role", "token", "username"}));
  const std::string token = j["token"];
  const int64_t expires = j["expires"];
  EXPECT_EQ(w.body(), R"({"displayName":"Name of alice","expires":)" + std::to_string(expires) +
                          R"(,"role":"runner","token":")" + token + R"(","username":"alice"})" +
                          "\n");
  EXPECT_GE(expires, before + records::kSessionLifetimeSeconds);
  EXPECT_LE(expires, after + records::kSessionLifetimeSeconds);
  ExpectSessionCookie(w);

  auto p = st().Authenticate(token);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "alice");
  EXPECT_EQ(p->role, "runner");
  EXPECT_EQ(p->project, "web");
  EXPECT_EQ(p->expires, expires);
}

TEST_F(AccountsTest, LoginRefusalsAreAllTheSameAnswer) {
  Account("alice");
  records::Account off = Account("bob");
  ASSERT_TRUE(st().SetAccountDisabled(off.id, true));
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the whole body when not empty
  };
  const Case cases[] = {
      {R"({"username":"alice","password":"wrong password"})", 401,
       "invalid username or password\n"},
      {R"({"username":"nobody","password":"correct horse"})", 401,
       "invalid username or password\n"},
      {R"({"username":"bob","password":"correct horse"})", 401, "invalid username or password\n"},
      {R"({"username":"alice"})", 401, "invalid username or password\n"},
      {"", 400, ""},
      {"{", 400, ""},
      {R"({"username":"alice","password":8})", 400, ""},
  };
  for (const Case& c : cases) {
    RecordingWriter w = Post("/login", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body(), c.answer) << c.body;
    }
    EXPECT_GT(w.body().size(), 1u) << c.body;
    EXPECT_FALSE(w.header_fields().has("Set-Cookie")) << c.body;
  }
  auto tokens = st().ListTokens();
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_TRUE(tokens->empty());
}

// Past a few failures an account waits, longer after each further one, and is refused while it
// waits even with the right password; a success starts the count afresh. Unknown names and other
// spellings of a name count alike, so the refusal tells nothing about which names exist.
TEST_F(AccountsTest, RepeatedFailuresMakeTheAccountWaitEvenWithTheRightPassword) {
  fakes::FakeClock clock;
  server().SetClockForTest(clock);
  Account("alice");
  const int free = LoginGuard::kFreeFailures;
  for (const std::string name : {"alice", "nobody"}) {
    SCOPED_TRACE(name);
    for (int i = 0; i < free; ++i) {
      // Other letter cases and blanks name the same account.
      ASSERT_EQ(Login(i % 2 ? " " + Upper(name) : name, "wrong password").status(), 401);
    }
    // The first failure past the free ones waits 1 s, each further one twice the last.
    for (int wait : {1, 2, 4, 8}) {
      ASSERT_EQ(Login(name, "wrong password").status(), 401);
      RecordingWriter w = Login(name, kPassword);
      EXPECT_EQ(w.status(), 429) << w.body();
      EXPECT_EQ(w.body(), "too many failed logins; try again later\n");
      EXPECT_EQ(w.header("Retry-After"), std::to_string(wait));
      EXPECT_FALSE(w.header_fields().has("Set-Cookie"));
      // Tries while it waits count for nothing and change nothing.
      clock.advance(std::chrono::seconds(wait - 1));
      EXPECT_EQ(Login(name, "wrong password").status(), 429);
      clock.advance(std::chrono::seconds(1));
    }
  }
  // Other accounts never waited.
  Account("bob");
  EXPECT_EQ(Login("bob", kPassword).status(), 200);
  // Once its wait is over, the right password is let in, and the count starts afresh.
  ASSERT_EQ(Login("alice", kPassword).status(), 200);
  for (int i = 0; i < free; ++i) ASSERT_EQ(Login("alice", "wrong password").status(), 401);
  EXPECT_EQ(Login("alice", kPassword).status(), 200);
}

// Every login spends one bcrypt run, an unknown name and a disabled account too (so the three
// refusals take the same time): with no place for a run, each answers busy, and counts for nothing.
TEST_F(AccountsTest, NoPlaceForThePasswordCheckIsBusyAndNoFailure) {
  Account("alice");
  records::Account off = Account("bob");
  ASSERT_TRUE(st().SetAccountDisabled(off.id, true));
  password::RunPlaces& places = password::run_places();
  ludra::testing::RunPlacesWait wait(std::chrono::milliseconds(20));
  {
    std::optional<password::RunPlaces::Held> held[password::kConcurrentRuns];
    for (auto& p : held) p.emplace(places);
    for (int i = 0; i < LoginGuard::kFreeFailures + 2; ++i) {
      for (const char* name : {"alice", "nobody", "bob"}) {
        RecordingWriter w = Login(name, i % 2 ? kPassword : "wrong password");
        ASSERT_EQ(w.status(), 503) << name << ": " << w.body();
        EXPECT_EQ(w.body(), std::string(password::kBusyMessage) + "\n");
        EXPECT_EQ(w.header("Retry-After"), "1");
      }
    }
    server().SetAllowSignup(true);
    RecordingWriter w = Post("/signup", R"({"username":"eve","password":"long enough"})");
    EXPECT_EQ(w.status(), 503) << w.body();
    EXPECT_EQ(w.header("Retry-After"), "1");
  }
  wait.set(password::kRunWait);
  EXPECT_EQ(Login("alice", kPassword).status(), 200);  // the busy answers counted for nothing
}

// A crowd of logins with made-up names from one address, three, or three IPv6 /64s: each
// address's logins beyond the few the password places let wait are refused at once, and another
// person's right password is checked beside them (the next place given back is theirs), never
// answered busy.
TEST_F(AccountsTest, ALoginFloodLeavesAnotherPersonsLoginServed) {
  Account("alice");
  struct Case {
    std::string name;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      {"one address", {"192.0.2.1"}},
      {"three addresses", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"three /64s", {"2001:db8:1::1", "2001:db8:2::1", "2001:db8:3::1"}},
  };
  auto login = [&](const std::string& source, const std::string& name,
                   const std::string& password) {
    net::Request r = MakeRequest(
        "POST", "/login", R"({"username":")" + name + R"(","password":")" + password + R"("})");
    r.set_remote(source, 40000);
    return Serve(handler(), r);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::jthread> flood;
    for (const std::string& source : c.sources) {
      for (int i = 0; i < 24; ++i) {
        flood.emplace_back([&, source, i] {
          for (int n = 0; !stop; ++n) {
            RecordingWriter w =
                login(source, "nobody-" + std::to_string(i) + "-" + std::to_string(n),
                      "not the password");
            // Refused as a wrong password, or at once while the address's waits are full.
            if (w.status() != 401 && w.status() != 429) ++wrong;
          }
        });
      }
    }
    for (int i = 0; i < 3; ++i) {
      RecordingWriter w = login("198.51.100.7", "alice", kPassword);
      EXPECT_EQ(w.status(), 200) << w.body();
    }
    stop = true;
    flood.clear();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST(LoginGuardTest, EachStoreHasItsAccountsAndTheTableItsBound) {
  fakes::FakeClock clock;
  LoginGuard guard(clock, 3);
  for (int i = 0; i <= LoginGuard::kFreeFailures; ++i) guard.Failed("/t1/ludra.db", "alice");
  EXPECT_EQ(guard.Wait("/t1/ludra.db", "alice"), std::chrono::seconds(1));
  EXPECT_EQ(guard.Wait("/t2/ludra.db", "alice"), std::chrono::seconds(0));
  // The longest wait has its bound however many failures come.
  for (int i = 0; i < 100; ++i) {
    clock.advance(LoginGuard::kLongestDelay);
    guard.Failed("/t1/ludra.db", "alice");
  }
  EXPECT_EQ(guard.Wait("/t1/ludra.db", "alice"), LoginGuard::kLongestDelay);
  // Names are anyone's to make up: the least recently failed are forgotten past the bound.
  guard.Failed("/t1/ludra.db", "b");
  guard.Failed("/t1/ludra.db", "c");
  guard.Failed("/t1/ludra.db", "alice");
  guard.Failed("/t1/ludra.db", "d");
  EXPECT_EQ(guard.EntryCountForTest(), 3u);
  EXPECT_EQ(guard.Wait("/t1/ludra.db", "alice"), LoginGuard::kLongestDelay);
  guard.Succeeded("/t1/ludra.db", "alice");
  EXPECT_EQ(guard.Wait("/t1/ludra.db", "alice"), std::chrono::seconds(0));
  EXPECT_EQ(guard.EntryCountForTest(), 2u);
}

// Past the bound, the names forgotten are those that are not waiting, names no account holds
// first; a waiting name keeps its wait however many other names fail, in its store or another.
// With every place held by a waiting name, a name outside the table waits for the first to end.
TEST(LoginGuardTest, AWaitingNameIsNeverForgotten) {
  fakes::FakeClock clock;
  LoginGuard guard(clock, 4);
  const std::string store = "/t1/ludra.db";
  for (int i = 0; i < LoginGuard::kFreeFailures + 3; ++i) guard.Failed(store, "alice");
  ASSERT_EQ(guard.Wait(store, "alice"), std::chrono::seconds(4));
  guard.Failed(store, "bob", true);       // an account's name, not waiting
  guard.Failed(store, "ghost-1", false);  // names no account holds
  guard.Failed(store, "ghost-2", false);
  guard.Failed(store, "ghost-3", false);  // forgets ghost-1, the least recently failed
  EXPECT_EQ(guard.EntryCountForTest(), 4u);
  guard.Failed(store, "ghost-2", false);  // counted again, now the most recent
  guard.Failed(store, "carol", true);     // forgets ghost-3
  guard.Failed(store, "dave", true);      // forgets ghost-2
  guard.Failed(store, "erin", true);      // forgets bob, the least recently failed account name
  EXPECT_EQ(guard.EntryCountForTest(), 4u);
  EXPECT_EQ(guard.Wait(store, "alice"), std::chrono::seconds(4));
  // bob was forgotten: five failures are free again, the sixth waits.
  for (int i = 0; i < LoginGuard::kFreeFailures; ++i) guard.Failed(store, "bob");
  EXPECT_EQ(guard.Wait(store, "bob"), std::chrono::seconds(0));
  guard.Failed(store, "bob");
  EXPECT_EQ(guard.Wait(store, "bob"), std::chrono::seconds(1));
  EXPECT_EQ(guard.Wait(store, "alice"), std::chrono::seconds(4));

  // Only waiting names hold the places: a new name waits for the first wait to end, and then
  // takes that place.
  LoginGuard full(clock, 2);
  for (int i = 0; i <= LoginGuard::kFreeFailures; ++i) {
    full.Failed(store, "x");
    full.Failed(store, "y");
  }
  EXPECT_EQ(full.Wait(store, "x"), std::chrono::seconds(1));
  EXPECT_EQ(full.Wait(store, "newcomer"), std::chrono::seconds(1));
  full.Failed(store, "newcomer");
  EXPECT_EQ(full.Wait(store, "x"), std::chrono::seconds(1));
  EXPECT_EQ(full.Wait(store, "y"), std::chrono::seconds(1));
  EXPECT_EQ(full.Wait("/t2/ludra.db", "newcomer"), std::chrono::seconds(0));  // another store's
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(full.Wait(store, "newcomer"), std::chrono::seconds(0));
  full.Failed(store, "newcomer");
  EXPECT_EQ(full.EntryCountForTest(), 2u);
}

// The attack at the real bound: a hundred thousand failures at other names, in the waiting name's
// store and in another tenant's, leave its wait as it was.
TEST(LoginGuardTest, AHundredThousandOtherNamesLeaveAWaitAsItWas) {
  fakes::FakeClock clock;
  LoginGuard guard(clock);
  const std::string victim_store = "/tenants/acme/ludra.db";
  for (int i = 0; i < LoginGuard::kFreeFailures + 11; ++i) {
    guard.Failed(victim_store, "alice");
    clock.advance(LoginGuard::kLongestDelay);
  }
  guard.Failed(victim_store, "alice");
  ASSERT_EQ(guard.Wait(victim_store, "alice"), LoginGuard::kLongestDelay);
  for (const std::string& store : {victim_store, std::string("/tenants/evil/ludra.db")}) {
    for (size_t i = 0; i < LoginGuard::kMaxEntries; ++i) {
      guard.Failed(store, "spray-" + std::to_string(i), i % 2 == 0);
    }
  }
  EXPECT_EQ(guard.Wait(victim_store, "alice"), LoginGuard::kLongestDelay);
  EXPECT_EQ(guard.EntryCountForTest(), 2 * LoginGuard::kMaxEntries);
}

TEST_F(AccountsTest, SignupIsRefusedUnlessAllowedWithoutReadingTheBody) {
  for (std::string_view body : {"", R"({"username":"eve","password":"long enough"})"}) {
    RecordingWriter w = Post("/signup", std::string(body));
    EXPECT_EQ(w.status(), 403) << body;
    EXPECT_EQ(w.body(), "self-signup is disabled\n");
    EXPECT_FALSE(w.header_fields().has("Set-Cookie"));
  }
  auto list = st().ListAccounts();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
}

TEST_F(AccountsTest, SignupMakesAPlainUserWhateverTheBodyAsksAndSignsIn) {
  server().SetAllowSignup(true);
  RecordingWriter w = Post(
      "/signup",
      R"({"username":" Eve ","password":"long enough","displayName":"Eve E","role":"admin","project":"ops"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = w.json();
  ASSERT_TRUE(j.is_object()) << w.body();
  EXPECT_EQ(Keys(w), (std::vector<std::string>{"expires", "role", "token", "username"}));
  EXPECT_EQ(j["role"], "user");
  EXPECT_EQ(j["username"], "eve");
  ExpectSessionCookie(w);

  auto a = st().AccountByUsername("eve");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->role, "user");
  EXPECT_EQ((*a)->project, "");
  EXPECT_EQ((*a)->display_name, "Eve E");
  auto p = st().Authenticate(j["token"].get<std::string>());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->account, (*a)->id);
  EXPECT_EQ(p->role, "user");
}

TEST_F(AccountsTest, SignupRefusalsAnswer400WithTheStoresMessage) {
  server().SetAllowSignup(true);
  Account("bob");
  struct Case {
    std::string body;
    std::string answer;  // the whole body, or its start when it ends with ": "
  };
  const Case cases[] = {
      {R"({"username":"BOB","password":"long enough"})", "username \"bob\" is taken\n"},
      {R"({"username":"carol","password":"1234567"})", "password must be at least 8 characters\n"},
      {R"({"username":"  ","password":"long enough"})", "username is required\n"},
      // Look-alikes of bob, and names with characters that show as nothing.
      {R"({"username":"\uff42\uff4f\uff42","password":"long enough"})",
       "username \"\uff42\uff4f\uff42\" is taken\n"},
      {R"({"username":"bob\u200b","password":"long enough"})",
       "username \"bob\\u200b\" holds U+200B, a format character\n"},
      {R"({"username":"carol\u0000evil","password":"long enough"})",
       "username \"carol\\x00evil\" holds U+0000, a control character\n"},
      {R"({"username":"carol","password":")" + std::string(73, 'x') + R"("})", "hash password: "},
      {R"({"username":"carol","password":"long\u0000enough"})", "hash password: "},
      {"[", ""},
  };
  for (const Case& c : cases) {
    RecordingWriter w = Post("/signup", c.body);
    EXPECT_EQ(w.status(), 400) << c.body;
    if (c.answer.ends_with(": ")) {
      EXPECT_TRUE(w.body().starts_with(c.answer)) << c.body << " -> " << w.body();
    } else if (!c.answer.empty()) {
      EXPECT_EQ(w.body(), c.answer) << c.body;
    }
    EXPECT_FALSE(w.header_fields().has("Set-Cookie")) << c.body;
  }
  auto list = st().ListAccounts();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 1u);
}

// A name belongs to one party: an account may not take one that an API token or a worker answers
// to, or it could speak as that token or worker. A deleted account's name stays reserved: sign-up
// is refused it, and the administrator's own account creation gives it again.
TEST_F(AccountsTest, SignupAndAccountCreationRefuseANameAnotherPartyHolds) {
  server().SetAuth(true);
  server().SetAllowSignup(true);
  auto admin = st().CreateToken("bootstrap-admin", "admin", "");
  auto ci = st().CreateToken("ci-bot", "runner", "");
  ASSERT_TRUE(admin && ci);
  ASSERT_TRUE(st().RevokeToken(ci->id));
  auto worker = st().RegisterWorker("box-7", {});
  ASSERT_TRUE(worker) << worker.error();
  records::Account gone = Account("gone");
  ASSERT_EQ(Login("gone", kPassword).status(), 200);
  ASSERT_TRUE(st().DeleteAccount(gone.id));
  Account("bob");

  enum class Held { taken, reserved, free };
  struct Case {
    std::string name;
    Held held;
  };
  const std::string worker_id = worker->id;
  const Case cases[] = {
      {"bootstrap-admin", Held::taken},
      {" Bootstrap-Admin ", Held::taken},
      {"ci-bot", Held::taken},  // revoked
      {"box-7", Held::taken},
      {"BOX-7", Held::taken},
      {worker_id, Held::taken},
      {"bob", Held::taken},
      {"\uff42\uff4f\uff4f\uff54\uff53\uff54\uff52\uff41\uff50-admin", Held::taken},
      {"\uff22ox-7", Held::taken},
      {"\uff22\uff2f\uff22", Held::taken},
      {"gone", Held::reserved},  // a deleted account's
      {"fresh", Held::free},
  };
  for (const std::string route : {"/signup", "/accounts"}) {
    for (const Case& c : cases) {
      std::string name = c.held == Held::free && route == "/accounts" ? c.name + "2" : c.name;
      nlohmann::json body = {{"username", name}, {"password", kPassword}};
      net::Request r = MakeRequest("POST", route, body.dump());
      if (route == "/accounts") WithBearer(r, admin->secret);
      RecordingWriter w = Serve(handler(), r);
      std::string normal = text::to_lower(text::trim_space(name));
      if (c.held == Held::taken) {
        EXPECT_EQ(w.status(), 400) << route << " " << name;
        EXPECT_EQ(w.body(), "username \"" + normal + "\" is taken\n") << route << " " << name;
      } else if (c.held == Held::reserved && route == "/signup") {
        EXPECT_EQ(w.status(), 400) << route << " " << name;
        EXPECT_EQ(w.body(), "username \"" + normal +
                                "\" belonged to a deleted account; only an administrator may "
                                "give it again\n");
      } else {
        EXPECT_EQ(w.status(), 200) << route << " " << name << ": " << w.body();
      }
    }
  }
  auto list = st().ListAccounts();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 4u);  // bob, fresh, gone (the administrator's), fresh2
}

TEST_F(AccountsTest, SessionReportsThePresentedToken) {
  Account("alice", "admin", "web");
  RecordingWriter in = Login("alice", kPassword);
  ASSERT_EQ(in.status(), 200) << in.body();
  const std::string session = in.json()["token"];
  const int64_t expires = in.json()["expires"];
  auto api = st().CreateToken("ci", "runner", "");
  ASSERT_TRUE(api) << api.error();
  auto unnamed = st().CreateToken("", "admin", "");
  ASSERT_TRUE(unnamed) << unnamed.error();

  for (bool auth : {false, true}) {
    server().SetAuth(auth);
    handler_ = nullptr;  // the layers are composed with the setting
    RecordingWriter w = Serve(handler(), WithCookie("GET", "/session", session));
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), R"({"expires":)" + std::to_string(expires) +
                            R"(,"project":"web","role":"admin","username":"alice"})" + "\n");

    net::Request r = MakeRequest("GET", "/session");
    RecordingWriter tok = Serve(handler(), WithBearer(r, api->secret));
    EXPECT_EQ(tok.body(), R"({"expires":0,"project":"","role":"runner","username":"ci"})"
                          "\n");

    struct Case {
      std::string token;
      std::string why;
    };
    const Case refused[] = {{"", "no token"}, {unnamed->secret, "API token without a name"}};
    for (const Case& c : refused) {
      net::Request q = MakeRequest("GET", "/session");
      if (!c.token.empty()) WithBearer(q, c.token);
      RecordingWriter no = Serve(handler(), q);
      EXPECT_EQ(no.status(), 401) << c.why << " auth " << auth;
      EXPECT_EQ(no.body(), "not authenticated\n") << c.why;
    }
  }
  // Without authentication a token the store refuses is as good as none.
  server().SetAuth(false);
  handler_ = nullptr;
  RecordingWriter bogus = Serve(handler(), WithCookie("GET", "/session", "bogus"));
  EXPECT_EQ(bogus.status(), 401);
  EXPECT_EQ(bogus.body(), "not authenticated\n");
}

TEST_F(AccountsTest, LogoutRevokesThePresentedTokenAndAlwaysClearsTheCookie) {
  Account("alice");
  auto api = st().CreateToken("ci", "admin", "");
  ASSERT_TRUE(api) << api.error();
  for (bool auth : {false, true}) {
    server().SetAuth(auth);
    handler_ = nullptr;
    RecordingWriter in = Login("alice", kPassword);
    ASSERT_EQ(in.status(), 200) << in.body();
    const std::string session = in.json()["token"];

    RecordingWriter out = Serve(handler(), WithCookie("POST", "/logout", session));
    EXPECT_EQ(out.status(), 204) << out.body();
    EXPECT_EQ(out.body(), "");
    EXPECT_EQ(out.header_fields().values("Set-Cookie"), std::vector<std::string>{kCleared});
    auto p = st().Authenticate(session);
    ASSERT_FALSE(p) << "auth " << auth;
    EXPECT_EQ(p.error().message, "token revoked");

    // Without any token, or with one already ended, the cookie is still cleared.
    for (const std::string& token : {std::string(), session, std::string("bogus")}) {
      net::Request r =
          token.empty() ? MakeRequest("POST", "/logout") : WithCookie("POST", "/logout", token);
      RecordingWriter again = Serve(handler(), r);
      EXPECT_EQ(again.status(), 204) << "auth " << auth << " token " << token;
      EXPECT_EQ(again.header_fields().values("Set-Cookie"), std::vector<std::string>{kCleared});
    }
  }
  // An API token presented to logout is the token revoked.
  server().SetAuth(false);
  handler_ = nullptr;
  net::Request r = MakeRequest("POST", "/logout");
  EXPECT_EQ(Serve(handler(), WithBearer(r, api->secret)).status(), 204);
  auto p = st().Authenticate(api->secret);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "token revoked");
}

// A logout whose revocation did not commit says so: 503, the cookie kept and the session still
// live, so that the person can try again; once writes commit, the same logout ends it.
TEST_F(AccountsTest, ALogoutThatDidNotCommitIsNoLogout) {
  Account("alice");
  server().SetAuth(true);
  handler_ = nullptr;
  RecordingWriter in = Login("alice", kPassword);
  ASSERT_EQ(in.status(), 200) << in.body();
  const std::string session = in.json()["token"];

  st().DbForTest().FailCommitsForTest(true);
  RecordingWriter refused = Serve(handler(), WithCookie("POST", "/logout", session));
  st().DbForTest().FailCommitsForTest(false);
  EXPECT_EQ(refused.status(), 503) << refused.body();
  EXPECT_TRUE(refused.header_fields().values("Set-Cookie").empty());
  EXPECT_EQ(Serve(handler(), WithCookie("GET", "/session", session)).status(), 200);

  EXPECT_EQ(Serve(handler(), WithCookie("POST", "/logout", session)).status(), 204);
  EXPECT_EQ(Serve(handler(), WithCookie("GET", "/session", session)).status(), 401);
}

// The session cookie is Secure when the browser reached the coordinator over TLS: through a TLS
// proxy on this machine (its "X-Forwarded-Proto", believed from a loopback peer alone, as
// "X-Forwarded-For" is), or always when the coordinator is reached over https only. Logout
// clears it with the same attributes.
TEST_F(AccountsTest, SessionCookieIsSecureBehindALoopbackTLSProxyOrWhenHttpsOnly) {
  Account("alice");
  struct Case {
    std::string remote;
    std::vector<std::string> forwarded_proto;
    bool https_only, secure;
  };
  const Case cases[] = {
      {"127.0.0.1", {"https"}, false, true},
      {"::1", {"HTTPS"}, false, true},
      {"127.0.0.1", {"http, https"}, false, true},  // the proxy here added the last entry
      {"127.0.0.1", {"https", "http"}, false, false},
      {"127.0.0.1", {}, false, false},
      {"127.0.0.1", {"http"}, false, false},
      {"10.1.2.3", {"https"}, false, false},  // a peer elsewhere writes what it likes
      {"203.0.113.9", {"https"}, false, false},
      {"203.0.113.9", {}, true, true},
      {"127.0.0.1", {"http"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + " [" + (c.forwarded_proto.empty() ? "" : c.forwarded_proto[0]) +
                 "] https-only " + std::to_string(c.https_only));
    server().SetHttpsOnly(c.https_only);
    handler_ = nullptr;
    auto send = [&](std::string target, std::string body) {
      net::Request r = MakeRequest("POST", std::move(target), std::move(body));
      r.set_remote(c.remote, 40000);
      for (const std::string& v : c.forwarded_proto) r.headers().add("X-Forwarded-Proto", v);
      return Serve(handler(), r);
    };
    RecordingWriter in =
        send("/login", R"({"username":"alice","password":")" + std::string(kPassword) + R"("})");
    ASSERT_EQ(in.status(), 200) << in.body();
    std::vector<std::string> set = in.header_fields().values("Set-Cookie");
    ASSERT_EQ(set.size(), 1u);
    const std::string tail =
        c.secure ? "; HttpOnly; SameSite=Lax; Secure" : "; HttpOnly; SameSite=Lax";
    EXPECT_TRUE(set[0].ends_with(tail)) << set[0];
    RecordingWriter out = send("/logout", "");
    EXPECT_EQ(out.header_fields().values("Set-Cookie"),
              std::vector<std::string>{"ludra_session=; Path=/; Max-Age=0" + tail});
  }
}

TEST_F(AccountsTest, CreateAndListAccounts) {
  RecordingWriter empty = Serve(handler(), MakeRequest("GET", "/accounts"));
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "[]\n");

  RecordingWriter w = Post(
      "/accounts",
      R"({"username":"Zed","password":"long enough","displayName":"Z","role":"admin","project":"ops"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = w.json();
  ASSERT_TRUE(j.is_object()) << w.body();
  EXPECT_EQ(Keys(w), (std::vector<std::string>{"id", "username", "displayName", "role", "project",
                                               "created", "disabled"}));
  EXPECT_EQ(j["username"], "zed");
  EXPECT_EQ(j["role"], "admin");
  EXPECT_EQ(j["project"], "ops");
  EXPECT_EQ(j["disabled"], false);
  EXPECT_EQ(w.body().find("long enough"), std::string::npos);

  RecordingWriter plain = Post("/accounts", R"({"username":"amy","password":"long enough"})");
  ASSERT_EQ(plain.status(), 200) << plain.body();
  EXPECT_EQ(plain.json()["role"], "user");

  RecordingWriter list = Serve(handler(), MakeRequest("GET", "/accounts"));
  ASSERT_EQ(list.status(), 200);
  auto l = list.json();
  ASSERT_TRUE(l.is_array()) << list.body();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["username"], "amy");
  EXPECT_EQ(l[1]["username"], "zed");
  EXPECT_EQ(list.body().find("$2"), std::string::npos);  // no hash ever leaves the store

  struct Case {
    std::string body;
    std::string answer;
  };
  const Case refused[] = {
      {R"({"username":"ZED","password":"long enough"})", "username \"zed\" is taken\n"},
      {R"({"username":"kim","password":"long enough","role":"Admin"})",
       "invalid role \"Admin\" (want user|runner|admin)\n"},
      {R"({"username":"kim","password":"short"})", "password must be at least 8 characters\n"},
      {"nope", ""},
  };
  for (const Case& c : refused) {
    RecordingWriter bad = Post("/accounts", c.body);
    EXPECT_EQ(bad.status(), 400) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(bad.body(), c.answer) << c.body;
    }
  }
}

TEST_F(AccountsTest, DisablingEndsSessionsAndEnablingDoesNotBringThemBack) {
  server().SetAuth(true);
  auto admin = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(admin) << admin.error();
  records::Account alice = Account("alice");
  RecordingWriter in = Login("alice", kPassword);
  ASSERT_EQ(in.status(), 200) << in.body();
  const std::string session = in.json()["token"];
  EXPECT_EQ(Serve(handler(), WithCookie("GET", "/tasks", session)).status(), 200);

  auto Disable = [&](const std::string& id, std::string body) {
    net::Request r = MakeRequest("POST", "/accounts/" + id + "/disable", std::move(body));
    return Serve(handler(), WithBearer(r, admin->secret));
  };
  RecordingWriter off = Disable(alice.id, R"({"disabled":true})");
  EXPECT_EQ(off.status(), 204) << off.body();
  RecordingWriter after = Serve(handler(), WithCookie("GET", "/tasks", session));
  EXPECT_EQ(after.status(), 401);
  EXPECT_EQ(after.body(), "unauthorized: token revoked\n");
  EXPECT_EQ(Login("alice", kPassword).status(), 401);

  EXPECT_EQ(Disable(alice.id, R"({"disabled":false})").status(), 204);
  EXPECT_EQ(Serve(handler(), WithCookie("GET", "/tasks", session)).status(), 401);
  EXPECT_EQ(Login("alice", kPassword).status(), 200);

  RecordingWriter missing = Disable("0123456789abcdef", R"({"disabled":true})");
  EXPECT_EQ(missing.status(), 400);
  EXPECT_EQ(missing.body(), "set account disabled \"0123456789abcdef\": not found\n");
  RecordingWriter unreadable = Disable(alice.id, R"({"disabled":"yes"})");
  EXPECT_EQ(unreadable.status(), 400);
  auto a = st().GetAccount(alice.id);
  ASSERT_TRUE(a && a->has_value());
  EXPECT_FALSE((*a)->disabled);
}

TEST_F(AccountsTest, SetRole) {
  records::Account bob = Account("bob");
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string answer;  // checked when not empty
  };
  const Case cases[] = {
      {bob.id, R"({"role":"runner"})", 204, ""},
      {bob.id, R"({"role":""})", 400, "invalid role \"\" (want user|runner|admin)\n"},
      {bob.id, R"({"role":"root"})", 400, "invalid role \"root\" (want user|runner|admin)\n"},
      {bob.id, R"({"role":1})", 400, ""},
      {"nobody", R"({"role":"admin"})", 400, "set account role \"nobody\": not found\n"},
  };
  for (const Case& c : cases) {
    RecordingWriter w = Post("/accounts/" + c.id + "/role", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body(), c.answer) << c.body;
    }
  }
  auto a = st().GetAccount(bob.id);
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ((*a)->role, "runner");
}

// A session that has just been served is known to the token check; each account change that
// ends it must still refuse its very next request.
TEST_F(AccountsTest, AccountChangesRefuseTheNextRequestOfAServedSession) {
  server().SetAuth(true);
  auto admin = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(admin) << admin.error();
  struct Case {
    std::string user;
    std::string method;
    std::string suffix;
    std::string body;
  };
  const Case cases[] = {
      {"carol", "POST", "/disable", R"({"disabled":true})"},
      {"dave", "POST", "/role", R"({"role":"runner"})"},
      {"erin", "DELETE", "", ""},
  };
  for (const Case& c : cases) {
    records::Account a = Account(c.user);
    RecordingWriter in = Login(c.user, kPassword);
    ASSERT_EQ(in.status(), 200) << in.body();
    const std::string session = in.json()["token"];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(Serve(handler(), WithCookie("GET", "/tasks", session)).status(), 200) << c.user;
    }
    net::Request change = MakeRequest(c.method, "/accounts/" + a.id + c.suffix, c.body);
    ASSERT_EQ(Serve(handler(), WithBearer(change, admin->secret)).status(), 204) << c.user;
    RecordingWriter after = Serve(handler(), WithCookie("GET", "/tasks", session));
    EXPECT_EQ(after.status(), 401) << c.user;
    EXPECT_EQ(after.body(), "unauthorized: token revoked\n") << c.user;
  }
}

// Sessions carry the role they were minted with: they end when it changes and only then.
TEST_F(AccountsTest, RoleChangeEndsSessionsOnlyWhenTheRoleChanges) {
  server().SetAuth(true);
  auto admin = st().CreateToken("ops", "admin", "");
  ASSERT_TRUE(admin) << admin.error();
  struct Case {
    std::string user, before, after;
    bool ends;
  };
  const Case cases[] = {
      {"carol", "user", "user", false},
      {"dave", "runner", "runner", false},
      {"erin", "user", "admin", true},
      {"finn", "admin", "user", true},
  };
  for (const Case& c : cases) {
    records::Account a = Account(c.user, c.before);
    RecordingWriter in = Login(c.user, kPassword);
    ASSERT_EQ(in.status(), 200) << in.body();
    const std::string session = in.json()["token"];
    net::Request change =
        MakeRequest("POST", "/accounts/" + a.id + "/role", R"({"role":")" + c.after + R"("})");
    ASSERT_EQ(Serve(handler(), WithBearer(change, admin->secret)).status(), 204) << c.user;
    RecordingWriter after = Serve(handler(), WithCookie("GET", "/tasks", session));
    EXPECT_EQ(after.status(), c.ends ? 401 : 200) << c.user << ": " << after.body();
    auto stored = st().GetAccount(a.id);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->role, c.after) << c.user;
  }
}

TEST_F(AccountsTest, DeleteEndsSessionsAndAMissingAccountIs404) {
  records::Account bob = Account("bob");
  RecordingWriter in = Login("bob", kPassword);
  ASSERT_EQ(in.status(), 200) << in.body();
  RecordingWriter w = Serve(handler(), MakeRequest("DELETE", "/accounts/" + bob.id));
  EXPECT_EQ(w.status(), 204) << w.body();
  EXPECT_EQ(w.body(), "");
  auto p = st().Authenticate(in.json()["token"].get<std::string>());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "token revoked");

  RecordingWriter again = Serve(handler(), MakeRequest("DELETE", "/accounts/" + bob.id));
  EXPECT_EQ(again.status(), 404);
  EXPECT_EQ(again.body(), "account not found\n");
}

TEST_F(AccountsTest, AccountRoutesNeedAnAdminAndSignInRoutesAreOpen) {
  server().SetAuth(true);
  server().SetAllowSignup(true);
  records::Account bob = Account("bob");
  auto user = st().CreateToken("dev", "user", "");
  ASSERT_TRUE(user) << user.error();
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const Case admin_only[] = {
      {"POST", "/accounts", R"({"username":"x","password":"long enough"})"},
      {"GET", "/accounts", ""},
      {"POST", "/accounts/" + bob.id + "/disable", R"({"disabled":true})"},
      {"POST", "/accounts/" + bob.id + "/role", R"({"role":"admin"})"},
      {"DELETE", "/accounts/" + bob.id, ""},
  };
  for (const Case& c : admin_only) {
    net::Request r = MakeRequest(c.method, c.target, c.body);
    RecordingWriter w = Serve(handler(), WithBearer(r, user->secret));
    EXPECT_EQ(w.status(), 403) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), "forbidden: requires role admin\n") << c.method << " " << c.target;
  }
  auto a = st().GetAccount(bob.id);
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ((*a)->role, "user");
  EXPECT_FALSE((*a)->disabled);

  // No token at all reaches the four sign-in routes.
  EXPECT_EQ(Login("bob", kPassword).status(), 200);
  EXPECT_EQ(Post("/signup", R"({"username":"newbie","password":"long enough"})").status(), 200);
  EXPECT_EQ(Serve(handler(), MakeRequest("GET", "/session")).status(), 401);
  EXPECT_EQ(Serve(handler(), MakeRequest("POST", "/logout")).status(), 204);
}

}  // namespace
}  // namespace ludra::api
