// Opening a database: a fresh file, a reopen, an old file gaining columns, the legacy copies, and
// files that cannot be opened or migrated.
#include <fstream>
#include <set>
#include <sstream>

#include "base/fmt.h"
#include "core_fixture.h"
#include "store/schema.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::store::testing {
namespace {

// Fixture over the shared core store; Names reads the live schema so tests can check what opening
// created.
class OpenTest : public CoreStoreTest {
 protected:
  // Lists the names of every schema object of the given sqlite_master type ("table" or "index"),
  // leaving out SQLite's own internal objects such as sqlite_sequence, which AUTOINCREMENT tables
  // create. A failed query is recorded as a test failure and whatever names were collected are
  // still returned.
  std::set<std::string> Names(std::string_view type) {
    std::set<std::string> names;
    auto st = s().DbForTest().Query(
        "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type},
        [&](Row& r) -> Status {
          names.insert(ColText(r, 0));
          return {};
        });
    EXPECT_TRUE(st) << st.error();
    return names;
  }
};

// The number of tables the schema list creates.
size_t SchemaTables() {
  // Counts the CREATE TABLE statements in the base schema and adds the tables that migrations of
  // kind add_table create.
  size_t n = 0;
  // rfind with position 0 is a starts-with test, and the bool adds 1 or 0: "CREATE TABLE x"
  // counts, "CREATE INDEX y" does not.
  for (std::string_view stmt : Schema()) n += stmt.rfind("CREATE TABLE", 0) == 0;
  for (const Migration& m : Migrations()) n += m.kind == MigrationKind::add_table;
  return n;
}

TEST_F(OpenTest, FreshFileHasEveryTableAndIndex) {
  auto tables = Names("table");
  // The exact count ties the file to the schema list. The floor of 34, the number of names listed
  // below, keeps a shrunken schema list from passing this check.
  EXPECT_EQ(tables.size(), SchemaTables());
  EXPECT_GE(tables.size(), 34u);
  for (const char* t :
       {"endpoints",   "workers",        "tasks",         "ledger",          "events",
        "pipelines",   "settings",       "projects",      "protocols",       "claims",
        "messages",    "jobs",           "facts",         "files",           "auth_tokens",
        "accounts",    "reports",        "github_config", "forge_config",    "jira_config",
        "jira_link",   "tracker_config", "tracker_link",  "notify_target",   "notify_sent",
        "budget",      "project_policy", "land_policy",   "approval",        "sso_config",
        "saml_config", "audit_log",      "diag_log",      "model_capability"}) {
    EXPECT_TRUE(tables.count(t)) << t;
  }
  auto indexes = Names("index");
  for (const char* i : {"idx_diag_level", "idx_diag_ts", "idx_tasks_dispatch"}) {
    EXPECT_TRUE(indexes.count(i)) << i;
  }
  // Opening sets write-ahead logging and a 5000 ms busy timeout; both are read back here from the
  // open connection.
  EXPECT_EQ(QueryText("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryInt("PRAGMA busy_timeout"), 5000);
}

// A second open reruns schema creation and migrations over a populated file. It must keep rows and
// settings, create no extra tables, and emit no events beyond the single task.created from
// NewTask.
TEST_F(OpenTest, ReopenChangesNothing) {
  std::string id = NewTask(MakeTask("keep me", 2));
  ASSERT_TRUE(s().SetFrontierMode("off"));
  Reopen();
  auto t = s().GetTask(id);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->brief, "keep me");
  EXPECT_EQ(*s().FrontierMode(), "off");
  EXPECT_EQ(Names("table").size(), SchemaTables());
  EXPECT_EQ(EventKinds(), std::vector<std::string>{"task.created"});
}

// The old file has only the earlier columns of each table. Opening must add the newer columns, and
// each check below reads the value an old row gets for one added column.
TEST_F(OpenTest, OldFileGainsColumnsWithDefaults) {
  OpenOldFile(R"(
    CREATE TABLE workers (id TEXT PRIMARY KEY, name TEXT, capabilities TEXT,
                          status TEXT DEFAULT 'idle', last_heartbeat INTEGER);
    INSERT INTO workers VALUES ('w1', 'old', '["can-code"]', 'idle', 5);
    CREATE TABLE tasks (id TEXT PRIMARY KEY, brief TEXT, type TEXT, priority INTEGER,
                        required_caps TEXT, pipeline TEXT, status TEXT DEFAULT 'queued',
                        assigned_worker TEXT, deps TEXT, context_refs TEXT, result_ref TEXT,
                        created INTEGER, updated INTEGER);
    INSERT INTO tasks (id, brief, priority, created, updated) VALUES ('t1', 'old task', 2, 1, 1);
    CREATE TABLE pipelines (parent_task TEXT PRIMARY KEY, template TEXT,
                            draft_task TEXT DEFAULT '', review_task TEXT DEFAULT '',
                            attempts INTEGER DEFAULT 0, status TEXT DEFAULT 'active',
                            updated INTEGER);
    INSERT INTO pipelines (parent_task, template) VALUES ('t1', 'draft-review');
    CREATE TABLE reports (id TEXT PRIMARY KEY, kind TEXT, title TEXT);
    INSERT INTO reports (id) VALUES ('r1');
    CREATE TABLE auth_tokens (id TEXT PRIMARY KEY, name TEXT, hash TEXT UNIQUE);
    INSERT INTO auth_tokens (id) VALUES ('k1');
    CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, actor TEXT);
    INSERT INTO audit_log (ts) VALUES (1);
    CREATE TABLE accounts (id TEXT PRIMARY KEY, username TEXT UNIQUE, pass_hash TEXT);
    INSERT INTO accounts (id, username) VALUES ('a1', 'old');
    CREATE TABLE ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT, endpoint_id TEXT,
                         stage TEXT, tokens_in INTEGER, tokens_out INTEGER, cost REAL,
                         frontier_equiv_cost REAL, ts INTEGER);
    INSERT INTO ledger (task_id, cost, ts) VALUES ('t1', 1, 1);
  )");
  auto w = s().GetWorker("w1");
  ASSERT_TRUE(w) << w.error();
  // metadata is empty on the decoded worker and also encodes as "{}", an object rather than null.
  EXPECT_TRUE(w->metadata.empty());
  EXPECT_EQ(json::encode(w->metadata), "{}");
  auto t = s().GetTask("t1");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->project, "default");
  EXPECT_EQ(json::encode(t->deps), "[]");
  EXPECT_EQ(QueryInt("SELECT review_stage + continuations FROM pipelines"), 0);
  EXPECT_EQ(QueryText("SELECT subtasks FROM pipelines"), "[]");
  EXPECT_EQ(QueryText("SELECT gh_url FROM reports"), "");
  EXPECT_EQ(QueryInt("SELECT expires FROM auth_tokens"), 0);
  EXPECT_EQ(QueryText("SELECT account FROM auth_tokens"), "");
  // Two added columns are checked at once by concatenating them; the expected result is empty
  // text.
  EXPECT_EQ(QueryText("SELECT prev_hash || hash FROM audit_log"), "");
  EXPECT_EQ(QueryText("SELECT sso_issuer || sso_subject FROM accounts"), "");
  // report_key is added with no default, so the one old ledger row holds NULL there, and the index
  // on it is created too.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ledger WHERE report_key IS NULL"), 1);
  EXPECT_TRUE(Names("index").count("idx_ledger_report_key"));
}

