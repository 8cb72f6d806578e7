// Every place a request waits for is shared out by party: one party's crowd beside another party
// leaves the other served (at once from the reserve, or with the next place given back), a lone
// party takes past its share while nobody else wants places, and refusals say whose they are.
#include "net/places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace ludra::net {
namespace {

using namespace std::chrono_literals;
using ludra::testing::WaitUntil;

// Claims on threads, each holding its place until let go.
class Crowd {
 public:
  explicit Crowd(std::shared_ptr<Place> place) : place_(std::move(place)) {}
  ~Crowd() { release_all(); }

  void claim(ShareHolder holder, int rank = 0) {
    threads_.emplace_back([this, holder = std::move(holder), rank] {
      Place::Claim c = place_->take(holder, rank);
      std::unique_lock lock(mu_);
      if (c.held == nullptr) {
        ++refused_;
        if (c.refusal == PlaceRefusal::own_share) ++own_share_;
        return;
      }
      ++held_;
      let_go_.wait(lock, [&] { return releases_ > 0 || all_; });
      if (!all_) --releases_;
      --held_;
      lock.unlock();
      c.held.reset();
      std::lock_guard again(mu_);
      ++gone_;
    });
  }
  // Lets one holder go and waits until its place is back.
  void release_one() {
    size_t gone;
    {
      std::lock_guard lock(mu_);
      gone = gone_;
      ++releases_;
    }
    let_go_.notify_one();
    ASSERT_TRUE(WaitUntil([&] { return this->gone() > gone; }, 2min));
  }
  void release_all() {
    {
      std::lock_guard lock(mu_);
      all_ = true;
    }
    let_go_.notify_all();
    threads_.clear();
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  size_t refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }
  size_t own_share() {
    std::lock_guard lock(mu_);
    return own_share_;
  }
  size_t gone() {
    std::lock_guard lock(mu_);
    return gone_;
  }

 private:
  std::shared_ptr<Place> place_;
  std::mutex mu_;
  std::condition_variable let_go_;
  size_t held_ = 0, refused_ = 0, own_share_ = 0, gone_ = 0, releases_ = 0;
  bool all_ = false;
  std::vector<std::jthread> threads_;
};

struct CrowdKind {
  std::string name;
  // The holder of the crowd's i-th claim.
  ShareHolder (*holder)(size_t i);
};

const CrowdKind kCrowds[] = {
    {"one address",
     [](size_t) {
       return ShareHolder{"192.0.2.1", ""};
     }},
    {"a person on many addresses",
     [](size_t i) {
       return ShareHolder{"192.0.2." + std::to_string(i % 200), "acct:alice"};
     }},
    {"a fleet's machines",
     [](size_t i) {
       std::string ip = "192.0.2." + std::to_string(i % 200);
       return ShareHolder{ip, "tok:fleet@" + ip, "tok:fleet"};
     }},
};

// The registry walk: for every kind of place, one party's crowd, then another party, who is
// served while the crowd still holds its places or with the first one given back.
TEST(PlacesTest, EveryKindOfPlaceServesAnotherPartyBesideOnePartysCrowd) {
  ASSERT_FALSE(PlaceKinds().empty());
  for (const PlaceKindInfo& kind : PlaceKinds()) {
    for (const CrowdKind& crowd_kind : kCrowds) {
      SCOPED_TRACE(std::string(kind.name) + ", " + crowd_kind.name);
      auto place = std::make_shared<Place>(kind.rules(0));
      const PlaceRules& rules = place->rules();
      Crowd crowd(place);
      const size_t claims = rules.total + rules.waiters + 2;
      for (size_t i = 0; i < claims; ++i) crowd.claim(crowd_kind.holder(i));
      // Settled: every claim holds, waits or was refused.
      ASSERT_TRUE(WaitUntil(
          [&] { return crowd.held() + place->waiting() + crowd.refused() == claims; }, 2min));
      // Alone, the crowd takes past its share: all but the reserve (and, without a principal, as
      // much as anonymous parties may together).
      size_t most = rules.total - rules.reserve;
      if (crowd_kind.holder(0).principal.empty() && rules.anonymous > 0) {
        most = std::min(most, rules.anonymous - rules.anonymous / 4);
      }
      EXPECT_EQ(crowd.held(), most);
      EXPECT_GT(crowd.refused(), 0u);
      // Its refusals are its own once it holds its share.
      if (crowd.held() >= rules.share) {
        EXPECT_EQ(crowd.own_share(), crowd.refused());
      }

      const size_t waiting = place->waiting();
      Crowd other(place);
      other.claim({"198.51.100.7", "tok:bob"});
      if (rules.reserve == 0) {
        // Nothing kept: the next place given back is the other party's, not the crowd's waiters'.
        ASSERT_TRUE(WaitUntil([&] { return place->waiting() == waiting + 1; }, 2min));
        const size_t before = crowd.held();
        crowd.release_one();
        EXPECT_TRUE(WaitUntil([&] { return other.held() == 1; }, 2min));
        EXPECT_EQ(crowd.held(), before - 1);
      } else {
        EXPECT_TRUE(WaitUntil([&] { return other.held() == 1; }, 2min));
      }
      other.release_all();
      crowd.release_all();
      EXPECT_EQ(place->held(), 0u);
    }
  }
}

// Anonymous addresses together are one group: however many there are, a party with a principal
// still finds places.
TEST(PlacesTest, ManyAnonymousAddressesLeaveRoomForAKnownParty) {
  for (const PlaceKindInfo& kind : PlaceKinds()) {
    auto place = std::make_shared<Place>(kind.rules(0));
    const PlaceRules& rules = place->rules();
    if (rules.anonymous == 0) continue;
    SCOPED_TRACE(kind.name);
    Crowd anonymous(place);
    const size_t claims = rules.total + rules.waiters + 2;
    for (size_t i = 0; i < claims; ++i) {
      anonymous.claim({"203.0.113." + std::to_string(i), ""});
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return anonymous.held() + place->waiting() + anonymous.refused() == claims; }, 2min));
    EXPECT_EQ(anonymous.held(), rules.anonymous);
    Crowd known(place);
    for (int i = 0; i < 2; ++i) known.claim({"198.51.100.7", "tok:bob"});
    EXPECT_TRUE(WaitUntil([&] { return known.held() == 2; }, 2min));
  }
}

