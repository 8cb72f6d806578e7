#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "base/fs.h"
#include "store/core_fixture.h"
#include "store/store.h"

namespace ludra::store {
namespace {

namespace stdfs = std::filesystem;
using ludra::testing::TempDir;
using testing::CoreStoreTest;
using testing::ReadWhileWriterHolds;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Rows of a table in a backup file, read by SQLite itself rather than through the store.
int64_t CountIn(const std::string& file, const std::string& table) {
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT COUNT(*) FROM " + table);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

void Touch(const std::string& path) { ASSERT_TRUE(fs::write_file(path, "x", 0644)); }

class BackupTest : public CoreStoreTest {
 protected:
  void SetUp() override { CoreStoreTest::SetUp(); }

  std::string Backup(int64_t keep) {
    auto p = s().Backup(keep);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : std::string();
  }
};

TEST_F(BackupTest, WritesACompleteCopyBesideTheDatabase) {
  ASSERT_TRUE(s().AppendAudit(AuditEntry{.actor = "a"}));
  ASSERT_TRUE(s().AppendDiag(DiagEntry{.event = "e"}));
  std::string file = Backup(24);

  EXPECT_EQ(s().BackupDir(), dir_ + "/backups");
  EXPECT_EQ(stdfs::path(file).parent_path().string(), dir_ + "/backups");
  EXPECT_TRUE(std::regex_match(stdfs::path(file).filename().string(),
                               std::regex(R"(ludra-\d{10}-[0-9a-f]{16}\.db)")))
      << file;
  EXPECT_EQ(CountIn(file, "audit_log"), 1);
  EXPECT_EQ(CountIn(file, "diag_log"), 1);

  // Two backups in the same second still get two files.
  std::string second = Backup(24);
  EXPECT_NE(second, file);
  EXPECT_EQ(Names(dir_ + "/backups").size(), 2u);
}

TEST_F(BackupTest, PrunesOnlyTheOldestBackupsBeyondKeep) {
  std::string dir = dir_ + "/backups";
  ASSERT_TRUE(fs::make_dirs(dir, 0755));
  for (int i = 1; i <= 5; ++i) {
    Touch(dir + "/ludra-100000000" + std::to_string(i) + "-00000000000000aa.db");
  }
  Touch(dir + "/notes.txt");
  Touch(dir + "/ludra-1000000000-keep.db.bak");
  Touch(dir + "/other-1000000000.db");
  ASSERT_TRUE(fs::make_dirs(dir + "/ludra-0000000000-folder.db", 0755));

  std::string made = stdfs::path(Backup(3)).filename().string();
  EXPECT_EQ(Names(dir), (std::set<std::string>{
                            "ludra-1000000004-00000000000000aa.db",
                            "ludra-1000000005-00000000000000aa.db",
                            made,
                            "notes.txt",
                            "ludra-1000000000-keep.db.bak",
                            "other-1000000000.db",
                            "ludra-0000000000-folder.db",
                        }));
}

// A backup made in the same second as a newer-looking one (its random part sorts lower) is still
// the one kept: the answer names it.
TEST_F(BackupTest, TheBackupJustMadeIsNeverPruned) {
  std::string dir = dir_ + "/backups";
  ASSERT_TRUE(fs::make_dirs(dir, 0755));
  Touch(dir + "/ludra-9999999999-ffffffffffffffff.db");  // sorts after anything made now
  std::string made = Backup(1);
  EXPECT_TRUE(stdfs::exists(made)) << made;
  EXPECT_EQ(Names(dir), std::set<std::string>{stdfs::path(made).filename().string()});
}

TEST_F(BackupTest, KeepOfZeroOrBelowDeletesNothing) {
  for (int64_t keep : {0, -1, 0}) Backup(keep);
  EXPECT_EQ(Names(dir_ + "/backups").size(), 3u);
  Backup(1);
  EXPECT_EQ(Names(dir_ + "/backups").size(), 1u);
}

// Each database keeps its own backups, so one tenant's retention never removes another's.
TEST_F(BackupTest, EachDatabaseKeepsItsOwnBackups) {
  TempDir other_dir("ludra-store");
  auto other = Store::Open(other_dir.file("ludra.db"));
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->AppendAudit(AuditEntry{.actor = "tenant"}));

  Backup(1);
  Backup(1);
  auto theirs = (*other)->Backup(1);
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(Names(dir_ + "/backups").size(), 1u);
  EXPECT_EQ(Names(other_dir.file("backups")).size(), 1u);
  EXPECT_EQ(CountIn(*theirs, "audit_log"), 1);
  EXPECT_EQ(CountIn(dir_ + "/backups/" + *Names(dir_ + "/backups").begin(), "audit_log"), 0);

  (void)(*other)->Close();
  other->reset();
}

TEST_F(BackupTest, AFolderWithASingleQuoteStillGetsItsCopy) {
  std::string quoted = dir_ + "/it's here";
  ASSERT_TRUE(fs::make_dirs(quoted, 0755));
  auto st = Store::Open(quoted + "/ludra.db");
  ASSERT_TRUE(st) << st.error();
  auto file = (*st)->Backup(2);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(stdfs::path(*file).parent_path().string(), quoted + "/backups");
  EXPECT_EQ(CountIn(*file, "audit_log"), 0);
  (void)(*st)->Close();
}

// What a backup cut by a crash left (its copy under the temporary name, SQLite's journal beside
// it) is no backup: pruning never counts it, and the start-up sweep removes it and nothing else.
TEST_F(BackupTest, UnfinishedBackupsNeverCountAndTheSweepRemovesOnlyThem) {
  std::string dir = dir_ + "/backups";
  ASSERT_TRUE(fs::make_dirs(dir, 0755));
  const std::set<std::string> unfinished = {
      "ludra-1000000001-00000000000000aa.db.tmp",
      "ludra-1000000001-00000000000000aa.db.tmp-journal",
      "ludra-1000000002-00000000000000bb.db.tmp-wal",
  };
  for (const std::string& n : unfinished) Touch(dir + "/" + n);
  const std::set<std::string> others = {"ludra-1000000000-00000000000000cc.db", "notes.db.tmp",
                                        "ludra-1.db.tmp.keep", "ludra-1.db.tmpx"};
  for (const std::string& n : others) Touch(dir + "/" + n);
  ASSERT_TRUE(fs::make_dirs(dir + "/ludra-0-folder.db.tmp", 0755));

  // Keeping one leaves the new backup alone among the backups, the unfinished ones untouched.
  std::string made = stdfs::path(Backup(1)).filename().string();
  std::set<std::string> want = unfinished;
  for (const std::string& n : others) {
    if (n != "ludra-1000000000-00000000000000cc.db") want.insert(n);
  }
  want.insert(made);
  want.insert("ludra-0-folder.db.tmp");
  EXPECT_EQ(Names(dir), want);

  for (const std::string& n : unfinished) {
    EXPECT_TRUE(IsUnfinishedBackupName(n)) << n;
    want.erase(n);
  }
  for (const std::string& n : others) EXPECT_FALSE(IsUnfinishedBackupName(n)) << n;
  auto removed = RemoveUnfinishedBackups(dir);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 3);
  EXPECT_EQ(Names(dir), want);

