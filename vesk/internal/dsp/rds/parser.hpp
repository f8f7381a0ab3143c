#pragma once
// The RDS group parser: takes the demodulated data bits one at a time, finds the 26-bit block
// boundaries by their checkwords, assembles groups of four blocks and decodes the programme
// identification, the programme service name (groups 0A/0B) and the radio text (groups 2A/2B).
// Blocks that fail their check are discarded, never corrected.
// Thread-safety: owned by one Demodulator and used only on its processing task.

#include <array>
#include <cstdint>
#include <string>

namespace vesk::dsp::rds {

// The station information decoded so far; PI 0 means none.
struct Info {
  uint16_t PI = 0;
  std::string Station;  // programme service name, at most 8 characters, UTF-8
  std::string Text;     // radio text, at most 64 characters, UTF-8

  bool operator==(const Info&) const = default;
};

// The syndrome of a 26-bit word: the word times x^10 modulo the RDS generator polynomial.
uint16_t Syndrome(uint32_t word);
// The 10-bit checkword of 16 information bits for an offset word (A, B, C, C' or D): used by
// signal generators; the parser itself only checks syndromes.
uint16_t Checkword(uint16_t info, uint16_t offsetWord);
// The UTF-8 text of one byte of the RDS basic character set.
std::string_view RdsCharacter(uint8_t c);

inline constexpr uint16_t kOffsetA = 0x0FC;
inline constexpr uint16_t kOffsetB = 0x198;
inline constexpr uint16_t kOffsetC = 0x168;
inline constexpr uint16_t kOffsetD = 0x1B4;
inline constexpr uint16_t kOffsetCPrime = 0x350;

class Parser {
 public:
  Parser() = default;

  // One data bit, in order of reception.
  void Push(bool bit);
  // Clears the station and the block synchronisation.
  void Reset();

  const Info& GetInfo() const { return info_; }
  uint64_t Version() const { return version_; }
  bool Synced() const { return synced_; }
  int GoodBlocks() const { return goodBlocks_; }
  int BadBlocks() const { return badBlocks_; }

 private:
  void search();
  void block();
  void group();
  void programIdentification(uint16_t pi);
  void stationName(uint16_t b, uint16_t d);
  void radioText(uint16_t b, bool versionB);
  void publishText(int length);
  void clearStation();
  void setInfo(Info next);

  Info info_;
  uint64_t version_ = 0;
  uint32_t shift_ = 0;
  int64_t bits_ = 0;
  bool synced_ = false;
  int blockBits_ = 0;
  int position_ = 0;
  int badRun_ = 0;
  int sinceGood_ = 0;
  int goodBlocks_ = 0;
  int badBlocks_ = 0;
  bool candidate_ = false;
  int64_t candidateBit_ = 0;
  int candidatePosition_ = 0;
  std::array<uint16_t, 4> data_{};
  std::array<bool, 4> valid_{};
  uint16_t piCandidate_ = 0;
  std::array<uint8_t, 8> name_{};
  int nameNext_ = 4;  // 4: wait for segment 0
  std::array<uint8_t, 64> text_{};
  uint32_t textMask_ = 0;
  bool textFlag_ = false;
  bool textStarted_ = false;
  int passLast_ = 0;
  int previousPassLast_ = -1;
  bool textTerminated_ = false;
};

}  // namespace vesk::dsp::rds
