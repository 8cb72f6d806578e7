// What answers and events quote of what a client sent is bounded: an error text quotes a few
// hundred bytes of its input, an event a few KiB of each field, each naming the length it cut.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "api/api_test_util.h"
#include "api/respond.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;

class BoundedTextsTest : public ApiTest {
 protected:
  // The newest event's fields, joined.
  std::string NewestEvent() {
    auto events = st().EventsSince(0);
    EXPECT_TRUE(events && !events->empty());
    if (!events || events->empty()) return {};
    const auto& e = events->back();
    return e.task_id + "|" + e.worker_id + "|" + e.data;
  }
};

TEST_F(BoundedTextsTest, ErrorsAndEventsQuoteTheirInputCut) {
  const std::string huge(9'900'000, 'm');
  const std::string named = "(9900000 bytes)";
  struct Case {
    std::string name;
    std::function<std::string()> text;
    std::string starts;
    size_t max;
  };
  const Case cases[] = {
      {"an unknown model in POST /chat",
       [&] {
         nlohmann::json body = {{"model", huge}, {"messages", {nlohmann::json::object()}}};
         RecordingWriter w = Serve(handler(), MakeRequest("POST", "/chat", body.dump()));
         EXPECT_EQ(w.status(), 400);
         return w.body();
       },
       "no reachable endpoint serves model mmm", 512},
      {"any error text",
       [&] {
         RecordingWriter w;
         writeError(w, 400, huge);
         return w.body();
       },
       "mmm", kErrorTextBytes + 64},
      {"a task's type in its event",
       [&] {
         EXPECT_TRUE(st().AppendEvent("task.created", "t1", "", huge));
         return NewestEvent();
       },
       "t1||mmm", 4096 + 64},
      {"a worker's name in its event",
       [&] {
         EXPECT_TRUE(st().AppendEvent("message.sent", "", huge, "to"));
         return NewestEvent();
       },
       "|mmm", 4096 + 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = c.text();
    EXPECT_TRUE(got.starts_with(c.starts)) << got.substr(0, 80);
    EXPECT_LE(got.size(), c.max);
    EXPECT_NE(got.find(named), std::string::npos)
        << got.substr(got.size() - std::min<size_t>(got.size(), 80));
  }
  // Short input is quoted whole.
  EXPECT_EQ(QuotedInput("qwen"), "qwen");
}

}  // namespace
}  // namespace ludra::api
