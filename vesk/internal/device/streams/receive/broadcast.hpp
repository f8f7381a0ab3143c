#pragma once
// The JSON events of the receivers and the wide-FM watch that decides when to send them.
// smeter: {"receiver","channel","value"}; wfm_state: {"receiver","channel","stereo","locked",
// "pilot"}; rds: {"receiver","channel","pi","station","text"}; each sent as
// {"event": name, "data": record}. Channel 0 is the main receiver, 1 the sub-receiver.
// Thread-safety: the event builders are pure; a broadcastWatch belongs to one audio task.

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/dsp/modem/modems.hpp"

namespace vesk::device::streams::receive {

struct SmeterData {
  int64_t receiver = 0;
  int64_t channel = 0;
  double value = 0;  // dB
};

struct WfmStateData {
  int64_t receiver = 0;
  int64_t channel = 0;
  bool stereo = false;
  bool locked = false;
  double pilot = 0;
};

struct RdsData {
  int64_t receiver = 0;
  int64_t channel = 0;
  uint16_t pi = 0;
  std::string station;
  std::string text;
};

// {"event": name, "data": record}; a record that does not encode (a NaN level) is logged at
// ERROR and gives an empty text.
std::string event(std::string_view name, const SmeterData& data);
std::string event(std::string_view name, const WfmStateData& data);
std::string event(std::string_view name, const RdsData& data);

// The wfm_state and rds texts of a modem's present broadcast state, for the user's request.
std::string WfmStateEvent(const dsp::modem::Broadcast& b, int64_t receiver, int64_t channel);
std::string RdsEvent(const dsp::modem::Broadcast& b, int64_t receiver, int64_t channel);

class broadcastWatch {
 public:
  // After a demodulated wide-FM block: a wfm_state event when the stereo or pilot-lock state
  // changed, an rds event when the RDS version changed. A full queue loses the event (WARN);
  // the watch is updated all the same.
  // The demodulator is the audio task's own, so the watch reads it without the modem's lock.
  void poll(const dsp::modem::demodulators::BroadcastReceiver& wfm, int64_t receiver,
            int64_t channel, ByteQueue& queue);

 private:
  bool enabled_ = false;
  bool locked_ = false;
  uint64_t version_ = 0;
};

}  // namespace vesk::device::streams::receive
