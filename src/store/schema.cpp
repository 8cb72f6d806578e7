#include "store/schema.h"

#include <array>
#include <string>
#include <vector>

#include "records/pipeline.h"
#include "records/task.h"
#include "store/db.h"
#include "store/task_rows.h"

namespace ludra::store {

namespace {

constexpr std::array<std::string_view, 48> kSchema = {
    R"(CREATE TABLE IF NOT EXISTS endpoints (
  id TEXT PRIMARY KEY,
  provider TEXT,
  address TEXT,
  model TEXT,
  cost_in_per_mtok REAL,
  cost_out_per_mtok REAL,
  capability_tier INTEGER,
  context INTEGER,
  machine TEXT,
  available INTEGER DEFAULT 1))",

    R"(CREATE TABLE IF NOT EXISTS workers (
  id TEXT PRIMARY KEY,
  name TEXT,
  capabilities TEXT,
  status TEXT DEFAULT 'idle',
  last_heartbeat INTEGER,
  metadata TEXT DEFAULT '{}'))",

    R"(CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  brief TEXT,
  type TEXT,
  priority INTEGER,
  required_caps TEXT,
  pipeline TEXT,
  status TEXT DEFAULT 'queued',
  assigned_worker TEXT,
  deps TEXT,
  context_refs TEXT,
  result_ref TEXT,
  created INTEGER,
  updated INTEGER,
  project TEXT DEFAULT 'default'))",

    R"(CREATE TABLE IF NOT EXISTS ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT,
  endpoint_id TEXT,
  stage TEXT,
  tokens_in INTEGER,
  tokens_out INTEGER,
  cost REAL,
  frontier_equiv_cost REAL,
  ts INTEGER))",

    R"(CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT,
  task_id TEXT,
  worker_id TEXT,
  data TEXT,
  ts INTEGER))",

    R"(CREATE TABLE IF NOT EXISTS pipelines (
  parent_task TEXT PRIMARY KEY,
  template TEXT,
  draft_task TEXT DEFAULT '',
  review_task TEXT DEFAULT '',
  attempts INTEGER DEFAULT 0,
  status TEXT DEFAULT 'active',
  updated INTEGER,
  review_stage INTEGER DEFAULT 0,
  continuations INTEGER DEFAULT 0,
  subtasks TEXT DEFAULT '[]'))",

    R"(CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT))",

    R"(CREATE TABLE IF NOT EXISTS projects (
  name TEXT PRIMARY KEY,
  created INTEGER))",

    R"(CREATE TABLE IF NOT EXISTS protocols (
  project TEXT PRIMARY KEY,
  content TEXT,
  updated INTEGER))",

    R"(CREATE TABLE IF NOT EXISTS claims (
  id TEXT PRIMARY KEY,
  project TEXT DEFAULT 'default',
  worker TEXT,
  paths TEXT,
  branch TEXT,
  note TEXT,
  created INTEGER))",

    R"(CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  project TEXT DEFAULT 'default',
  sender TEXT,
  recipient TEXT,
  body TEXT,
  kind TEXT DEFAULT 'msg',
  acked INTEGER DEFAULT 0,
  ts INTEGER))",

    R"(CREATE TABLE IF NOT EXISTS jobs (
  name TEXT PRIMARY KEY,
  project TEXT DEFAULT 'default',
  host TEXT,
  schedule TEXT,
  recipe TEXT,
  status TEXT,
  updated INTEGER))",

    R"(CREATE TABLE IF NOT EXISTS facts (
  project TEXT DEFAULT 'default',
  key TEXT,
  value TEXT,
  updated INTEGER,
  PRIMARY KEY (project, key)))",

    R"(CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  task_id TEXT DEFAULT '',
  name TEXT,
  sha256 TEXT DEFAULT '',
  size INTEGER DEFAULT 0,
  mode TEXT DEFAULT 'inline',
  src TEXT DEFAULT '',
  kind TEXT DEFAULT 'input',
  created INTEGER))",

    R"(CREATE TABLE IF NOT EXISTS auth_tokens (
  id TEXT PRIMARY KEY,
  name TEXT,
  hash TEXT UNIQUE,
  role TEXT DEFAULT 'user',
  project TEXT DEFAULT '',
  created INTEGER,
  revoked INTEGER DEFAULT 0,
  expires INTEGER DEFAULT 0,
  account TEXT DEFAULT ''))",

    R"(CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  username TEXT UNIQUE,
  pass_hash TEXT,
  display_name TEXT DEFAULT '',
  role TEXT DEFAULT 'user',
  project TEXT DEFAULT '',
  created INTEGER,
  disabled INTEGER DEFAULT 0))",

    R"(CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  kind TEXT,
  title TEXT,
  body TEXT DEFAULT '',
  status TEXT DEFAULT 'open',
  reporter TEXT DEFAULT '',
  project TEXT DEFAULT 'default',
  created INTEGER,
  updated INTEGER,
  gh_url TEXT DEFAULT ''))",

    R"(CREATE TABLE IF NOT EXISTS github_config (
  project TEXT PRIMARY KEY,
  repo TEXT,
  token TEXT))",

    R"(CREATE TABLE IF NOT EXISTS forge_config (
  project TEXT PRIMARY KEY,
  provider TEXT DEFAULT 'forgejo',
  server_url TEXT DEFAULT '',
  repo TEXT,
  token TEXT))",

    R"(CREATE TABLE IF NOT EXISTS jira_config (
  project TEXT PRIMARY KEY,
  base_url TEXT DEFAULT '',
  email TEXT DEFAULT '',
  api_token TEXT DEFAULT '',
  project_key TEXT DEFAULT '',
  jql TEXT DEFAULT '',
  label TEXT DEFAULT ''))",

    R"(CREATE TABLE IF NOT EXISTS jira_link (
  issue_key TEXT PRIMARY KEY,
  project TEXT DEFAULT '',
  task TEXT DEFAULT '',
  last_status TEXT DEFAULT ''))",

    R"(CREATE TABLE IF NOT EXISTS tracker_config (
  project TEXT PRIMARY KEY,
  provider TEXT DEFAULT 'jira',
  base_url TEXT DEFAULT '',
  email TEXT DEFAULT '',
  token TEXT DEFAULT '',
  query TEXT DEFAULT '',
  label TEXT DEFAULT '',
  status_start TEXT DEFAULT '',
  status_done TEXT DEFAULT ''))",

    R"(CREATE TABLE IF NOT EXISTS tracker_link (
  item_id TEXT PRIMARY KEY,
  project TEXT DEFAULT '',
  task TEXT DEFAULT '',
  last_status TEXT DEFAULT ''))",

    R"(CREATE TABLE IF NOT EXISTS notify_target (
  project TEXT NOT NULL,
  target TEXT NOT NULL,
  url TEXT DEFAULT '',
  token TEXT DEFAULT '',
  channel TEXT DEFAULT '',
  recipients TEXT DEFAULT '',
  min_severity TEXT DEFAULT 'info',
  PRIMARY KEY (project, target)))",

    R"(CREATE TABLE IF NOT EXISTS notify_sent (
  key TEXT PRIMARY KEY))",

    R"(CREATE TABLE IF NOT EXISTS budget (
  project TEXT PRIMARY KEY,
  monthly_limit REAL DEFAULT 0,
  alert_pct INTEGER DEFAULT 80,
  hard_stop INTEGER DEFAULT 0))",

    R"(CREATE TABLE IF NOT EXISTS project_policy (
  project TEXT PRIMARY KEY,
  local_only INTEGER DEFAULT 0))",

    R"(CREATE TABLE IF NOT EXISTS land_policy (
  project TEXT PRIMARY KEY,
  min_approvers INTEGER DEFAULT 1,
  allowed_landers TEXT DEFAULT ''))",

    R"(CREATE TABLE IF NOT EXISTS approval (
  parent_task TEXT NOT NULL,
  approver TEXT NOT NULL,
  ts INTEGER,
  PRIMARY KEY (parent_task, approver)))",

    R"(CREATE TABLE IF NOT EXISTS sso_config (
  id TEXT PRIMARY KEY DEFAULT 'default',
  issuer TEXT DEFAULT '',
  client_id TEXT DEFAULT '',
  client_secret TEXT DEFAULT '',
  redirect_url TEXT DEFAULT '',
  default_role TEXT DEFAULT 'user',
  default_project TEXT DEFAULT '',
  enabled INTEGER DEFAULT 0))",

    R"(CREATE TABLE IF NOT EXISTS saml_config (
  id TEXT PRIMARY KEY DEFAULT 'default',
  sp_entity_id TEXT DEFAULT '',
  acs_url TEXT DEFAULT '',
  idp_metadata_url TEXT DEFAULT '',
  idp_metadata_xml TEXT DEFAULT '',
  sp_cert TEXT DEFAULT '',
  sp_key TEXT DEFAULT '',
  default_role TEXT DEFAULT 'user',
  default_project TEXT DEFAULT '',
  allow_idp_initiated INTEGER DEFAULT 0,
  enabled INTEGER DEFAULT 0))",

    R"(CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER,
  actor TEXT,
  action TEXT,
  target TEXT,
  status INTEGER,
  project TEXT DEFAULT '',
  prev_hash TEXT DEFAULT '',
  hash TEXT DEFAULT ''))",

    R"(CREATE TABLE IF NOT EXISTS diag_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER,
  level TEXT DEFAULT 'info',
  component TEXT DEFAULT '',
  event TEXT DEFAULT '',
  task_id TEXT DEFAULT '',
  task_type TEXT DEFAULT '',
  project TEXT DEFAULT '',
  worker TEXT DEFAULT '',
  model TEXT DEFAULT '',
  stage TEXT DEFAULT '',
  dur_ms INTEGER DEFAULT 0,
  tokens_in INTEGER DEFAULT 0,
  tokens_out INTEGER DEFAULT 0,
  err_class TEXT DEFAULT '',
  detail TEXT DEFAULT ''))",

    "CREATE INDEX IF NOT EXISTS idx_diag_ts ON diag_log (ts)",
    "CREATE INDEX IF NOT EXISTS idx_diag_level ON diag_log (level)",

    R"(CREATE TABLE IF NOT EXISTS model_capability (
  model TEXT PRIMARY KEY,
  score REAL DEFAULT 0,
  updated INTEGER))",

    // Dispatch walks the queue in (priority, created) order page by page; without this index every
    // claim would sort the whole queue.
    "CREATE INDEX IF NOT EXISTS idx_tasks_dispatch ON tasks (status, priority, created)",
    // The reactor and the notification loop read pipelines by state every pass; finished rows
    // only grow, so the read must not scan them.
    "CREATE INDEX IF NOT EXISTS idx_pipelines_status ON pipelines (status)",
    // The reactor looks for queued pipeline parents every second; plain tasks stay out of it.
    "CREATE INDEX IF NOT EXISTS idx_tasks_pipeline_parents ON tasks (status, pipeline) "
    "WHERE pipeline != ''",

    // Dispatch's view of a task, kept by triggers (DispatchSql): each distinct required-capability
    // list once, so that a poll tests a few lists instead of every queued task, and every
    // dependency edge, so that finishing a task reaches the tasks waiting on it.
    "CREATE TABLE IF NOT EXISTS cap_sets (id INTEGER PRIMARY KEY, caps TEXT UNIQUE)",
    "CREATE TABLE IF NOT EXISTS task_deps (task_id TEXT, dep_id TEXT, PRIMARY KEY (task_id, "
    "dep_id)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS idx_task_deps_dep ON task_deps (dep_id)",

    // Trackers number their items independently, so a link is keyed by project, provider and item
    // id. It supersedes tracker_link (keyed by item id alone), which stays for older files.
    R"(CREATE TABLE IF NOT EXISTS tracker_item_link (
  project TEXT NOT NULL,
  provider TEXT NOT NULL,
  item_id TEXT NOT NULL,
  task TEXT DEFAULT '',
  last_status TEXT DEFAULT '',
  PRIMARY KEY (project, provider, item_id)))",

    // The notification loop sums every budget's spend of the month each pass: a range, not a scan
    // of the whole ledger.
    "CREATE INDEX IF NOT EXISTS idx_ledger_ts ON ledger (ts)",
    // Board lists walk every task in (priority, created) order; with this index the rows come in
    // that order as they are read, instead of after a sort of the whole table.
    "CREATE INDEX IF NOT EXISTS idx_tasks_listing ON tasks (priority, created)",

    // Assertion IDs a SAML sign-on has used, each kept until no check would accept it again, so
    // that a copied response signs in only once.
    "CREATE TABLE IF NOT EXISTS saml_used_assertions (id TEXT PRIMARY KEY, keep_until INTEGER "
    "NOT NULL) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS idx_saml_used_assertions_keep ON saml_used_assertions "
    "(keep_until)",

    // The name keys of deleted accounts: what was recorded under such a name (claims, messages,
    // tasks) is still its owner's, so only an administrator's own account creation takes one.
    "CREATE TABLE IF NOT EXISTS reserved_names (name_key TEXT PRIMARY KEY, username TEXT NOT "
    "NULL, deleted INTEGER NOT NULL) WITHOUT ROWID",
};

