/*
 * Checks the parser on exact bit streams, without any signal processing. Groups are built as
 * words, turned into bits by EncodeGroups and pushed through feed, so a test can start inside a
 * block or flip one chosen bit. Successive feed calls on one parser continue the same stream, and
 * most decoding tests begin with withPi to get sync and a confirmed identification first.
 */
#include "vesk/internal/dsp/rds/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::dsp::rds {
namespace {

namespace ts = testsignals;

// A from other than 0 starts reception in the middle of a block.
void feedBits(Parser& p, const std::vector<bool>& bits, size_t from = 0) {
  for (size_t i = from; i < bits.size(); ++i) p.Push(bits[i]);
}

void feed(Parser& p, const std::vector<ts::Group>& groups) {
  feedBits(p, ts::EncodeGroups(groups));
}

// A filler group of type 1A: gives sync and block A without touching name or text.
ts::Group filler(uint16_t pi) { return ts::Group{pi, 0x1000, 0, 0, false}; }

TEST(RdsChecks, CheckwordsMatchIndependentDivision) {
  // Check bits worked out with polynomial long division in a separate script.
  struct Case {
    uint16_t info, offset, want;
  };
  const Case cases[] = {{0x1234, kOffsetA, 0x06A},
                        {0xC201, kOffsetB, 0x309},
                        {0x4142, kOffsetC, 0x016},
                        {0xFFFF, kOffsetD, 0x179},
                        {0x0000, kOffsetCPrime, 0x350}};
  // The word is information and check bits joined. Flipping bit 17, an information bit, must
  // change the syndrome.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    EXPECT_EQ(Checkword(c.info, c.offset), c.want);
    const uint32_t word = (uint32_t{c.info} << 10) | c.want;
    EXPECT_EQ(Syndrome(word), Syndrome(c.offset));
    EXPECT_NE(Syndrome(word ^ (1u << 17)), Syndrome(c.offset));
  }
  // Fixed values, so that an error shared by Checkword and Syndrome can't hide.
  EXPECT_EQ(Syndrome(kOffsetA), 0x17F);
  EXPECT_EQ(Syndrome(kOffsetCPrime), 0x2EC);
}

TEST(RdsParser, SyncsMidBlockAndDecodesStation) {
  const auto groups = ts::StationGroups(0xC201, "  RADIO ", "Hello world");
  std::vector<ts::Group> stream;
  for (int i = 0; i < 3; ++i) stream.insert(stream.end(), groups.begin(), groups.end());
  const auto bits = ts::EncodeGroups(stream);
  // 13 is halfway through block A, and 77 is one bit before block D. Sync is gained at different
  // blocks, yet none is counted as bad, since counting starts with the confirming block.
  for (size_t start : {size_t{0}, size_t{13}, size_t{77}}) {
    SCOPED_TRACE(start);
    Parser p;
    feedBits(p, bits, start);
    EXPECT_TRUE(p.Synced());
    EXPECT_EQ(p.GetInfo().PI, 0xC201);
    EXPECT_EQ(p.GetInfo().Station, "RADIO");
    EXPECT_EQ(p.GetInfo().Text, "Hello world");
    EXPECT_EQ(p.BadBlocks(), 0);
  }
}

TEST(RdsParser, SyncTakesTheConfirmingBlockIntoItsGroup) {
  // A is the candidate, B confirms it and is already checked as a block: B, C and D count.
  Parser p;
  feed(p, {filler(0x1111)});
  EXPECT_TRUE(p.Synced());
  EXPECT_EQ(p.GoodBlocks(), 3);
  // Started 5 bits into block A, the first candidate is B and C confirms.
  Parser q;
  feedBits(q, ts::EncodeGroups(std::vector<ts::Group>{filler(0x1111)}), 5);
  EXPECT_EQ(q.GoodBlocks(), 2);
}

