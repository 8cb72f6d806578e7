#include "runner/coord_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "base/fs.h"
#include "fakes/fake_http.h"
#include "runner/runner_fixture.h"

namespace ludra::runner {
namespace {

using fakes::FakeHttp;
using fakes::ScriptedResponse;
using ludra::testing::TempDir;
using ludra::testing::TempHome;

ScriptedResponse Answer(int status, std::string body = "", std::string type = "application/json") {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

class CoordClientTest : public ::testing::Test {
 protected:
  void SetUp() override { net::global_init(); }

  Client MakeClient(std::string token = "tok") { return Client(fake_.url(), std::move(token)); }

  TempHome home_;
  TempDir dir_;
  FakeHttp fake_;
};

// One JSON operation: what it sends and the one status it accepts.
struct JsonOp {
  std::string name;
  std::string method, path;  // path as sent
  std::string route;         // path as the fake routes it
  int accepted;
  std::string answer;  // body of the accepted answer
  std::string body;    // body the client must send
  std::function<Status(const Client&)> call;
  std::string wrap;  // the operation's own prefix of errors, "" when unwrapped
};

std::vector<JsonOp> JsonOps() {
  EndpointConfig ep{"ollama", "http://gpu:11434", "qwen", "sk-secret", 3, 0.5, 1.5, 32768};
  records::LedgerEntry le;
  le.task_id = "t1";
  le.endpoint_id = "e1";
  le.stage = "draft";
  le.tokens_in = 10;
  le.tokens_out = 20;
  le.cost = 0.25;
  records::DiagEntry de;
  de.event = "done";
  de.detail = "x";
  auto ignore = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  return {
      {"RegisterWorker", "POST", "/workers/register", "/workers/register", 200, R"({"id":"w1"})",
       R"({"name":"lab","capabilities":["a","b"]})",
       [=](const Client& c) {
         return ignore(c.RegisterWorker({}, "lab", records::StrList({"a", "b"})));
       },
       "register worker: "},
      {"RegisterEndpoint", "POST", "/endpoints", "/endpoints", 200, R"({"id":"e1"})",
       R"({"id":"","provider":"ollama","address":"http://gpu:11434","model":"qwen",)"
       R"("costInPerMtok":0.5,"costOutPerMtok":1.5,"capabilityTier":3,"context":0,)"
       R"("machine":"box","available":true})",
       [=](const Client& c) { return ignore(c.RegisterEndpoint({}, "box", ep)); },
       "register endpoint: "},
      {"SetEndpointAvailable", "POST", "/endpoints/a%2Fb/available", "/endpoints/a%2Fb/available",
       204, "", R"({"available":false})",
       [](const Client& c) { return c.SetEndpointAvailable({}, "a/b", false); },
       "set endpoint available: "},
      {"Heartbeat", "POST", "/workers/w1/heartbeat", "/workers/w1/heartbeat", 204, "",
       R"({"status":"paused"})", [](const Client& c) { return c.Heartbeat({}, "w1", "paused"); },
       ""},
      {"Complete", "POST", "/tasks/t1/complete", "/tasks/t1/complete", 204, "",
       R"({"resultRef":"a \u003cb\u003e"})",
       [](const Client& c) { return c.Complete({}, "t1", "a <b>"); }, ""},
      {"Fail", "POST", "/tasks/t1/fail", "/tasks/t1/fail", 204, "", R"({"reason":"boom"})",
       [](const Client& c) { return c.Fail({}, "t1", "boom"); }, ""},
      {"AddLedger", "POST", "/ledger", "/ledger", 204, "",
       R"({"id":0,"taskId":"t1","endpointId":"e1","stage":"draft","tokensIn":10,)"
       R"("tokensOut":20,"cost":0.25,"frontierEquivCost":0,"ts":0})",
       [=](const Client& c) { return c.AddLedger({}, le); }, ""},
      {"AppendDiag", "POST", "/diag", "/diag", 204, "", json::encode(de),
       [=](const Client& c) { return c.AppendDiag({}, de); }, ""},
      {"GetFileMeta", "GET", "/files/f1/meta", "/files/f1/meta", 200, R"({"id":"f1"})", "",
       [=](const Client& c) { return ignore(c.GetFileMeta({}, "f1")); }, ""},
  };
}

TEST_F(CoordClientTest, EachJsonOperationSendsItsBodyAndAcceptsOneStatus) {
  for (const JsonOp& op : JsonOps()) {
    fake_.on(op.method, op.route, Answer(op.accepted, op.answer));
    Client c = MakeClient();
    ASSERT_TRUE(op.call(c)) << op.name << ": " << op.call(c).error();
    auto req = fake_.last();
    EXPECT_EQ(req.method, op.method) << op.name;
    EXPECT_EQ(req.target, op.path) << op.name;
    EXPECT_EQ(req.body, op.body) << op.name;
    EXPECT_EQ(req.header("Authorization"), "Bearer tok") << op.name;
    if (op.body.empty()) {
      EXPECT_FALSE(req.has_header("Content-Type")) << op.name;
    } else {
      EXPECT_EQ(req.header("Content-Type"), "application/json") << op.name;
    }

    // Any other status fails, a success status too, and the body never reaches the message.
    int other = op.accepted == 200 ? 204 : 200;
    for (int status : {other, 404, 500}) {
      fake_.on(op.method, op.route,
               Answer(status, status == 204 ? "" : "secret text from the coordinator"));
      auto st = op.call(c);
      ASSERT_FALSE(st) << op.name << " " << status;
      EXPECT_EQ(st.error().message, op.wrap + op.method + " " + op.path + ": unexpected status " +
                                        std::to_string(status))
          << op.name;
    }
  }
}

TEST_F(CoordClientTest, EmptyTokenSendsNoAuthorization) {
  fake_.on("POST", "/tasks/t/fail", Answer(204));
  ASSERT_TRUE(MakeClient("").Fail({}, "t", "x"));
  EXPECT_FALSE(fake_.last().has_header("Authorization"));
}

TEST_F(CoordClientTest, DefaultTimeoutIsOneMinute) {
  EXPECT_EQ(Client("http://x", "").timeout(), std::chrono::seconds(60));
}

TEST_F(CoordClientTest, TransportAndDecodeFailures) {
  Client closed("http://127.0.0.1:1", "");
  auto st = closed.Heartbeat({}, "w", "idle");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("do POST /workers/w/heartbeat: Post ")) << st.error();

  Client empty("", "");
  auto reg = empty.RegisterWorker({}, "n", {});
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().message.starts_with("register worker: do POST /workers/register: "))
      << reg.error();

