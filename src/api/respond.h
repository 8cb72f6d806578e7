// How every handler and layer reads a request body and answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "net/places.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace ludra::api {

// A plain-text failure: the status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff"
// and the message followed by one line feed. A message past kErrorTextBytes is cut (its length
// named): an error is never as large as the input it names.
void writeError(net::ResponseWriter& w, int status, std::string_view message);
constexpr size_t kErrorTextBytes = 1024;
// How a group of routes answers a failure (writeError, or a document of its own).
using FailureWriter = void (*)(net::ResponseWriter& w, int status, std::string_view message);

// A client's input as an error text quotes it: at most kQuotedInputBytes of it, and when cut, its
// length named ("abc… (9900000 bytes)").
std::string QuotedInput(std::string_view input);
constexpr size_t kQuotedInputBytes = 200;

// A failure whose text may name the server's own files ("write blob: write /srv/.../blobs/x: no
// space left on device"): the whole text goes to the log after what, the client gets what failed
// without the paths: each ": "-separated step holding a word that starts with "/" is left out
// ("write blob: no space left on device").
void writeFailureWithoutPaths(net::ResponseWriter& w, int status, std::string_view what,
                              const Error& e);
// The text the client gets above.
std::string WithoutPaths(std::string_view message);

// The status a failure's kind decides wherever it is answered: no_room 507 (the disk's reserve or
// a party's bound; Insufficient Storage, as WebDAV answers a quota), unavailable 503, forbidden
// 403. Every other kind is answered as its route decides (otherwise): the store's own not-found
// (a blob's folder gone) is no 404 of the request.
int StatusFor(const Error& e, int otherwise);
// Answers e with StatusFor(e, otherwise): a refusal for room with its whole text (it names the
// reserve or the bound, never a path), anything else as writeFailureWithoutPaths.
void writeFailure(net::ResponseWriter& w, std::string_view what, const Error& e, int otherwise);

// Sends already-encoded JSON text with "Content-Type: application/json" and a final line feed.
void writeJSONText(net::ResponseWriter& w, int status, std::string_view json_text);

// Sends v as JSON followed by one line feed. A value that cannot be encoded (NaN, infinity) sends
// the encoder's message under the same status, as the answer's body.
template <class T>
void writeJSON(net::ResponseWriter& w, int status, const T& v) {
  auto text = json::try_encode(v);
  if (text) {
    writeJSONText(w, status, *text);
  } else {
    writeJSONText(w, status, text.error().message);
  }
}

// An answer written piece by piece in bounded memory: held, and sent whole with its length, until
// it outgrows kHeldBytes; from then on streamed as it is written.
class HeldThenStreamed {
 public:
  static constexpr size_t kHeldBytes = 64 * 1024;

  HeldThenStreamed(net::ResponseWriter& w, int status, std::string_view content_type,
                   FailureWriter fail = writeError)
      : w_(w), status_(status), content_type_(content_type), fail_(fail) {}

  // Adds the next piece. Fails when the client is gone.
  [[nodiscard]] Status Add(std::string_view piece);
  // Ends the answer.
  [[nodiscard]] Status Finish();
  // Ends the answer with a failure: fail's answer (the plain-text failure) while nothing has gone
  // out, else the connection is given up without the answer's end.
  void Fail(int status, std::string_view message);
  // Whether any piece was added.
  bool any() const { return any_; }

 private:
  void Head();

  net::ResponseWriter& w_;
  int status_;
  std::string_view content_type_;
  FailureWriter fail_;
  std::string buf_;
  bool any_ = false;
};

struct ListShape;

// Writes a JSON array element by element, byte for byte as writeJSON writes the whole list, in
// bounded memory (HeldThenStreamed), shaped as ListShape says.
class JSONArrayWriter {
 public:
  static constexpr size_t kHeldBytes = HeldThenStreamed::kHeldBytes;

  // when_empty is the body of a list without elements: "null" for an absent list, "[]" for a
  // present one.
  JSONArrayWriter(net::ResponseWriter& w, int status, std::string_view when_empty);
  JSONArrayWriter(net::ResponseWriter& w, int status, ListShape shape);

  // Adds the JSON text of one element, or of several joined by commas. Fails when the client is
  // gone.
  [[nodiscard]] Status Add(std::string_view elements_json);
  // Ends the array and the answer.
  [[nodiscard]] Status Finish();
  // Ends the answer with a failure, as HeldThenStreamed::Fail.
  void Fail(int status, std::string_view message) { out_.Fail(status, message); }

 private:
  HeldThenStreamed out_;
  std::string_view when_empty_;
  std::string prefix_;
  std::string suffix_;
};

// The encoded text of a record whose last field is an empty list, cut around that list (which
// the record encodes as when_empty): the prefix and suffix a JSONArrayWriter writes the list
// between.
std::pair<std::string, std::string> AroundLastList(std::string_view encoded,
                                                   std::string_view when_empty);

// Takes n more bytes on a charge of what a handler keeps (net::Held::kept, from
// Request::charge), waiting up to kKeptWait for room in its party's share as what it sent before
// is given back; fails (unavailable, "server busy: ...") when none came.
[[nodiscard]] Status TakeKept(net::Charge& kept, size_t n);
inline constexpr std::chrono::seconds kKeptWait{30};

