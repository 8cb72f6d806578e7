#include "api/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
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
      {"ludra.db", "", {"ludra.db.blobs", "blobs", "secret.key", "backups"}},
      {"/srv/ludra/ludra.db",
       "",
       {"/srv/ludra/ludra.db.blobs", "/srv/ludra/blobs", "/srv/ludra/secret.key",
        "/srv/ludra/backups"}},
      {"data/x.db", "/mnt/nas/blobs", {"/mnt/nas/blobs", "", "data/secret.key", "data/backups"}},
  };
  for (const Case& c : cases) {
    CoordinatorOptions o;
    o.db = c.db;
    o.blobs = c.blobs;
    CoordinatorPaths p = DerivePaths(o);
    EXPECT_EQ(p.blob_dir, c.want.blob_dir) << c.db;
    EXPECT_EQ(p.shared_blob_dir, c.want.shared_blob_dir) << c.db;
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

// A start cut after the token was made and before its line was written leaves a token nobody
// has seen: the next start revokes it and shows a new one, and the start after that shows none.
TEST_F(BootstrapAdminTest, ATokenNeverShownIsReplacedAtTheNextStart) {
  ASSERT_TRUE(st().SetSetting("bootstrap_admin_unshown", "1"));
  auto unseen = st().CreateToken("bootstrap-admin", "admin", "");
  ASSERT_TRUE(unseen);
  ASSERT_TRUE(bootstrapAdmin(st()));
  EXPECT_FALSE(st().Authenticate(unseen->secret));
  std::string shown;
  for (const std::string& line : lines_) {
    if (size_t at = line.find(" secret="); at != std::string::npos) shown = line.substr(at + 8);
  }
  while (!shown.empty() && shown.back() == '\n') shown.pop_back();
  ASSERT_FALSE(shown.empty());
  auto who = st().Authenticate(shown);
  ASSERT_TRUE(who) << who.error().message;
  EXPECT_EQ(who->role, "admin");
  const size_t logged = lines_.size();
  ASSERT_TRUE(bootstrapAdmin(st()));
  EXPECT_EQ(lines_.size(), logged);
  EXPECT_TRUE(st().Authenticate(shown));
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

namespace ludra::api {
namespace {

// What one start of a database does to the file store: uploads content (when given) and reads
// back every file it acknowledged before. The blob folder each start chose, or the refusal.
struct FileStoreStart {
  std::string blob_dir;
  std::optional<records::File> uploaded;
  Error refused;
};

store::Store::ByteSource BytesOf(std::string content) {
  return [content = std::move(content), at = size_t{0}](char* buf, size_t cap) mutable {
    size_t n = std::min(cap, content.size() - at);
    std::copy_n(content.data() + at, n, buf);
    at += n;
    return Result<size_t>(n);
  };
}

std::string ContentOf(store::Store& s, const std::string& id) {
  auto c = s.OpenInlineContent(id);
  if (!c) return "error: " + c.error().message;
  std::string out(static_cast<size_t>(c->content.Size()), '\0');
  size_t at = 0;
  while (at < out.size()) {
    auto n = c->content.Read(out.data() + at, out.size() - at);
    if (!n || *n == 0) break;
    at += *n;
  }
  out.resize(at);
  return out;
}

// Every blob in every folder under dir, an hour old: past the sweep's grace time.
void AgeBlobs(const std::string& dir) {
  auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) std::filesystem::last_write_time(e.path(), hour_ago);
  }
}

// Two databases in one folder: each start uploads, then both start again (sweeping what their
// folder holds that they do not name, once it is old). Every file either acknowledged is still
// served whole; a database given the other's folder refuses uploads and says which -blobs to give.
TEST(OpenMainStore, TwoDatabasesInOneFolderKeepEveryAcknowledgedFile) {
  struct Case {
    std::string name;
    std::string a_blobs, b_blobs;  // -blobs of each, relative to the folder; "" for the default
    bool existing;                 // a's first start used the folder all databases once shared
    std::string want_a, want_b;    // the folders each chose
    bool b_refused;
  };
  const Case cases[] = {
      {"defaults", "", "", false, "a.db.blobs", "b.db.blobs", false},
      {"an installation that has the shared folder keeps it", "", "", true, "blobs", "b.db.blobs",
       false},
      {"the second given the first's folder", "", "a.db.blobs", false, "a.db.blobs", "a.db.blobs",
       true},
      {"both given one folder", "shared", "shared", false, "shared", "shared", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto options = [&](const std::string& db, const std::string& blobs) {
      CoordinatorOptions o;
      o.db = dir.path() + "/" + db;
      if (!blobs.empty()) o.blobs = dir.path() + "/" + blobs;
      return o;
    };
    auto start = [&](const CoordinatorOptions& o, std::string upload,
                     const std::vector<std::pair<std::string, std::string>>& kept) {
      FileStoreStart out;
      auto st = OpenMainStore(o, DerivePaths(o));
      EXPECT_TRUE(st) << st.error().message;
      if (!st) return out;
      out.blob_dir = (*st)->BlobDir();
      for (const auto& [id, content] : kept) EXPECT_EQ(ContentOf(**st, id), content) << id;
      if (!upload.empty()) {
        records::File f;
        f.name = "f";
        auto put = (*st)->PutInlineFile(f, BytesOf(upload));
        if (put) {
          out.uploaded = *put;
          EXPECT_EQ(ContentOf(**st, put->id), upload);
        } else {
          out.refused = put.error();
        }
      }
      EXPECT_TRUE((*st)->Close());
      return out;
    };
    const CoordinatorOptions a = options("a.db", c.a_blobs);
    const CoordinatorOptions b = options("b.db", c.b_blobs);
    std::vector<std::pair<std::string, std::string>> a_kept, b_kept;
    if (c.existing) {
      auto first = start(options("a.db", "blobs"), "a's first bytes", {});
      ASSERT_TRUE(first.uploaded);
      a_kept.emplace_back(first.uploaded->id, "a's first bytes");
    }
    FileStoreStart a1 = start(a, "a's bytes", a_kept);
    ASSERT_TRUE(a1.uploaded) << a1.refused.message;
    a_kept.emplace_back(a1.uploaded->id, "a's bytes");
    FileStoreStart b1 = start(b, "b's bytes", {});
    EXPECT_EQ(a1.blob_dir, dir.path() + "/" + c.want_a);
    EXPECT_EQ(b1.blob_dir, dir.path() + "/" + c.want_b);
    EXPECT_EQ(!b1.uploaded, c.b_refused);
    if (b1.uploaded) b_kept.emplace_back(b1.uploaded->id, "b's bytes");
    if (c.b_refused) {
      EXPECT_EQ(b1.refused.code, Errc::unavailable);
      EXPECT_NE(b1.refused.message.find("-blobs " + b.db + ".blobs"), std::string::npos)
          << b1.refused.message;
    }
    AgeBlobs(dir.path());
    start(a, "", a_kept);
    start(b, "", b_kept);
    start(a, "", a_kept);
  }
}

}  // namespace
}  // namespace ludra::api
