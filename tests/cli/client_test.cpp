// The client's exchanges apart from the route table: path segments, authorisation, base
// addresses, transport and decoding failures, the streamed upload and the two downloads.
#include "cli/client.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cli/cli_fixture.h"
#include "net/http_client.h"
#include "support/raw_server.h"
#include "support/temp_home.h"

namespace ludra::cli {
namespace {

using fakes::FakeHttp;
using ludra::testing::TempHome;
using testing::Answer;

// Nothing listens on port 1 of the loopback address.
constexpr char kClosed[] = "http://127.0.0.1:1";

// Each pair is an input and its expected segment. "a/b" becomes "a%2Fb", so the slash cannot split
// the path. "." and ".." are fully escaped because only those exact dot segments would be resolved
// as relative steps, while "..." stays as it is. "%2F" becomes "%252F", so an existing escape is
// escaped again rather than passed through. "k=v&w@x" keeps its characters, and the empty value
// stays empty.
TEST(PathSegmentTest, KeepsEveryValueOneSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a1b2", "a1b2"}, {"a/b", "a%2Fb"},       {"../x", "..%2Fx"}, {"..", "%2E%2E"},
      {".", "%2E"},     {"...", "..."},         {"a b", "a%20b"},   {"?x#y", "%3Fx%23y"},
      {"%2F", "%252F"}, {"k=v&w@x", "k=v&w@x"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathSegment(in), want) << in;
}

// SetUp initialises the network layer before each test. home_ is a temporary folder for local
// files, and fake_ is a recording server whose url each Client is pointed at.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { net::global_init(); }

  // Returns the full path even when the write fails; the failure is recorded by EXPECT_TRUE but
  // does not stop the test.
  std::string WriteLocal(const std::string& name, const std::string& content) {
    std::string path = home_.path() + "/" + name;
    EXPECT_TRUE(fs::write_file(path, content, 0600));
    return path;
  }

  TempHome home_;
  FakeHttp fake_;
};

// What an id or name can do inside a path: nothing beyond its own segment, whatever the route.
TEST_F(ClientTest, IdsNeverLeaveTheirSegment) {
  // Every request gets 204, so each call succeeds and only the recorded target decides the case.
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(204); });
  Client c(fake_.url(), "");
  // Each call is paired with the exact target it must send. In ReleaseClaim the worker is a query
  // value, so its "&" and "=" become %26 and %3D and cannot add a parameter. In "x?all=1" only the
  // "?" is escaped, which keeps the rest inside the path.
  const std::vector<std::pair<std::function<Status()>, std::string>> cases = {
      {[&] { return c.DeleteWorker({}, "../tasks"); }, "/workers/..%2Ftasks"},
      {[&] { return c.DeleteWorker({}, ".."); }, "/workers/%2E%2E"},
      {[&] { return c.DeleteAccount({}, "x?all=1"); }, "/accounts/x%3Fall=1"},
      {[&] { return c.DeleteJob({}, "../../backup"); }, "/jobs/..%2F..%2Fbackup"},
      {[&] { return c.AckMessage({}, "m#frag"); }, "/messages/m%23frag/ack"},
      {[&] { return c.ReleaseClaim({}, "../x", "w&all=1"); }, "/claims/..%2Fx?worker=w%26all%3D1"},
  };
  for (const auto& [call, target] : cases) {
    EXPECT_TRUE(call()) << target;
    EXPECT_EQ(fake_.last().target, target);
  }
  // The file routes take their id through the same escaping.
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(200, "{}"); });
  // This route decodes a JSON answer, which is why the fallback now returns "{}".
  ASSERT_TRUE(c.GetFileMeta({}, "../../runner/binary"));
  EXPECT_EQ(fake_.last().target, "/files/..%2F..%2Frunner%2Fbinary/meta");
  ASSERT_TRUE(c.DownloadFile({}, "..", [](std::string_view) { return Status(); }));
  EXPECT_EQ(fake_.last().target, "/files/%2E%2E");
}

