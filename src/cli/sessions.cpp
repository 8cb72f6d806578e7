// Agent sessions and their messages: a session is a worker registered under a name, kept in the
// client configuration, that lists its peers and exchanges short messages with them.
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "records/wire.h"

namespace ludra::cli {

namespace {

constexpr std::string_view kNoSession = "no session registered; run `ludra session register` first";

// A missing key reads as empty, so a worker registered without role or host shows blank columns.
std::string MetaValue(const records::JSONMap& meta, const std::string& key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

}  // namespace

// The buffer is zeroed and at most 255 bytes are requested, so the result stays terminated even
// when the name is cut; on failure the empty string lets callers use their own fallback.
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Measures against the current wall clock, in seconds.
std::string Ago(int64_t t) { return AgoAt(t, static_cast<int64_t>(std::time(nullptr))); }

// A t of 0 means never recorded and a future time reads "just now"; under 60 s shows seconds,
// under an hour whole minutes, a day or more whole days, otherwise whole hours, e.g. d = 5400
// gives "1h ago" and d = 90000 gives "1d ago".
std::string AgoAt(int64_t t, int64_t now) {
  if (t == 0) return "never";
  int64_t d = now - t;
  if (d < 0) return "just now";
  if (d < 60) return std::to_string(d) + "s ago";
  if (d < 3600) return std::to_string(d / 60) + "m ago";
  if (d >= 86400) return std::to_string(d / 86400) + "d ago";
  return std::to_string(d / 3600) + "h ago";
}

// Falls back to the id when the worker list cannot be fetched or holds no worker with that id;
// messages are sent and looked up under this name.
std::string SessionName(App& app, const std::string& worker_id) {
  auto workers = app.client.ListWorkers(app.stop);
  if (!workers) return worker_id;
  for (const records::Worker& w : *workers) {
    if (w.id == worker_id) return w.name;
  }
  return worker_id;
}

Status NoSession() { return fail(Errc::bad_input, std::string(kNoSession)); }

// Registers a worker and saves its id in the client configuration, keeping the stored coordinator,
// token and project; later session and msg commands read that id.
Status RunSessionRegister(App& app, Args args) {
  FlagSet flags("session register");
  flags.add_string("name", "", "session name (default: hostname)");
  flags.add_string("role", "", "session role (e.g. lead, worker)");
  flags.add_string("host", "", "host (default: hostname)");
  flags.add_string("caps", "", "comma-separated capabilities");
  flags.add_string("meta", "", "comma-separated k=v metadata pairs");
  ParseOptions(app, flags, args);
  const std::string host = HostName();
  std::string name = flags.get_string("name");
  // The name falls back to the host name, then to "session" when even that is unavailable.
  if (name.empty()) name = host.empty() ? "session" : host;
  records::JSONMap meta;
  meta["role"] = flags.get_string("role");
  meta["host"] = flags.get_string("host").empty() ? host : flags.get_string("host");
  // Each k=v piece sets a metadata entry: a piece without '=' is skipped, only the first '='
  // splits so "a=b=c" sets a to "b=c", and a later key overwrites an earlier one, role and host
  // included.
  for (const std::string& piece : SplitList(flags.get_string("meta"))) {
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    meta[piece.substr(0, eq)] = piece.substr(eq + 1);
  }
  records::StrList caps;
  // An empty --caps leaves the list empty instead of splitting an empty string.
  if (!flags.get_string("caps").empty()) caps = SplitList(flags.get_string("caps"));
  auto id = app.client.RegisterWorker(app.stop, name, caps, meta);
  if (!id) return fail(id.error());
  const CLIConfig cfg = LoadConfig();
  if (auto st = SaveCLIConfigFull(cfg.coordinator, cfg.token, *id, cfg.project); !st) {
    return fail(wrap("save config", st.error()));
  }
  app.out << "registered session " << name << " as worker " << fmt::visible(*id) << "\n";
  return {};
}

// Reports the stored session as idle; with no saved worker id it fails before contacting the
// coordinator.
Status RunSessionHeartbeat(App& app, Args args) {
  (void)PlainWords(app, "session heartbeat", args);
  const CLIConfig cfg = LoadConfig();
  if (cfg.worker.empty()) return NoSession();
  // The id goes in as stored: it came from the coordinator itself.
  auto st = app.client.DoJSON(app.stop, "POST", "/workers/" + cfg.worker + "/heartbeat",
                              records::HeartbeatBody{"idle"}, nullptr, 204);
  if (!st) return st;
  app.out << "ok\n";
  return {};
}

// Lists every registered worker, runners as well as sessions; role and host come from each
// worker's metadata.
Status RunSessions(App& app, Args args) {
  (void)PlainWords(app, "sessions", args);
  auto workers = app.client.ListWorkers(app.stop);
  if (!workers) return fail(workers.error());
  std::string table = "NAME\tROLE\tHOST\tSTATUS\tLAST-SEEN\tCAPS\n";
  for (const records::Worker& w : *workers) {
    table += fmt::visible(w.name) + "\t" + fmt::visible(MetaValue(w.metadata, "role")) + "\t" +
             fmt::visible(MetaValue(w.metadata, "host")) + "\t" + fmt::visible(w.status) + "\t" +
             Ago(w.last_heartbeat) + "\t" + fmt::visible(Join(w.capabilities, ",")) + "\n";
  }
  return PrintTable(app, table);
}

// Scans args by hand: --kind takes the next word and every other word is positional, so the first
// two positionals are recipient and body and further ones are ignored; e.g. `send bob hi --kind
// task` gives recipient bob, body hi, kind task.
Status RunMsgSend(App& app, Args args) {
  std::vector<std::string> values;
  std::string kind;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--kind") {
      if (i + 1 >= args.size()) return fail(Errc::bad_input, "missing value for --kind");
      kind = args[++i];
      continue;
    }
    values.push_back(args[i]);
  }
  if (values.size() < 2) {
    return fail(Errc::bad_input, "usage: ludra msg send <to> \"<body>\" [--kind task]");
  }
  const CLIConfig cfg = LoadConfig();
  if (cfg.worker.empty()) return NoSession();
  records::Message m;
  m.project = cfg.project;
  // The sender is the session's registered name, the same name RunInbox looks messages up under.
  m.sender = SessionName(app, cfg.worker);
  m.recipient = values[0];
  m.body = values[1];
  m.kind = kind;
  auto id = app.client.SendMessage(app.stop, m);
  if (!id) return fail(id.error());
  app.out << "sent to " << m.recipient << " (id " << fmt::visible(*id) << ")\n";
  return {};
}

