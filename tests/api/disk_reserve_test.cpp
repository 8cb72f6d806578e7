// The disk's free-space reserve: what parties add (a new task, an upload, a backup) is refused
// with 507 naming the reserve once it would take it, while claims and completions go on.
#include <gtest/gtest.h>

#include <string>

#include "api/api_test_util.h"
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

}  // namespace
}  // namespace ludra::api::testing