// Rows from the legacy github_config, jira_config and jira_link tables are copied into
// forge_config, tracker_config and tracker_link when the file is opened.
TEST_F(OpenTest, LegacyRowsAreCopiedOnceAndNeverOverwrite) {
  OpenOldFile(R"(
    CREATE TABLE github_config (project TEXT PRIMARY KEY, repo TEXT, token TEXT);
    INSERT INTO github_config VALUES ('p1', 'o/r', 'tok');
    CREATE TABLE jira_config (project TEXT PRIMARY KEY, base_url TEXT DEFAULT '',
      email TEXT DEFAULT '', api_token TEXT DEFAULT '', project_key TEXT DEFAULT '',
      jql TEXT DEFAULT '', label TEXT DEFAULT '');
    INSERT INTO jira_config VALUES ('p1', 'https://j', 'e@x', 'jt', 'KEY', 'project = X', 'lb');
    INSERT INTO jira_config VALUES ('p2', 'https://old', '', '', '', '', '');
    CREATE TABLE tracker_config (project TEXT PRIMARY KEY, provider TEXT DEFAULT 'jira',
      base_url TEXT DEFAULT '', email TEXT DEFAULT '', token TEXT DEFAULT '',
      query TEXT DEFAULT '', label TEXT DEFAULT '', status_start TEXT DEFAULT '',
      status_done TEXT DEFAULT '');
    INSERT INTO tracker_config (project, provider, base_url) VALUES ('p2', 'linear', 'https://new');
    CREATE TABLE jira_link (issue_key TEXT PRIMARY KEY, project TEXT DEFAULT '',
      task TEXT DEFAULT '', last_status TEXT DEFAULT '');
    INSERT INTO jira_link VALUES ('X-1', 'p1', 't1', 'Done');
  )");
  // The github row becomes a forge row with provider "github" and an empty server_url between the
  // empty fields; repo and token carry over.
  EXPECT_EQ(QueryText("SELECT provider || '|' || server_url || '|' || repo || '|' || token "
                      "FROM forge_config WHERE project = 'p1'"),
            "github||o/r|tok");
  // Jira columns map across: api_token becomes token and jql becomes query. status_start did not
  // exist in jira_config, so it comes out empty.
  EXPECT_EQ(QueryText("SELECT provider || '|' || base_url || '|' || email || '|' || token || '|' "
                      "|| query || '|' || label || '|' || status_start FROM tracker_config "
                      "WHERE project = 'p1'"),
            "jira|https://j|e@x|jt|project = X|lb|");
  EXPECT_EQ(QueryText("SELECT base_url FROM tracker_config WHERE project = 'p2'"), "https://new");
  // The legacy issue_key becomes item_id in tracker_link.
  EXPECT_EQ(QueryText("SELECT project || task || last_status FROM tracker_link "
                      "WHERE item_id = 'X-1'"),
            "p1t1Done");

  // Settings deleted in the new tables stay deleted; the legacy tables stay as they were.
  Exec("DELETE FROM forge_config");
  Exec("DELETE FROM tracker_config");
  Exec("DELETE FROM tracker_link");
  // After the reopen the emptied new tables stay empty, so the copy is not repeated, and the
  // legacy tables keep their 1 and 2 rows.
  Reopen();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM forge_config"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tracker_config"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tracker_link"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM github_config"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM jira_config"), 2);
}

