// File and diagnostic routes, driven in-process. Uploads also run over a chunked body reader, as
// the frame hands a socket's body to a handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/api_test_util.h"
#include "base/crypto.h"
#include "net/http_client.h"
#include "net/server.h"
#include "support/log_lines.h"

namespace ludra::api {
namespace {

using nlohmann::json;
using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;
using testing::WithBearer;

// The sha256 that EmptyAndRepeatedUploads expects for a zero-byte upload, compared as text with
// the response's field.
const char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A body that arrives in pieces of a fixed size, optionally failing after some bytes.
class ChunkedBody : public net::BodyReader {
 public:
  // fail_after counts bytes already handed out, not reads; its default npos is never reached, so
  // such a body ends only by running out.
  ChunkedBody(std::string data, size_t piece, size_t fail_after = std::string::npos)
      : data_(std::move(data)), piece_(piece), fail_after_(fail_after) {}

  Result<size_t> read(char* buf, size_t max) override {
    // Checked before any copy, so with fail_after 0 the very first read fails and nothing is
    // consumed; FailedUploadsLeaveNothing relies on this to show a body was never read.
    if (pos_ >= fail_after_) return fail(Errc::other, "connection reset");
    // Each read yields at most one piece; once pos_ reaches the end the remaining size is 0, so n
    // is 0 and end of body is reported. Example: 500000 bytes in 4096-byte pieces failing after
    // 200000 gives 48 reads ending at 196608, a 49th ending at 200704, then the 50th read fails.
    size_t n = std::min({max, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t fail_after_;
  size_t pos_ = 0;
};

// Byte i is (i*131 + i/7) & 0xff, e.g. i=1 gives 131 and i=7 gives (917+1)&0xff = 150; the i/7
// term keeps the bytes from repeating every 256, so a piece stored at the wrong offset changes the
// digest.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Each test gets a fresh store whose blob folder lies under the test's own directory.
class FilesApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    blobs_ = dir() + "/blobs";
    // Uploads need a blob folder set first; UploadWithoutAFileStoreIsA500 shows the answer when
    // none is set.
    ASSERT_TRUE(st().SetBlobDir(blobs_));
  }

  // Serves through routes(); the tests that turn authentication on serve handler() instead.
  RecordingWriter Call(std::string method, std::string target, std::string body = "") {
    return Serve(routes(), MakeRequest(std::move(method), std::move(target), std::move(body)));
  }

  // Expects 200, so callers only read the fields of a stored file.
  json Upload(const std::string& query, const std::string& body) {
    auto w = Call("POST", "/files?" + query, body);
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.json();
  }

  // Entries of the blob folder, temporary files included; the mark naming the folder's database
  // is the folder's own.
  size_t BlobFolderEntries() {
    // The comparison yields a bool, adding 1 for every entry except the mark.
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(blobs_)) {
      n += e.path().filename() != ".database-id";
    }
    return n;
  }

  size_t FileRows() {
    // Counts only rows with no task and rows of t1, the two task ids used by the uploads whose
    // rows are counted; a failed listing counts as 0.
    auto none = st().ListTaskFiles("", "");
    auto t = st().ListTaskFiles("t1", "");
    return (none ? none->size() : 0) + (t ? t->size() : 0);
  }