TEST(RdsParser, PiTakesEffectOnSecondSighting) {
  Parser p;
  feed(p, {filler(0x1111), filler(0x2222)});  // sync; first A not counted
  EXPECT_EQ(p.GetInfo().PI, 0);
  feed(p, {filler(0x2222)});
  EXPECT_EQ(p.GetInfo().PI, 0x2222);
  // Just one step: clearing a record that was already empty changes nothing.
  EXPECT_EQ(p.Version(), 1u);
  feed(p, {ts::Group0A(0x2222, 0, "STATION1"), ts::Group0A(0x2222, 1, "STATION1"),
           ts::Group0A(0x2222, 2, "STATION1"), ts::Group0A(0x2222, 3, "STATION1")});
  EXPECT_EQ(p.GetInfo().Station, "STATION1");
  const uint64_t v = p.Version();
  feed(p, {filler(0x3333)});  // once: nothing
  EXPECT_EQ(p.GetInfo().PI, 0x2222);
  EXPECT_EQ(p.GetInfo().Station, "STATION1");
  EXPECT_EQ(p.Version(), v);
  feed(p, {filler(0x3333)});  // twice in a row: new station
  EXPECT_EQ(p.GetInfo().PI, 0x3333);
  EXPECT_EQ(p.GetInfo().Station, "");
  EXPECT_GT(p.Version(), v);
}

// Three groups are the least that work: the first gives sync but its block A isn't counted, the
// second makes pi the candidate, and the third confirms it.
std::vector<ts::Group> withPi(uint16_t pi) { return {filler(pi), filler(pi), filler(pi)}; }

TEST(RdsParser, NameNeedsSegmentsInOrder) {
  Parser p;
  feed(p, withPi(0x1234));
  const std::string name = "ABCDEFGH";
  // Segment 3 arrives when 2 is due, which abandons the name; the late 2 is then ignored.
  feed(p, {ts::Group0A(0x1234, 0, name), ts::Group0A(0x1234, 1, name), ts::Group0A(0x1234, 3, name),
           ts::Group0A(0x1234, 2, name)});
  EXPECT_EQ(p.GetInfo().Station, "");
  // A parser that merely collected the four segments in any order would have published by now.
  feed(p, {ts::Group0A(0x1234, 3, name)});
  EXPECT_EQ(p.GetInfo().Station, "");
  feed(p, {ts::Group0A(0x1234, 0, name), ts::Group0A(0x1234, 1, name), ts::Group0A(0x1234, 2, name),
           ts::Group0A(0x1234, 3, name)});
  EXPECT_EQ(p.GetInfo().Station, "ABCDEFGH");
}