// Each failure message starts with open database "<path>": so the caller can tell which file
// failed. Only that prefix is fixed; the rest comes from SQLite.
TEST(OpenFailureTest, UnopenableFileNamesThePath) {
  ludra::testing::TempDir tmp("ludra-store");
  const std::string& dir = tmp.path();
  std::string garbage = dir + "/garbage.db";
  // A file of 'x' bytes that SQLite cannot read as a database; the error surfaces at the first
  // statement, which sets WAL mode.
  std::string content(8192, 'x');
  std::ofstream(garbage) << content;
  struct Case {
    std::string path;
    std::string want_prefix;
  } cases[] = {
      {dir + "/missing/dir/ludra.db", "open database \"" + dir + "/missing/dir/ludra.db\": "},
      {garbage, "open database \"" + garbage + "\": set WAL mode: file is not a database"},
  };
  for (const auto& c : cases) {
    auto st = Store::Open(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message.substr(0, c.want_prefix.size()), c.want_prefix)
        << st.error().message;
  }
  // The garbage file is read back to show that a failed open left its bytes untouched.
  std::stringstream after;
  after << std::ifstream(garbage).rdbuf();
  EXPECT_EQ(after.str(), content);
}

// A view named workers stands where opening expects a table, so the migration that adds
// workers.metadata fails. The check is that the whole open is undone, not only that step.
TEST(OpenFailureTest, FailedMigrationLeavesTheFileAsItWas) {
  ludra::testing::TempDir dir("ludra-store");
  std::string path = dir.file("ludra.db");
  {
    auto db = Db::Open(path);
    ASSERT_TRUE(db);
    // A view where a table is expected: the column-adding step cannot alter it.
    ASSERT_TRUE((*db)->ExecBatch("CREATE VIEW workers AS SELECT 1 AS id"));
    ASSERT_TRUE((*db)->Close());
  }
  auto st = Store::Open(path);
  ASSERT_FALSE(st);
  // rfind with position 0 tests that the message starts with the path prefix and the name of the
  // failing migration step.
  EXPECT_EQ(
      st.error().message.rfind("open database \"" + path + "\": migrate workers.metadata: ", 0), 0u)
      << st.error().message;

  auto db = Db::Open(path);
  ASSERT_TRUE(db);
  // The -1 start tells a callback that never ran apart from a real count.
  int64_t objects = -1;
  ASSERT_TRUE((*db)->Query("SELECT COUNT(*) FROM sqlite_master", {}, [&](Row& r) -> Status {
    objects = ColInt(r, 0);
    return {};
  }));
  // A count of 1 means none of the tables that schema creation makes before the failing migration
  // were kept.
  EXPECT_EQ(objects, 1);  // only the view: the schema of the failed open was rolled back
  ASSERT_TRUE((*db)->Close());
}