// A dependency list dispatch can read: a JSON array of words. Any other list counts as nothing
// pending, so that dispatch reaches the task and fails on the list as every reader of it does.
std::string CleanDeps(std::string_view deps) {
  std::string d(deps);
  return "(json_valid(" + d + ") AND json_type(" + d +
         ") = 'array' AND NOT EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(" + d +
         ") THEN " + d + " ELSE '[]' END) WHERE type != 'text'))";
}

std::string FillDeps(std::string_view id, std::string_view deps) {
  std::string d(deps);
  return "INSERT OR IGNORE INTO task_deps (task_id, dep_id) SELECT " + std::string(id) +
         ", value FROM json_each(CASE WHEN json_valid(" + d + ") AND json_type(" + d +
         ") = 'array' THEN " + d + " ELSE '[]' END) WHERE type = 'text'";
}

// How many of the task's dependencies are not done; one that names no task is never done.
std::string Pending(std::string_view id, std::string_view deps) {
  return "CASE WHEN " + CleanDeps(deps) +
         " THEN (SELECT COUNT(*) FROM task_deps d LEFT JOIN tasks x ON x.id = d.dep_id "
         "WHERE d.task_id = " +
         std::string(id) + " AND x.status IS NOT " + SqlText(kTaskDone) + ") ELSE 0 END";
}

