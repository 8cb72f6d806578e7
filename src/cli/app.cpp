#include "cli/app.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/errno_text.h"
#include "base/fmt.h"
#include "base/log.h"
#include "base/tabwriter.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "version/version.h"

namespace ludra::cli {

namespace {

// A command word with one handler for everything after it.
constexpr Command One(std::string_view word, Handler run, Needs needs = {}) {
  return Command{word, run, {}, {}, {}, needs};
}

// A command word the program's usage text does not list, with the usage -h/--help prints.
constexpr Command Unlisted(std::string_view word, Handler run, std::string_view help) {
  return Command{word, run, {}, {}, {}, {}, help};
}

// A command word whose subcommand the dispatcher chooses; anything else fails with status 1.
constexpr Command Chosen(std::string_view word, std::span<const Subcommand> subs,
                         std::string_view usage, std::string_view want = {}) {
  return Command{word, nullptr, subs, usage, want};
}

// A command word with some subcommands and a handler for every other first argument.
constexpr Command Either(std::string_view word, Handler otherwise,
                         std::span<const Subcommand> subs) {
  return Command{word, otherwise, subs};
}

constexpr Subcommand kTask[] = {
    {"add", RunTaskAdd}, {"done", RunTaskDone}, {"project", RunTaskProject}};
constexpr Subcommand kFact[] = {{"set", RunFactSet, {2, "usage: ludra fact set <key> <value>"}},
                                {"get", RunFactGet, {1, "usage: ludra fact get <key>"}}};
constexpr Subcommand kJob[] = {{"set", RunJobSet},
                               {"rm", RunJobRm, {1, "usage: ludra job rm <name>"}}};
constexpr Subcommand kProject[] = {{"use", RunProjectUse, {1, "usage: ludra project use <name>"}}};
constexpr Subcommand kProtocol[] = {
    {"set", RunProtocolSet, {1, "usage: ludra protocol set <file>|-"}}};
constexpr Subcommand kWorkers[] = {{"rm", RunWorkerRm, {1, "usage: ludra workers rm <id>"}}};
constexpr Subcommand kRunner[] = {{"join", RunRunnerJoin}, {"update", RunRunnerUpdate}};
constexpr Subcommand kEndpoint[] = {{"add", RunEndpointAdd},
                                    {"add-ollama", RunEndpointAddOllama},
                                    {"rm", RunEndpointRm, {1, "usage: ludra endpoint rm <id>"}}};
constexpr Subcommand kSession[] = {{"register", RunSessionRegister},
                                   {"heartbeat", RunSessionHeartbeat}};
constexpr Subcommand kMsg[] = {{"send", RunMsgSend},
                               {"ack", RunMsgAck, {1, "usage: ludra msg ack <id>"}}};

constexpr Command kCommands[] = {
    Chosen("task", kTask, "usage: ludra task <add|done> ...", "add|done|project"),
    One("land", RunLand),
    One("board", RunBoard),
    Unlisted("file", RunFile, "usage: ludra file <add|get|ls> ..."),
    Unlisted("render", RunRender, "usage: ludra render \"<command>\" [options]"),
    One("image", RunImage),
    Unlisted("review", RunReview, "usage: ludra review <list|show|claim|approve|reject> ..."),
    One("claim", RunClaim),
    One("claims", RunClaims),
    One("unclaim", RunUnclaim, {1, "usage: ludra unclaim <id>"}),
    Chosen("fact", kFact, "usage: ludra fact <set|get> ...", "set|get"),
    One("facts", RunFacts),
    One("backup", RunBackup),
    One("jobs", RunJobs),
    One("projects", RunProjects),
    Chosen("job", kJob, "usage: ludra job <set|rm> ...", "set|rm"),
    Chosen("project", kProject, "usage: ludra project use <name>"),
    Either("protocol", RunProtocol, kProtocol),
    Unlisted("github", RunGitHub,
             "usage: ludra github <set --repo owner/name --token <t> [--project P] | show "
             "[--project P]>"),
    Unlisted("forge", RunForge,
             "usage: ludra forge <set ... | show [--project P] | rm [--project P] | default "
             "set|show>"),
    Unlisted("report", RunReport,
             "usage: ludra report <bug|feature> \"<title>\" [--body ...] | report status <id> "
             "<open|triaged|done|wontfix>"),
    Unlisted("reports", RunReports, "usage: ludra reports [options]"),
    Unlisted("token", RunToken, "usage: ludra token <create|ls|revoke> ..."),
    Unlisted("account", RunAccount,
             "usage: ludra account <create <username> --password <pw> | ls | disable <u> | "
             "enable <u> | role <u> <role> | rm <u>>"),
    Unlisted("audit", RunAudit, "usage: ludra audit [verify]"),
    One("cost", RunCost),
    One("endpoints", RunEndpoints),
    Unlisted("capability", RunCapability, "usage: ludra capability <set <model> <score> | ls>"),
    Either("workers", RunWorkers, kWorkers),
    One("init", RunInit),
    Chosen("runner", kRunner,
           "usage: ludra runner <join <coordinator> --token <t> [--name] [--ollama] [--install] | "
           "update [--restart] [--runner-bin]>"),
    Chosen("endpoint", kEndpoint,
           "usage: ludra endpoint <add --provider <p> --model <m> [...] | add-ollama [--url] "
           "[--tier] | rm <id...>>"),
    One("budget", RunBudget),
    One("policy", RunPolicy),
    One("land-policy", RunLandPolicy),
    Unlisted("frontier", RunFrontier, "usage: ludra frontier <status|off|on|auto>"),
    One("notify", RunNotify),
    One("tracker", RunTracker),
    One("sso", RunSSO),
    One("saml", RunSAML),
    Unlisted("diag", RunDiag, "usage: ludra diag <list|export> [options]"),
    Chosen("session", kSession, "usage: ludra session <register|heartbeat> ...",
           "register|heartbeat"),
    One("sessions", RunSessions),
    Chosen("msg", kMsg, "usage: ludra msg <send|ack> ...", "send|ack"),
    One("inbox", RunInbox),
};

const Command* Find(std::span<const Command> table, std::string_view word) {
  for (const Command& c : table) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

// -h, --h, -help or --help anywhere before a lone "--" asks for help: a command given it acts on
// nothing, wherever it stands ("backup --help", "workers rm --help").
bool AsksHelp(Args args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

// The usage of one command: its lines of the program's usage text, else its own line.
std::string CommandUsage(const Command& cmd) {
  std::string lines;
  std::string_view text = Usage();
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with("  ")) continue;
    line.remove_prefix(2);
    if (line.starts_with(cmd.word) &&
        (line.size() == cmd.word.size() || line[cmd.word.size()] == ' ')) {
      lines.append("usage: ludra ").append(line) += '\n';
    }
  }
  if (lines.empty()) lines.append(cmd.help.empty() ? cmd.usage : cmd.help) += '\n';
  return lines;
}

// Help for the command the arguments name. Its handler runs as far as its option parse, which
// prints its option list and ends the program; nothing it calls reaches the coordinator, since the
// stop is requested before it starts. A handler without options ends on its first (refused)
// call, and its usage lines are printed instead.
int Help(Args args, std::ostream& out, std::ostream& err) {
  const Command* cmd = Find(Commands(), args[0]);
  if (cmd == nullptr) {
    err << Usage() << "\n";
    return AsksHelp(args.first(1)) ? 0 : 2;
  }
  Args rest = args.subspan(1);
  Handler run = cmd->run;
  Needs needs = cmd->needs;
  for (const Subcommand& sub : cmd->subs) {
    if (!rest.empty() && rest[0] == sub.word) {
      run = sub.run;
      needs = sub.needs;
      rest = rest.subspan(1);
      break;
    }
  }
  if (run != nullptr && rest.size() >= needs.words) {
    std::stop_source stopped;
    stopped.request_stop();
    Client client("http://127.0.0.1:1", "");
    std::ostringstream discard;
    App app{stopped.get_token(), client, discard, err, true, CommandUsage(*cmd)};
    // Nor does it read standard input ("protocol set -"): a terminal would wait for it, and a pipe
    // would be spent on a command that does nothing.
    std::istringstream nothing;
    std::streambuf* const input = std::cin.rdbuf(nothing.rdbuf());
    (void)run(app, rest);
    std::cin.rdbuf(input);
  }
  out.flush();
  err << CommandUsage(*cmd);
  return 0;
}

int Finish(App& app, std::string_view word, const Status& st) {
  if (st) return 0;
  app.out.flush();
  // A failure may quote what a server sent (a model's name, a decoding complaint).
  app.err << "ludra " << word << ": " << fmt::visible(st.error().message) << "\n";
  app.err.flush();
  return 1;
}

int Run(App& app, std::string_view word, Handler run, const Needs& needs, Args args) {
  if (args.size() < needs.words) {
    return Finish(app, word, fail(Errc::bad_input, std::string(needs.usage)));
  }
  return Finish(app, word, run(app, args));
}

}  // namespace

std::span<const Command> Commands() { return kCommands; }

Status NotBuilt(App&, Args) { return fail(Errc::other, "not available in this build"); }

int Dispatch(App& app, std::span<const Command> table, Args args) {
  const Command* cmd = args.empty() ? nullptr : Find(table, args[0]);
  if (cmd == nullptr) {
    app.err << Usage() << "\n";
    return 2;
  }
  app.usage = CommandUsage(*cmd);
  Args rest = args.subspan(1);
  if (!rest.empty()) {
    for (const Subcommand& sub : cmd->subs) {
      if (rest[0] == sub.word) return Run(app, cmd->word, sub.run, sub.needs, rest.subspan(1));
    }
  }
  if (cmd->run == nullptr) {
    if (rest.empty() || cmd->want.empty()) {
      app.err << cmd->usage << "\n";
    } else {
      app.err << "unknown " << cmd->word << " subcommand " << fmt::quote(rest[0]) << " (want "
              << cmd->want << ")\n";
    }
    return 1;
  }
  return Run(app, cmd->word, cmd->run, cmd->needs, rest);
}

int Main(Args args, std::ostream& out, std::ostream& err) {
  if (version::WantsVersion(args)) {
    out << version::Line() << "\n";
    return 0;
  }
  log::set_timestamps(false);
  if (args.empty()) {
    err << Usage() << "\n";
    return 2;
  }
  if (AsksHelp(args)) return Help(args, out, err);
  const CLIConfig cfg = LoadConfig();
  Client client(cfg.coordinator, cfg.token);
  App app{std::stop_token(), client, out, err};
  return Dispatch(app, Commands(), args);
}

std::optional<int> ParseOptionsOr(FlagSet& flags, Args args, std::ostream& err) {
  FlagSet::ParseResult r = flags.parse(args);
  if (r.ok()) return std::nullopt;
  if (r.outcome == FlagSet::Outcome::error) err << r.error << "\n";
  err << flags.usage();
  err.flush();
  return r.outcome == FlagSet::Outcome::help ? 0 : 2;
}

void ParseOptions(App& app, FlagSet& flags, Args args) {
  if (app.help) {
    app.err << flags.usage() << app.usage;
    app.err.flush();
    std::exit(0);
  }
  app.out.flush();
  if (auto status = ParseOptionsOr(flags, args, app.err)) std::exit(*status);
}

std::vector<std::string> PlainWords(App& app, std::string_view name, Args args) {
  if (app.help) {
    app.err << app.usage;
    app.err.flush();
    std::exit(0);
  }
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    const bool option = word.size() > 1 && word.starts_with('-');
    if (!option && word != "help") {
      words.push_back(word);
      continue;
    }
    // Taken as a word, "-?" or "help" would send a request nobody meant (a backup, a removal).
    app.out.flush();
    FlagSet flags{std::string(name)};
    int status = 2;
    if (option) {
      status = ParseOptionsOr(flags, args.subspan(i, 1), app.err).value_or(2);
    } else {
      app.err << "unexpected argument \"help\" (--help asks for the usage)\n" << flags.usage();
    }
    app.err << app.usage;
    app.err.flush();
    std::exit(status);
  }
  return words;
}