// Each of 200 generated ids is 16 characters from 0-9a-f, and the set size of 200 shows no id
// repeated in this sample.
TEST(IdTest, SixteenLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = genID();
    ASSERT_EQ(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// SetBlobDir creates missing parent directories; here a and b do not exist beforehand.
TEST_F(OpenTest, BlobDirIsCreatedWithParents) {
  std::string blobs = dir_ + "/a/b/blobs";
  ASSERT_TRUE(s().SetBlobDir(blobs));
  EXPECT_TRUE(std::filesystem::is_directory(blobs));
  EXPECT_EQ(s().BlobDir(), blobs);

  // A regular file now sits where a parent directory is needed, so directory creation fails with
  // "not a directory" naming that file.
  std::ofstream(dir_ + "/file") << "x";
  auto st = s().SetBlobDir(dir_ + "/file/blobs");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "mkdir " + dir_ + "/file: not a directory");
  // Even though creation failed, BlobDir() reports the path that was asked for.
  EXPECT_EQ(s().BlobDir(), dir_ + "/file/blobs");
}

}  // namespace
}  // namespace ludra::store::testing

namespace ludra::store::testing {
namespace {

// A database file deleted, or replaced by another file, under the open store: every write is
// refused from then on (rather than acknowledged into a file nobody opens again), reads go on,
// and the first sight is logged.
TEST_F(OpenTest, ADeletedOrReplacedFileRefusesWrites) {
  // Each case opens its own store in its own temporary directory, so deleting or replacing the
  // file does not touch the fixture's store.
  for (std::string how : {"deleted", "replaced"}) {
    SCOPED_TRACE(how);
    ludra::testing::TempDir dir;
    const std::string path = dir.file("ludra.db");
    auto opened = Store::Open(path);
    ASSERT_TRUE(opened) << opened.error();
    Store& st = **opened;
    // A successful write first shows the store accepts writes before the file changes.
    ASSERT_TRUE(st.AppendDiag(DiagEntry{.event = "before"}));
    ASSERT_TRUE(st.Writable());

    // Log capture starts just before the file changes, so the one expected line is the notice of
    // that change.
    ludra::testing::LogLines logs;
    if (how == "deleted") {
      std::filesystem::remove(path);
    } else {
      // The replacement is written beside the database and renamed over it, so the path ends up
      // naming a different file while the store keeps its old handle.
      std::ofstream(path + ".new") << "another file";
      std::filesystem::rename(path + ".new", path);
    }
    // Detection is not immediate, so Writable is polled for up to 30 seconds until it reports the
    // file is gone.
    ASSERT_TRUE(
        ludra::testing::WaitUntil([&] { return !st.Writable(); }, std::chrono::seconds(30)));
    Status refused = st.Writable();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Errc::unavailable);
    // The refusal is coded unavailable and leaves the path out of its message; the path appears
    // only in the log line.
    EXPECT_EQ(refused.error().message.find(path), std::string::npos) << refused.error();

    auto diag = st.AppendDiag(DiagEntry{.event = "after"});
    ASSERT_FALSE(diag);
    EXPECT_EQ(diag.error().code, Errc::unavailable) << diag.error();
    LedgerEntry spent;
    spent.tokens_in = 1;
    EXPECT_FALSE(st.AddLedger(spent));
    // Reads still work: the list returns only the "before" row, as the "after" write and the
    // ledger write were refused.
    auto rows = st.ListDiag(DiagFilter{});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 1u);

    auto lines = logs.lines();
    // Exactly one line, although Writable was called repeatedly and two writes were refused, so
    // the change is logged only the first time it is seen.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("database " + fmt::quote(path) + " was " +
                            (how == "deleted" ? "deleted" : "replaced by another file")),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(st.Close());
  }
}

}  // namespace
}  // namespace ludra::store::testing
