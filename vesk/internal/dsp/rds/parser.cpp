/*
 * Finds block boundaries in a bit stream and decodes station data from the blocks that pass their
 * check. Push shifts in a bit; without sync, search tests the last 26 bits at every position until
 * two matches agree, and with sync, block checks a word every 26 bits and calls group after the
 * fourth. group passes words to the identification, name and text collectors, which publish
 * through setInfo, the one place where info_ and version_ change.
 */
#include "vesk/internal/dsp/rds/parser.hpp"

#include <array>
#include <span>

namespace vesk::dsp::rds {
namespace {

constexpr uint32_t kPoly = 0x5B9;
constexpr uint32_t kMask26 = 0x3FFFFFF;
constexpr int kClearAfterBits = 3600;  // about three seconds at 1187.5 bit/s
// 20 blocks are 520 bits, about 0.44 s.
constexpr int kLoseSyncBlocks = 20;
constexpr int kMaxCandidateDistance = 208;  // eight blocks

constexpr std::array<uint16_t, 5> kOffsetWords = {kOffsetA, kOffsetB, kOffsetC, kOffsetD,
                                                  kOffsetCPrime};
// The fifth offset word, C', stands in the same place as C, hence the second 2.
constexpr std::array<int, 5> kPositions = {0, 1, 2, 3, 2};

constexpr uint16_t syndromeOf(uint32_t word) {
  uint32_t reg = 0;
  auto step = [&reg](uint32_t bit) {
    reg = (reg << 1) | bit;
    if (reg & 0x400) reg ^= kPoly;
  };
  for (int i = 25; i >= 0; --i) step((word >> i) & 1);
  // Ten zero bits multiply the word by x^10. A word that is a multiple of the polynomial leaves 0,
  // so a correct block leaves just the syndrome of its offset word.
  for (int i = 0; i < 10; ++i) step(0);
  return static_cast<uint16_t>(reg & 0x3FF);
}

constexpr std::array<uint16_t, 5> makeSyndromes() {
  std::array<uint16_t, 5> out{};
  for (size_t i = 0; i < kOffsetWords.size(); ++i) out[i] = syndromeOf(kOffsetWords[i]);
  return out;
}
constexpr std::array<uint16_t, 5> kSyndromes = makeSyndromes();
static_assert(kSyndromes[0] == 0x17F && kSyndromes[1] == 0x00E && kSyndromes[2] == 0x12F &&
              kSyndromes[3] == 0x297 && kSyndromes[4] == 0x2EC);

// The upper half of the RDS basic character table, 0x80..0xFF.
constexpr std::array<std::string_view, 128> kUpper = {
    "á", "à", "é", "è", "í", "ì", "ó", "ò", "ú", "ù", "Ñ", "Ç", "Ş", "ß", "¡", "Ĳ", "â", "ä", "ê",
    "ë", "î", "ï", "ô", "ö", "û", "ü", "ñ", "ç", "ş", "ǧ", "ı", "ĳ", "ª", "α", "©", "‰", "Ǧ", "ě",
    "ň", "ő", "π", "€", "£", "$", "←", "↑", "→", "↓", "º", "¹", "²", "³", "±", "İ", "ń", "ű", "µ",
    "¿", "÷", "°", "¼", "½", "¾", "§", "Á", "À", "É", "È", "Í", "Ì", "Ó", "Ò", "Ú", "Ù", "Ř", "Č",
    "Š", "Ž", "Ð", "Ŀ", "Â", "Ä", "Ê", "Ë", "Î", "Ï", "Ô", "Ö", "Û", "Ü", "ř", "č", "š", "ž", "đ",
    "ŀ", "Ã", "Å", "Æ", "Œ", "ŷ", "Ý", "Õ", "Ø", "Þ", "Ŋ", "Ŕ", "Ć", "Ś", "Ź", "Ŧ", "ð", "ã", "å",
    "æ", "œ", "ŵ", "ý", "õ", "ø", "þ", "ŋ", "ŕ", "ć", "ś", "ź", "ŧ", " ",
};

// Gives single characters static storage, so that the views RdsCharacter returns stay valid.
constexpr std::array<char, 128> makeAscii() {
  std::array<char, 128> out{};
  for (int i = 0; i < 128; ++i) out[i] = static_cast<char>(i);
  return out;
}
constexpr std::array<char, 128> kAscii = makeAscii();

// Control codes have become spaces by the time of trimming, so they vanish at the ends too; a
// blank field gives an empty string. Searching bytes is sound because a space never occurs inside
// a UTF-8 sequence.
std::string mapBytes(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t c : bytes) out += RdsCharacter(c);
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

bool lookup(uint16_t syndrome, int* position) {
  for (size_t i = 0; i < kSyndromes.size(); ++i) {
    if (kSyndromes[i] == syndrome) {
      *position = kPositions[i];
      return true;
    }
  }
  return false;
}

}  // namespace

uint16_t Syndrome(uint32_t word) { return syndromeOf(word & kMask26); }

uint16_t Checkword(uint16_t info, uint16_t offsetWord) {
  // The checkword makes the block's syndrome equal the offset word's: the syndrome is linear,
  // so the check bits are the information part's remainder plus the offset word.
  uint32_t reg = 0;
  for (int i = 15; i >= 0; --i) {
    // Feeding each information bit in at the top of the register divides by the polynomial with
    // the multiplication by x^10 built in, so no trailing zeros are needed.
    const uint32_t fb = ((info >> i) & 1) ^ ((reg >> 9) & 1);
    reg = (reg << 1) & 0x3FF;
    if (fb) reg ^= (kPoly & 0x3FF);
  }
  return static_cast<uint16_t>((reg ^ offsetWord) & 0x3FF);
}

std::string_view RdsCharacter(uint8_t c) {
  if (c <= 31 || c == 0x7F) return " ";
  // These four codes differ from ASCII and must be handled before the table lookup below.
  switch (c) {
    case 0x24:
      return "¤";
    case 0x5E:
      return "―";
    case 0x60:
      return "‖";
    case 0x7E:
      return "¯";
    default:
      break;
  }
  if (c < 0x80) return std::string_view(&kAscii[c], 1);
  return kUpper[c - 0x80];
}

void Parser::Push(bool bit) {
  // The oldest of the 26 bits ends up on top, so the information word is shift_ >> 10.
  shift_ = ((shift_ << 1) | (bit ? 1u : 0u)) & kMask26;
  ++bits_;
  // block sets sinceGood_ back to 0 on a pass. The 3600th bit without one still keeps the station;
  // the next clears it, while sync is left alone.
  if (++sinceGood_ > kClearAfterBits) {
    sinceGood_ = 0;
    clearStation();
  }
  if (synced_) {
    if (++blockBits_ == 26) {
      blockBits_ = 0;
      block();
    }
    // After two failures in a row the old alignment is kept, but each bit is also searched, so a
    // slipped stream can be picked up again well before 20 blocks have failed.
    if (!synced_ || badRun_ < 2) return;
    search();
    return;
  }
  if (bits_ < 26) return;
  search();
}

// bits_, version_ and the block counts run on, so a reader of Version() sees the cleared station
// as a change.
void Parser::Reset() {
  clearStation();
  shift_ = 0;
  synced_ = false;
  blockBits_ = 0;
  position_ = 0;
  badRun_ = 0;
  sinceGood_ = 0;
  candidate_ = false;
  valid_.fill(false);
}

void Parser::search() {
  int p = 0;
  if (!lookup(Syndrome(shift_), &p)) return;
  if (candidate_) {
    // Chance matches are common, so a second match must fit the first. With A ending at bit 26, a
    // B at bit 52 gives d = 26 and (0 + 1) % 4 = 1, which is sync; a B at bit 60 just becomes the
    // new candidate.
    const int64_t d = bits_ - candidateBit_;
    if (d % 26 == 0 && d <= kMaxCandidateDistance &&
        p == static_cast<int>((candidatePosition_ + d / 26) % 4)) {
      synced_ = true;
      candidate_ = false;
      badRun_ = 0;
      blockBits_ = 0;
      valid_.fill(false);
      position_ = p;
      // The confirming word is itself a complete block and must be counted now, as blockBits_
      // starts again from the next bit.
      block();
      return;
    }
  }
  candidate_ = true;
  candidateBit_ = bits_;
  candidatePosition_ = p;
}

void Parser::block() {
  const uint16_t s = Syndrome(shift_);
  bool pass = s == kSyndromes[static_cast<size_t>(position_)];
  if (position_ == 2) pass = pass || s == kSyndromes[4];
  valid_[static_cast<size_t>(position_)] = pass;
  // Stored even when the check failed; users must look at valid_ first.
  data_[static_cast<size_t>(position_)] = static_cast<uint16_t>(shift_ >> 10);
  if (pass) {
    ++goodBlocks_;
    badRun_ = 0;
    sinceGood_ = 0;
  } else {
    ++badBlocks_;
    if (++badRun_ >= kLoseSyncBlocks) {
      synced_ = false;
      candidate_ = false;
      valid_.fill(false);
      return;
    }
  }
  if (position_ == 3) {
    group();
    // Keeps blocks of this group from being combined with those of the next.
    valid_.fill(false);
  }
  position_ = (position_ + 1) % 4;
}

void Parser::group() {
  if (valid_[0]) programIdentification(data_[0]);
  // A lost block A doesn't stop decoding: the group is then taken to belong to the current
  // station.
  if (info_.PI == 0 || !valid_[1]) return;
  // Groups from a station not yet confirmed must not write into the present one's name or text.
  if (valid_[0] && data_[0] != info_.PI) return;
  const uint16_t b = data_[1];
  // The top four bits are the group type. Below 4096 it is 0, in both versions; 0x2800 is type 2
  // with the version B bit set.
  if (b < 4096) {
    if (valid_[3]) stationName(b, data_[3]);
  } else if ((b >> 12) == 2) {
    radioText(b, ((b >> 11) & 1) != 0);
  }
}

// A new value counts when two readable block As in a row carry it; seeing the current one in
// between drops the candidate. Replacing a station raises the version twice, as clearStation
// publishes an empty record first.
void Parser::programIdentification(uint16_t pi) {
  if (pi == info_.PI) {
    piCandidate_ = 0;
  } else if (pi == piCandidate_) {
    piCandidate_ = 0;
    clearStation();
    setInfo(Info{pi, {}, {}});
  } else {
    piCandidate_ = pi;
  }
}

void Parser::stationName(uint16_t b, uint16_t d) {
  const int s = b & 3;
  // Segment 0 starts afresh at any time. Any other break in the order sets nameNext_ to 4, which
  // no segment number equals, so a name never mixes two passes.
  if (s == 0) nameNext_ = 0;
  if (s != nameNext_) {
    nameNext_ = 4;
    return;
  }
  name_[static_cast<size_t>(2 * s)] = static_cast<uint8_t>(d >> 8);
  name_[static_cast<size_t>(2 * s + 1)] = static_cast<uint8_t>(d & 0xFF);
  if (++nameNext_ < 4) return;
  nameNext_ = 4;
  Info next = info_;
  next.Station = mapBytes(name_);
  setInfo(std::move(next));
}

void Parser::radioText(uint16_t b, bool versionB) {
  const bool f = ((b >> 4) & 1) != 0;
  // A changed flag announces a new text, so segments of the old one must not count towards it.
  if (!textStarted_ || f != textFlag_) {
    textStarted_ = true;
    textFlag_ = f;
    textMask_ = 0;
    passLast_ = 0;
    previousPassLast_ = -1;
  }
  const int a = b & 15;
  const int per = versionB ? 2 : 4;
  auto segmentsIn = [this](int count) {
    for (int i = 0; i < count; ++i) {
      if ((textMask_ & (1u << i)) == 0) return false;
    }
    return true;
  };
  // A lower segment number means a new pass has begun. A text without a carriage return is
  // published when its segments are complete and two passes ended at the same one: after 0..3
  // twice, the next 0 publishes 4 * 4 = 16 characters.
  if (a < passLast_) {
    if (!textTerminated_ && segmentsIn(passLast_ + 1) && passLast_ == previousPassLast_) {
      publishText((passLast_ + 1) * per);
    }
    previousPassLast_ = passLast_;
    passLast_ = 0;
  }
  passLast_ = std::max(passLast_, a);
  if (versionB) {
    if (!valid_[3]) return;
    text_[static_cast<size_t>(2 * a)] = static_cast<uint8_t>(data_[3] >> 8);
    text_[static_cast<size_t>(2 * a + 1)] = static_cast<uint8_t>(data_[3] & 0xFF);
  } else {
    if (!valid_[2] || !valid_[3]) return;
    text_[static_cast<size_t>(4 * a)] = static_cast<uint8_t>(data_[2] >> 8);
    text_[static_cast<size_t>(4 * a + 1)] = static_cast<uint8_t>(data_[2] & 0xFF);
    text_[static_cast<size_t>(4 * a + 2)] = static_cast<uint8_t>(data_[3] >> 8);
    text_[static_cast<size_t>(4 * a + 3)] = static_cast<uint8_t>(data_[3] & 0xFF);
  }
  textMask_ |= 1u << a;
  const int limit = versionB ? 32 : 64;
  int need = 16;
  int length = limit;
  for (int i = 0; i < limit; ++i) {
    // The mask test skips stale bytes in text_. For "HELLO" and a return in version B, the return
    // is at 5, so need is 3 segments and length is 5.
    if ((textMask_ & (1u << (i / per))) != 0 && text_[static_cast<size_t>(i)] == 13) {
      need = i / per + 1;
      length = i;
      break;
    }
  }
  if (segmentsIn(need)) {
    textTerminated_ = true;
    publishText(length);
  }
}

void Parser::publishText(int length) {
  length = std::min(length, 64);
  int end = 0;
  while (end < length && text_[static_cast<size_t>(end)] != 13) ++end;
  Info next = info_;
  next.Text = mapBytes(std::span<const uint8_t>(text_.data(), static_cast<size_t>(end)));
  setInfo(std::move(next));
  // The next publication needs a complete new set of segments.
  textMask_ = 0;
}

// Old bytes may stay in name_ and text_, because nameNext_ = 4 and an empty mask keep them from
// being used.
void Parser::clearStation() {
  piCandidate_ = 0;
  nameNext_ = 4;
  textMask_ = 0;
  textStarted_ = false;
  passLast_ = 0;
  previousPassLast_ = -1;
  textTerminated_ = false;
  setInfo(Info{});
}

void Parser::setInfo(Info next) {
  // Stations repeat their data constantly; equal records must not raise the version, or callers
  // would copy for nothing.
  if (next == info_) return;
  info_ = std::move(next);
  ++version_;
}

}  // namespace vesk::dsp::rds