// Ends a paged answer: a failure to send gives it up (500 while nothing went out), a failed walk
// answers 503 when the charge refused it, else 500, and a whole one gets its end.
template <class Out>
void EndPages(Out& out, const Status& sent, const Status& walked) {
  if (!sent) return out.Fail(500, sent.error().message);
  if (!walked) {
    return out.Fail(walked.error().code == Errc::unavailable ? 503 : 500, walked.error().message);
  }
  (void)out.Finish();
}

// What a paged list looks like around its elements: the body of a list without elements ("null"
// for an absent list, "[]" for a present one), the document's text before and after the array when
// it stands inside one (AroundLastList), and how a failure is answered while nothing has gone out.
struct ListShape {
  std::string_view when_empty = "null";
  std::string prefix;
  std::string suffix;
  FailureWriter fail = writeError;
};
// The shape of a list that is always present: "[]" when it has no elements.
inline ListShape PresentList() {
  ListShape shape;
  shape.when_empty = "[]";
  return shape;
}

// Answers 200 with the records a walk hands page by page as one JSON array, as writeJSON writes
// the whole list, each page charged to the request's party while it is encoded and sent. walk
// takes the page sink; its failure answers 500 (503 when it was the charge's) while nothing has
// gone out, else gives the answer up.
template <class T>
void writeJSONPages(net::Request& r, net::ResponseWriter& w,
                    const std::function<Status(const std::function<Status(std::span<T>)>&)>& walk,
                    ListShape shape = {}) {
  JSONArrayWriter out(w, 200, std::move(shape));
  const net::Charge like = r.charge(net::Held::kept);
  Status sent;
  Status walked = walk([&](std::span<T> page) -> Status {
    json::Writer enc;
    enc.begin_array();
    for (const T& item : page) json::write_value(enc, item);
    enc.end_array();
    std::string text = enc.take();
    // The encoded page (as much as its buffer holds) and the records it came from.
    net::Charge charge = like.sibling(net::Held::kept);
    if (Status st = TakeKept(charge, text.capacity() + text.size()); !st) return st;
    sent = out.Add(std::string_view(text).substr(1, text.size() - 2));
    return sent;
  });
  EndPages(out, sent, walked);
}

// No error: 204 with an empty body; a not-found error, wrapped or not: 404 "not found"; any other
// error: 500 with its message.
void writeNoContentOr404(net::ResponseWriter& w, const Status& st);

// Reads the first JSON value of the body into v (exact key, else ignoring case; unknown keys
// ignored). The error is bad_input with the reader's message; the caller answers 400 with it.
template <class T>
[[nodiscard]] Status readJSON(net::Request& r, T& v) {
  auto body = r.body();
  if (!body) return std::unexpected(body.error());
  return json::decode(*body, v);
}

// A place among the producers of long answers (lists that stream a board page by page), held
// while the answer is made: each holds threads until its client has taken it, so they are places
// shared out by party (net::PlaceKind::long_answer). Taken by TakeLongAnswerPlace.
class LongAnswerPlace {
 public:
  explicit LongAnswerPlace(std::unique_ptr<net::Place::Held> held) : held_(std::move(held)) {}
  ~LongAnswerPlace();
  LongAnswerPlace(const LongAnswerPlace&) = delete;
  LongAnswerPlace& operator=(const LongAnswerPlace&) = delete;

 private:
  std::unique_ptr<net::Place::Held> held_;
};

// A place for the request's long answer, or null after answering 503 (or 429, past the party's
// share) with Retry-After when none came free within the place's wait.
std::unique_ptr<LongAnswerPlace> TakeLongAnswerPlace(const net::Request& r, net::ResponseWriter& w);

// The writer of an answer made under a long-answer place: it is held and sent whole while it is
// small, and from kHeldBytes on goes out as the client takes it, in pieces of at most that much,
// so an answer built whole (a page, a protocol) holds no more of the connection's outbox than a
// piece, and holds its place until its client has it.
class LongAnswerWriter : public net::ResponseWriter {
 public:
  // What a connection's outbox holds before its writer waits.
  static constexpr size_t kHeldBytes = 256 * 1024;

  explicit LongAnswerWriter(net::ResponseWriter& w) : w_(w) {}

  net::Headers& headers() override { return w_.headers(); }
  void set_status(int code) override { w_.set_status(code); }
  int status() const override { return w_.status(); }
  bool committed() const override { return w_.committed(); }
  bool client_gone() override { return w_.client_gone(); }
  [[nodiscard]] Status write(std::string_view data) override;
  [[nodiscard]] Status write_file(int fd, int64_t offset, int64_t length) override {
    return w_.write_file(fd, offset, length);
  }
  [[nodiscard]] Status stream() override {
    streaming_ = true;
    return w_.stream();
  }
  [[nodiscard]] Status flush() override {
    streaming_ = true;
    return w_.flush();
  }
  void abort() override { w_.abort(); }
  void end() override { w_.end(); }
  std::shared_ptr<net::StreamHandle> hand_over() override { return w_.hand_over(); }
  std::shared_ptr<net::DeferredAnswer> defer(bool whole = false) override {
    return w_.defer(whole);
  }

 private:
  net::ResponseWriter& w_;
  size_t held_ = 0;
  bool streaming_ = false;
};

// A base-10 signed 64-bit integer as queries carry it ("42", "+7", "-3"); nullopt otherwise.
std::optional<int64_t> QueryInt(std::string_view text);

}  // namespace ludra::api