// A parent of a template whose pipeline the reactor has not started yet.
std::string Hold(std::string_view id, std::string_view pipeline) {
  return "CASE WHEN " + std::string(pipeline) + " IN " + PipelineTemplatesSql() +
         " AND NOT EXISTS (SELECT 1 FROM pipelines p WHERE p.parent_task = " + std::string(id) +
         ") THEN 1 ELSE 0 END";
}

std::string CapSet(std::string_view caps) {
  return "(SELECT id FROM cap_sets WHERE caps = COALESCE(" + std::string(caps) + ", ''))";
}

std::string AddCapSet(std::string_view caps) {
  return "INSERT OR IGNORE INTO cap_sets (caps) VALUES (COALESCE(" + std::string(caps) + ", ''))";
}

// Only the rows whose count changes are written: an update writes a whole row, brief and all.
std::string Dependents(std::string_view id) {
  const std::string pending = Pending("tasks.id", "tasks.deps");
  return "UPDATE tasks SET deps_pending = " + pending +
         " WHERE id IN (SELECT task_id FROM task_deps WHERE dep_id = " + std::string(id) +
         ") AND deps_pending IS NOT " + pending;
}

std::string HoldOf(std::string_view where) {
  return "UPDATE tasks SET parent_hold = " + Hold("tasks.id", "tasks.pipeline") + " WHERE " +
         std::string(where);
}

