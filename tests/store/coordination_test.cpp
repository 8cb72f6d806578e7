// Path claims, facts, messages and jobs.
#include "core_fixture.h"

namespace ludra::store::testing {
namespace {

// The error alone, for tables of failing operations.
template <class T>
Status Drop(Result<T> r) {
  // Turns a Result<T> into a bare Status so value and status calls fit one case table. The value
  // is dropped on success and the error is carried over on failure.
  return r ? Status{} : fail(r.error());
}

// The helpers set only the fields a test needs and fail the test on error. On failure they return
// an empty id, so later checks fail without touching a missing value.
class CoordinationTest : public CoreStoreTest {
 protected:
  // An empty project is stored as "default", as the listing test shows for the claim made here
  // with none.
  std::string Claim_(std::string worker, StrList paths, std::string project = "") {
    Claim c;
    c.worker = std::move(worker);
    c.paths = std::move(paths);
    c.project = std::move(project);
    auto id = s().CreateClaim(c);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  std::string Send(std::string sender, std::string recipient, std::string body,
                   std::string project = "") {
    Message m;
    m.sender = std::move(sender);
    m.recipient = std::move(recipient);
    m.body = std::move(body);
    m.project = std::move(project);
    auto id = s().SendMessage(m);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  // Keeps only the bodies, in the order Inbox returns them, so the tables below check order as
  // well as content.
  std::vector<std::string> InboxBodies(std::string_view project, std::string_view recipient,
                                       bool unacked_only) {
    auto got = s().Inbox(project, recipient, unacked_only);
    EXPECT_TRUE(got) << got.error();
    std::vector<std::string> bodies;
    if (got) {
      for (const auto& m : *got) bodies.push_back(m.body);
    }
    return bodies;
  }
};

// Overlapping paths are not refused: two claims name src/a.cpp and all three are kept.
TEST_F(CoordinationTest, OverlappingClaimsAreAllKeptInOrder) {
  int64_t before = unixNow();
  std::string a = Claim_("w1", L({"src/a.cpp", "src/b.cpp"}));
  std::string b = Claim_("w2", L({"src/a.cpp"}), "other");
  std::string c = Claim_("w3", {});
  Exec("UPDATE claims SET created = created + 5 WHERE id = ?", {a});  // a is now the newest

  // After the bump, the listing gives b, c, a: claims come oldest first, and a, now five seconds
  // later, comes last.
  auto all = s().ListClaims("");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, b);
  EXPECT_EQ((*all)[1].id, c);
  EXPECT_EQ((*all)[2].id, a);
  EXPECT_EQ((*all)[0].project, "other");
  EXPECT_EQ((*all)[1].project, "default");
  EXPECT_GE((*all)[1].created, before);
  // A claim made with no paths stores the text [] and reads back as a present empty list, not
  // null.
  EXPECT_EQ(json::encode((*all)[1].paths), "[]");  // no paths lists as an empty list
  EXPECT_EQ(QueryText("SELECT paths FROM claims WHERE id = ?", {c}), "[]");
  EXPECT_EQ(json::encode((*all)[2].paths), R"(["src/a.cpp","src/b.cpp"])");

  auto other = s().ListClaims("other");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].worker, "w2");
  // A project with no claims gives an absent list, which encodes as null, unlike an empty paths
  // list.
  EXPECT_EQ(json::encode(*s().ListClaims("nobody")), "null");
}

TEST_F(CoordinationTest, ClaimIdentifiersAndTimes) {
  Claim c;
  c.id = "fixed-id";
  c.worker = "w";
  c.created = 5;  // ignored: the store's clock decides
  auto id = s().CreateClaim(c);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "fixed-id");
  // The stored time is later than 5, so the clock set it, while the given id was kept as is.
  EXPECT_GT(QueryInt("SELECT created FROM claims WHERE id = 'fixed-id'"), 5);

  // Reusing the id fails with SQLite's constraint text behind the operation prefix.
  auto dup = s().CreateClaim(c);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "create claim: UNIQUE constraint failed: claims.id");
}

TEST_F(CoordinationTest, OnlyTheHolderReleasesAClaim) {
  std::string id = Claim_("w1", L({"x"}));
  // Release matches both id and worker, so the wrong worker gets not found and the claim stays.
  auto wrong = s().ReleaseClaim(id, "w2");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is_not_found());
  EXPECT_EQ(wrong.error().message, "release claim \"" + id + "\" by \"w2\": not found");
  EXPECT_EQ(s().ListClaims("")->size(), 1u);

  ASSERT_TRUE(s().ReleaseClaim(id, "w1"));
  EXPECT_EQ(s().ListClaims("")->size(), 0u);
  // Releasing an already released claim is also not found.
  auto again = s().ReleaseClaim(id, "w1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_not_found());
}