  std::string blobs_;
};

TEST_F(FilesApiTest, UploadStoresAndDownloadSendsTheWholeFile) {
  json f = Upload("name=out.png&task=t1&kind=output&src=gpu-box", "hello bytes");
  EXPECT_EQ(f["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(f["taskId"], "t1");
  EXPECT_EQ(f["name"], "out.png");
  EXPECT_EQ(f["size"], 11);
  EXPECT_EQ(f["mode"], "inline");
  EXPECT_EQ(f["kind"], "output");
  EXPECT_EQ(f["src"], "gpu-box");
  EXPECT_EQ(f["sha256"], crypto::sha256_hex("hello bytes"));

  // A range request still gets everything with 200.
  auto r = MakeRequest("GET", "/files/" + f["id"].get<std::string>(), "", {{"Range", "bytes=0-1"}});
  auto w = Serve(routes(), r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "hello bytes");
  EXPECT_EQ(w.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.header("Content-Length"), "11");
  EXPECT_EQ(w.header("X-File-Name"), "out.png");
  EXPECT_EQ(w.header("X-File-Sha256"), f["sha256"]);
  // streamed() shows the body went out through the stream path rather than as one buffered body.
  EXPECT_TRUE(w.streamed());  // never held whole in the writer's buffer

  // HEAD keeps the GET's Content-Length of 11 while sending no body.
  auto head = Call("HEAD", "/files/" + f["id"].get<std::string>());
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.header("Content-Length"), "11");
  EXPECT_EQ(head.body(), "");

  auto meta = Call("GET", "/files/" + f["id"].get<std::string>() + "/meta");
  EXPECT_EQ(meta.status(), 200);
  EXPECT_EQ(meta.json()["sha256"], f["sha256"]);
}

TEST_F(FilesApiTest, EmptyAndRepeatedUploads) {
  json empty = Upload("name=e", "");
  EXPECT_EQ(empty["size"], 0);
  EXPECT_EQ(empty["sha256"], kEmptySha);
  json a = Upload("name=a", "same");
  json b = Upload("name=b", "same");
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(a["sha256"], b["sha256"]);
  // Three uploads but two contents, empty and "same", so two blobs: a's and b's rows share one,
  // and a leftover temporary would make it three.
  EXPECT_EQ(BlobFolderEntries(), 2u);  // one blob per content, no temporary left
}

TEST_F(FilesApiTest, UploadStreamsAChunkedBody) {
  // 3145745 bytes in 10007-byte pieces arrive as 314 full pieces and a last one of 3547.
  std::string data = Pattern(3 * 1024 * 1024 + 17);
  auto r = MakeRequest("POST", "/files?name=big.bin&task=t1");
  ChunkedBody body(data, 10007);
  // The second argument caps a body held whole; at 1024 bytes any upload that buffered this body
  // would fail.
  r.set_body_reader(&body, 1024);  // a cap far below the size: only streaming gets through
  auto w = Serve(routes(), r);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.json()["size"], data.size());
  EXPECT_EQ(w.json()["sha256"], crypto::sha256_hex(data));

  auto down = Call("GET", "/files/" + w.json()["id"].get<std::string>());
  EXPECT_EQ(down.status(), 200);
  EXPECT_EQ(down.header("Content-Length"), std::to_string(data.size()));
  // EXPECT_TRUE on == reports a mismatch without printing both multi-megabyte strings.
  EXPECT_TRUE(down.body() == data);
}

TEST_F(FilesApiTest, FailedUploadsLeaveNothing) {
  // The body breaks off mid-way.
  auto r = MakeRequest("POST", "/files?name=x");
  // Fails once 200000 of the 500000 bytes were handed out, partway through an upload already being
  // stored.
  ChunkedBody broken(Pattern(500000), 4096, 200000);
  r.set_body_reader(&broken, 1 << 20);
  auto w = Serve(routes(), r);
  // The reader's own error text reaches the 500 body.
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body().find("connection reset"), std::string::npos) << w.body();

  // No name: refused before the body is read.
  auto noname = MakeRequest("POST", "/files?task=t1");
  // fail_after 0 fails the first read, so a 400 here proves the name is checked before any byte is
  // read.
  ChunkedBody untouched("abc", 1, 0);  // reading it would fail
  noname.set_body_reader(&untouched, 1 << 20);
  auto w2 = Serve(routes(), noname);
  EXPECT_EQ(w2.status(), 400);
  EXPECT_EQ(w2.body(), "name is required\n");
  EXPECT_EQ(Call("POST", "/files?name=", "abc").body(), "name is required\n");

  // Neither the broken upload's partial blob nor its temporary remains, and no row was written for
  // any of the three.
  EXPECT_EQ(BlobFolderEntries(), 0u);
  EXPECT_EQ(FileRows(), 0u);
}

// A body whose last read runs a hook first: the right that began an upload falls after its
// bytes came, before its record is written.
class BodyThenHook : public ChunkedBody {
 public:
  BodyThenHook(std::string data, std::function<void()> hook)
      : ChunkedBody(std::move(data), 4096), hook_(std::move(hook)) {}
  Result<size_t> read(char* buf, size_t max) override {
    auto n = ChunkedBody::read(buf, max);
    // Runs only on a successful zero-length read, the end of the body; exchange clears the hook so
    // later reads at the end do not run it again.
    if (n && *n == 0 && hook_) std::exchange(hook_, nullptr)();
    return n;
  }