// The columns dispatch's indexes select on, filled once for the rows already there.
const std::string& DispatchColumnsSql() {
  static const std::string sql =
      "ALTER TABLE tasks ADD COLUMN caps_set INTEGER DEFAULT 0;\n"
      "ALTER TABLE tasks ADD COLUMN deps_pending INTEGER DEFAULT 0;\n"
      "ALTER TABLE tasks ADD COLUMN parent_hold INTEGER DEFAULT 0;\n"
      "DELETE FROM task_deps;\n"
      "INSERT OR IGNORE INTO task_deps (task_id, dep_id) SELECT t.id, j.value FROM tasks t, "
      "json_each(CASE WHEN json_valid(t.deps) AND json_type(t.deps) = 'array' THEN t.deps ELSE "
      "'[]' END) j WHERE j.type = 'text';\n"
      "INSERT OR IGNORE INTO cap_sets (caps) SELECT DISTINCT COALESCE(required_caps, '') FROM "
      "tasks;\n"
      "UPDATE tasks SET caps_set = " +
      CapSet("tasks.required_caps") + ", deps_pending = " + Pending("tasks.id", "tasks.deps") +
      ", parent_hold = " + Hold("tasks.id", "tasks.pipeline") + ";\n";
  return sql;
}

// Triggers keep the dispatch columns right under every write of a task or pipeline row, whoever
// makes it, in the writer's own transaction. INSERT OR REPLACE runs no delete trigger, so the
// insert trigger drops the edges a replaced row left.
const std::string& DispatchTriggersSql() {
  static const std::string sql = [] {
    std::string self = " WHERE rowid = NEW.rowid;\n";
    std::string s;
    // An update rewrites the whole row, a brief of megabytes included: the row is updated only
    // when its insert did not fill the columns right (the store's own inserts do). The columns are
    // compared as the insert gave them (NEW), not read back from the row: they come after the
    // brief, and reading them would walk its chain of overflow pages.
    const std::string caps_set = CapSet("NEW.required_caps");
    const std::string pending = Pending("NEW.id", "NEW.deps");
    const std::string hold = Hold("NEW.id", "NEW.pipeline");
    s += "CREATE TRIGGER IF NOT EXISTS tasks_dispatch_insert AFTER INSERT ON tasks BEGIN\n"
         "DELETE FROM task_deps WHERE task_id = NEW.id;\n" +
         FillDeps("NEW.id", "NEW.deps") + ";\n" + AddCapSet("NEW.required_caps") +
         ";\nUPDATE tasks SET caps_set = " + caps_set + ", deps_pending = " + pending +
         ", parent_hold = " + hold + " WHERE rowid = NEW.rowid AND (NEW.caps_set IS NOT " +
         caps_set + " OR NEW.deps_pending IS NOT " + pending + " OR NEW.parent_hold IS NOT " +
         hold + ");\n" + Dependents("NEW.id") + ";\nEND;\n";
    s += "CREATE TRIGGER IF NOT EXISTS tasks_dispatch_deps AFTER UPDATE OF deps ON tasks BEGIN\n"
         "DELETE FROM task_deps WHERE task_id = OLD.id;\n" +
         FillDeps("NEW.id", "NEW.deps") +
         ";\nUPDATE tasks SET deps_pending = " + Pending("NEW.id", "NEW.deps") + self + "END;\n";
    s += "CREATE TRIGGER IF NOT EXISTS tasks_dispatch_caps AFTER UPDATE OF required_caps ON tasks "
         "BEGIN\n" +
         AddCapSet("NEW.required_caps") +
         ";\nUPDATE tasks SET caps_set = " + CapSet("NEW.required_caps") + self + "END;\n";
    s += "CREATE TRIGGER IF NOT EXISTS tasks_dispatch_pipeline AFTER UPDATE OF pipeline ON tasks "
         "BEGIN\nUPDATE tasks SET parent_hold = " +
         Hold("NEW.id", "NEW.pipeline") + self + "END;\n";
    s += "CREATE TRIGGER IF NOT EXISTS tasks_dispatch_status AFTER UPDATE OF status ON tasks "
         "WHEN (OLD.status IS " +
         SqlText(kTaskDone) + ") != (NEW.status IS " + SqlText(kTaskDone) + ") BEGIN\n" +
         Dependents("NEW.id") + ";\nEND;\n";
    s += "CREATE TRIGGER IF NOT EXISTS tasks_dispatch_id AFTER UPDATE OF id ON tasks "
         "WHEN OLD.id IS NOT NEW.id BEGIN\n"
         "DELETE FROM task_deps WHERE task_id = OLD.id;\n" +
         FillDeps("NEW.id", "NEW.deps") +
         ";\nUPDATE tasks SET deps_pending = " + Pending("NEW.id", "NEW.deps") +
         ", parent_hold = " + Hold("NEW.id", "NEW.pipeline") + self + Dependents("OLD.id") + ";\n" +
         Dependents("NEW.id") + ";\nEND;\n";
    s += "CREATE TRIGGER IF NOT EXISTS tasks_dispatch_delete AFTER DELETE ON tasks BEGIN\n"
         "DELETE FROM task_deps WHERE task_id = OLD.id;\n" +
         Dependents("OLD.id") + ";\nEND;\n";
    s += "CREATE TRIGGER IF NOT EXISTS pipelines_dispatch_insert AFTER INSERT ON pipelines "
         "BEGIN\n" +
         HoldOf("id = NEW.parent_task") + ";\nEND;\n";
    s += "CREATE TRIGGER IF NOT EXISTS pipelines_dispatch_delete AFTER DELETE ON pipelines "
         "BEGIN\n" +
         HoldOf("id = OLD.parent_task") + ";\nEND;\n";
    s += "CREATE TRIGGER IF NOT EXISTS pipelines_dispatch_parent AFTER UPDATE OF parent_task ON "
         "pipelines BEGIN\n" +
         HoldOf("id IN (OLD.parent_task, NEW.parent_task)") + ";\nEND;\n";
    // The triggers are made anew at every open, so that a file made before keeps none of an
    // older shape.
    std::string drops;
    for (size_t at = 0; (at = s.find("CREATE TRIGGER IF NOT EXISTS ", at)) != std::string::npos;) {
      at += std::string_view("CREATE TRIGGER IF NOT EXISTS ").size();
      drops += "DROP TRIGGER IF EXISTS " + s.substr(at, s.find(' ', at) - at) + ";\n";
    }
    s = drops + s;
    // The queue as each worker may take it: in (priority, created) order within one
    // capability list, of all projects or of one, with held parents apart. The indexes hold
    // every column dispatch reads of a candidate, the two its condition names too (a statement
    // must name them to use a partial index, and SQLite reads the row for a column the index
    // lacks), so that a poll never reads a task's row (whose brief may be megabytes, on a chain
    // of overflow pages before the columns after it) before the claim; they replace the indexes
    // without those columns.
    s += "DROP INDEX IF EXISTS idx_tasks_ready;\nDROP INDEX IF EXISTS idx_tasks_ready_project;\n"
         "DROP INDEX IF EXISTS idx_tasks_ready_cover;\n"
         "DROP INDEX IF EXISTS idx_tasks_ready_project_cover;\n";
    s += "CREATE INDEX IF NOT EXISTS idx_tasks_queue ON tasks (parent_hold, caps_set, "
         "priority, created, id, deps, required_caps, project, status, deps_pending) WHERE "
         "status = " +
         SqlText(kTaskQueued) + " AND deps_pending = 0;\n";
    s += "CREATE INDEX IF NOT EXISTS idx_tasks_queue_project ON tasks (parent_hold, "
         "caps_set, project, priority, created, id, deps, required_caps, status, deps_pending) "
         "WHERE status = " +
         SqlText(kTaskQueued) + " AND deps_pending = 0;\n";
    return s;
  }();
  return sql;
}