TEST_F(CoordinationTest, FactsArePerProject) {
  ASSERT_TRUE(s().SetFact("", "db", "sqlite"));
  ASSERT_TRUE(s().SetFact("default", "db", "postgres"));  // same fact: replaced
  ASSERT_TRUE(s().SetFact("p2", "db", "mysql"));
  // The empty key is accepted and stored like any other.
  ASSERT_TRUE(s().SetFact("p2", "", "empty key"));
  ASSERT_TRUE(s().SetFact("p2", "api", "v2"));

  EXPECT_EQ(*s().GetFact("", "db"), "postgres");
  EXPECT_EQ(*s().GetFact("p2", "db"), "mysql");
  EXPECT_EQ(*s().GetFact("p2", ""), "empty key");

  auto missing = s().GetFact("", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // The message shows the project already turned from "" into "default".
  EXPECT_EQ(missing.error().message, "get fact \"default\"/\"nope\": not found");

  auto p2 = s().ListFacts("p2");
  ASSERT_TRUE(p2) << p2.error();
  std::vector<std::string> keys;
  for (const auto& f : *p2) keys.push_back(f.key);
  // Keys list in ascending order, with the empty key first.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "api", "db"}));

  // An empty project lists the facts of every project: one in default and three in p2.
  auto all = s().ListFacts("");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ((*all).back().key, "db");
  EXPECT_GT((*all).back().updated, 0);
  // No facts encodes as null, not [].
  EXPECT_EQ(json::encode(*s().ListFacts("none")), "null");
}

TEST_F(CoordinationTest, SendingStoresTheMessageAndRecordsAnEvent) {
  Message m;
  m.id = "m1";
  m.sender = "alice";
  m.recipient = "w1";
  m.body = "rebase please";
  // The caller sets acked and ts. The ts check below shows the clock replaced ts, while acked is
  // kept.
  m.acked = true;
  m.ts = 7;
  auto id = s().SendMessage(m);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "m1");

  auto inbox = s().Inbox("", "w1", false);
  ASSERT_TRUE(inbox) << inbox.error();
  ASSERT_EQ(inbox->size(), 1u);
  const Message& got = (*inbox)[0];
  // An unset kind reads as "msg", and an empty project as "default".
  EXPECT_EQ(got.kind, "msg");
  EXPECT_EQ(got.project, "default");
  EXPECT_TRUE(got.acked);
  EXPECT_GT(got.ts, 7);

  // Sending also appends one message.sent event, with the sender as worker and the recipient as
  // data.
  auto ev = s().EventsSince(0);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->size(), 1u);
  EXPECT_EQ((*ev)[0].kind, "message.sent");
  EXPECT_EQ((*ev)[0].task_id, "");
  EXPECT_EQ((*ev)[0].worker_id, "alice");
  EXPECT_EQ((*ev)[0].data, "w1");

  auto dup = s().SendMessage(m);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "send message: UNIQUE constraint failed: messages.id");
  // The refused duplicate added no event.
  EXPECT_EQ(EventKinds().size(), 1u);

  // When only the event fails the message is not kept either.
  Exec("DROP TABLE events");
  // With the id cleared the store picks one, so it cannot clash and only the missing events table
  // can fail.
  m.id = "";
  auto no_event = s().SendMessage(m);
  ASSERT_FALSE(no_event);
  EXPECT_EQ(no_event.error().message, "send message event: append event: no such table: events");
  // Still one row: the message insert and the event append succeed or fail together.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(CoordinationTest, InboxFilters) {
  std::string to_w1 = Send("a", "w1", "to w1");
  std::string to_all = Send("a", "all", "to all");
  Send("a", "w2", "to w2");
  Send("a", "w1", "to w1 in p2", "p2");
  // The first message becomes the newest, so the order shown is by time.
  Exec("UPDATE messages SET ts = ts + 5 WHERE id = ?", {to_w1});

  // An empty project matches every project and an empty recipient every recipient. A message to
  // "all" shows for any named recipient. Order is oldest first, so the bumped to_w1 comes last.
  struct Case {
    std::string project, recipient;
    bool unacked;
    std::vector<std::string> want;
  } cases[] = {
      {"", "w1", false, {"to all", "to w1 in p2", "to w1"}},
      {"default", "w1", false, {"to all", "to w1"}},
      {"p2", "w1", false, {"to w1 in p2"}},
      {"", "w3", false, {"to all"}},
      {"", "", false, {"to all", "to w2", "to w1 in p2", "to w1"}},
      {"p2", "", false, {"to w1 in p2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InboxBodies(c.project, c.recipient, c.unacked), c.want)
        << c.project << "/" << c.recipient;
  }

  // Acknowledgement belongs to the message: one to "all" is done for every reader.
  ASSERT_TRUE(s().AckMessage(to_all));
  ASSERT_TRUE(s().AckMessage(to_all));  // again: still fine
  // With unacked_only, the acknowledged "all" message drops out for every reader.
  EXPECT_EQ(InboxBodies("", "w1", true), (std::vector<std::string>{"to w1 in p2", "to w1"}));
  EXPECT_EQ(InboxBodies("", "w3", true), std::vector<std::string>{});
  EXPECT_EQ(InboxBodies("", "w3", false), std::vector<std::string>{"to all"});
  // An empty inbox encodes as null.
  EXPECT_EQ(json::encode(*s().Inbox("", "w3", true)), "null");

  // Only a stored 1 reads as acknowledged.
  Exec("UPDATE messages SET acked = 2 WHERE id = ?", {to_w1});
  auto odd = s().Inbox("default", "w1", false);
  ASSERT_TRUE(odd);
  // The stored 2 reads as not acknowledged, even though it is non-zero.
  EXPECT_FALSE(odd->back().acked);

  auto missing = s().AckMessage("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message, "ack message \"nope\": not found");
}

// Jobs are keyed by name alone, so one name holds one row whatever its project.
TEST_F(CoordinationTest, JobsAreKeyedByNameAcrossProjects) {
  ASSERT_TRUE(s().SetJob({"nightly", "", "h1", "0 3 * * *", "crontab -e", "running", 1}));
  ASSERT_TRUE(s().SetJob({"watch", "p2", "h2", "", "systemctl start w", "stopped", 0}));
  ASSERT_TRUE(s().SetJob({"", "p2", "h1", "", "", "", 0}));  // the empty name is a name too
  ASSERT_TRUE(s().SetJob({"backup", "p2", "h1", "@daily", "r", "running", 0}));
  // The same name replaces every other column, the project included.
  ASSERT_TRUE(s().SetJob({"nightly", "p3", "h3", "0 4 * * *", "new", "stopped", 0}));

  // With both filters empty every job lists, sorted by name: "", backup, nightly, watch.
  auto all = s().ListJobs("", "");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 4u);
  const Job& nightly = (*all)[2];
  EXPECT_EQ(nightly.name, "nightly");
  EXPECT_EQ(nightly.project, "p3");
  EXPECT_EQ(nightly.host, "h3");
  EXPECT_EQ(nightly.schedule, "0 4 * * *");
  EXPECT_EQ(nightly.recipe, "new");
  EXPECT_EQ(nightly.status, "stopped");
  EXPECT_GT(nightly.updated, 1);

  // The host and project filters combine, and an empty filter matches anything. The last case is
  // empty because watch is in p2 and nightly now runs on h3.
  struct Case {
    std::string host, project;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"", "backup", "nightly", "watch"}},
      {"h1", "", {"", "backup"}},
      {"", "p2", {"", "backup", "watch"}},
      {"h2", "p2", {"watch"}},
      {"h2", "p3", {}},
  };
  for (const auto& c : cases) {
    auto got = s().ListJobs(c.host, c.project);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> names;
    for (const auto& j : *got) names.push_back(j.name);
    EXPECT_EQ(names, c.want) << c.host << "/" << c.project;
  }

  // Deleting works once; a second delete of the same name is not found.
  ASSERT_TRUE(s().DeleteJob("watch"));
  auto missing = s().DeleteJob("watch");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message, "delete job \"watch\": not found");
  ASSERT_TRUE(s().SetJob({"solo", "", "h", "", "", "", 0}));
  // An empty project is stored as "default", as for claims and messages.
  EXPECT_EQ(QueryText("SELECT project FROM jobs WHERE name = 'solo'"), "default");
}