TEST_F(ClientTest, AuthorizationOnlyWithAToken) {
  // The upload decodes an object holding an id, so "/files" gets one; every other route gets an
  // empty list.
  fake_.otherwise([](const fakes::RecordedRequest& r) {
    return Answer(200, r.path == "/files" ? R"({"id":"f1"})" : "[]");
  });
  const std::string local = WriteLocal("up.txt", "abc");
  auto sink = [](std::string_view) { return Status(); };
  // Each token gets a new client on the same fake, so the recorded requests pile up across both
  // rounds.
  for (std::string token : {"", "s3cret"}) {
    Client c(fake_.url(), token);
    ASSERT_TRUE(c.ListWorkers({}));
    ASSERT_TRUE(c.UploadInlineFile({}, "t1", "up.txt", "input", local, ""));
    ASSERT_TRUE(c.DownloadFile({}, "f1", sink));
    ASSERT_TRUE(c.DownloadRunnerBinary({}, sink));
    auto reqs = fake_.requests();
    ASSERT_GE(reqs.size(), 4u);
    // Only the last four requests are checked, which are the four calls made in this round.
    for (size_t i = reqs.size() - 4; i < reqs.size(); ++i) {
      if (token.empty()) {
        EXPECT_FALSE(reqs[i].has_header("Authorization")) << reqs[i].target;
      } else {
        EXPECT_EQ(reqs[i].header("Authorization"), "Bearer s3cret") << reqs[i].target;
      }
    }
  }
}

TEST_F(ClientTest, BaseAddressIsUsedAsItStands) {
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(200, "[]"); });
  // The base url ends in "/", and the route is appended to it unchanged, giving "//tasks".
  ASSERT_TRUE(Client(fake_.url() + "/", "").ListTasks({}, "", ""));
  EXPECT_EQ(fake_.last().target, "//tasks");
}

// CreateTask treats 201 as a failure even though the body is valid. The message names the call,
// method, path and status, and leaves out the body.
TEST_F(ClientTest, AnotherSuccessStatusFailsWithTheStatusOnly) {
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(201, R"({"id":"t1"})"); });
  auto id = Client(fake_.url(), "").CreateTask({}, records::Task{});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "create task: POST /tasks: unexpected status 201");
}

TEST_F(ClientTest, RefusalsKeepTheirKind) {
  // Each status is paired with its error kind. A redirect is not followed and gets the same kind
  // as 500.
  const std::vector<std::pair<int, Errc>> cases = {
      {400, Errc::bad_input},   {401, Errc::unauthorized}, {403, Errc::forbidden},
      {404, Errc::not_found},   {409, Errc::conflict},     {500, Errc::upstream},
      {503, Errc::unavailable}, {302, Errc::upstream}};
  Client c(fake_.url(), "");
  for (const auto& [status, code] : cases) {
    fake_.otherwise([status](const fakes::RecordedRequest&) { return Answer(status, "x"); });
    auto sha = c.RunnerVersion({});
    ASSERT_FALSE(sha);
    EXPECT_EQ(sha.error().code, code) << status;
    EXPECT_EQ(sha.error().message,
              "runner version: GET /runner/version: unexpected status " + std::to_string(status));
  }
}