// The month a ledger row's time falls in, as the Unix time of its first second (UTC). A time
// outside the calendar's range stands for itself, so that "month >= start of a month" keeps the
// answer of "ts >= start of that month" for every row.
std::string MonthOf(std::string_view ts) {
  const std::string t(ts);
  return "COALESCE(CAST(strftime('%s', " + t + ", 'unixepoch', 'start of month') AS INTEGER), " +
         t + ")";
}

// The two ends of a change of a month's total: the rows the select between them gives are added
// to their (project, month).
constexpr std::string_view kSpendInsert =
    "INSERT INTO project_spend (project, month, total) SELECT ";
constexpr std::string_view kSpendUpsert =
    " ON CONFLICT (project, month) DO UPDATE SET total = total + excluded.total;\n";

// Adds (sign "") or takes away (sign "-") ledger rows' costs in their task's project and month.
// `from` selects the rows as `l` and names the task's project as `project`.
std::string SpendChange(std::string_view sign, std::string_view project, std::string_view from) {
  const std::string p(project);
  return std::string(kSpendInsert) + p + ", " + MonthOf("l.ts") + ", " + std::string(sign) +
         "TOTAL(l.cost) " + std::string(from) + " AND l.ts IS NOT NULL AND " + p +
         " IS NOT NULL GROUP BY 1, 2" + std::string(kSpendUpsert);
}

