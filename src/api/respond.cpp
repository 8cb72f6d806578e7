/*
 * Helpers every handler answers through: plain-text failures cut to a bounded length, failure
 * texts stripped of the server's paths, statuses picked by error kind, and JSON bodies.
 * HeldThenStreamed keeps an answer in memory until it would reach 64 KiB, then sends its head and
 * streams the rest; JSONArrayWriter sits on it and writes prefix, "[", comma-joined elements, "]"
 * and suffix. Long answers first take a place shared out by party, then write through
 * LongAnswerWriter, which passes up to 256 KiB through whole and sends anything beyond in pieces
 * of at most that size.
 */
#include "api/respond.h"

#include <chrono>
#include <thread>

#include "api/context.h"
#include "api/party.h"
#include "api/rate_limiter.h"
#include "base/fmt.h"
#include "base/log.h"
#include "base/run_slots.h"
#include "base/text.h"

namespace ludra::api {

namespace {

// text cut to at most max bytes, its whole length named when cut.
std::string CutNamingLength(std::string_view text, size_t max) {
  // Text within max goes out untouched; longer text is cut with a marker naming its whole length,
  // as "… (9900000 bytes)" for a 9900000-byte input.
  if (text.size() <= max) return std::string(text);
  return fmt::cut_bytes(text, max, "\u2026 (" + std::to_string(text.size()) + " bytes)");
}

}  // namespace

void writeError(net::ResponseWriter& w, int status, std::string_view message) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.set_status(status);
  // The line feed is appended after the cut, so it always ends the body.
  std::string body = CutNamingLength(message, kErrorTextBytes);
  body.push_back('\n');
  (void)w.write(body);
}

std::string QuotedInput(std::string_view input) {
  return CutNamingLength(input, kQuotedInputBytes);
}

namespace {

// Whether a step of a failure's text names a path: a word of it starts with "/" (quoted or not).
bool NamesPath(std::string_view step) {
  for (size_t i = 0; i < step.size(); ++i) {
    // A word starts at the first byte or after a space or quote: "write /srv/x" and "open '/tmp'"
    // count, "a/b" does not.
    bool word_start = i == 0 || step[i - 1] == ' ' || step[i - 1] == '"' || step[i - 1] == '\'';
    if (word_start && step[i] == '/') return true;
  }
  return false;
}

}  // namespace

std::string WithoutPaths(std::string_view message) {
  std::string out;
  for (;;) {
    // Splits on ": ": "write blob: write /srv/x: no space left on device" keeps steps one and
    // three, giving "write blob: no space left on device". At npos, substr takes the rest and the
    // loop ends after that step.
    size_t end = message.find(": ");
    std::string_view step = message.substr(0, end);
    if (!NamesPath(step)) {
      if (!out.empty()) out += ": ";
      out.append(step);
    }
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 2);
  }
  // When every step named a path, as "/tmp/x" alone, the client gets "failed" rather than an empty
  // body.
  return out.empty() ? std::string("failed") : out;
}

void writeFailureWithoutPaths(net::ResponseWriter& w, int status, std::string_view what,
                              const Error& e) {
  log::line(std::string(what) + ": " + e.message);
  writeError(w, status, WithoutPaths(e.message));
}

int StatusFor(const Error& e, int otherwise) {
  switch (e.code) {
    case Errc::no_room:
      return 507;
    case Errc::unavailable:
      return 503;
    case Errc::forbidden:
      return 403;
    default:
      return otherwise;
  }
}

void writeFailure(net::ResponseWriter& w, std::string_view what, const Error& e, int otherwise) {
  // Room refusals keep their whole text, still answered 507.
  if (e.code == Errc::no_room) return writeError(w, StatusFor(e, otherwise), e.message);
  writeFailureWithoutPaths(w, StatusFor(e, otherwise), what, e);
}

void writeJSONText(net::ResponseWriter& w, int status, std::string_view json_text) {
  w.headers().set("Content-Type", "application/json");
  w.set_status(status);
  std::string body;
  body.reserve(json_text.size() + 1);
  body.append(json_text).push_back('\n');
  (void)w.write(body);
}

Status HeldThenStreamed::Add(std::string_view piece) {
  any_ = true;
  // Strictly less: 60000 held plus a 5536-byte piece reaches exactly 65536, so the answer starts
  // streaming.
  if (buf_.size() + piece.size() < kHeldBytes) {
    buf_.append(piece);
    return {};
  }
  // The head and the switch to streaming happen once; after the writer is committed, later pieces
  // skip them.
  if (!w_.committed()) {
    Head();
    if (auto st = w_.stream(); !st) return st;
  }
  // Large pieces go out as they are, not copied behind what was held.
  if (!buf_.empty()) {
    auto st = w_.write(buf_);
    buf_.clear();
    if (!st) return st;
  }
  return w_.write(piece);
}

