#pragma once
// The modem of one receive channel, in two sides of separate types: the user's command handlers
// set it and read its state through ModemControl; the receive chain's audio task demodulates and
// the transmitter's request task modulates through ModemParts, whoever builds the channel handing
// each side to its users.
// Thread-safety: this is where the modem's tasks meet; its signal blocks (dsp/modem's two
// halves) take no locks. Demodulate and Demodulator are for the one task that serves
// DemodulatorCommands (or any one task while none serves), Modulate likewise for
// ModulatorCommands; every ModemControl method may be called from any task. The modem has one lock,
// short and never held while anything is built: a setter records its parameter under it and, when
// the current mode uses it, either makes a small step for the current demodulator, which it posts
// at once, or has a new demodulator or modulator designed whole (a mode change, a modulator's
// parameters, the wide-FM rate). That design runs on the setter's task outside the lock, from the
// parameters as they stood, and is posted under the lock unless a newer design of the same half was
// asked for meanwhile; a parameter recorded while it was built has it built again, so what is
// posted never lacks a change. Posts go into the owner's inbox, one setting per kind of change, so
// a newer one replaces what still waits. The owner applies its inbox between two blocks, before it
// chooses the block's path; while nobody serves an inbox, what is posted runs at once on the
// poster. What the readers see
// is one record under the same lock: the setters put the mode, the stereo choice and the number
// of the newest demodulator there, and the demodulating task the wide-FM state after each
// wide-FM block, the station only when it changed; both carry the number of the demodulator
// they came from, so a reader never gets the state of one already replaced. No operation calls
// back into the modem.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/inbox.hpp"
#include "vesk/internal/dsp/modem/modems.hpp"

namespace vesk::device::streams {

class ModemsManager final : public dsp::modem::ModemControl, public dsp::modem::ModemParts {
 public:
  using ModulationType = dsp::modem::ModulationType;

  // The channel's input rate, the lowest (audio processing) rate and the wide-FM rate; none is
  // checked here. Starts with a pass-through demodulator answering -1 and a silent modulator.
  ModemsManager(double sampleRateHz, double lowestSampleRateHz, double wfmSampleRateHz);

  // The tasks' side.
  common::Inbox& DemodulatorCommands() override { return demodulatorCommands_; }
  const dsp::modem::DemodulatorHalf& Demodulator() const override { return demodulator_; }
  void Demodulate(dsp::modem::Signal* signal) override;
  common::Inbox& ModulatorCommands() override { return modulatorCommands_; }
  void Modulate(std::span<std::complex<double>> signal) override;

  // The commands' side.
  std::pair<dsp::modem::Broadcast, bool> Broadcast() const override;
  ModulationType Modulation() const override;
  double Offset() const override;
  void SetAmParams(double index, double cutoffHz, double taps) override;
  void SetCTCSSEnabled(bool on) override;
  void SetCTCSSIndex(int64_t index) override;
  void SetCwPitch(double hz) override;
  void SetDIGlParams(double lowHz, double highHz, double offsetHz, double taps) override;
  void SetDIGuParams(double lowHz, double highHz, double offsetHz, double taps) override;
  void SetLsbParams(double lowHz, double highHz, double taps) override;
  void SetMinSampleRate(double hz) override;
  void SetModulation(ModulationType mode) override;
  void SetNFMParams(double deviationHz, double cutoffHz, double taps) override;
  void SetSampleRate(double hz) override;
  void SetSquelchEnabled(bool on) override;
  void SetSquelchThreshold(double db) override;
  void SetStereo(bool on) override;
  void SetUsbParams(double lowHz, double highHz, double taps) override;
  void SetWfmSampleRate(double hz) override;
  bool Stereo() const override;

  // For tests: the parameter sets as the setters left them, and the modulator half while
  // nobody serves its inbox.
  dsp::modem::Params Parameters() const;
  const dsp::modem::ModulatorHalf& Modulator() const { return modulator_; }