// With the tables dropped, each operation's error is SQLite's text behind a fixed prefix. Get fact
// keeps its quoted project/key in the prefix; the others do not.
TEST_F(CoordinationTest, DatabaseFailuresCarryTheOperationsPrefix) {
  Exec("DROP TABLE claims");
  Exec("DROP TABLE facts");
  Exec("DROP TABLE messages");
  Exec("DROP TABLE jobs");
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string want;
  } cases[] = {
      {"list claims", [&] { return Drop(s().ListClaims("")); },
       "list claims: no such table: claims"},
      {"release", [&] { return s().ReleaseClaim("i", "w"); },
       "release claim: no such table: claims"},
      {"set fact", [&] { return s().SetFact("", "k", "v"); }, "set fact: no such table: facts"},
      {"get fact", [&] { return Drop(s().GetFact("p", "k")); },
       "get fact \"p\"/\"k\": no such table: facts"},
      {"inbox", [&] { return Drop(s().Inbox("", "", true)); }, "inbox: no such table: messages"},
      {"ack", [&] { return s().AckMessage("i"); }, "ack message: no such table: messages"},
      {"set job", [&] { return s().SetJob(Job{}); }, "set job: no such table: jobs"},
      {"delete job", [&] { return s().DeleteJob("j"); }, "delete job: no such table: jobs"},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.name;
    // A missing table is a database error, not a missing row, even for calls that report not found
    // when a row is absent.
    EXPECT_FALSE(st.error().is_not_found()) << c.name;
    EXPECT_EQ(st.error().message, c.want);
  }
}

}  // namespace
}  // namespace ludra::store::testing