TEST(RdsParser, CharacterMapping) {
  struct Case {
    std::string name, want;
  };
  // The first case covers the four codes that differ from ASCII. In the second, the eighth byte is
  // the literal's own terminating zero, which maps to a space and is trimmed. In the last, the
  // literal is split so that the hex escape doesn't take in the letters after it.
  const Case cases[] = {
      {"A$B^C`D~", "A¤B―C‖D¯"},
      {std::string("\x80\xFF"
                   "X\x0D"
                   "Y  ",
                   8),
       "á X Y"},
      {"  MID   ", "MID"},
      {std::string("\xA9\xD0\xE0\x7F"
                   "ABCD",
                   8),
       "€ÂÃ ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Parser p;
    feed(p, withPi(0x1234));
    std::vector<ts::Group> g;
    for (int s = 0; s < 4; ++s) g.push_back(ts::Group0A(0x1234, s, c.name));
    feed(p, g);
    EXPECT_EQ(p.GetInfo().Station, c.want);
  }
}

TEST(RdsParser, VersionBTextEndsAtCarriageReturn) {
  Parser p;
  feed(p, withPi(0x1234));
  const std::string text = "HELLO\r";
  // Segments 0 and 1 hold "HELL"; with no return received yet, all 16 segments would be needed.
  feed(p, {ts::Group2B(0x1234, false, 0, text), ts::Group2B(0x1234, false, 1, text)});
  EXPECT_EQ(p.GetInfo().Text, "");
  // Segment 2 holds "O" and the return, so three segments suffice.
  feed(p, {ts::Group2B(0x1234, false, 2, text)});
  EXPECT_EQ(p.GetInfo().Text, "HELLO");
}

TEST(RdsParser, VersionATextWithoutReturnNeedsTwoFullPasses) {
  Parser p;
  feed(p, withPi(0x1234));
  const std::string text = "ABCDEFGHIJKLMNOP";
  std::vector<ts::Group> pass;
  for (int s = 0; s < 4; ++s) pass.push_back(ts::Group2A(0x1234, false, s, text));
  // A pass ends when the segment number falls back. The first end has nothing to compare with, and
  // the second comes with the third pass.
  feed(p, pass);
  feed(p, pass);
  EXPECT_EQ(p.GetInfo().Text, "");
  feed(p, {pass[0]});  // the third pass begins
  EXPECT_EQ(p.GetInfo().Text, "ABCDEFGHIJKLMNOP");
}

TEST(RdsParser, AbFlagRestartsCollection) {
  Parser p;
  feed(p, withPi(0x1234));
  const std::string text = "ONE TWO\r";
  // The flag changes between the two groups, so segment 0 of the old text is forgotten. Were it
  // kept, "ONE NEW" would be published here.
  feed(p, {ts::Group2A(0x1234, false, 0, text), ts::Group2A(0x1234, true, 1, "XXXXNEW\r")});
  EXPECT_EQ(p.GetInfo().Text, "");  // segment 0 of the new text is missing
  feed(p, {ts::Group2A(0x1234, true, 0, "XXXXNEW\r")});
  EXPECT_EQ(p.GetInfo().Text, "XXXXNEW");
}

TEST(RdsParser, BitErrorsAreCaughtNotDecoded) {
  Parser p;
  feed(p, withPi(0x1234));
  std::vector<ts::Group> g;
  for (int s = 0; s < 4; ++s) g.push_back(ts::Group0A(0x1234, s, "GOODNAME"));
  auto bits = ts::EncodeGroups(g);
  bits[2 * 104 + 3 * 26 + 4] = !bits[2 * 104 + 3 * 26 + 4];  // segment 2's block D
  feedBits(p, bits);
  // The damaged segment 2 is never stored, so segment 3 arrives out of order and the name is
  // dropped. One bad block is far from the 20 that end sync.
  EXPECT_EQ(p.GetInfo().Station, "");
  EXPECT_EQ(p.BadBlocks(), 1);
  // A flipped bit in block A of a group is caught too: no PI change from a damaged PI.
  std::vector<ts::Group> other = {filler(0x1234 ^ 0x0100), filler(0x1234 ^ 0x0100)};
  auto bits2 = ts::EncodeGroups(other);
  bits2[7] = !bits2[7];
  bits2[104 + 7] = !bits2[104 + 7];
  feedBits(p, bits2);
  EXPECT_EQ(p.GetInfo().PI, 0x1234);
  // An intact pass from segment 0 is enough to recover.
  feed(p, g);
  EXPECT_EQ(p.GetInfo().Station, "GOODNAME");
}

TEST(RdsParser, SilenceClearsStationAfter3600Bits) {
  Parser p;
  feed(p, withPi(0x1234));
  std::vector<ts::Group> g;
  for (int s = 0; s < 4; ++s) g.push_back(ts::Group0A(0x1234, s, "ABCDEFGH"));
  feed(p, g);
  ASSERT_EQ(p.GetInfo().Station, "ABCDEFGH");
  const uint64_t v = p.Version();
  // Alternating bits never pass a check.
  for (int i = 0; i < 3600; ++i) p.Push(i % 2 == 0);
  // The last block D passed on its final bit, so the count started at 0 and now stands at 3600,
  // which is not yet over the limit.
  EXPECT_EQ(p.GetInfo().PI, 0x1234);
  p.Push(true);
  EXPECT_EQ(p.GetInfo(), Info{});
  // Identification, name and text go in one step, so the version rises by one.
  EXPECT_EQ(p.Version(), v + 1);
  // Sync was already lost after 20 failed blocks, long before the station was cleared.
  EXPECT_FALSE(p.Synced());
}

}  // namespace
}  // namespace vesk::dsp::rds