 private:
  std::function<void()> hook_;
};

// The record of an upload is written under the right that began it, read again in the record's
// transaction: whichever way that right fell while the body came, nothing is kept.
TEST_F(FilesApiTest, AnUploadWhoseRightFellWhileItsBodyCameKeepsNothing) {
  server().SetAuth(true);
  struct Way {
    std::string label;
    bool session;
    // Receives the authenticated token's id and the account id; the plain-token way gets an empty
    // account id since no account is made.
    std::function<Status(const std::string& token_id, const std::string& account_id)> fall;
  };
  // Logout and revocation both call RevokeToken, once on a session and once on a plain token.
  const Way ways[] = {
      {"token revoked", false, [&](auto& token, auto&) { return st().RevokeToken(token); }},
      {"account disabled", true,
       [&](auto&, auto& account) { return st().SetAccountDisabled(account, true); }},
      {"account deleted", true, [&](auto&, auto& account) { return st().DeleteAccount(account); }},
      {"logout", true, [&](auto& token, auto&) { return st().RevokeToken(token); }},
      {"role changed", true,
       [&](auto&, auto& account) { return st().SetAccountRole(account, "runner"); }},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.label);
    // A fresh name per way (p1, p2, ...) keeps each way's account or token apart from those of
    // earlier ways.
    const std::string name = "p" + std::to_string(++n);
    std::string secret, account_id;
    if (way.session) {
      auto a = st().CreateAccount(name, "correct horse", "", "user", "");
      ASSERT_TRUE(a);
      auto session = st().CreateSessionToken(*a, 3600);
      ASSERT_TRUE(session);
      secret = session->secret;
      account_id = a->id;
    } else {
      auto t = st().CreateToken(name, "user", "");
      ASSERT_TRUE(t);
      secret = t->secret;
    }
    auto p = st().Authenticate(secret);
    ASSERT_TRUE(p);
    auto r = MakeRequest("POST", "/files?name=late.bin");
    WithBearer(r, secret);
    // A different size per way gives each upload content of its own, so no blob of an earlier way
    // is reused; the hook fires after all bytes were read, before the record is written.
    BodyThenHook body(Pattern(100000 + n), [&] { ASSERT_TRUE(way.fall(p->id, account_id)); });
    r.set_body_reader(&body, 1 << 20);
    auto w = Serve(handler(), r);
    // 403: the right is read again when the record is written and no longer stands.
    EXPECT_EQ(w.status(), 403) << w.body();
    EXPECT_EQ(FileRows(), 0u);
    EXPECT_EQ(BlobFolderEntries(), 0u);
  }
  // The same upload under a right that stands is kept.
  auto t = st().CreateToken("stays", "user", "");
  ASSERT_TRUE(t);
  auto r = MakeRequest("POST", "/files?name=kept.bin");
  WithBearer(r, t->secret);
  // A null hook makes this a plain ChunkedBody, showing the same path keeps an upload whose right
  // stands.
  BodyThenHook body(Pattern(1000), nullptr);
  r.set_body_reader(&body, 1 << 20);
  auto w = Serve(handler(), r);
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(FileRows(), 1u);
}

