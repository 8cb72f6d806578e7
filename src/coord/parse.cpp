// The stage texts the reactor reads and writes.
#include "coord/parse.h"

#include "base/json.h"
#include "base/text.h"

namespace ludra::coord {

namespace {

// Where the first JSON value of text, which starts with "[", ends (one past its closing bracket),
// counting brackets outside strings; npos when it never closes. Only consulted after the text has
// parsed, so the value it measures is well formed.
size_t firstArrayEnd(std::string_view text) {
  // Depth counts both brackets and braces, so objects nested in the array do not end it early.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash in a string makes the next character literal, so an escaped quote does not end
      // the string, and a bracket inside a string never counts.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      // For example, ["a"] ends at 5, its full size, while ["a"] ["b"] also ends at 5, short of
      // its 11, and is rejected.
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

ExecOutcome parseExecOutcome(std::string_view text) {
  ExecOutcome out;
  // When there is no newline, find gives npos and the whole text is kept.
  text = text.substr(0, text.find('\n'));
  for (const std::string& word : text::fields(text)) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = std::string_view(word).substr(0, eq);
    std::string_view value = std::string_view(word).substr(eq + 1);
    if (key == "branch") {
      // A branch alone leaves ok false.
      out.branch = value;
    } else if (key == "committed") {
      out.committed = value == "true";
      out.ok = true;
    } else if (key == "passed") {
      out.passed = value == "true";
      out.ok = true;
    }
  }
  return out;
}

std::optional<std::string> draftNeedsContinuation(const records::Task& draft) {
  ExecOutcome o = parseExecOutcome(draft.result_ref);
  // All four must hold. With "branch=x committed=true passed=false" the answer is "x". With
  // "committed=true passed=false" and no branch, there is nothing to continue.
  if (o.ok && o.committed && !o.passed && !o.branch.empty()) return o.branch;
  return std::nullopt;
}

std::vector<std::string> parseSubtasks(std::string_view text) {
  size_t open = text.find('[');
  size_t close = text.rfind(']');
  // This also rejects a "]" that comes before the first "[".
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return {};
  std::string_view array = text.substr(open, close - open + 1);
  // The whole span must be one array: prose with a second bracketed part is not a plan.
  auto items = json::decode_as<json::List<std::string>>(array);
  // A decode failure, or bytes after the first array closes, gives no subtasks at all.
  if (!items || firstArrayEnd(array) != array.size()) return {};
  std::vector<std::string> out;
  for (const std::string& item : *items) {
    std::string_view trimmed = text::trim_space(item);
    // Items that are blank after trimming do not count toward the cap.
    if (trimmed.empty()) continue;
    out.emplace_back(trimmed);
    // Once the cap is reached, any later items are dropped.
    if (out.size() == kMaxSubtasks) break;
  }
  return out;
}

records::StrList continuationRefs(std::string_view branch, const records::StrList& refs) {
  auto out = records::StrList::Empty();
  // Any older continue= references are dropped, so exactly one is left, and it comes first. With
  // refs {"continue=a", "doc"} and branch b, the result is {"continue=b", "doc"}.
  out.push_back(std::string(kContinuePrefix) + std::string(branch));
  for (const std::string& ref : refs) {
    if (!ref.starts_with(kContinuePrefix)) out.push_back(ref);
  }
  return out;
}

std::string planPrompt(std::string_view brief) {
  std::string prompt =
      "You are a senior software engineer planning a large task for a team of coding agents. "
      "Break the TASK below into an ordered list of small, self-contained subtasks, each of which "
      "one agent can implement and test in a single focused change (one file or one function "
      "where possible). Each later subtask may assume that all earlier ones are already landed. "
      "Use the fewest subtasks that fully cover the work (at most " +
      std::to_string(kMaxSubtasks) +
      "). "
      "Output ONLY a JSON array of strings; each string must be a complete, standalone subtask "
      "instruction with enough context to act on by itself. No prose, no numbering, no keys.\n\n"
      "TASK: ";
  // The brief is appended last, as it stands, after "TASK: ".
  prompt.append(brief);
  return prompt;
}

}  // namespace ludra::coord