  fake_.on("POST", "/workers/register", Answer(200, "not json"));
  auto bad = MakeClient().RegisterWorker({}, "n", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message.starts_with("register worker: decode POST /workers/register response: "))
      << bad.error();

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = MakeClient().Complete(stop.get_token(), "t", "r");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().message.starts_with("do POST /tasks/t/complete: "))
      << cancelled.error();
}

TEST_F(CoordClientTest, Next) {
  Client c = MakeClient();
  fake_.on("GET", "/next", Answer(204));
  auto none = c.Next({}, "w&1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(fake_.last().target, "/next?worker=w%261");
  EXPECT_EQ(fake_.last().body, "");

  fake_.on("GET", "/next", Answer(200, R"({"id":"t1","brief":"b","contextRefs":["x"]})"));
  auto task = c.Next({}, "w");
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->id, "t1");
  EXPECT_EQ((*task)->context_refs, records::StrList({"x"}));

  fake_.on("GET", "/next", Answer(200, R"({"id":5})"));
  auto bad = c.Next({}, "w");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("decode next task: ")) << bad.error();

  fake_.on("GET", "/next", Answer(404, "unknown worker"));
  auto lost = c.Next({}, "w");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "next: unexpected status 404");

  auto down = Client("http://127.0.0.1:1", "").Next({}, "w");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("do next: ")) << down.error();
}