// Over a real socket: a body far above the frame's cap for whole bodies streams through, and the
// frame makes line breaks of a stored name blanks in the download's header.
TEST_F(FilesApiTest, UploadAndDownloadOverTheFrame) {
  net::global_init();
  net::ServerOptions options;
  server().FrameOptions(options);
  // The frame is built with the options the server fills in through FrameOptions.
  net::Server frame(handler(), options);
  ASSERT_TRUE(frame.listen("127.0.0.1:0"));
  std::string base = "http://127.0.0.1:" + std::to_string(frame.port());
  // About 12 MiB, far above the frame's cap for whole bodies, so only a streamed upload gets
  // through.
  std::string data = Pattern(12 * 1024 * 1024 + 3);
  size_t sent = 0;

  net::HttpClient client;
  net::ClientRequest up;
  up.method = "POST";
  // The percent-encoded name decodes to "a\r\nb.bin", which is stored unchanged, as the name check
  // below shows.
  up.url = base + "/files?name=a%0D%0Ab.bin&task=t1";
  // Hands out the data in pieces of the client's size; once sent reaches the end it returns 0,
  // ending the body.
  up.body_source = [&](char* buf, size_t max) -> Result<size_t> {
    size_t n = std::min(max, data.size() - sent);
    std::copy_n(data.data() + sent, n, buf);
    sent += n;
    return n;
  };
  auto res = client.send(up);
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->status, 200) << res->body;
  json f = json::parse(res->body);
  EXPECT_EQ(f["name"], "a\r\nb.bin");
  EXPECT_EQ(f["size"], data.size());
  EXPECT_EQ(f["sha256"], crypto::sha256_hex(data));

  net::ClientRequest down;
  down.url = base + "/files/" + f["id"].get<std::string>();
  down.headers.set("Range", "bytes=0-9");
  auto got = client.send(down);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->headers.get("Content-Length"), std::to_string(data.size()));
  // CR and LF each become one blank, giving two spaces between a and b.
  EXPECT_EQ(got->headers.get("X-File-Name"), "a  b.bin");
  EXPECT_TRUE(got->body == data);
  frame.stop();
}

TEST_F(FilesApiTest, UploadWithoutAFileStoreIsA500) {
  auto bare = store::Store::Open(dir() + "/bare.db");
  ASSERT_TRUE(bare);
  // This server's store has no blob folder set.
  Server s(StoreRef(std::move(*bare)));
  auto routes = s.Routes();
  // A body larger than one chunk: the upload stops before reading and the reader must not wait.
  auto r = MakeRequest("POST", "/files?name=x", Pattern(1 << 20));
  KeepStore(r, s.MainStore());
  auto w = Serve(routes, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "blob dir not configured\n");
  (void)s.MainStore()->Close();
}

TEST_F(FilesApiTest, DirectReferences) {
  // The id in the body is not used: the stored file gets its own, checked below.
  auto w =
      Call("POST", "/files/ref", R"({"name":"scene.blend","src":"gpu:/data/s.blend","id":"x"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  std::string id = w.json()["id"];
  EXPECT_NE(id, "x");
  EXPECT_EQ(w.json()["mode"], "direct");

  auto down = Call("GET", "/files/" + id);
  // A direct file has no stored blob to send, so download answers 409 while its metadata stays
  // readable.
  EXPECT_EQ(down.status(), 409);
  EXPECT_EQ(down.body(), "file " + id + " is direct, not inline\n");
  EXPECT_EQ(Call("GET", "/files/" + id + "/meta").status(), 200);
}

TEST_F(FilesApiTest, MissingBlobIsAConflict) {
  json f = Upload("name=a", "content");
  // The row stays while its blob is gone, giving 409 rather than 404.
  std::filesystem::remove(blobs_ + "/" + f["sha256"].get<std::string>());
  auto w = Call("GET", "/files/" + f["id"].get<std::string>());
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body().rfind("open blob: ", 0), 0u) << w.body();
}

TEST_F(FilesApiTest, TaskFileLists) {
  EXPECT_EQ(Call("GET", "/tasks/t1/files").body(), "[]\n");
  Upload("name=in&task=t1", "1");
  Upload("name=out&task=t1&kind=output", "2");
  Upload("name=other&task=t2", "3");
  auto all = Call("GET", "/tasks/t1/files").json();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "in");
  // An upload without kind is listed as input.
  EXPECT_EQ(all[0]["kind"], "input");  // stored kind for an empty one
  auto outputs = Call("GET", "/tasks/t1/files?kind=output").json();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0]["name"], "out");
  // An unknown kind filters everything out rather than failing.
  EXPECT_EQ(Call("GET", "/tasks/t1/files?kind=none").body(), "[]\n");
}

