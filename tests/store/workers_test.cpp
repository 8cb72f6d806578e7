// Workers, endpoints and the event table.
#include "core_fixture.h"

namespace ludra::store::testing {
namespace {

// Uses the shared store fixture unchanged.
class WorkersTest : public CoreStoreTest {};

// A second registration under the same name returns the same id and stores the new capabilities
// and idle status. The worker it returns has empty metadata while the stored metadata is kept.
TEST_F(WorkersTest, RegisteringANameTwiceReachesTheSameWorker) {
  auto first = s().RegisterWorker("mac-1", L({"can-code"}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id.size(), 16u);
  EXPECT_EQ(first->status, "idle");
  EXPECT_GT(first->last_heartbeat, 0);
  EXPECT_EQ(json::encode(first->metadata), "{}");

  JSONMap md;
  md["os"] = "macos";
  ASSERT_TRUE(s().SetWorkerMetadata(first->id, md));
  ASSERT_TRUE(s().Heartbeat(first->id, "working"));

  auto again = s().RegisterWorker("mac-1", L({"can-code", "can-review"}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(json::encode(again->metadata), "{}");  // the stored metadata is not read back

  auto stored = s().GetWorker(first->id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(json::encode(stored->capabilities), R"(["can-code","can-review"])");
  EXPECT_EQ(stored->status, "idle");
  EXPECT_EQ(stored->metadata.at("os"), "macos");

  auto ev = s().EventsSince(0);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->size(), 3u);  // the second registration writes no event
  EXPECT_EQ((*ev)[0].kind, "worker.registered");
  EXPECT_EQ((*ev)[0].worker_id, first->id);
  EXPECT_EQ((*ev)[0].data, "mac-1");
  EXPECT_EQ((*ev)[1].kind, "worker.metadata");
  // The metadata event carries no data.
  EXPECT_EQ((*ev)[1].data, "");
  EXPECT_EQ((*ev)[2].kind, "worker.heartbeat");
  EXPECT_EQ((*ev)[2].data, "working");
}

// Each change aimed at an unknown id fails with not-found, and its message names the operation and
// the quoted id. None of these failures writes an event.
TEST_F(WorkersTest, ChangesOfAnUnknownWorkerAreNotFound) {
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string want;
  } cases[] = {
      {"heartbeat", [&] { return s().Heartbeat("nope", "idle"); }, "heartbeat \"nope\": not found"},
      {"metadata", [&] { return s().SetWorkerMetadata("nope", JSONMap{}); },
       "set worker metadata \"nope\": not found"},
      {"delete", [&] { return s().DeleteWorker("nope"); }, "delete worker \"nope\": not found"},
      {"get",
       [&]() -> Status {
         auto r = s().GetWorker("nope");
         return r ? Status{} : fail(r.error());
       },
       "get worker \"nope\": not found"},
      {"delete endpoint", [&] { return s().DeleteEndpoint("nope"); },
       "delete endpoint \"nope\": not found"},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is_not_found()) << c.name;
    EXPECT_EQ(st.error().message, c.want);
  }
  EXPECT_TRUE(EventKinds().empty());
  EXPECT_TRUE(s().SetEndpointAvailable("nope", false));  // the one change without not-found
}

// Names sort by bytes, so the upper-case name comes before the lower-case ones. An empty list
// encodes as JSON null, and a worker made with no capabilities encodes them as [].
TEST_F(WorkersTest, ListWorkersByNameInByteOrder) {
  auto empty = s().ListWorkers();
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::encode(*empty), "null");
  for (const char* n : {"beta", "Zeta", "alpha"}) NewWorker(n, {});
  auto list = s().ListWorkers();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const auto& w : *list) names.push_back(w.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta"}));
  EXPECT_EQ(json::encode((*list)[0].capabilities), "[]");

  ASSERT_TRUE(s().DeleteWorker((*list)[0].id));
  EXPECT_EQ(s().ListWorkers()->size(), 2u);
}

TEST_F(WorkersTest, ABrokenListColumnFailsTheRead) {
  // Bypasses the store to put a non-array value into the capabilities column.
  Exec("INSERT INTO workers (id, name, capabilities) VALUES ('w', 'n', 42)");
  auto list = s().ListWorkers();
  ASSERT_FALSE(list);
  // The column's text affinity stores the number as the text "42", which is no JSON array.
  EXPECT_EQ(list.error().message.rfind("scan worker: unmarshal StrList: ", 0), 0u)
      << list.error().message;
}

// Provider, address, model and machine identify an endpoint. Re-adding the same four returns the
// first id and takes the new price and availability, and a new machine gets the caller's chosen
// id. Reusing a taken id with different keys is a conflict.
TEST_F(WorkersTest, EndpointsAreKnownByProviderAddressModelAndMachine) {
  // An empty id lets the store choose one, and the check below expects it to be 16 characters
  // long.
  Endpoint e{"", "ollama", "http://gpu:11434", "qwen", 0, 0, 2, 32768, "gpu", true};
  auto first = s().AddEndpoint(e);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 16u);

  Endpoint repriced = e;
  repriced.id = "ignored";
  repriced.cost_in_per_mtok = 0.5;
  repriced.available = false;
  auto second = s().AddEndpoint(repriced);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);

  Endpoint elsewhere = e;
  elsewhere.id = "chosen-id";
  elsewhere.machine = "other";
  auto third = s().AddEndpoint(elsewhere);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, "chosen-id");

  Endpoint clash = e;
  clash.id = "chosen-id";
  clash.model = "llama";
  auto fourth = s().AddEndpoint(clash);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), Error::conflict("endpoint id \"chosen-id\" is taken"));

  auto list = s().ListEndpoints();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The list order is not relied on, so the first endpoint is picked out by its id.
  const Endpoint& stored = (*list)[0].id == *first ? (*list)[0] : (*list)[1];
  EXPECT_EQ(stored.cost_in_per_mtok, 0.5);
  EXPECT_FALSE(stored.available);
  EXPECT_EQ(stored.context, 32768);

  ASSERT_TRUE(s().SetEndpointAvailable(*first, true));
  ASSERT_TRUE(s().DeleteEndpoint("chosen-id"));
  list = s().ListEndpoints();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].available);
  EXPECT_TRUE(EventKinds().empty());  // endpoint changes write no event
}

// LastEventID is 0 on an empty table. EventsSince returns only events with an id greater than the
// given one, in ascending id order.
TEST_F(WorkersTest, EventsSinceAnId) {
  EXPECT_EQ(s().LastEventID().value_or(-1), 0);
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(s().AppendEvent(k, "t", "w", "d"));
  auto all = s().EventsSince(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_LT((*all)[0].id, (*all)[1].id);
  auto later = s().EventsSince((*all)[0].id);
  ASSERT_EQ(later->size(), 2u);
  EXPECT_EQ((*later)[0].kind, "b");
  EXPECT_TRUE(s().EventsSince((*all)[2].id)->empty());
  EXPECT_EQ(s().LastEventID().value_or(-1), (*all)[2].id);
}

// Eight threads register the same name at once. All must receive the same id and the table must
// end with a single row, which shows that concurrent registrations do not create duplicates.
TEST_F(WorkersTest, ConcurrentRegistrationsOfOneNameMakeOneWorker) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto w = s().RegisterWorker("same", L({"x"}));
      ASSERT_TRUE(w) << w.error();
      std::lock_guard lock(mu);
      ids.insert(w->id);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM workers"), 1);
}

}  // namespace
}  // namespace ludra::store::testing