void HeldThenStreamed::Head() {
  w_.headers().set("Content-Type", content_type_);
  w_.set_status(status_);
}

Status HeldThenStreamed::Finish() {
  // An answer that never outgrew the buffer gets its head here and goes out whole, even when
  // empty.
  if (!w_.committed()) Head();
  auto st = w_.write(buf_);
  buf_.clear();
  return st;
}

void HeldThenStreamed::Fail(int status, std::string_view message) {
  // Once anything went out, no failure answer can replace it, so the connection is given up.
  if (w_.committed()) return w_.abort();
  buf_.clear();
  // A failure is no attachment, whatever the answer would have been.
  w_.headers().remove("Content-Disposition");
  fail_(w_, status, message);
}

JSONArrayWriter::JSONArrayWriter(net::ResponseWriter& w, int status, std::string_view when_empty)
    : JSONArrayWriter(w, status, [&] {
        ListShape shape;
        shape.when_empty = when_empty;
        return shape;
      }()) {}

JSONArrayWriter::JSONArrayWriter(net::ResponseWriter& w, int status, ListShape shape)
    : out_(w, status, "application/json", shape.fail),
      when_empty_(shape.when_empty),
      prefix_(std::move(shape.prefix)),
      suffix_(std::move(shape.suffix)) {}

Status JSONArrayWriter::Add(std::string_view elements_json) {
  // The first call writes prefix and "[" before the elements, later calls a comma; any() then
  // tells Finish whether the bracket opened.
  if (Status st = out_.Add(out_.any() ? "," : prefix_ + "["); !st) return st;
  return out_.Add(elements_json);
}

Status JSONArrayWriter::Finish() {
  // With no elements, prefix "{\"items\":", when_empty "[]" and suffix "}" give {"items":[]} and a
  // line feed.
  if (!out_.any()) {
    std::string whole = prefix_;
    whole.append(when_empty_).append(suffix_);
    whole.push_back('\n');
    if (Status st = out_.Add(whole); !st) return st;
    return out_.Finish();
  }
  if (Status st = out_.Add("]" + suffix_ + "\n"); !st) return st;
  return out_.Finish();
}

std::pair<std::string, std::string> AroundLastList(std::string_view encoded,
                                                   std::string_view when_empty) {
  // rfind takes the last occurrence, so an earlier equal text inside the record stays in the
  // prefix.
  const size_t at = encoded.rfind(when_empty);
  return {std::string(encoded.substr(0, at)), std::string(encoded.substr(at + when_empty.size()))};
}

Status TakeKept(net::Charge& kept, size_t n) {
  // Waits up to kKeptWait (30 s) from now for the party's room.
  if (kept.grow_until(n, std::chrono::steady_clock::now() + kKeptWait)) return {};
  return fail(Errc::unavailable, "server busy: " + std::to_string(n) +
                                     " bytes more than the room left for this client's answers");
}

void writeNoContentOr404(net::ResponseWriter& w, const Status& st) {
  if (st) {
    w.set_status(204);
    return;
  }
  if (st.error().is_not_found()) {
    writeError(w, 404, "not found");
    return;
  }
  writeError(w, 500, st.error().message);
}

LongAnswerPlace::~LongAnswerPlace() = default;

std::unique_ptr<LongAnswerPlace> TakeLongAnswerPlace(const net::Request& r,
                                                     net::ResponseWriter& w) {
  // The party as every door keys it: a runner machine is its token and its address, within its
  // fleet's bound.
  net::Place::Claim claim = net::PlaceFor(net::PlaceKind::long_answer)->take(HolderOf(r));
  // Refused: Retry-After 2, the status the refusal kind decides, and a message telling a party
  // over its own share apart from a busy server.
  if (claim.held == nullptr) {
    w.headers().set("Retry-After", "2");
    writeError(w, net::RefusalStatus(claim.refusal),
               claim.refusal == net::PlaceRefusal::own_share
                   ? "too many of your long answers at once, try again later"
                   : "server busy: too many long answers at once, try again later");
    return nullptr;
  }
  return std::make_unique<LongAnswerPlace>(std::move(claim.held));
}

Status LongAnswerWriter::write(std::string_view data) {
  // held_ counts bytes across writes; while the total stays within 256 KiB each write passes
  // through unstreamed.
  if (!streaming_ && held_ + data.size() <= kHeldBytes) {
    held_ += data.size();
    return w_.write(data);
  }
  if (!streaming_) {
    streaming_ = true;
    if (Status st = w_.stream(); !st) return st;
  }
  // A 600 KiB write goes out as 256, 256 and 88 KiB pieces.
  while (!data.empty()) {
    std::string_view piece = data.substr(0, kHeldBytes);
    if (Status st = w_.write(piece); !st) return st;
    data.remove_prefix(piece.size());
  }
  return {};
}

std::optional<int64_t> QueryInt(std::string_view text) {
  auto v = text::atoi(text);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

}  // namespace ludra::api
