/*
 * Checks the placeholder state's encoding and the byte-range set it carries. Round trips through
 * encode and decode must give back an equal StoredState in every field but identity, which encode
 * leaves out. Decode must also read the older "v1" text form, and refuse any value, text or
 * binary, that it did not write. The RangeSet tests cover merging on add, gap and span queries,
 * and how keep_at_most trims ranges without joining them across gaps.
 */
#include "platform/filter/state.hpp"

#include <gtest/gtest.h>

namespace ombrix_platform::filter {
namespace {

using cloud_files::PinState;

TEST(StoredState, RoundTrip) {
  // The ranges are added out of order below and the set sorts them, so equality after decode also
  // checks that the order survives encoding.
  StoredState dehydrated{.placeholder = true, .in_sync = true, .pin = PinState::Unpinned, .full = false};
  dehydrated.on_disk.add(8192, 12288);
  dehydrated.on_disk.add(0, 4096);
  StoredState far{.placeholder = true, .full = false};
  // Offsets near 2^40 and at the top of the 64-bit range check that the variable-length numbers
  // hold large values, including a range that ends exactly at UINT64_MAX.
  far.on_disk.add(std::uint64_t{1} << 40, (std::uint64_t{1} << 40) + 1);
  far.on_disk.add(UINT64_MAX - 4096, UINT64_MAX);
  StoredState cases[] = {
      StoredState{},
      StoredState{.placeholder = true, .in_sync = true, .pin = PinState::Pinned},
      StoredState{.placeholder = true, .on_demand_population = true},
      dehydrated,
      far,
      StoredState{.placeholder = true, .full = false},  // nothing on disk
      StoredState{.placeholder = true, .attributes = cloud_files::attribute::kHidden},
  };
  for (const auto& s : cases) {
    auto back = decode(encode(s));
    // ASSERT rather than EXPECT, so that a failed decode stops before the empty optional is
    // dereferenced; the encoded bytes are printed to show which case failed.
    ASSERT_TRUE(back) << ::testing::PrintToString(encode(s));
    EXPECT_EQ(*back, s) << ::testing::PrintToString(encode(s));
  }
  // Small enough to stay inside an inode next to the file's other metadata, whatever the identity.
  StoredState with_identity = dehydrated;
  with_identity.identity.assign(4096, 'i');
  // The identity never reaches the encoded value, so a 4096-byte identity changes nothing, and the
  // size bound below holds whatever the identity is.
  EXPECT_EQ(encode(with_identity), encode(dehydrated));
  EXPECT_LE(encode(dehydrated).size(), 12u);
}

TEST(StoredState, ReadsTheTextOfEarlierVersions) {
  StoredState dehydrated{.placeholder = true, .in_sync = true, .pin = PinState::Unpinned, .full = false,
                         .identity = {'d', 'o', 'c', '/', 0x00, 0xff}};
  dehydrated.on_disk.add(8192, 12288);
  dehydrated.on_disk.add(0, 4096);
  std::string text = "v1 ph=1 sync=1 pin=2 pop=0 disk=0-4096,8192-12288 id=646f632f00ff";
  EXPECT_EQ(decode(text), dehydrated);
  // A trailing mix field with eight hex digits is ignored, while the rejections below show that
  // other unknown fields and malformed mix values are refused.
  EXPECT_EQ(decode(text + " mix=0badcafe"), dehydrated);
  // "disk=all" decodes as a full file and "id=" as an empty identity.
  EXPECT_EQ(decode("v1 ph=1 sync=0 pin=0 pop=1 disk=all id= attr=2"),
            (StoredState{.placeholder = true, .on_demand_population = true, .attributes = 2}));
}

TEST(StoredState, RejectsWhatItDidNotWrite) {
  // Each text breaks one rule: a wrong or missing version, a missing id, an out-of-range flag or
  // pin, an empty range, odd or non-hex identity digits, an unknown field, an empty attr, attr
  // without id, or a mix value of the wrong length or digits.
  for (const char* text :
       {"", "v2 ph=1 sync=0 pin=0 pop=0 disk=all id=", "v1 ph=1 sync=0 pin=0 pop=0 disk=all",
        "v1 ph=2 sync=0 pin=0 pop=0 disk=all id=", "v1 ph=1 sync=0 pin=9 pop=0 disk=all id=",
        "v1 ph=1 sync=0 pin=0 pop=0 disk=5-5 id=", "v1 ph=1 sync=0 pin=0 pop=0 disk=all id=0",
        "v1 ph=1 sync=0 pin=0 pop=0 disk=all id=zz", "v1 ph=1 sync=0 pin=0 pop=0 disk=all id= x=1",
        "v1 ph=1 sync=0 pin=0 pop=0 disk=all id= attr=", "v1 ph=1 sync=0 pin=0 pop=0 disk=all attr=2",
        "v1 ph=1 sync=0 pin=0 pop=0 disk=all id= mix=12345", "v1 ph=1 sync=0 pin=0 pop=0 disk=all id= mix=1234567g"})
    EXPECT_FALSE(decode(text)) << text;
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string value;
  } cases[] = {
      {"another version", "\x03\x01\x00\x00\x00"s},
      {"an unknown flag", "\x02\x11\x00\x00\x00"s},
      {"a pin past the last", "\x02\x01\x05\x00\x00"s},
      {"cut short", "\x02\x01\x00\x00"s},
      {"a number cut short", "\x02\x01\x00\x80"s},
      {"a number past 64 bits", "\x02\x01\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x00"s},
      {"bytes after the end", "\x02\x09\x00\x00\x00\x00"s},
      {"ranges on a full file", "\x02\x09\x00\x00\x01\x00\x01"s},
      {"an empty range", "\x02\x01\x00\x00\x01\x05\x00"s},
      {"ranges out of order", "\x02\x01\x00\x00\x02\x0a\x01\x02\x01"s},
      {"touching ranges", "\x02\x01\x00\x00\x02\x00\x02\x02\x01"s},
      {"a range past the end of numbers", "\x02\x01\x00\x00\x01\x02\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.value)) << c.what;
  // Accepted, unlike the touching case, because its two ranges are apart; add merges adjacent
  // ranges, so a set never holds two that touch.
  EXPECT_TRUE(decode("\x02\x01\x00\x00\x02\x00\x02\x03\x01"s)) << "two ranges apart";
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
    // Each case trims a fresh copy, so no trim affects the next.
    RangeSet copy = set;
    // For n=2 with keep {250}, byte 250 lies in no range, so only length decides: 40 (100-140) and
    // 30 (300-330) stay, and they are kept in position order.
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
  // [50,350) overlaps [100,250) and reaches into [300,400), so all three join into [50,400).
  set.add(50, 350);  // swallows both
  EXPECT_EQ(set.ranges(), (std::vector<RangeSet::Range>{{50, 400}}));
}

}  // namespace
}  // namespace ombrix_platform::filter
