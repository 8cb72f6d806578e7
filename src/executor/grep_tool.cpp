// "grep": a regular-expression search over the files under a workspace path, line by line, in
// byte order of names, never following links and never entering ".git".
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "executor/paths.h"
#include "executor/tool_impl.h"

namespace ludra::executor::detail {

namespace {

constexpr size_t kMaxMatches = 200;
// The most bytes of matching lines one answer holds, as read_file's: a few long lines (a minified
// file, one file under many hard links) would otherwise make an answer of hundreds of MiB.
constexpr size_t kMaxAnswerBytes = 65536;
constexpr std::string_view kCutNote =
    "\n… [matches cut at 64 KiB — narrow the pattern or the path]";

struct GrepArgs {
  std::string pattern;
  std::string path;
  static constexpr auto json_fields() {
    return std::tuple{json::field("pattern", &GrepArgs::pattern),
                      json::field("path", &GrepArgs::path)};
  }
};

// Whether a whole-file search with the pattern in multi-line mode finds every line the pattern
// matches on its own. It does unless the pattern anchors to the text's ends (\A, \z) or switches
// flags off, which could turn multi-line mode off again.
bool WholeFileSearchSafe(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos) return false;
  if (pattern.find("\\z") != std::string_view::npos) return false;
  for (size_t i = pattern.find("(?"); i != std::string_view::npos; i = pattern.find("(?", i + 2)) {
    size_t end = pattern.find_first_of(":)", i);
    if (pattern.substr(i, end - i).find('-') != std::string_view::npos) return false;
  }
  return true;
}

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

class Searcher {
 public:
  Searcher(const RE2& line_re, const RE2* file_re) : line_re_(line_re), file_re_(file_re) {}

  // Adds the matching lines of one file; false once the limit is reached.
  bool File(const std::string& file, const std::string& shown) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return true;
    // The walk saw a regular file; a FIFO or device swapped in since is passed over.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    auto data = ReadAll(fd.get(), file);
    if (!data) return true;
    std::string_view text = *data;
    std::string rel;
    size_t line_start = 0;
    int64_t line_no = 1;
    while (line_start <= text.size()) {
      if (file_re_ != nullptr) {
        // Jump to the line holding the next possible match; no match means no matching line.
        re2::StringPiece found;
        if (!file_re_->Match(text, line_start, text.size(), RE2::UNANCHORED, &found, 1)) break;
        size_t at = static_cast<size_t>(found.data() - text.data());
        for (size_t nl = text.find('\n', line_start); nl != std::string_view::npos && nl < at;
             nl = text.find('\n', line_start)) {
          line_start = nl + 1;
          ++line_no;
        }
      }
      size_t nl = text.find('\n', line_start);
      size_t line_end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(line_start, line_end - line_start);
      if (RE2::PartialMatch(line, line_re_)) {
        if (rel.empty()) rel = shown;
        if (!Add(rel + ":" + std::to_string(line_no) + ": ", line)) return false;
      }
      if (nl == std::string_view::npos) break;
      line_start = nl + 1;
      ++line_no;
    }
    return true;
  }

  std::string Result() const {
    if (count_ == 0) return "no matches";
    return cut_ ? out_ + std::string(kCutNote) : out_;
  }

 private:
  // Adds one match as far as the answer's byte limit allows; false once no more may follow.
  bool Add(const std::string& head, std::string_view line) {
    if (count_ > 0) out_ += '\n';
    ++count_;
    const size_t room = kMaxAnswerBytes > out_.size() ? kMaxAnswerBytes - out_.size() : 0;
    if (head.size() + line.size() > room) {
      out_.append(std::string_view(head).substr(0, room));
      if (room > head.size()) out_.append(line.substr(0, room - head.size()));
      cut_ = true;
      return false;
    }
    out_.append(head);
    out_.append(line);
    return count_ < kMaxMatches;
  }

  const RE2& line_re_;
  const RE2* file_re_;
  std::string out_;
  size_t count_ = 0;
  bool cut_ = false;
};

Result<std::string> Grep(std::stop_token stop, const std::string& work_dir, std::string_view args) {
  auto a = DecodeArgs<GrepArgs>(args);
  if (!a) return fail(a.error());
  if (a->path.empty()) a->path = ".";
  auto wp = Resolve(work_dir, a->path);
  if (!wp) return fail(wp.error());
  RE2 line_re(a->pattern, Quiet());
  if (!line_re.ok()) return fail(Error::bad_input("invalid pattern: " + line_re.error()));
  std::unique_ptr<RE2> file_re;
  if (WholeFileSearchSafe(a->pattern)) {
    file_re = std::make_unique<RE2>("(?m)" + a->pattern, Quiet());
    if (!file_re->ok()) file_re.reset();
  }

  // A link named as the path is not followed, like any link met on the walk.
  struct stat st {};
  if (::lstat(wp->path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::string("no matches");

  // The walk runs over the resolved folder; lines are shown with the path as requested.
  const std::string shown_root = path::rel(wp->root, wp->path).value_or(a->path);
  Searcher searcher(line_re, file_re.get());
  fs::walk(wp->real,
           [&](const fs::WalkEntry& e) {
             if (stop.stop_requested()) return fs::WalkAction::stop;
             if (e.error || !e.is_regular()) return fs::WalkAction::next;
             std::string shown = shown_root;
             if (e.path.size() > wp->real.size()) {
               shown = path::join(shown_root, std::string_view(e.path).substr(wp->real.size() + 1));
             }
             return searcher.File(e.path, shown) ? fs::WalkAction::next : fs::WalkAction::stop;
           },
           {.skip_git = true});
  return searcher.Result();
}

}  // namespace

Tool GrepTool() {
  return {{"grep", "Regex-search files under a workspace path (up to 200 matches; skips .git).",
           R"j({"type":"object","required":["pattern"],"additionalProperties":false,"properties":)j"
           R"j({"pattern":{"type":"string"},)j"
           R"j("path":{"type":"string","description":"defaults to ."}}})j"},
          [](std::stop_token stop, const std::string& dir, std::string_view args) {
            return Grep(stop, dir, args);
          }};
}

}  // namespace ludra::executor::detail