 private:
  using Step = std::function<void(dsp::modem::demodulators::Demodulator&)>;

  // The halves a setter asked to be built, with their tickets; nothing when none is asked.
  struct order {
    std::optional<ModulationType> demodMode;
    std::optional<ModulationType> modMode;
    uint64_t demodTicket = 0;
    uint64_t modTicket = 0;
  };

  // The setters' side. Takes the tickets of the halves asked for; needs mu_.
  order ask(std::optional<ModulationType> demodMode, std::optional<ModulationType> modMode);
  // Builds the halves of o from a copy of params_ outside the lock and posts them under it, each
  // unless a newer design of that half was asked for meanwhile; builds again when a parameter
  // was recorded meanwhile. Takes mu_.
  void build(const order& o);
  // What the newest modulator answers, or while one is built the mode it is built for.
  ModulationType modulatorAnswer() const;
  // A change to the current demodulator; a demodulator handed over later is built with it.
  void handStep(common::Inbox::Setting setting, Step step);
  // A demodulator setting that only changes the current demodulator; takes mu_.
  template <typename T>
  void setDemodulator(T dsp::modem::demodulators::Params::*field, common::Inbox::Setting setting,
                      void (dsp::modem::demodulators::Demodulator::*set)(T), T value);
  // Runs change (which returns the halves to design) under mu_, then builds them without it.
  template <typename F>
  void changeThenBuild(F change);
  // Counts a change to the modulators' parameters and asks for mode's modulator again when it
  // is the one that answers; needs mu_.
  order modulatorChanged(ModulationType mode);
  // Mode picks the parameter set and the modulator that takes the new values; need mu_.
  order setDigParams(ModulationType mode, double lowHz, double highHz, double offsetHz,
                     double taps);
  order setSsbParams(ModulationType mode, double lowHz, double highHz, double taps);

  // The demodulating task's: after a wide-FM block.
  void publishBroadcast();

  // The setters, the demodulating task and the readers meet there; none holds it while a half
  // is built.
  mutable std::mutex mu_;  // guards: params_ to handed_ below, and published_
  dsp::modem::Params params_;
  uint64_t version_ = 0;             // counts the changes to params_
  ModulationType demodMode_ = -1;    // of the newest demodulator posted
  ModulationType demodWanted_ = -1;  // of the newest demodulator asked for
  ModulationType modMode_ = -1;      // what the newest modulator posted answers
  ModulationType modWanted_ = -1;    // of the newest modulator asked for
  uint64_t demodTicket_ = 0;         // counts the demodulators asked for
  uint64_t modTicket_ = 0;           // counts the modulators asked for
  uint64_t modHanded_ = 0;           // the ticket of the newest modulator posted
  uint64_t handed_ = 0;              // counts the demodulators handed over, numbering them

  common::Inbox demodulatorCommands_;
  common::Inbox modulatorCommands_;
  dsp::modem::DemodulatorHalf demodulator_;  // the demodulating task's
  dsp::modem::ModulatorHalf modulator_;      // the modulating task's
  // The demodulating task's: the station last published, and the demodulator it counts for.
  uint64_t stationVersion_ = 0;
  uint64_t stationDemodulator_ = 0;

  // The setters' mode, stereo choice and newest demodulator, and the wide-FM state of the
  // demodulating task's last block; under mu_.
  struct Published {
    ModulationType mode = -1;
    bool stereo = false;
    uint64_t handed = 0;
    dsp::broadcast::Stereo pilot;
    uint64_t pilotDemodulator = 0;  // the number of the demodulator it came from
    dsp::rds::Info station;
    uint64_t stationVersion = 0;
    uint64_t stationDemodulator = 0;
  };
  Published published_;
};

std::shared_ptr<ModemsManager> NewModemsManager(double sampleRateHz, double lowestSampleRateHz,
                                                double wfmSampleRateHz);

}  // namespace vesk::device::streams
