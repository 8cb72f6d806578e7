#include "api/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/tenancy.h"
#include "base/log.h"

namespace ludra::api {
namespace {

using ludra::testing::TempDir;
using testing::ApiTest;

TEST(DerivePaths, FilesLiveBesideTheDatabase) {
  struct Case {
    std::string db, blobs;
    CoordinatorPaths want;
  };
  const Case cases[] = {
      {"ludra.db", "", {"blobs", "secret.key", "backups"}},
      {"/srv/ludra/ludra.db",
       "",
       {"/srv/ludra/blobs", "/srv/ludra/secret.key", "/srv/ludra/backups"}},
      {"data/x.db", "/mnt/nas/blobs", {"/mnt/nas/blobs", "data/secret.key", "data/backups"}},
  };
  for (const Case& c : cases) {
    CoordinatorOptions o;
    o.db = c.db;
    o.blobs = c.blobs;
    CoordinatorPaths p = DerivePaths(o);
    EXPECT_EQ(p.blob_dir, c.want.blob_dir) << c.db;
    EXPECT_EQ(p.key_file, c.want.key_file) << c.db;
    EXPECT_EQ(p.backups_dir, c.want.backups_dir) << c.db;
  }
}

TEST(ResolveSibling, OptionWinsElseAFileBesideTheProgram) {
  TempDir dir;
  std::string exe = dir.path() + "/ludra-coordinator";
  std::ofstream(dir.path() + "/ludra-runner") << "#!/bin/sh\n";
  struct Case {
    std::string option, self, name, want;
  };
  const Case cases[] = {
      {"/opt/missing-runner", exe, "ludra-runner", "/opt/missing-runner"},  // never looked at
      {"", exe, "ludra-runner", dir.path() + "/ludra-runner"},
      {"", exe, "ludra-work", ""},   // nothing beside the program
      {"", "", "ludra-runner", ""},  // the program's path is unknown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveSibling(c.option, c.self, c.name), c.want) << c.option << " " << c.name;
  }
}

class BootstrapAdminTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    log::set_output_for_test([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::set_output_for_test(nullptr);
    ApiTest::TearDown();
  }
  std::vector<std::string> lines_;
};

TEST_F(BootstrapAdminTest, MintsOneAdminTokenOnlyWhileNoneExists) {
  ASSERT_TRUE(bootstrapAdmin(st()));
  ASSERT_EQ(lines_.size(), 1u);
  const std::string prefix = "BOOTSTRAP ADMIN TOKEN (shown once) id=";
  size_t at = lines_[0].find(prefix);
  ASSERT_NE(at, std::string::npos) << lines_[0];
  size_t secret_at = lines_[0].find(" secret=");
  ASSERT_NE(secret_at, std::string::npos);
  std::string secret = lines_[0].substr(secret_at + 8);
  while (!secret.empty() && secret.back() == '\n') secret.pop_back();
  auto who = st().Authenticate(secret);
  ASSERT_TRUE(who) << who.error().message;
  EXPECT_EQ(who->role, "admin");
  EXPECT_EQ(who->name, "bootstrap-admin");

  // Found on the next start: nothing minted, nothing shown.
  ASSERT_TRUE(bootstrapAdmin(st()));
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ(*st().CountAdminTokens(), 1);

  // Once it is revoked, the next start mints a new one.
  auto tokens = st().ListTokens();
  ASSERT_TRUE(tokens);
  ASSERT_TRUE(st().RevokeToken((*tokens)[0].id));
  ASSERT_TRUE(bootstrapAdmin(st()));
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(BootstrapAdminTest, StoreFailureIsNamed) {
  ASSERT_TRUE(st().Close());
  auto s = bootstrapAdmin(st());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("count admin tokens: ", 0), 0u) << s.error().message;
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace ludra::api

namespace ludra::api {
namespace {

using testing::MakeRequest;
using testing::Serve;

class MultiTenantStartupTest : public testing::ApiTest {};

TEST_F(MultiTenantStartupTest, TenantDispatchObeysTheMainFrontierMode) {
  CoordinatorOptions o;
  o.tenant = "multi";
  o.tenant_root = dir() + "/tenants";
  o.domain = "ludra.test";
  ASSERT_TRUE(ChooseTenancy(server(), o));
  auto send = [&](std::string method, std::string target, std::string body = "") {
    return Serve(handler(), MakeRequest(std::move(method), std::move(target), std::move(body),
                                        {{"Host", "acme.ludra.test"}}));
  };
  auto reg = send("POST", "/workers/register", R"({"name":"w","capabilities":["frontier"]})");
  ASSERT_EQ(reg.status(), 200) << reg.body();
  std::string worker = reg.json()["id"];
  ASSERT_EQ(send("POST", "/tasks", R"({"brief":"b","requiredCaps":["frontier"]})").status(), 200);

  // The tenant's own settings say nothing; the main store's mode governs.
  ASSERT_TRUE(st().SetFrontierMode("off"));
  EXPECT_EQ(send("GET", "/next?worker=" + worker).status(), 204);
  ASSERT_TRUE(st().SetFrontierMode("on"));
  EXPECT_EQ(send("GET", "/next?worker=" + worker).status(), 200);
}

}  // namespace
}  // namespace ludra::api

namespace ludra::api {
namespace {

// The locks are the process's: a second holder (here a second open of the same files, as a
// second process would make) is refused, told the holder's pid; once released, they are free.
TEST(HoldDatabaseLocks, ASecondHolderIsRefusedWithThePid) {
  TempDir dir;
  for (std::string tenancy : {"single", "multi"}) {
    SCOPED_TRACE(tenancy);
    CoordinatorOptions o;
    o.db = dir.path() + "/ludra.db";
    o.tenant = tenancy;
    o.tenant_root = dir.path() + "/tenants";
    auto first = HoldDatabaseLocks(o);
    ASSERT_TRUE(first) << first.error().message;
    // The database file and "<db>.lock"; with tenants, the root folder and "<root>.lock" too.
    EXPECT_EQ(first->size(), tenancy == "multi" ? 4u : 2u);
    auto second = HoldDatabaseLocks(o);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, Errc::conflict);
    EXPECT_NE(
        second.error().message.find("database \"" + o.db + "\" is in use by another coordinator"),
        std::string::npos)
        << second.error().message;
    EXPECT_NE(second.error().message.find("held by pid " + std::to_string(::getpid())),
              std::string::npos)
        << second.error().message;

    if (tenancy == "multi") {
      // Another database over the same tenants is refused too.
      CoordinatorOptions other = o;
      other.db = dir.path() + "/other.db";
      auto shared_root = HoldDatabaseLocks(other);
      ASSERT_FALSE(shared_root);
      EXPECT_NE(shared_root.error().message.find("tenant root"), std::string::npos)
          << shared_root.error().message;
    }
    first->clear();
    auto again = HoldDatabaseLocks(o);
    EXPECT_TRUE(again) << again.error().message;
  }
}

// The lock is the database file's, whatever names it: a symbolic link, a hard link, "./" in the
// path and a folder reached through a link all meet it, and are refused with the holder's pid. So
// is a tenant root reached through a link, and a tenant's database opened by another store.
TEST(HoldDatabaseLocks, EveryNameOfTheFileMeetsTheSameLock) {
  namespace sfs = std::filesystem;
  TempDir dir;
  const std::string data = dir.path() + "/data";
  sfs::create_directories(data);
  CoordinatorOptions o;
  o.db = data + "/ludra.db";
  o.tenant = "multi";
  o.tenant_root = dir.path() + "/tenants";
  auto first = HoldDatabaseLocks(o);
  ASSERT_TRUE(first) << first.error().message;
  sfs::create_symlink(o.db, dir.path() + "/link.db");
  sfs::create_hard_link(o.db, dir.path() + "/hard.db");
  sfs::create_directory_symlink(data, dir.path() + "/alias");
  sfs::create_directory_symlink(o.tenant_root, dir.path() + "/tenants-link");
  struct Case {
    std::string name;
    std::string db;
    std::string tenant_root;  // multi-tenant when set
    std::string refused;
  } cases[] = {
      {"a symbolic link", dir.path() + "/link.db", "", "database"},
      {"a hard link", dir.path() + "/hard.db", "", "database"},
      {"./ in the path", data + "/./ludra.db", "", "database"},
      {"a folder reached through a link", dir.path() + "/alias/ludra.db", "", "database"},
      {"a tenant root reached through a link", dir.path() + "/other.db",
       dir.path() + "/tenants-link", "tenant root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorOptions second;
    second.db = c.db;
    second.tenant = c.tenant_root.empty() ? "single" : "multi";
    second.tenant_root = c.tenant_root;
    auto refused = HoldDatabaseLocks(second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Errc::conflict);
    EXPECT_TRUE(refused.error().message.starts_with(c.refused)) << refused.error().message;
    EXPECT_NE(refused.error().message.find("is in use by another coordinator (held by pid " +
                                           std::to_string(::getpid()) + ")"),
              std::string::npos)
        << refused.error().message;
  }

  // A tenant's store holds the lock on its own database while it is open.
  StorePool pool(o.tenant_root);
  auto tenant = pool.Get("acme");
  ASSERT_TRUE(tenant) << tenant.error().message;
  auto again = store::Store::Open(dir.path() + "/tenants-link/acme/ludra.db", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Errc::conflict);
  EXPECT_NE(again.error().message.find("held by pid " + std::to_string(::getpid())),
            std::string::npos)
      << again.error().message;
  CoordinatorOptions single;
  single.db = o.tenant_root + "/acme/ludra.db";
  EXPECT_FALSE(HoldDatabaseLocks(single));
  EXPECT_TRUE((*tenant)->Close());
  auto freed = store::Store::Open(dir.path() + "/tenants-link/acme/ludra.db", true);
  ASSERT_TRUE(freed) << freed.error().message;
  EXPECT_TRUE((*freed)->Close());
}

}  // namespace
}  // namespace ludra::api
