// The bodies being read, by party: only the youngest of a party's bodies gives way, and only when
// the party's own bodies fill its share; every place leaves when it ends, however it ends.
#include "net/party_bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ludra::net {
namespace {

constexpr size_t kPiece = 64;
constexpr size_t kShare = 1000;

TEST(PartyBodiesTest, TheYoungestGivesWayOnlyWhenItsPartysOwnBodiesFillItsShare) {
  const ShareHolder anonymous{"10.0.0.1"};
  const ShareHolder known{"10.0.0.1", "p1"};
  const ShareHolder elsewhere{"10.0.0.2"};
  struct Body {
    ShareHolder holder;
    size_t holds;
  };
  struct Case {
    std::string name;
    std::vector<Body> bodies;  // oldest first
    size_t asks;               // the body that cannot take its next piece
    bool gives_way;
  };
  const Case cases[] = {
      {"the youngest of a full share", {{anonymous, 500}, {anonymous, 450}}, 1, true},
      {"the oldest of a full share", {{anonymous, 500}, {anonymous, 450}}, 0, false},
      {"between the oldest and the youngest",
       {{anonymous, 300}, {anonymous, 300}, {anonymous, 300}},
       1,
       false},
      {"a lone body at its share", {{anonymous, 990}}, 0, false},
      {"the party's bodies leave room", {{anonymous, 400}, {anonymous, 400}}, 1, false},
      {"exactly a piece left", {{anonymous, 468}, {anonymous, 468}}, 1, false},
      // Held up by another party's bodies, it waits.
      {"others at its address", {{known, 900}, {anonymous, 60}, {anonymous, 60}}, 2, false},
      {"others elsewhere", {{elsewhere, 900}, {anonymous, 60}, {anonymous, 60}}, 2, false},
      {"a principal's crowd", {{known, 500}, {anonymous, 100}, {known, 450}}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartyBodies bodies;
    std::vector<PartyBodies::Place> places;
    for (const Body& b : c.bodies) places.push_back(bodies.enter(b.holder, b.holds));
    EXPECT_EQ(bodies.gives_way(places[c.asks], kShare, kPiece), c.gives_way);
  }
}

TEST(PartyBodiesTest, PlacesLeaveWhenTheirBodiesEnd) {
  const ShareHolder party{"10.0.0.1"};
  PartyBodies bodies;
  PartyBodies::Place oldest = bodies.enter(party, 10);
  PartyBodies::Place middle = bodies.enter(party, 10);
  {
    PartyBodies::Place youngest = bodies.enter(party, 10);
    youngest.holds(950);
    EXPECT_TRUE(bodies.gives_way(youngest, kShare, kPiece));
    EXPECT_FALSE(bodies.gives_way(middle, kShare, kPiece));
  }  // its connection went, mid-body
  // The next youngest gives way once the party's bodies fill its share again.
  EXPECT_FALSE(bodies.gives_way(middle, kShare, kPiece));
  middle.holds(950);
  EXPECT_TRUE(bodies.gives_way(middle, kShare, kPiece));
  // A place moved on is the same body's.
  PartyBodies::Place moved = std::move(middle);
  EXPECT_FALSE(bodies.gives_way(middle, kShare, kPiece));
  EXPECT_TRUE(bodies.gives_way(moved, kShare, kPiece));
  moved.leave();
  moved.leave();  // whole, then its connection closed
  EXPECT_FALSE(bodies.gives_way(oldest, kShare, kPiece));
  EXPECT_EQ(bodies.parties_for_test(), 1u);
  oldest = PartyBodies::Place();
  EXPECT_EQ(bodies.parties_for_test(), 0u);
}

}  // namespace
}  // namespace ludra::net
