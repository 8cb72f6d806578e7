// The disk's free-space reserve: what parties add (a new task, an upload, a backup) is refused
// with 507 naming the reserve once it would take it, while claims and completions go on. And the
// bound on what one party stores, refused the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/api_test_util.h"
#include "api/respond.h"
#include "base/crypto.h"
#include "store/store.h"

namespace ludra::api::testing {
namespace {

class DiskReserveTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_TRUE(st().SetBlobDir(dir() + "/blobs"));
  }
  void TearDown() override {
    store::SetDiskReserve(0);
    store::SetPartyDiskBound(0);
    ApiTest::TearDown();
  }
  RecordingWriter Call(std::string method, std::string target, std::string body = "") {
    return Serve(routes(), MakeRequest(std::move(method), std::move(target), std::move(body)));
  }
};

TEST_F(DiskReserveTest, WhatPartiesAddIsRefusedWhileClaimsGoOn) {
  auto before = Call("POST", "/tasks", R"({"brief":"made before","type":"prompt"})");
  ASSERT_EQ(before.status(), 200) << before.body();
  const std::string id = before.json()["id"];

  // More than any disk holds: every addition would take the reserve.
  store::SetDiskReserve(uint64_t{1} << 50);
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const Case refused[] = {
      {"POST", "/tasks", R"({"brief":"a brief","type":"prompt"})"},
      {"POST", "/files?name=a.txt", "some bytes"},
      {"POST", "/backup", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.target);
    auto w = Call(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), 507) << w.body();
    EXPECT_NE(w.body().find("free-space reserve"), std::string::npos) << w.body();
    EXPECT_NE(w.body().find("kept for claims, completions and the audit"), std::string::npos);
  }
  // The work already on the board goes on within the reserve.
  auto claim = Call("POST", "/tasks/" + id + "/claim", R"({"worker":"w1"})");
  EXPECT_EQ(claim.status(), 204) << claim.body();
  auto done = Call("POST", "/tasks/" + id + "/complete", R"({"resultRef":"ok","worker":"w1"})");
  EXPECT_EQ(done.status(), 204) << done.body();
  EXPECT_EQ(Call("GET", "/healthz").status(), 200);

  // Without a reserve the same additions are taken.
  store::SetDiskReserve(0);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.target);
    auto w = Call(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), 200) << w.body();
  }
}

// A user's uploads past the party bound are refused with 507 naming it, keeping no row and no
// blob, while another user, the same user's smaller upload, an administrator and a runner (whose
// uploads are its tasks' outputs) are taken. A body that declares more than fits is refused from
// its head.
TEST_F(DiskReserveTest, AnUploadPastItsPartysBoundIsRefusedAndKeepsNothing) {
  server().SetAuth(true);
  auto a = st().CreateToken("a", "user", "");
  auto b = st().CreateToken("b", "user", "");
  auto admin = st().CreateToken("ops", "admin", "");
  auto runner = st().CreateToken("fleet", "runner", "");
  ASSERT_TRUE(a && b && admin && runner);
  store::SetPartyDiskBound(10);
  struct Case {
    std::string what;
    std::string secret;
    std::string body;
    std::string content_length;  // "" sends none
    int status;
  };
  const Case cases[] = {
      {"a within", a->secret, "123456", "", 200},
      {"a past", a->secret, "abcde", "", 507},
      {"b beside a", b->secret, "12345678", "", 200},
      {"a declares past", a->secret, "x", "50", 507},
      {"a up to the bound", a->secret, "wxyz", "4", 200},
      {"a one byte past", a->secret, "!", "", 507},
      {"admin", admin->secret, std::string(100, 'e'), "", 200},
      {"runner", runner->secret, std::string(100, 'r'), "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto files = [&] { return st().ListTaskFiles("", "")->size(); };
    const size_t before = files();
    net::Request r = MakeRequest("POST", "/files?name=f", c.body);
    if (!c.content_length.empty()) r.headers().set("Content-Length", c.content_length);
    WithBearer(r, c.secret);
    RecordingWriter w = Serve(handler(), r);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 507) {
      EXPECT_NE(w.body().find(store::kPartyBoundText), std::string::npos) << w.body();
      EXPECT_NE(w.body().find("10 bytes per party"), std::string::npos) << w.body();
      EXPECT_EQ(files(), before);
      EXPECT_FALSE(std::filesystem::exists(dir() + "/blobs/" + crypto::sha256_hex(c.body)));
    } else {
      EXPECT_EQ(files(), before + 1);
    }
  }
  EXPECT_EQ(*st().PartyFileBytes("token:" + a->id), 10u);
  EXPECT_EQ(*st().PartyFileBytes("token:" + b->id), 8u);
}

// A refusal for room answers 507 wherever it comes from, with its whole text; the other kinds a
// failure's code decides keep their statuses, and the rest are the route's (here 500), answered
// without the server's paths.
TEST(FailureStatus, EachKindAnswersItsStatus) {
  struct Case {
    Error error;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {Error::no_room("upload: refused (/srv/x)"), 507, "upload: refused (/srv/x)\n"},
      {Error::unavailable("busy: /srv/db"), 503, "busy\n"},
      {Error::forbidden("forbidden: revoked"), 403, "forbidden: revoked\n"},
      {Error::not_found("open /srv/blobs/x: no such file or directory"), 500,
       "no such file or directory\n"},
      {Error::conflict("taken"), 500, "taken\n"},
      {Error::other("write blob: write /srv/b: no space left on device"), 500,
       "write blob: no space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(StatusFor(c.error, 500), c.status);
    RecordingWriter w;
    writeFailure(w, "test", c.error, 500);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
  EXPECT_EQ(StatusFor(Error::other("x"), 409), 409);
}

}  // namespace
}  // namespace ludra::api::testing