TEST_F(ClientTest, TransportAndDecodingFailures) {
  // When the connection fails, the message has the form "do METHOD PATH" followed by the
  // transport's own text.
  auto down = Client(kClosed, "").ListWorkers({});
  ASSERT_FALSE(down);
  EXPECT_EQ(
      down.error().message,
      "list workers: do GET /workers: Get \"http://127.0.0.1:1/workers\": connection refused");

  // A url that cannot be parsed fails at request construction, under the "new request" prefix, so
  // no request is sent.
  auto bad_base = Client("http://bad host", "").ListWorkers({});
  ASSERT_FALSE(bad_base);
  EXPECT_TRUE(bad_base.error().message.starts_with(
      "list workers: new request GET /workers: parse \"http://bad host/workers\": "))
      << bad_base.error();
  EXPECT_EQ(fake_.count(), 0u);

  Client c(fake_.url(), "");
  // Each body fails to decode as a worker list: text that is not JSON, an empty body, and an
  // object where a list is expected. Every failure carries the same decode prefix.
  for (const char* body : {"not json", "", R"({"id":1})"}) {
    fake_.otherwise([body](const fakes::RecordedRequest&) { return Answer(200, body); });
    auto w = c.ListWorkers({});
    ASSERT_FALSE(w) << body;
    EXPECT_TRUE(w.error().message.starts_with("list workers: decode GET /workers response: "))
        << w.error();
  }
  // Missing keys decode as empty values.
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(200, "{}"); });
  auto id = c.CreateTask({}, records::Task{});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "");
}

// A list is read while it arrives; whatever its form, the records or the error are those of the
// ordinary reader on the whole text.
TEST_F(ClientTest, ListAnswersReadAsTheOrdinaryReaderReadsThem) {
  std::string plain = "[";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) plain += ",";
    plain += R"({"project":"p","key":"k)" + std::to_string(i) +
             R"(","value":"caf\u00e9 \"v\"","updated":)" + std::to_string(1700000000 + i) + "}";
  }
  plain += "]";
  std::string other_case = plain;
  // Renames the last record's "key" to "KEY", so the list no longer has its plain form.
  other_case.replace(other_case.rfind("\"key\""), 5, "\"KEY\"");
  // Bodies in order: the plain list, the list plus a newline, the renamed key, an extra record
  // with an unknown array field, trailing text, null, a padded empty list, a string where a number
  // belongs, and the first half of the list.
  const std::vector<std::string> bodies = {
      plain,
      plain + "\n",
      other_case,
      plain.substr(0, plain.size() - 1) + R"(,{"key":"z","extra":[1]}])",
      plain + " trailing",
      "null",
      " [ ] ",
      R"([{"key":"a","updated":"soon"}])",
      plain.substr(0, plain.size() / 2),
  };
  Client c(fake_.url(), "");
  for (const std::string& body : bodies) {
    fake_.otherwise([&body](const fakes::RecordedRequest&) { return Answer(200, body); });
    auto got = c.ListFacts({}, "p");
    std::vector<records::Fact> want;
    // json::decode on the whole body is the reference. ListFacts must succeed where it succeeds
    // and fail where it fails, with the same error text after the call's prefix.
    auto st = json::decode(body, want);
    if (st) {
      ASSERT_TRUE(got) << got.error() << "\n" << body.substr(0, 200);
      // Records are compared through their encoded form.
      EXPECT_EQ(json::encode(*got), json::encode(want)) << body.substr(0, 200);
    } else {
      ASSERT_FALSE(got) << body.substr(0, 200);
      EXPECT_EQ(got.error().message,
                "list facts: decode GET /facts?project=p response: " + st.error().message);
    }
  }
}

