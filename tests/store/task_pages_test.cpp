// Walking the task list in pages: the same tasks in the same order as the whole list, each page a
// read of its own while other writers go on, and the caller's errors passed through.
#include <atomic>
#include <future>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core_fixture.h"
#include "support/wait.h"

namespace ludra::store::testing {
namespace {

using namespace std::chrono_literals;

class TaskPagesTest : public CoreStoreTest {
 protected:
  // The walk's pages, each as the encoded list of its tasks.
  std::vector<std::string> Pages(const TaskFilter& filter, size_t page_size) {
    std::vector<std::string> pages;
    auto st =
        s().ForEachTaskPage(filter, page_size, SIZE_MAX, [&](std::span<const Task> page) -> Status {
          pages.push_back(json::encode(std::vector<Task>(page.begin(), page.end())));
          return {};
        });
    EXPECT_TRUE(st) << st.error();
    return pages;
  }

  // All pages' tasks as one encoded list, or "null" when there were none, as ListTasks encodes.
  std::string Joined(const TaskFilter& filter, size_t page_size) {
    json::List<Task> all;
    (void)s().ForEachTaskPage(filter, page_size, SIZE_MAX,
                              [&](std::span<const Task> page) -> Status {
                                all.insert(all.end(), page.begin(), page.end());
                                return {};
                              });
    return json::encode(all);
  }

  std::string Whole(const TaskFilter& filter) {
    auto tasks = s().ListTasks(filter);
    EXPECT_TRUE(tasks) << tasks.error();
    return tasks ? json::encode(*tasks) : "";
  }
};

TEST_F(TaskPagesTest, PagesHoldTheWholeListInItsOrder) {
  // Priorities and projects mixed so that the order is not the order of creation, and ties of
  // (priority, created) come in the database's order like the whole list's.
  struct Case {
    int tasks;
    size_t page_size;
    size_t pages;
  } cases[] = {{0, 4, 0}, {1, 4, 1}, {4, 4, 1}, {5, 4, 2}, {8, 4, 2}, {23, 4, 6}, {23, 1, 23}};
  for (const auto& c : cases) {
    Exec("DELETE FROM tasks");
    for (int i = 0; i < c.tasks; ++i) {
      NewTask(MakeTask("t" + std::to_string(i), 4 - i % 3, {}, {}, i % 2 ? "p" : "q"));
    }
    SCOPED_TRACE(std::to_string(c.tasks) + " tasks in pages of " + std::to_string(c.page_size));
    auto pages = Pages({}, c.page_size);
    EXPECT_EQ(pages.size(), c.pages);
    EXPECT_EQ(Joined({}, c.page_size), Whole({}));
    for (const TaskFilter& f :
         {TaskFilter{"queued", "", ""}, TaskFilter{"", "", "p"}, TaskFilter{"", "nobody", ""}}) {
      EXPECT_EQ(Joined(f, c.page_size), Whole(f)) << f.status << f.worker << f.project;
    }
  }
}

TEST_F(TaskPagesTest, PagesAreBoundedByTheBytesOfTheirTexts) {
  // Small tasks share a page up to the bound; a task that reaches it ends its page, so a large one
  // is a page of its own.
  constexpr size_t kBound = 64 << 10;
  struct Case {
    std::vector<size_t> briefs;
    std::vector<size_t> page_rows;
  } cases[] = {
      {{10, 10, 10, 10}, {4}},
      {{200000, 10, 10}, {1, 2}},
      {{10, 200000, 10, 200000, 200000}, {2, 2, 1}},
      {{30000, 30000, 30000, 30000}, {3, 1}},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM tasks");
    for (size_t brief : c.briefs) NewTask(MakeTask(std::string(brief, 'b'), 2));
    std::vector<size_t> rows;
    json::List<Task> all;
    auto st = s().ForEachTaskPage({}, 256, kBound, [&](std::span<const Task> page) -> Status {
      rows.push_back(page.size());
      all.insert(all.end(), page.begin(), page.end());
      return {};
    });
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(rows, c.page_rows) << c.briefs.size() << " tasks";
    EXPECT_EQ(json::encode(all), Whole({}));
  }
}

// Pages are read apart, each after the last of the one before: writes made while the walk is
// open are not held up, and every task present when it began comes exactly once, in order.
TEST_F(TaskPagesTest, AWalkReadsPageByPageAndHoldsNoWriterUp) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(NewTask(MakeTask("t" + std::to_string(i), 2)));

