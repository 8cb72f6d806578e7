// The client's dispatcher: the command table, the usage text, and the helpers every command
// handler shares (option sets, a leading value, lists, tables). One command runs per process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "cli/client.h"

namespace ludra::cli {

using Args = std::span<const std::string>;

// What every command handler gets.
struct App {
  std::stop_token stop;  // never requested: a command runs to its end (but see help)
  Client& client;
  std::ostream& out;  // results only
  std::ostream& err;  // usage, failures, progress notes; no date or prefix
  // The command line asked for help: the first option parse prints the option list and ends the
  // program with status 0, and stop is requested already, so no call leaves the machine.
  bool help = false;
  // The command's usage lines ("usage: ludra workers\n..."), printed after an option list for help
  // and with the option errors of commands that take no options.
  std::string usage = {};
};

// A command handler gets the arguments after the words that selected it. Its error is printed as
// "ludra WORD: MESSAGE" (WORD the command word, never the subcommand) and ends with status 1.
using Handler = Status (*)(App& app, Args args);

// The fewest words a handler needs after the words that select it, and its one-line complaint
// when it gets fewer ("usage: ludra fact get <key>"), which the dispatcher prints as the handler's
// failure. Kept in the table, so a handler this build does not carry yet still answers a call
// that lacks words as it will once it is built.
struct Needs {
  size_t words = 0;
  std::string_view usage = {};
};

struct Subcommand {
  std::string_view word;
  Handler run;
  Needs needs = {};
};

// One entry of the command table. Words match exactly (case-sensitive, no abbreviations).
struct Command {
  std::string_view word;
  // Gets the arguments after the command word. With subcommands it runs only when the first
  // argument is none of them (and gets all arguments); without it a missing or unrecognised
  // subcommand fails in the dispatcher with status 1.
  Handler run = nullptr;
  std::span<const Subcommand> subs = {};  // chosen by the dispatcher; each gets the rest after it
  std::string_view usage = {};            // printed when the subcommand is missing
  // "add|done|project": an unrecognised subcommand prints "unknown WORD subcommand %q (want
  // add|done|project)"; when empty it prints the usage line instead.
  std::string_view want = {};
  Needs needs = {};  // of run
  // Printed for -h/--help when the program's usage text has no line for the word.
  std::string_view help = {};
};

// The command table of the program.
std::span<const Command> Commands();

// The usage text, without a final line break.
std::string_view Usage();

// Runs one command line (the arguments after the program's name) and returns the exit status:
// 0 after success or a version request, 1 after a failed command or a missing or unrecognised
// subcommand the dispatcher chooses, 2 without a command word or after an unknown one.
int Main(Args args, std::ostream& out, std::ostream& err);

// Looks up args[0] in table and runs what it selects; the status as Main gives it.
int Dispatch(App& app, std::span<const Command> table, Args args);

// The handler of commands that this build does not carry.
Status NotBuilt(App& app, Args args);

// Parses args with flags. On a complaint it writes the complaint and the option list to err and
// gives 2; on "-h" or "-help" it writes the option list and gives 0; nullopt on success.
std::optional<int> ParseOptionsOr(FlagSet& flags, Args args, std::ostream& err);

// ParseOptionsOr in exit-on-error mode: the process ends with the status it gives.
void ParseOptions(App& app, FlagSet& flags, Args args);

// The words of a command that takes no options (ids, names, keys). Before a lone "--", which is
// dropped, a word that begins with "-" (a lone "-" aside) is parsed as an option of an empty set
// named name, and the word "help" is refused: either ends the program as ParseOptions does (status
// 2 after a complaint, 0 for -help=true), with the command's usage lines, before anything is sent.
// In help mode it prints the usage lines and ends the program with status 0.
std::vector<std::string> PlainWords(App& app, std::string_view name, Args args);

// For commands with a leading value: args[0] when present and not beginning with "-" (an empty
// argument counts as a value), with the options parsed from the rest; otherwise the options are
// parsed from all of args and the value is the first positional argument left ("" when none).
std::string ParseWithLeadingValue(App& app, FlagSet& flags, Args args);

// The items with sep between them.
std::string Join(const std::vector<std::string>& items, std::string_view sep);
// Join's text appended to out.
void AppendJoined(std::string& out, const std::vector<std::string>& items, std::string_view sep);

// A list option's pieces, cut at every "," and each used unchanged; empty for "".
std::vector<std::string> SplitList(std::string_view text);

// printf-style formatting into a string, for the numeric layouts of the command outputs.
[[gnu::format(printf, 1, 2)]] std::string Printf(const char* format, ...);

// A decimal floating-point number, the whole text; "strconv.ParseFloat: parsing %q: invalid
// syntax" otherwise.
[[nodiscard]] Result<double> ParseFloat(std::string_view text);

// Pointers to the items in the stable order of less: a long list is put in order without moving
// its records.
template <class T, class Less>
std::vector<const T*> Ordered(const std::vector<T>& items, Less less) {
  std::vector<const T*> order;
  order.reserve(items.size());
  for (const T& item : items) order.push_back(&item);
  auto by = [&less](const T* a, const T* b) { return less(*a, *b); };
  // The coordinator mostly sends a list in the order it is shown in.
  if (!std::is_sorted(order.begin(), order.end(), by)) {
    std::stable_sort(order.begin(), order.end(), by);
  }
  return order;
}

// The rows of a table in the stable order of a key, gathered one record at a time under a header
// line: only the rows' text and their keys are kept, never the records.
class KeyedRows {
 public:
  explicit KeyedRows(std::string_view header) : text_(header), header_size_(header.size()) {}

  // Room at once for the rows of an answer of that many bytes, so that a long table is neither
  // copied nor its memory touched twice as it grows (room never used is never touched).
  void Reserve(size_t answer_size);
  // row is the whole line, its line break included; its key is the key_size bytes from key_at.
  void Add(std::string_view row, size_t key_at, size_t key_size);
  // Back to the header alone.
  void Clear();
  size_t size() const { return entries_.size(); }
  // The header and the rows in order.
  std::string Table() &&;

 private:
  struct Entry {
    size_t at;        // in text_; the row ends where the next one begins
    uint32_t key_at;  // from at
    uint32_t key_size;
  };
  std::string_view Key(const Entry& e) const {
    return std::string_view(text_).substr(e.at + e.key_at, e.key_size);
  }

  std::vector<Entry> entries_;
  std::string text_;
  size_t header_size_;
  bool ordered_ = true;  // the coordinator mostly sends a list in the order it is shown in
};

// Writes tab-separated lines through the column aligner to app.out; a failed write is the
// command's failure.
[[nodiscard]] Status PrintTable(App& app, std::string_view text);

}  // namespace ludra::cli