// One ledger row (NEW or OLD) counted in or out: one lookup of its task and one upsert. Its cost
// counts as TOTAL() would count it. Rows that name no task (the gateway's, one per model call)
// belong to no project and cost nothing here: the triggers skip them before their body runs.
std::string RowSpend(std::string_view sign, std::string_view row) {
  const std::string r(row);
  return std::string(kSpendInsert) + "t.project, " + MonthOf(r + ".ts") + ", " + std::string(sign) +
         "COALESCE(CAST(" + r + ".cost AS REAL), 0.0) FROM tasks t WHERE t.id = " + r +
         ".task_id AND " + r + ".task_id <> '' AND t.project IS NOT NULL AND " + r +
         ".ts IS NOT NULL" + std::string(kSpendUpsert);
}

// Every ledger row of one task counted in or out of the given project.
std::string TaskSpend(std::string_view sign, std::string_view id, std::string_view project) {
  return SpendChange(sign, project,
                     "FROM ledger l WHERE l.task_id = " + std::string(id) + " AND l.task_id <> ''");
}

// Each project's spend by month, kept by triggers under every write of a ledger row or of a task's
// id or project, so that a budget check reads one row per month instead of summing the month's
// ledger. Made once, from the rows already there.
const std::string& SpendTotalsSql() {
  static const std::string sql =
      "CREATE TABLE project_spend (project TEXT NOT NULL, month INTEGER NOT NULL, "
      "total REAL NOT NULL DEFAULT 0, PRIMARY KEY (project, month)) WITHOUT ROWID;\n"
      "CREATE INDEX IF NOT EXISTS idx_ledger_task ON ledger (task_id) WHERE task_id <> '';\n" +
      SpendChange("", "t.project",
                  "FROM ledger l JOIN tasks t ON t.id = l.task_id WHERE l.task_id <> ''") +
      "CREATE TRIGGER IF NOT EXISTS ledger_spend_insert AFTER INSERT ON ledger "
      "WHEN NEW.task_id <> '' BEGIN\n" +
      RowSpend("", "NEW") +
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS ledger_spend_delete AFTER DELETE ON ledger "
      "WHEN OLD.task_id <> '' BEGIN\n" +
      RowSpend("-", "OLD") +
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS ledger_spend_update AFTER UPDATE OF task_id, cost, ts ON "
      "ledger BEGIN\n" +
      RowSpend("-", "OLD") + RowSpend("", "NEW") +
      "END;\n"
      // Most new tasks have no ledger rows yet: the trigger then only probes the index.
      "CREATE TRIGGER IF NOT EXISTS tasks_spend_insert AFTER INSERT ON tasks "
      "WHEN EXISTS (SELECT 1 FROM ledger WHERE task_id = NEW.id AND task_id <> '') BEGIN\n" +
      TaskSpend("", "NEW.id", "NEW.project") +
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS tasks_spend_delete AFTER DELETE ON tasks BEGIN\n" +
      TaskSpend("-", "OLD.id", "OLD.project") +
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS tasks_spend_move AFTER UPDATE OF id, project ON tasks "
      "WHEN OLD.id IS NOT NEW.id OR OLD.project IS NOT NEW.project BEGIN\n" +
      TaskSpend("-", "OLD.id", "OLD.project") + TaskSpend("", "NEW.id", "NEW.project") + "END;\n";
  return sql;
}