  std::vector<std::string> seen;
  bool wrote = false;
  auto st = s().ForEachTaskPage({}, 3, SIZE_MAX, [&](std::span<const Task> page) -> Status {
    for (const Task& t : page) seen.push_back(t.id);
    if (wrote) return {};
    wrote = true;
    // Another thread writes while the walk is open: a new task that sorts first, one that sorts
    // last, and claims of tasks on pages not yet read. A walk that held the connection would
    // keep these waiting; the bound turns such a hang into a failure.
    auto writes = std::async(std::launch::async, [&]() -> Status {
      if (auto id = s().CreateTask(MakeTask("first", 1)); !id) return fail(id.error());
      if (auto id = s().CreateTask(MakeTask("last", 4)); !id) return fail(id.error());
      for (int i = 5; i < 10; ++i) {
        if (auto c = s().ClaimTaskAs(ids[static_cast<size_t>(i)], "w"); !c) return c;
      }
      return s().CompleteTask(ids[0], "r");
    });
    if (writes.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "writes held up by an open walk";
      return fail(Errc::other, "held up");
    }
    return writes.get();
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(QueryInt("SELECT count(*) FROM tasks WHERE status = ?", {"claimed"}), 5);
  // The ten first, in order, then the one that sorts last; the one sorting first came too late.
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 10), ids);
}

// A long list read while a writer adds tasks of every priority is whole and ordered: each task
// that was there at the start comes exactly once, at its place, and the list's order holds
// across page boundaries, ties of (priority, created) included.
TEST_F(TaskPagesTest, AListReadWhileTasksAreAddedIsCompleteAndOrdered) {
  constexpr int kTasks = 600;
  std::vector<std::string> before;
  for (int i = 0; i < kTasks; ++i) NewTask(MakeTask("t" + std::to_string(i), 1 + i % 4));
  auto listed = s().ListTasks({});
  ASSERT_TRUE(listed) << listed.error();
  for (const Task& t : *listed) before.push_back(t.id);

  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      if (s().CreateTask(MakeTask("new" + std::to_string(i), 1 + i % 4))) ++added;
    }
  });
  std::vector<Task> seen;
  auto st = s().ForEachTaskPage({}, 7, SIZE_MAX, [&](std::span<const Task> page) -> Status {
    seen.insert(seen.end(), page.begin(), page.end());
    // Each page waits for a write, so that writes land between every two pages.
    int now = added.load();
    (void)ludra::testing::WaitUntil([&] { return added.load() > now; }, std::chrono::minutes(1),
                                    std::chrono::milliseconds(1));
    return {};
  });
  stop = true;
  writer.join();
  ASSERT_TRUE(st) << st.error();

  std::vector<std::string> old_seen;
  std::set<std::string> old_ids(before.begin(), before.end());
  for (const Task& t : seen) {
    if (old_ids.contains(t.id)) old_seen.push_back(t.id);
  }
  EXPECT_EQ(old_seen, before);
  for (size_t i = 1; i < seen.size(); ++i) {
    auto key = [](const Task& t) { return std::pair(t.priority, t.created); };
    ASSERT_LE(key(seen[i - 1]), key(seen[i])) << "at " << i;
  }
}

// Between two pages the walk keeps no read open, so a checkpoint can copy the whole log back and
// start it over: a stalled reader of a long list must not let the log grow without bound.
TEST_F(TaskPagesTest, NoReadStaysOpenBetweenPages) {
  for (int i = 0; i < 20; ++i) NewTask(MakeTask("t" + std::to_string(i), 2));
  int pages = 0;
  auto st = s().ForEachTaskPage({}, 5, SIZE_MAX, [&](std::span<const Task>) -> Status {
    ++pages;
    NewTask(MakeTask("meanwhile", 3));
    int64_t busy = -1;
    auto ck = s().DbForTest().Query("PRAGMA wal_checkpoint(TRUNCATE)", {}, [&](Row& r) -> Status {
      busy = ColInt(r, 0);
      return {};
    });
    EXPECT_TRUE(ck) << ck.error();
    EXPECT_EQ(busy, 0) << "a read of the walk held the log at page " << pages;
    return {};
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_GT(pages, 1);
}

TEST_F(TaskPagesTest, TheCallersErrorEndsTheWalkAsItStands) {
  for (int i = 0; i < 7; ++i) NewTask(MakeTask("t", 1));
  int pages = 0;
  auto st = s().ForEachTaskPage({}, 2, SIZE_MAX, [&](std::span<const Task>) -> Status {
    if (++pages == 2) return fail(Errc::unavailable, "client gone");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "client gone");
  EXPECT_EQ(st.error().code, Errc::unavailable);
  EXPECT_EQ(pages, 2);
  // The reader went back to the pool cleanly: the next walk sees everything.
  EXPECT_EQ(Joined({}, 2), Whole({}));
}

TEST_F(TaskPagesTest, ARowThatCannotBeReadFailsAfterTheGoodPages) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(NewTask(MakeTask("t", 1)));
  Exec("UPDATE tasks SET required_caps = 'not a list' WHERE id = ?", {ids[4]});
  auto whole = s().ListTasks({});
  ASSERT_FALSE(whole);
  size_t delivered = 0;
  auto st = s().ForEachTaskPage({}, 2, SIZE_MAX, [&](std::span<const Task> page) -> Status {
    delivered += page.size();
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, whole.error().message);
  EXPECT_EQ(delivered, 4u);
}

}  // namespace
}  // namespace ludra::store::testing