// Bad requests answer their status and body and change nothing; no identifier is a path.
TEST_F(FilesApiTest, FailureTable) {
  json f = Upload("name=keep", "data");
  // A 5000-character id, far longer than the 16 characters of a real one.
  std::string huge(5000, '0');
  struct Case {
    std::string method, target, body;
    int status;
    std::string want_body;  // "" to check only the status
  } cases[] = {
      {"GET", "/files/ghost", "", 404, "no such file\n"},
      {"GET", "/files/..%2F..%2F..%2Fetc%2Fpasswd", "", 404, "no such file\n"},
      {"GET", "/files/..%2Fblobs%2F" + f["sha256"].get<std::string>(), "", 404, "no such file\n"},
      {"GET", "/files/" + f["sha256"].get<std::string>(), "", 404, "no such file\n"},
      {"GET", "/files/" + huge, "", 404, "no such file\n"},
      {"GET", "/files/ghost/meta", "", 404, "no such file\n"},
      {"GET", "/files/..%2F..%2Fx/meta", "", 404, "no such file\n"},
      {"GET", "/tasks/..%2F..%2Fetc/files", "", 200, "[]\n"},
      {"POST", "/files/ref", "", 400, "unexpected end of JSON input\n"},
      {"POST", "/files/ref", R"({"name":"n"})", 400, "direct file requires src\n"},
      {"POST", "/files/ref", R"({"src":5})", 400, ""},
      {"POST", "/files/ref", R"({"src":"s","size":"big"})", 400, ""},
      {"POST", "/diag", "", 400, ""},
      {"POST", "/diag", R"({"durMs":1.5})", 400, ""},
      {"POST", "/diag", R"({"detail":["x"]})", 400, ""},
  };
  for (const auto& c : cases) {
    auto w = Call(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target.substr(0, 60) << " " << c.body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(w.body(), c.want_body) << c.method << " " << c.target.substr(0, 60);
    }
  }
  // Only the first upload's row and blob remain and no diagnostic was recorded, so none of the
  // failing cases changed anything.
  EXPECT_EQ(FileRows(), 1u);
  EXPECT_EQ(BlobFolderEntries(), 1u);
  EXPECT_EQ(Call("GET", "/diag").body(), "[]\n");
}