// What each party's uploads hold: inline rows with an owner, counted as they come and go (file rows
// never change once written). Every owner is new when the table is made: nothing to fill.
const std::string& PartyBytesSql() {
  static const std::string sql =
      "CREATE TABLE party_bytes (owner TEXT PRIMARY KEY, bytes INTEGER NOT NULL "
      "DEFAULT 0) WITHOUT ROWID;\n"
      "CREATE TRIGGER IF NOT EXISTS files_party_bytes_insert AFTER INSERT ON files "
      "WHEN NEW.owner <> '' AND NEW.mode = 'inline' BEGIN\n"
      "INSERT INTO party_bytes (owner, bytes) VALUES (NEW.owner, MAX(COALESCE(NEW.size, 0), 0)) "
      "ON CONFLICT (owner) DO UPDATE SET bytes = bytes + excluded.bytes;\nEND;\n"
      "CREATE TRIGGER IF NOT EXISTS files_party_bytes_delete AFTER DELETE ON files "
      "WHEN OLD.owner <> '' AND OLD.mode = 'inline' BEGIN\n"
      "UPDATE party_bytes SET bytes = bytes - MAX(COALESCE(OLD.size, 0), 0) "
      "WHERE owner = OLD.owner;\nEND;\n";
  return sql;
}

constexpr std::array<Migration, 15> kMigrations = {{
    {MigrationKind::add_column, "ALTER TABLE workers ADD COLUMN metadata TEXT DEFAULT '{}'",
     "migrate workers.metadata"},
    {MigrationKind::add_column, "ALTER TABLE tasks ADD COLUMN project TEXT DEFAULT 'default'",
     "migrate tasks.project"},
    {MigrationKind::add_column, "ALTER TABLE reports ADD COLUMN gh_url TEXT DEFAULT ''",
     "migrate reports.gh_url"},
    {MigrationKind::add_column, "ALTER TABLE auth_tokens ADD COLUMN expires INTEGER DEFAULT 0",
     "migrate auth_tokens.expires"},
    {MigrationKind::add_column, "ALTER TABLE auth_tokens ADD COLUMN account TEXT DEFAULT ''",
     "migrate auth_tokens.account"},
    {MigrationKind::add_column, "ALTER TABLE pipelines ADD COLUMN review_stage INTEGER DEFAULT 0",
     "migrate pipelines.review_stage"},
    {MigrationKind::add_column, "ALTER TABLE pipelines ADD COLUMN continuations INTEGER DEFAULT 0",
     "migrate pipelines.continuations"},
    {MigrationKind::add_column, "ALTER TABLE pipelines ADD COLUMN subtasks TEXT DEFAULT '[]'",
     "migrate pipelines.subtasks"},
    {MigrationKind::legacy_copy,
     "INSERT OR IGNORE INTO forge_config (project, provider, server_url, repo, token) "
     "SELECT project, 'github', '', repo, token FROM github_config",
     "migrate github_config -> forge_config"},
    {MigrationKind::legacy_copy,
     "INSERT OR IGNORE INTO tracker_config (project, provider, base_url, email, token, query, "
     "label) SELECT project, 'jira', base_url, email, api_token, jql, label FROM jira_config",
     "migrate jira_config -> tracker_config"},
    {MigrationKind::legacy_copy,
     "INSERT OR IGNORE INTO tracker_link (item_id, project, task, last_status) "
     "SELECT issue_key, project, task, last_status FROM jira_link",
     "migrate jira_link -> tracker_link"},
    {MigrationKind::add_column, "ALTER TABLE audit_log ADD COLUMN prev_hash TEXT DEFAULT ''",
     "migrate audit_log.prev_hash"},
    {MigrationKind::add_column, "ALTER TABLE audit_log ADD COLUMN hash TEXT DEFAULT ''",
     "migrate audit_log.hash"},
    // Links of the old table take the provider of their project's tracker setting, or "jira"
    // (the only tracker before providers existed). A link already carried over by project and item
    // id is skipped, so later provider changes never duplicate it.
    {MigrationKind::row_copy,
     "INSERT OR IGNORE INTO tracker_item_link (project, provider, item_id, task, last_status) "
     "SELECT COALESCE(l.project, ''), COALESCE(NULLIF(c.provider, ''), 'jira'), "
     "COALESCE(l.item_id, ''), COALESCE(l.task, ''), COALESCE(l.last_status, '') "
     "FROM tracker_link l LEFT JOIN tracker_config c ON c.project = l.project "
     "WHERE NOT EXISTS (SELECT 1 FROM tracker_item_link n "
     "WHERE n.project = COALESCE(l.project, '') AND n.item_id = COALESCE(l.item_id, '')) "
     "ORDER BY l.rowid",
     "migrate tracker_link -> tracker_item_link"},
    // The provider and subject a sign-on made an account for: the only name under which a later
    // sign-on may enter it without a verified e-mail. Older rows have none.
    {MigrationKind::add_column,
     "ALTER TABLE accounts ADD COLUMN sso_issuer TEXT DEFAULT '';\n"
     "ALTER TABLE accounts ADD COLUMN sso_subject TEXT DEFAULT '';\n"
     "CREATE UNIQUE INDEX IF NOT EXISTS idx_accounts_sign_on ON accounts (sso_issuer, "
     "sso_subject) WHERE sso_subject != ''",
     "migrate accounts sign-on identity"},
}};

