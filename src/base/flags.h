// Command-line option sets. Every program and client command parses its options with these rules,
// so the complaints and the usage text read the same everywhere:
//   - one or two dashes; "-name=value" or "-name value" (the next word is taken as the value even
//     when it starts with "-"); a yes-or-no option takes a value only after "=";
//   - parsing stops at the first word that is not an option, at a lone "-", or after "--" (which
//     is consumed); the words left are the positional arguments;
//   - "-h" and "-help", unless defined, ask for the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ludra {

class FlagSet {
 public:
  enum class Outcome { ok, help, error };

  struct ParseResult {
    Outcome outcome = Outcome::ok;
    std::string error;  // the complaint when outcome is error, e.g. "flag needs an argument: -x"
    bool ok() const { return outcome == Outcome::ok; }
  };

  // name is shown in the usage text: "Usage of NAME:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Options bound to the caller's variable: *var takes def now and each value parsed later. A help
  // text holding a back-quoted word names the value in the usage (`-token ludra init`).
  void string_var(std::string* var, std::string_view name, std::string def, std::string_view help);
  void int_var(int64_t* var, std::string_view name, int64_t def, std::string_view help);
  void uint_var(uint64_t* var, std::string_view name, uint64_t def, std::string_view help);
  void float_var(double* var, std::string_view name, double def, std::string_view help);
  void bool_var(bool* var, std::string_view name, bool def, std::string_view help);
  void duration_var(std::chrono::nanoseconds* var, std::string_view name,
                    std::chrono::nanoseconds def, std::string_view help);

  // Options whose values the set keeps; read them with the getters below.
  void add_string(std::string_view name, std::string def, std::string_view help);
  void add_int(std::string_view name, int64_t def, std::string_view help);
  void add_uint(std::string_view name, uint64_t def, std::string_view help);
  void add_float(std::string_view name, double def, std::string_view help);
  void add_bool(std::string_view name, bool def, std::string_view help);
  void add_duration(std::string_view name, std::chrono::nanoseconds def, std::string_view help);

  // Current value of an option (bound or kept). Naming an undefined option, or one of another
  // type, is a programming error and aborts.
  const std::string& get_string(std::string_view name) const;
  int64_t get_int(std::string_view name) const;
  uint64_t get_uint(std::string_view name) const;
  double get_float(std::string_view name) const;
  bool get_bool(std::string_view name) const;
  std::chrono::nanoseconds get_duration(std::string_view name) const;

  // Parses args (without the program's own name). On an error the caller prints the complaint and
  // usage() on standard error and exits 2; on help it prints usage() and exits 0.
  [[nodiscard]] ParseResult parse(std::span<const std::string> args);

  // parse() in exit-on-error mode: does exactly what the comment above asks of the caller.
  void parse_or_exit(std::span<const std::string> args);

  // True when the option was set on the command line.
  bool visited(std::string_view name) const;

  // The positional arguments left after parsing.
  const std::vector<std::string>& args() const { return args_; }
  // The i-th positional argument, "" when there are fewer.
  std::string arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  const std::string& name() const { return name_; }

  // "Usage of NAME:\n" followed by defaults().
  std::string usage() const;
  // One entry per option in name order: "  -name type\n    \thelp (default X)\n"; a one-letter
  // option without a type word keeps its help on the same line: "  -v\thelp\n".
  std::string defaults() const;

 private:
  using Target =
      std::variant<std::string*, int64_t*, uint64_t*, double*, bool*, std::chrono::nanoseconds*>;
  using Value =
      std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds>;

  struct Flag {
    std::string name;
    std::string help;
    std::string def_text;  // the default as the usage prints it
    Target target;
    Value kept;  // storage for options defined without a caller's variable
    bool visited = false;
  };

  Flag& add_flag(std::string_view name, std::string_view help);
  template <class T>
  void bind(Flag& f, T* var, T def);
  template <class T>
  void keep(std::string_view name, T def, std::string_view help);
  template <class T>
  const T& get(std::string_view name) const;

  // Parses one option off the front of rest; false when options end.
  bool parse_one(std::span<const std::string>& rest, ParseResult& result);
  // Stores text into flag; returns the complaint's cause ("parse error") on failure.
  std::string set_value(Flag& flag, std::string_view text);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name for the usage text
  std::vector<std::string> args_;
};

}  // namespace ludra
