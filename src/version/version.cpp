/*
 * Supplies the build and commit texts fixed at compile time, with defaults when the build leaves
 * them unset, the version line built from them, the "--version" handling programs run first, and
 * the reading of build numbers out of version texts.
 */
#include "version/version.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

#ifndef LUDRA_BUILD
#define LUDRA_BUILD "0"
#endif
#ifndef LUDRA_COMMIT_ID
#define LUDRA_COMMIT_ID "unknown"
#endif

namespace ludra::version {

namespace {

// A signed decimal integer: an optional "+" or "-", then digits only.
int64_t Atoi(std::string_view s) {
  bool negative = false;
  // The sign is stripped because std::from_chars accepts a leading "-" but not "+": "+12" gives
  // 12, while "-" alone or "12a" gives 0.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  // Parse with the sign in place so that the most negative value still fits.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value outside the 64-bit range sets ec and yields 0, like any other non-number.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

std::string_view Build() { return LUDRA_BUILD; }
std::string_view Commit() { return LUDRA_COMMIT_ID; }

std::string Line() { return "0.1.0+" + std::string(Build()) + "." + std::string(Commit()); }

bool WantsVersion(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "--version" || a == "-version" || a == "version") return true;
  }
  return false;
}

void MaybePrint(std::span<const std::string> args) {
  if (!WantsVersion(args)) return;
  std::string line = Line() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::exit(0);
}

int64_t ParseBuildNum(std::string_view version) {
  size_t plus = version.find('+');
  if (plus == std::string_view::npos) return 0;
  std::string_view rest = version.substr(plus + 1);
  // "0.1.0+42.abc1234" leaves "42"; with no "." after the "+", find gives npos and the rest is
  // kept whole.
  rest = rest.substr(0, rest.find('.'));
  return Atoi(text::trim_space(rest));
}

int64_t Num() { return Atoi(Build()); }

}  // namespace ludra::version