// A --all word anywhere in args makes the last Inbox argument false; any other word is ignored.
Status RunInbox(App& app, Args args) {
  bool all = false;
  for (const std::string& a : args) all = all || a == "--all";
  const CLIConfig cfg = LoadConfig();
  if (cfg.worker.empty()) return NoSession();
  auto msgs = app.client.Inbox(app.stop, cfg.project, SessionName(app, cfg.worker), !all);
  if (!msgs) return fail(msgs.error());
  if (msgs->empty()) {
    app.out << "(no messages)\n";
    return {};
  }
  std::string table = "ID\tFROM\tTO\tKIND\tACK\tWHEN\tBODY\n";
  for (const records::Message& m : *msgs) {
    // The ACK column shows a check mark for acknowledged messages and stays blank otherwise.
    table += fmt::visible(m.id) + "\t" + fmt::visible(m.sender) + "\t" + fmt::visible(m.recipient) +
             "\t" + fmt::visible(m.kind) + "\t" + (m.acked ? "\u2713" : "") + "\t" + Ago(m.ts) +
             "\t" + fmt::visible(m.body) + "\n";
  }
  return PrintTable(app, table);
}

// Only the first id is acknowledged; further ids are ignored.
Status RunMsgAck(App& app, Args args) {
  const std::vector<std::string> ids = PlainWords(app, "msg ack", args);
  if (ids.empty()) return fail(Errc::bad_input, "usage: ludra msg ack <id>");
  if (auto st = app.client.AckMessage(app.stop, ids[0]); !st) return st;
  app.out << "acked " << ids[0] << "\n";
  return {};
}

}  // namespace ludra::cli