// A list answer declaring a length far beyond what comes makes no room for it: the call fails
// when the connection ends short, as any cut answer does, and the workers seen so far are kept.
TEST_F(ClientTest, ADeclaredLengthIsNotTrustedForRoom) {
  std::vector<std::string> seen;
  Status st;
  {
    // The raw reply promises an enormous Content-Length but sends only one worker and a comma
    // before the server closes.
    ludra::testing::RawServer server(1, [](int) {
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
             "Content-Length: 900000000000000\r\n\r\n[{\"id\":\"w1\",\"name\":\"one\"},";
    });
    Client c(server.url(), "");
    // This ListWorkers overload passes each worker to the first callback as soon as it decodes,
    // which is how "w1" is seen before the failure.
    st = c.ListWorkers({}, {[&](records::Worker&& w) { seen.push_back(w.id); }, [] {}});
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(seen, std::vector<std::string>{"w1"});
}

// Every answer the client reads into memory has a bound: one record or a small answer 16 MiB, a
// list 64 MiB.
// Past it the command fails with the client's error, having read no more; within it the answer
// reads as usual.
TEST_F(ClientTest, EveryAnswerReadHasItsBound) {
  Client client(fake_.url(), "");
  struct Case {
    std::string name;
    size_t bound;
    std::function<Status()> call;
    // Leading spaces let the body size be set exactly without changing what it decodes to.
    std::string body;  // a value after white space, so that only its size matters
  };
  const std::vector<Case> cases = {
      {"one record", size_t{16} << 20,
       [&]() -> Status {
         auto f = client.GetFileMeta({}, "f1");
         return f ? Status() : Status(std::unexpected(f.error()));
       },
       "{}"},
      {"a list", size_t{64} << 20,
       [&]() -> Status {
         auto f = client.ListFacts({}, "p");
         return f ? Status() : Status(std::unexpected(f.error()));
       },
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool past : {false, true}) {
      // With bound B and suffix "{}", the body is B-2 spaces plus "{}", exactly B bytes, when not
      // past. When past it is B+1 bytes. So exactly 16 MiB reads, and one more byte fails.
      std::string body(c.bound - c.body.size() + (past ? 1 : 0), ' ');
      body += c.body;
      fake_.otherwise([&body](const fakes::RecordedRequest&) { return Answer(200, body); });
      Status st = c.call();
      if (!past) {
        EXPECT_TRUE(st) << st.error();
        continue;
      }
      ASSERT_FALSE(st);
      // For 16 << 20 the message reads "answer larger than 16777216 bytes".
      EXPECT_NE(st.error().message.find("answer larger than " + std::to_string(c.bound) + " bytes"),
                std::string::npos)
          << st.error();
    }
  }
}

// The board is decoded as it arrives and kept aside on disk, so a board larger than a list's bound
// (a hundred thousand tasks with long briefs) still lists.
TEST_F(ClientTest, TheBoardListsPastAListsBound) {
  Client client(fake_.url(), "");
  // One byte past the 64 MiB list bound. ListFacts would fail on a body this size, but ForEachTask
  // does not.
  std::string body((size_t{64} << 20) + 1, ' ');
  body += R"([{"id":"t1","brief":"last","type":"plain","status":"queued"}])";
  fake_.otherwise([&body](const fakes::RecordedRequest&) { return Answer(200, body); });
  std::vector<std::string> seen;
  // Each decoded task is handed to the first callback.
  Status st = client.ForEachTask(
      {}, "", "", [&](records::Task&& t) { seen.push_back(t.id); }, [] {});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(seen, std::vector<std::string>{"t1"});
}

// A record's field that holds more values than the reader builds fails the command within the
// answer's size, before its tree is built; a list read whole has a budget of its own.
TEST_F(ClientTest, AnAnswerOfMoreValuesThanTheReaderBuildsFails) {
  Client client(fake_.url(), "");
  // crowd(n) is a list of n empty objects. For example, crowd(3) is "[{},{},{}]".
  auto crowd = [](size_t n) {
    std::string s = "[{}";
    for (size_t i = 1; i < n; ++i) s += ",{}";
    return s + "]";
  };
  // The id field alone holds kMaxValues objects plus their list, so the record goes past the
  // reader's value limit.
  const std::string record = R"({"id":)" + crowd(json::kMaxValues) + "}";
  fake_.otherwise([&](const fakes::RecordedRequest&) { return Answer(200, record); });
  auto meta = client.GetFileMeta({}, "f1");
  ASSERT_FALSE(meta);
  EXPECT_NE(
      meta.error().message.find("JSON holds more values than " + std::to_string(json::kMaxValues)),
      std::string::npos)
      << meta.error();
  // Not the plain form of a list (a key in another case), so read whole.
  const std::string list = R"([{"KEY":"k"},)" + crowd(json::kMaxListValues).substr(1);
  fake_.otherwise([&](const fakes::RecordedRequest&) { return Answer(200, list); });
  auto facts = client.ListFacts({}, "p");
  ASSERT_FALSE(facts);
  EXPECT_NE(facts.error().message.find("JSON holds more values than " +
                                       std::to_string(json::kMaxListValues)),
            std::string::npos)
      << facts.error();
}

TEST_F(ClientTest, UploadStreamsTheFileWithItsQuery) {
  // 307200 bytes filled with the low byte of i*7, which includes NUL bytes, so the body is
  // compared byte for byte.
  std::string content(300 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string local = WriteLocal("big.bin", content);
  fake_.otherwise([](const fakes::RecordedRequest&) {
    return Answer(200, R"({"id":"f1","name":"a b","mode":"inline","size":307200})");
  });
  Client c(fake_.url(), "tok");

  // The query parameters come out sorted by name. The space in "a b" becomes "+", and ":" and "/"
  // in src and "&" in the task are percent-escaped.
  auto file = c.UploadInlineFile({}, "t&1", "a b", "input", local, "host:/p");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->id, "f1");
  EXPECT_EQ(file->size, 307200);
  auto req = fake_.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/files?kind=input&name=a+b&src=host%3A%2Fp&task=t%261");
  EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.body, content);

  // An empty src leaves out the src parameter, but an empty task or kind is still sent as an empty
  // value.
  ASSERT_TRUE(c.UploadInlineFile({}, "", "n", "", local, ""));
  EXPECT_EQ(fake_.last().target, "/files?kind=&name=n&task=");
}