// A place of 64 (an endpoint's relayed calls): one party's 50 at once at an idle place are all
// served, and a second party arriving while the first holds 60 is served too.
TEST(PlacesTest, ALonePartyPassesItsShareAndTheReserveServesTheNext) {
  auto place = std::make_shared<Place>(KindInfo(PlaceKind::relay).rules(64));
  Crowd first(place);
  for (size_t i = 0; i < 50; ++i) first.claim({"192.0.2.1", "tok:alice"});
  ASSERT_TRUE(WaitUntil([&] { return first.held() == 50; }, 2min));
  for (size_t i = 0; i < 10; ++i) first.claim({"192.0.2.1", "tok:alice"});
  ASSERT_TRUE(WaitUntil([&] { return first.held() == 60; }, 2min));
  EXPECT_EQ(first.refused(), 0u);
  Crowd second(place);
  second.claim({"198.51.100.7", "tok:bob"});
  EXPECT_TRUE(WaitUntil([&] { return second.held() == 1; }, 2min));
  EXPECT_EQ(second.refused(), 0u);
}

// Waiters are served by rank, then by how little their party holds, then in the order they came.
TEST(PlacesTest, AFreedPlaceGoesToTheHigherRankThenToThePartyHoldingFewest) {
  auto place = std::make_shared<Place>(PlaceRules{
      .total = 2, .share = 1, .waiters = 4, .all_waiters = 16, .wait = std::chrono::minutes(2)});
  Crowd holders(place), crowd(place), fresh(place), admin(place);
  holders.claim({"192.0.2.1", ""});
  holders.claim({"192.0.2.1", ""});
  ASSERT_TRUE(WaitUntil([&] { return holders.held() == 2; }, 2min));
  crowd.claim({"192.0.2.1", ""});
  ASSERT_TRUE(WaitUntil([&] { return place->waiting() == 1; }, 2min));
  fresh.claim({"192.0.2.2", ""});
  ASSERT_TRUE(WaitUntil([&] { return place->waiting() == 2; }, 2min));
  admin.claim({"192.0.2.1", "acct:admin"}, 1);
  ASSERT_TRUE(WaitUntil([&] { return place->waiting() == 3; }, 2min));
  holders.release_one();
  EXPECT_TRUE(WaitUntil([&] { return admin.held() == 1; }, 2min));
  // The crowd's address still holds one place: the fresh address comes first.
  admin.release_one();
  EXPECT_TRUE(WaitUntil([&] { return fresh.held() == 1; }, 2min));
  EXPECT_EQ(crowd.held(), 0u);
  EXPECT_EQ(place->waiting(), 1u);
}

// A wait has its deadline, and a party's waiters their bound: past it a claim is refused at once.
TEST(PlacesTest, WaitsEndAtTheirDeadlineAndAPartysWaitersAreBounded) {
  auto place = std::make_shared<Place>(PlaceRules{.total = 1,
                                                  .share = 1,
                                                  .waiters = 1,
                                                  .all_waiters = 4,
                                                  .wait = std::chrono::milliseconds(50)});
  Crowd holder(place);
  holder.claim({"192.0.2.1", ""});
  ASSERT_TRUE(WaitUntil([&] { return holder.held() == 1; }, 2min));
  // Another party waits its time and is told the place is busy.
  Place::Claim late = place->take({"192.0.2.2", ""});
  EXPECT_EQ(late.held, nullptr);
  EXPECT_EQ(late.refusal, PlaceRefusal::busy);
  EXPECT_EQ(RefusalStatus(late.refusal), 503);
  // The holder's own next claims: the share is its own.
  Place::Claim own = place->take({"192.0.2.1", ""});
  EXPECT_EQ(own.refusal, PlaceRefusal::own_share);
  EXPECT_EQ(RefusalStatus(own.refusal), 429);
  EXPECT_EQ(place->waiting(), 0u);
}

// The registry keeps one place per kind and instance, with the total asked for.
TEST(PlacesTest, TheRegistryKeepsOnePlacePerKindAndInstance) {
  auto a = PlaceFor(PlaceKind::relay, "http://a:1", 4);
  EXPECT_EQ(a, PlaceFor(PlaceKind::relay, "http://a:1", 4));
  EXPECT_NE(a, PlaceFor(PlaceKind::relay, "http://b:1", 4));
  EXPECT_NE(a, PlaceFor(PlaceKind::provider, "http://a:1", 4));
  EXPECT_EQ(a->rules().total, 4u);
  EXPECT_EQ(PlaceFor(PlaceKind::password)->rules().total,
            KindInfo(PlaceKind::password).rules(0).total);
}

}  // namespace
}  // namespace ludra::net