std::string ParseWithLeadingValue(App& app, FlagSet& flags, Args args) {
  if (!args.empty() && !args[0].starts_with("-")) {
    ParseOptions(app, flags, args.subspan(1));
    return args[0];
  }
  ParseOptions(app, flags, args);
  return flags.arg(0);
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  AppendJoined(out, items, sep);
  return out;
}

void AppendJoined(std::string& out, const std::vector<std::string>& items, std::string_view sep) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
}

void KeyedRows::Reserve(size_t answer_size) {
  // A row is mostly shorter than its record's text, and a record some tens of bytes at least.
  text_.reserve(header_size_ + answer_size);
  entries_.reserve(answer_size / 32);
}

void KeyedRows::Add(std::string_view row, size_t key_at, size_t key_size) {
  // A row is a line of a table on a terminal: far below 4 GiB.
  const Entry e{text_.size(), static_cast<uint32_t>(key_at), static_cast<uint32_t>(key_size)};
  text_.append(row);
  if (!entries_.empty() && Key(e) < Key(entries_.back())) ordered_ = false;
  entries_.push_back(e);
}

void KeyedRows::Clear() {
  entries_.clear();
  text_.resize(header_size_);
  ordered_ = true;
}

std::string KeyedRows::Table() && {
  if (ordered_) return std::move(text_);
  std::vector<const Entry*> order;
  order.reserve(entries_.size());
  for (const Entry& e : entries_) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [this](const Entry* a, const Entry* b) { return Key(*a) < Key(*b); });
  std::string table;
  table.reserve(text_.size());
  table.append(text_, 0, header_size_);
  for (const Entry* e : order) {
    const size_t end = e + 1 < entries_.data() + entries_.size() ? e[1].at : text_.size();
    table.append(text_, e->at, end - e->at);
  }
  return table;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  for (;;) {
    size_t comma = text.find(',');
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

std::string Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

Result<double> ParseFloat(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return fail(Errc::bad_input,
                "strconv.ParseFloat: parsing " + fmt::quote(text) + ": invalid syntax");
  }
  return v;
}

Status PrintTable(App& app, std::string_view text) {
  // Every cell is shown, never obeyed, whoever built its row: control characters other than the
  // table's own tabs and line ends are escaped (a cell escaped before stays as it was).
  std::string shown;
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7f) || c == '\t' || c == '\n';
  });
  if (!plain) {
    shown = fmt::visible(text, fmt::Lines::keep);
    text = shown;
  }
  errno = 0;
  tabwriter::align_to(text, [&app](std::string_view piece) {
    app.out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
  app.out.flush();
  if (!app.out) {
    return fail(Errc::other, "write /dev/stdout: " + errno_text(errno != 0 ? errno : EIO));
  }
  return {};
}

}  // namespace ludra::cli
