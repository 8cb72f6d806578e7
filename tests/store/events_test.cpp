// What is kept of the event table: the newest rows, the oldest pruned a batch at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"

namespace ludra::store::testing {
namespace {

class EventsTest : public CoreStoreTest {
 protected:
  // Appends n events and answers their ids, oldest first.
  std::vector<int64_t> Append(int n) {
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(s().AppendEvent("task.created", "t" + std::to_string(i), "", ""));
    }
    return Ids();
  }

  std::vector<int64_t> Ids() {
    std::vector<int64_t> ids;
    auto ev = s().EventsSince(0);
    EXPECT_TRUE(ev) << ev.error();
    if (ev) {
      for (const auto& e : *ev) ids.push_back(e.id);
    }
    return ids;
  }
};

TEST_F(EventsTest, PruningKeepsTheNewestAndTakesTheOldestInBatches) {
  const std::vector<int64_t> all = Append(25);
  const int64_t newest = all.back();

  // Each call takes at most one batch, oldest first, until only the newest ten are left.
  for (int64_t want : {4, 4, 4, 3, 0}) {
    auto removed = s().PruneEvents(10, 4);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, want);
  }
  EXPECT_EQ(Ids(), std::vector<int64_t>(all.end() - 10, all.end()));
  EXPECT_EQ(s().LastEventID().value_or(-1), newest);
  // A stream that has seen the newest one still gets only what follows it; ids are never reused.
  ASSERT_TRUE(s().AppendEvent("task.claimed", "t", "w", ""));
  auto later = s().EventsSince(newest);
  ASSERT_TRUE(later) << later.error();
  ASSERT_EQ(later->size(), 1u);
  EXPECT_GT((*later)[0].id, newest);
}

TEST_F(EventsTest, PruningLimits) {
  struct Case {
    int64_t keep;
    int64_t batch;
    size_t left;  // of five events
  };
  const Case cases[] = {
      {10, 100, 5},  // fewer than kept: nothing goes
      {5, 100, 5},  {2, 100, 2},
      {0, 100, 1},              // the newest always stays: a new stream starts after it
      {-3, 100, 1}, {2, 0, 5},  // no batch, no deletion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("keep " + std::to_string(c.keep) + " batch " + std::to_string(c.batch));
    Exec("DELETE FROM events");
    const std::vector<int64_t> all = Append(5);
    auto removed = s().PruneEvents(c.keep, c.batch);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(Ids(), std::vector<int64_t>(all.end() - static_cast<long>(c.left), all.end()));
  }
  // An empty table prunes nothing.
  Exec("DELETE FROM events");
  auto none = s().PruneEvents(1, 10);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace ludra::store::testing