TEST_F(ClientTest, UploadFailures) {
  Client c(fake_.url(), "");
  // A missing local file fails when it is opened, before any request is made.
  auto missing = c.UploadInlineFile({}, "t", "n", "input", home_.path() + "/nope", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + home_.path() + "/nope: no such file or directory");
  EXPECT_EQ(fake_.count(), 0u);

  const std::string local = WriteLocal("f.txt", "x");
  // The upload's status error has the form "status N", not the JSON calls' "unexpected status N".
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(201, R"({"id":"f1"})"); });
  auto created = c.UploadInlineFile({}, "t", "n", "input", local, "");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "upload file: status 201");

  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(200, "[1]"); });
  // An object is expected, so "[1]" fails to decode, and that error comes back without the "upload
  // file" prefix.
  auto garbled = c.UploadInlineFile({}, "t", "n", "input", local, "");
  ASSERT_FALSE(garbled);
  EXPECT_FALSE(garbled.error().message.starts_with("upload file")) << garbled.error();

  // A refused connection during an upload takes the "upload file: Post" prefix.
  auto down = Client(kClosed, "").UploadInlineFile({}, "t", "n", "input", local, "");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("upload file: Post \"http://127.0.0.1:1/files\": "))
      << down.error();
}

TEST_F(ClientTest, DownloadFileStreamsIntoTheWriter) {
  Client c(fake_.url(), "");
  std::string got;
  // The writer collects the chunks in order, so got ends up holding the whole body.
  auto into = [&got](std::string_view chunk) {
    got.append(chunk);
    return Status();
  };
  fake_.otherwise([](const fakes::RecordedRequest&) {
    return Answer(200, "file content", {{"X-File-Name", "notes.txt"}});
  });
  // The call returns the X-File-Name header and streams the body to the writer.
  auto name = c.DownloadFile({}, "f1", into);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "notes.txt");
  EXPECT_EQ(got, "file content");
  EXPECT_EQ(fake_.last().target, "/files/f1");
  // A download request is sent without a Content-Type header.
  EXPECT_FALSE(fake_.last().has_header("Content-Type"));

  // When the header is absent, the file name comes back empty and the call still succeeds.
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(200, ""); });
  name = c.DownloadFile({}, "f1", into);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "");

  got.clear();
  // A refused download never reaches the writer, so got stays empty.
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(409, "direct file"); });
  name = c.DownloadFile({}, "f1", into);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "download file: status 409");
  EXPECT_EQ(got, "");

  // The writer's own failure comes back unchanged.
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(200, "abc"); });
  name = c.DownloadFile({}, "f1", [](std::string_view) {
    // The download returns the writer's error as it is, with no prefix added.
    return Status(fail(Errc::other, "write out.bin: no space left on device"));
  });
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "write out.bin: no space left on device");

  name = Client(kClosed, "").DownloadFile({}, "f1", into);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message,
            "download file: Get \"http://127.0.0.1:1/files/f1\": connection refused");
}

