// Task files and diagnostics: uploads streamed into the file store, direct references, whole-file
// downloads, file records, and the metadata-only diagnostics log.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/context.h"
#include "api/handler.h"
#include "api/respond.h"
#include "records/auth.h"

namespace ludra::api {

namespace {

constexpr int64_t kDiagDefaultLimit = 200;

// Streams the request body into the store's upload: the store pulls straight from the
// connection, one buffer at a time, so memory never depends on the size of the file. The record
// is kept only while the right that began the upload still stands at its insert.
Result<records::File> storeUpload(store::Store& s, net::Request& r, const records::File& file,
                                  const store::UploadParty& party) {
  return s.PutInlineFile(
      file, [&](char* buf, size_t cap) { return r.read_some(buf, cap); }, PrincipalFrom(r).id,
      party);
}

// A diagnostics query value: a decimal integer above 0, else the fallback.
int64_t positiveOr(std::optional<int64_t> v, int64_t fallback) {
  return v && *v > 0 ? *v : fallback;
}

}  // namespace

bool PartyBounded(const Settings& cfg, const net::Request& r) {
  return cfg.auth && !records::RoleAtLeast(PrincipalFrom(r).role, "admin");
}

void uploadFile(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  records::File file;
  file.name = r.query("name");
  if (file.name.empty()) return writeError(w, 400, "name is required");
  file.task_id = r.query("task");
  file.kind = r.query("kind");
  file.src = r.query("src");
  store::Store& st = store(r);
  // A fleet's uploads are its tasks' outputs, which a lifetime bound would stop for good: the
  // bound is on people and user tokens, and the disk's reserve guards the rest.
  const bool bounded =
      PartyBounded(cfg, r) && !records::RoleAtLeast(PrincipalFrom(r).role, "runner");
  const store::UploadParty party{PartyOf(PrincipalFrom(r)), !bounded};
  // A body that says it is too large for the party's bound is refused before any of it is read;
  // one that does not say is measured as it comes.
  if (auto declared = QueryInt(r.headers().get("Content-Length")); declared && *declared > 0) {
    if (auto room = st.PartyRoomFor(party, static_cast<uint64_t>(*declared), "upload"); !room) {
      return writeFailure(w, "upload", room.error(), 500);
    }
  }
  auto stored = storeUpload(st, r, file, party);
  if (!stored) return writeFailure(w, "upload", stored.error(), 500);
  writeJSON(w, 200, *stored);
}

void refFile(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::File file;
  if (auto rd = readJSON(r, file); !rd) return writeError(w, 400, rd.error().message);
  auto stored = store(r).PutDirectFile(file);
  if (!stored) return writeError(w, 400, stored.error().message);
  writeJSON(w, 200, *stored);
}

void downloadFile(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto opened = store(r).OpenInlineContent(PathValue(r, "id"));
  if (!opened) {
    if (opened.error().is_not_found()) return writeError(w, 404, "no such file");
    return writeFailureWithoutPaths(w, 409, "download", opened.error());
  }
  const records::File& file = opened->file;
  // The whole content with 200 always: Range is not honoured.
  w.headers().set("Content-Type", "application/octet-stream");
  w.headers().set("Content-Length", std::to_string(file.size));
  w.headers().set("X-File-Name", file.name);
  w.headers().set("X-File-Sha256", file.sha256);
  w.set_status(200);
  if (!w.stream() || r.method() == "HEAD") return;

  // Never more than the declared length, so a blob that grew cannot break the framing; sent from
  // the file by the frame, so a slow client holds no handler thread.
  (void)w.write_file(opened->content.Descriptor(), 0, file.size);
}

void fileMeta(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto file = store(r).GetFile(PathValue(r, "id"));
  if (!file) return writeError(w, 404, "no such file");
  writeJSON(w, 200, *file);
}

void listTaskFiles(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto files = store(r).ListTaskFiles(PathValue(r, "id"), r.query("kind"));
  if (!files) return writeError(w, 500, files.error().message);
  writeJSON(w, 200, json::as_array(*files));  // a task without files answers [], not null
}

void ingestDiag(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::DiagEntry entry;
  if (auto rd = readJSON(r, entry); !rd) return writeError(w, 400, rd.error().message);
  entry.id = 0;
  if (auto st = store(r).AppendDiag(std::move(entry)); !st) {
    return writeError(w, 500, st.error().message);
  }
  w.set_status(204);
}

void listDiag(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::DiagFilter filter;
  filter.level = r.query("level");
  filter.task_id = r.query("task");
  filter.since = positiveOr(QueryInt(r.query("since")), 0);
  filter.limit = positiveOr(QueryInt(r.query("limit")), kDiagDefaultLimit);
  store::Store& s = store(r);
  writeJSONPages<records::DiagEntry>(
      r, w, [&](const auto& sink) { return s.ForEachDiagPage(filter, sink); }, PresentList());
}

}  // namespace ludra::api
