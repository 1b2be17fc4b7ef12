#include "platform/filter/state.hpp"

#include <gtest/gtest.h>

namespace ombrix_platform::filter {
namespace {

using cloud_files::PinState;

TEST(StoredState, RoundTrip) {
  StoredState dehydrated{.placeholder = true, .in_sync = true, .pin = PinState::Unpinned, .full = false,
                         .identity = {'d', 'o', 'c', '/', 0x00, 0xff}};
  dehydrated.on_disk.add(8192, 12288);
  dehydrated.on_disk.add(0, 4096);
  StoredState cases[] = {
      StoredState{},
      StoredState{.placeholder = true, .in_sync = true, .pin = PinState::Pinned},
      StoredState{.placeholder = true, .on_demand_population = true},
      dehydrated,
      StoredState{.placeholder = true, .full = false},  // nothing on disk
      StoredState{.placeholder = true, .attributes = cloud_files::attribute::kHidden},
  };
  for (const auto& s : cases) {
    auto back = decode(encode(s));
    ASSERT_TRUE(back) << encode(s);
    EXPECT_EQ(*back, s) << encode(s);
  }
  std::string text = "v1 ph=1 sync=1 pin=2 pop=0 disk=0-4096,8192-12288 id=646f632f00ff";
  EXPECT_TRUE(encode(dehydrated).starts_with(text + " mix=")) << encode(dehydrated);
  // A state written without the mix reads the same.
  EXPECT_EQ(decode(text), dehydrated);
}

TEST(StoredState, RejectsWhatItDidNotWrite) {
  for (const char* text :
       {"", "v2 ph=1 sync=0 pin=0 pop=0 disk=all id=", "v1 ph=1 sync=0 pin=0 pop=0 disk=all",
        "v1 ph=2 sync=0 pin=0 pop=0 disk=all id=", "v1 ph=1 sync=0 pin=9 pop=0 disk=all id=",
        "v1 ph=1 sync=0 pin=0 pop=0 disk=5-5 id=", "v1 ph=1 sync=0 pin=0 pop=0 disk=all id=0",
        "v1 ph=1 sync=0 pin=0 pop=0 disk=all id=zz", "v1 ph=1 sync=0 pin=0 pop=0 disk=all id= x=1",
        "v1 ph=1 sync=0 pin=0 pop=0 disk=all id= attr=", "v1 ph=1 sync=0 pin=0 pop=0 disk=all attr=2",
        "v1 ph=1 sync=0 pin=0 pop=0 disk=all id= mix=12345", "v1 ph=1 sync=0 pin=0 pop=0 disk=all id= mix=1234567g"})
    EXPECT_FALSE(decode(text)) << text;
}

TEST(RangeSet, KeepsAtMostSomeRangesWithoutInventingData) {
  RangeSet set;
  // Lengths 10, 40, 20, 30 at 0, 100, 200, 300.
  set.add(0, 10);
  set.add(100, 140);
  set.add(200, 220);
  set.add(300, 330);
  struct Case {
    std::size_t n;
    std::vector<std::uint64_t> keep;
    std::vector<RangeSet::Range> expected;
  } cases[] = {
      {4, {0}, {{0, 10}, {100, 140}, {200, 220}, {300, 330}}},
      {2, {5}, {{0, 10}, {100, 140}}},       // the kept one, then the longest
      {2, {250}, {{100, 140}, {300, 330}}},  // a byte in no range keeps the longest
      {1, {210}, {{200, 220}}},
      {1, {5, 210}, {{0, 10}, {200, 220}}},  // kept ones stay beyond the count
      {0, {}, {}},
  };
  for (const auto& c : cases) {
    RangeSet copy = set;
    copy.keep_at_most(c.n, c.keep);
    EXPECT_EQ(copy.ranges(), c.expected) << c.n;
  }
}

TEST(RangeSet, MergesAndFindsGaps) {
  RangeSet set;
  set.add(100, 200);
  set.add(300, 400);
  set.add(200, 250);  // adjacent: merged
  EXPECT_EQ(set.ranges(), (std::vector<RangeSet::Range>{{100, 250}, {300, 400}}));
  EXPECT_TRUE(set.covers(120, 250));
  EXPECT_FALSE(set.covers(120, 260));
  EXPECT_EQ(set.first_gap(0, 1000), (RangeSet::Range{0, 100}));
  EXPECT_EQ(set.first_gap(150, 350), (RangeSet::Range{250, 300}));
  EXPECT_EQ(set.missing_span(150, 1000), (RangeSet::Range{250, 1000}));
  EXPECT_EQ(set.missing_span(110, 390), (RangeSet::Range{250, 300}));
  EXPECT_EQ(set.missing_span(310, 390), std::nullopt);
  set.add(50, 350);  // swallows both
  EXPECT_EQ(set.ranges(), (std::vector<RangeSet::Range>{{50, 400}}));
}

}  // namespace
}  // namespace ombrix_platform::filter