TEST_F(ClientTest, DownloadRunnerBinary) {
  Client c(fake_.url(), "");
  std::string got;
  auto into = [&got](std::string_view chunk) {
    got.append(chunk);
    return Status();
  };
  fake_.otherwise([](const fakes::RecordedRequest&) {
    // "\x7f" and "ELF" are split into two literals because a hex escape takes every hex digit that
    // follows it, so "\x7fE" would be read as a single escape.
    return Answer(200,
                  "\x7f"
                  "ELF",
                  {{"X-Runner-Sha256", "abc123"}});
  });
  // The returned value is the X-Runner-Sha256 header.
  auto sha = c.DownloadRunnerBinary({}, into);
  ASSERT_TRUE(sha) << sha.error();
  EXPECT_EQ(*sha, "abc123");
  EXPECT_EQ(got,
            "\x7f"
            "ELF");
  EXPECT_EQ(fake_.last().target, "/runner/binary");

  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(404, "not configured"); });
  sha = c.DownloadRunnerBinary({}, into);
  ASSERT_FALSE(sha);
  // This route uses "unexpected status N", unlike DownloadFile's "status N".
  EXPECT_EQ(sha.error().message, "download runner binary: unexpected status 404");

  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(200, "abc"); });
  // Here the writer's error is wrapped with "stream runner binary: ", while DownloadFile returns
  // it unchanged.
  sha = c.DownloadRunnerBinary({}, [](std::string_view) {
    return Status(fail(Errc::other, "write ludra-runner.tmp: no space left on device"));
  });
  ASSERT_FALSE(sha);
  EXPECT_EQ(sha.error().message,
            "stream runner binary: write ludra-runner.tmp: no space left on device");

  sha = Client(kClosed, "").DownloadRunnerBinary({}, into);
  ASSERT_FALSE(sha);
  EXPECT_EQ(sha.error().message,
            "download runner binary: Get \"http://127.0.0.1:1/runner/binary\": connection refused");
}

// Downloads and JSON calls share the client's time-out; an upload has none. The fake's delay is
// well past the short time-out given here, so no timing is asserted, only the outcome.
TEST_F(ClientTest, OnlyUploadsRunWithoutTimeOut) {
  // A 200 ms time-out against the fake's 800 ms delay.
  Client c(fake_.url(), "", std::chrono::milliseconds(200));
  fake_.otherwise([](const fakes::RecordedRequest& r) {
    fakes::ScriptedResponse slow = Answer(200, r.path == "/files" ? R"({"id":"f1"})" : "abc");
    slow.delay = std::chrono::milliseconds(800);
    return slow;
  });
  // The upload waits the full delay and still succeeds.
  auto file = c.UploadInlineFile({}, "t", "n", "input", WriteLocal("f", "x"), "");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->id, "f1");

  auto name = c.DownloadFile({}, "f1", [](std::string_view) { return Status(); });
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().message.starts_with("download file: Get ")) << name.error();
  auto sha = c.DownloadRunnerBinary({}, [](std::string_view) { return Status(); });
  ASSERT_FALSE(sha);
  EXPECT_TRUE(sha.error().message.starts_with("download runner binary: Get ")) << sha.error();
  auto workers = c.ListWorkers({});
  ASSERT_FALSE(workers);
  EXPECT_TRUE(workers.error().message.starts_with("list workers: do GET /workers: "))
      << workers.error();
}

TEST(ClientDefaultsTest, ThirtySecondsPerCall) {
  // With no time-out argument, the client uses thirty seconds.
  EXPECT_EQ(Client("http://x", "").timeout(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace ludra::cli