  auto none = RemoveUnfinishedBackups(dir_ + "/no-such-folder");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0);
}

// A finished backup leaves only its file: nothing under the temporary name stays behind.
TEST_F(BackupTest, AFinishedBackupLeavesNoTemporary) {
  std::string made = stdfs::path(Backup(0)).filename().string();
  EXPECT_EQ(Names(dir_ + "/backups"), std::set<std::string>{made});
}

TEST_F(BackupTest, Failures) {
  // A file where the backups folder belongs.
  Touch(dir_ + "/backups");
  auto r = s().Backup(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "backup dir: mkdir " + dir_ + "/backups: not a directory");

  auto unknown = Store::Open(dir_ + "/other.db");
  ASSERT_TRUE(unknown) << unknown.error();
  if ((*unknown)->Path().empty()) {
    auto r2 = (*unknown)->Backup(3);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message.rfind("backup dir: ", 0), 0u) << r2.error();
  }
  (void)(*unknown)->Close();
}

}  // namespace
}  // namespace ludra::store

namespace ludra::store {
namespace {

// The copy reads a snapshot of its own: a writer holding the connection in the middle of a
// transaction neither stops it nor gets into it.
TEST_F(BackupTest, ACopyNeitherWaitsForTheWriterNorTakesWhatItHasNotCommitted) {
  ASSERT_TRUE(s().AppendAudit(AuditEntry{.actor = "before"}));
  auto [done, file] =
      ReadWhileWriterHolds(s(), "INSERT INTO diag_log (ts, event) VALUES (1, 'uncommitted')",
                           [&] { return s().Backup(24); });
  ASSERT_TRUE(done) << "the backup waited for the writer";
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(CountIn(*file, "audit_log"), 1);
  EXPECT_EQ(CountIn(*file, "diag_log"), 0);
  EXPECT_EQ(CountIn(dir_ + "/ludra.db", "diag_log"), 1);
}

// One backup at a time: another one asked for meanwhile is refused at once, and writes nothing.
TEST_F(BackupTest, ASecondBackupWhileOneRunsIsRefused) {
  {
    auto running = s().BackupRunningForTest();
    auto second = s().Backup(24);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, Errc::unavailable) << second.error();
  }
  EXPECT_FALSE(stdfs::exists(dir_ + "/backups") && !Names(dir_ + "/backups").empty());
  Backup(24);
  EXPECT_EQ(Names(dir_ + "/backups").size(), 1u);
}

}  // namespace
}  // namespace ludra::store