TEST_F(FilesApiTest, DiagnosticsIngestAndQuery) {
  EXPECT_EQ(Call("GET", "/diag").body(), "[]\n");
  auto w = Call("POST", "/diag",
                R"({"id":99,"component":"runner","taskId":"t1","detail":"  a \n\t b  "})");
  EXPECT_EQ(w.status(), 204);
  auto list = Call("GET", "/diag").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], 1);  // the log's own numbering, not the sender's
  EXPECT_EQ(list[0]["level"], "info");
  // Detail is trimmed and each inner run of whitespace collapses to one blank.
  EXPECT_EQ(list[0]["detail"], "a b");
  EXPECT_GT(list[0]["ts"].get<int64_t>(), 0);

  // The second entry has ts 100, level error and task t2.
  ASSERT_EQ(Call("POST", "/diag", R"({"level":"error","ts":100,"taskId":"t2"})").status(), 204);
  struct Case {
    std::string query;
    std::vector<int> ids;  // newest first
  } cases[] = {
      {"", {2, 1}},          {"?level=error", {2}},  {"?task=t1", {1}}, {"?since=101", {1}},
      {"?since=-5", {2, 1}}, {"?since=abc", {2, 1}}, {"?limit=1", {2}}, {"?limit=0", {2, 1}},
      {"?limit=x", {2, 1}},  {"?level=warn", {}},
  };
  // since=101 drops entry 2, whose ts is 100, and keeps entry 1 with its current ts; a negative or
  // non-numeric since filters nothing, and limit 0 or non-numeric falls back to the default.
  for (const auto& c : cases) {
    auto got = Call("GET", "/diag" + c.query);
    ASSERT_EQ(got.status(), 200) << c.query;
    std::vector<int> ids;
    for (const auto& e : got.json()) ids.push_back(e["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

TEST_F(FilesApiTest, DiagLimitDefaultsTo200) {
  // 205 empty entries, five more than the default limit.
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(st().AppendDiag(records::DiagEntry{}));
  EXPECT_EQ(Call("GET", "/diag?limit=0").json().size(), 200u);
  EXPECT_EQ(Call("GET", "/diag?limit=x").json().size(), 200u);
  // An explicit limit above the count returns all 205.
  EXPECT_EQ(Call("GET", "/diag?limit=300").json().size(), 205u);
}

TEST_F(FilesApiTest, RolesWithAuthenticationOn) {
  server().SetAuth(true);
  auto user = st().CreateToken("u", "user", "");
  auto runner = st().CreateToken("r", "runner", "");
  auto admin = st().CreateToken("a", "admin", "");
  ASSERT_TRUE(user && runner && admin);
  struct Case {
    std::string method, target, body, token;
    int status;
  } cases[] = {
      {"POST", "/files?name=a", "x", "", 401},
      {"POST", "/files?name=a", "x", user->secret, 200},
      {"POST", "/files/ref", R"({"src":"s"})", user->secret, 200},
      {"GET", "/files/ghost", "", user->secret, 404},
      {"GET", "/files/ghost/meta", "", "", 401},
      {"GET", "/tasks/t/files", "", user->secret, 200},
      {"POST", "/diag", "{}", user->secret, 403},
      {"POST", "/diag", "{}", runner->secret, 204},
      {"GET", "/diag", "", runner->secret, 403},
      {"GET", "/diag", "", admin->secret, 200},
  };
  // The two token-less cases answer 401; a user may upload and read files but not post
  // diagnostics, a runner may post diagnostics but not read them, and the admin may read them.
  for (const auto& c : cases) {
    auto r = MakeRequest(c.method, c.target, c.body);
    if (!c.token.empty()) WithBearer(r, c.token);
    auto w = Serve(handler(), r);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target << " " << w.body();
  }
}

}  // namespace
}  // namespace ludra::api

namespace ludra::api {
namespace {

// Failures name what failed; the server's folders stay in the log. A row that cannot be recorded
// (a full disk) takes the blob its upload placed with it.
TEST_F(FilesApiTest, FailedUploadsLeaveNoBlobAndAnswerWithoutPaths) {
  // Captures the log lines written during the test, read at its end.
  ludra::testing::LogLines logs;
  // The trigger aborts each insert into files with a full disk's message, so the blob is placed
  // but its row cannot be.
  ASSERT_TRUE(
      st().DbForTest().ExecBatch("CREATE TRIGGER full_disk BEFORE INSERT ON files "
                                 "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  auto refused = Call("POST", "/files?name=a", "bytes no row will name");
  EXPECT_EQ(refused.status(), 500);
  EXPECT_EQ(refused.body(), "insert file: database or disk is full\n");
  // The blob placed for the refused row was removed with it.
  EXPECT_EQ(BlobFolderEntries(), 0u);
  ASSERT_TRUE(st().DbForTest().ExecBatch("DROP TRIGGER full_disk"));

  json f = Upload("name=b", "stored");
  std::filesystem::remove(blobs_ + "/" + f["sha256"].get<std::string>());
  auto missing = Call("GET", "/files/" + f["id"].get<std::string>());
  EXPECT_EQ(missing.status(), 409);
  // Same 409 as in MissingBlobIsAConflict, now with the system's error text and no path.
  EXPECT_EQ(missing.body(), "open blob: no such file or directory\n");

  // Without the folder, an upload's temporary file cannot be created.
  std::filesystem::remove_all(blobs_);
  auto no_folder = Call("POST", "/files?name=c", "abc");
  EXPECT_EQ(no_folder.status(), 500);
  EXPECT_EQ(no_folder.body(), "temp blob: no such file or directory\n");

  // Pointers let the loop see the three writers without copying them.
  for (const auto* w : {&refused, &missing, &no_folder}) {
    // No answer contains the test directory, so blob paths stay out of what clients see.
    EXPECT_EQ(w->body().find(dir()), std::string::npos) << w->body();
  }
  bool logged_path = false;
  // At least one log line names a temporary under the blob folder, so the path went to the log
  // instead of the answer.
  for (const std::string& line : logs.lines()) {
    logged_path = logged_path || line.find(blobs_ + "/.upload-") != std::string::npos;
  }
  EXPECT_TRUE(logged_path);
}

}  // namespace
}  // namespace ludra::api