const std::vector<Migration>& AllMigrations() {
  static const std::vector<Migration> list = [] {
    std::vector<Migration> l(kMigrations.begin(), kMigrations.end());
    l.push_back(
        {MigrationKind::add_column, DispatchColumnsSql(), "migrate tasks dispatch columns"});
    l.push_back({MigrationKind::row_copy, DispatchTriggersSql(), "dispatch triggers"});
    l.push_back({MigrationKind::add_table, SpendTotalsSql(), "migrate project spend totals"});
    // Who registered a worker; rows from before carry no one, so only an admin acts as them.
    l.push_back({MigrationKind::add_column,
                 "ALTER TABLE workers ADD COLUMN registered_by TEXT DEFAULT ''",
                 "migrate workers.registered_by"});
    // How each account came to be (a sign-on enters only an account an administrator, SCIM or a
    // sign-on made), and the key under which look-alike usernames count as one. Rows from before
    // count as an administrator's; their keys are filled in at open. The key's index is not unique
    // so that two older accounts whose names fold together are both kept.
    l.push_back({MigrationKind::add_column,
                 "ALTER TABLE accounts ADD COLUMN origin TEXT DEFAULT 'admin';\n"
                 "ALTER TABLE accounts ADD COLUMN name_key TEXT DEFAULT '';\n"
                 "CREATE INDEX IF NOT EXISTS idx_accounts_name_key ON accounts (name_key)",
                 "migrate accounts origin and name key"});
    // The name a runner gives each ledger entry it reports, so that an entry sent again after a
    // lost answer is written once; rows from before and the gateway's own rows have none.
    l.push_back({MigrationKind::add_column, "ALTER TABLE ledger ADD COLUMN report_key TEXT",
                 "migrate ledger.report_key"});
    l.push_back({MigrationKind::row_copy,
                 "CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_report_key ON ledger (report_key) "
                 "WHERE report_key IS NOT NULL",
                 "ledger report key index"});
    // A status move a tracker has not had yet stays due after its comment went; rows from before
    // have none waiting.
    l.push_back({MigrationKind::add_column,
                 "ALTER TABLE tracker_item_link ADD COLUMN commented_status TEXT DEFAULT ''",
                 "migrate tracker_item_link.commented_status"});
    // The runner process that holds a worker's name; rows from before belong to none.
    l.push_back({MigrationKind::add_column,
                 "ALTER TABLE workers ADD COLUMN instance TEXT DEFAULT ''",
                 "migrate workers.instance"});
    // The party that uploaded each inline file, and each party's total, kept by triggers so that
    // its bound is checked with one row's read. Rows from before belong to nobody.
    l.push_back({MigrationKind::add_column, "ALTER TABLE files ADD COLUMN owner TEXT DEFAULT ''",
                 "migrate files.owner"});
    l.push_back({MigrationKind::add_table, PartyBytesSql(), "migrate party bytes"});
    return l;
  }();
  return list;
}

}  // namespace

std::string DispatchCapSetAddSql(std::string_view caps) { return AddCapSet(caps); }

std::string DispatchDepsFillSql(std::string_view id, std::string_view deps) {
  return FillDeps(id, deps);
}

std::string DispatchValuesSql(std::string_view id, std::string_view caps, std::string_view deps,
                              std::string_view pipeline) {
  return CapSet(caps) + ", " + Pending(id, deps) + ", " + Hold(id, pipeline);
}

std::span<const std::string_view> Schema() { return kSchema; }

std::span<const Migration> Migrations() { return AllMigrations(); }

}  // namespace ludra::store