TEST_F(CoordClientTest, Uploads) {
  Client c = MakeClient();
  fake_.on("POST", "/files", Answer(200, R"({"id":"f9","name":"out.png","size":3})"));
  auto f = c.UploadFileBytes({}, "", "out.png", "output", "abc");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->id, "f9");
  auto req = fake_.last();
  EXPECT_EQ(req.target, "/files?kind=output&name=out.png&task=");
  EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.body, "abc");

  std::string local = dir_.file("big.bin");
  std::string content(300000, 'z');
  ASSERT_TRUE(fs::write_file(local, content, 0644));
  auto g = c.UploadFile({}, "t 1", "a&b", "", local);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(fake_.last().target, "/files?kind=&name=a%26b&task=t+1");
  EXPECT_EQ(fake_.last().body, content);

  auto missing = c.UploadFile({}, "t", "n", "k", dir_.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir_.file("nope") + ": no such file or directory");

  fake_.on("POST", "/files", Answer(500, "disk full"));
  auto refused = c.UploadFileBytes({}, "t", "n", "k", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "upload file: status 500");
}

TEST_F(CoordClientTest, DownloadFile) {
  Client c = MakeClient();
  fake_.on("GET", "/files/f1", Answer(200, "payload", "application/octet-stream"));
  std::string target = dir_.path() + "/a/b/in.txt";
  ASSERT_TRUE(c.DownloadFile({}, "f1", target));
  EXPECT_EQ(*fs::read_file(target), "payload");

  fake_.on("GET", "/files/f2", Answer(409, "direct"));
  auto st = c.DownloadFile({}, "f2", dir_.file("other"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "download file f2: status 409");
  EXPECT_FALSE(fs::read_file(dir_.file("other")));
}

TEST_F(CoordClientTest, RunnerChannel) {
  Client c = MakeClient();
  fake_.on("GET", "/runner/version", Answer(200, R"({"version":"0.1.0+7.abc","sha256":"ff"})"));
  auto v = c.RunnerVersion({});
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->version, "0.1.0+7.abc");
  EXPECT_EQ(v->sha256, "ff");

  ScriptedResponse bin = Answer(200, "ELF...", "application/octet-stream");
  bin.headers.push_back({"X-Runner-Sha256", "abcd"});
  fake_.on("GET", "/runner/binary", bin);
  std::string path = dir_.file("ludra-runner.new");
  ASSERT_TRUE(fs::write_file(path, "older and longer content", 0600));
  auto sha = c.DownloadRunnerBinary({}, path);
  ASSERT_TRUE(sha) << sha.error();
  EXPECT_EQ(*sha, "abcd");
  EXPECT_EQ(*fs::read_file(path), "ELF...");

  std::string fresh = dir_.file("fresh.new");
  ASSERT_TRUE(c.DownloadRunnerBinary({}, fresh));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  fake_.on("GET", "/runner/version", Answer(404, "runner binary not configured"));
  fake_.on("GET", "/runner/binary", Answer(404, "runner binary not configured"));
  EXPECT_EQ(c.RunnerVersion({}).error().message, "runner version: unexpected status 404");
  EXPECT_EQ(c.DownloadRunnerBinary({}, path).error().message,
            "download runner binary: unexpected status 404");

  fake_.on("GET", "/runner/version", Answer(200, "[]"));
  EXPECT_TRUE(c.RunnerVersion({}).error().message.starts_with("decode runner version response: "));
}

TEST_F(CoordClientTest, DownloadThatOutlastsTheTimeoutFails) {
  ScriptedResponse slow = Answer(200, "", "application/octet-stream");
  slow.stream = [this](const fakes::StreamWrite& write) {
    write("part");
    fake_.sleep(std::chrono::seconds(5));
  };
  fake_.on("GET", "/runner/binary", slow);
  Client c(fake_.url(), "t", std::chrono::milliseconds(200));
  auto r = c.DownloadRunnerBinary({}, dir_.file("slow.new"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("do runner binary: ")) << r.error();
}

}  // namespace
}  // namespace ludra::runner
