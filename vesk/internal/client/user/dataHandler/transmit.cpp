/*
 * Carries out decoded transmit commands on the switcher, the keyer and the tuner that Deps points
 * to. The handlers keep no state between calls. Hardware that may be absent is a null pointer in
 * Deps, tested before use. Integers are narrowed here, just before the hardware call.
 */
#include "vesk/internal/client/user/dataHandler/transmit.hpp"

#include <algorithm>

#include "common/json/json.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/handler_support.hpp"
#include "vesk/internal/device/streams/switcher.hpp"

namespace vesk::client::user::dataHandler {

common::Status handleEnableTx(const common::Context& ctx, const Deps& d,
                              const payload::EnableTx& v) {
  if (!d.restrictions.txEnabled) {
    logs::Warnf("handleEnableTx:tx disabled for this session");
    return common::Ok();
  }
  d.tx().Clear();
  device::streams::SwitchControl* sw = d.streams->RxTx();
  if (!sw) return common::Ok();
  device::streams::DoneSignal done;
  if (v.enabled) {
    sw->TX();
    done = sw->DoneTx();
  } else {
    sw->RX();
    done = sw->DoneRx();
  }
  // Ends at the signal, at the time-out or when ctx is cancelled. The result is dropped, so the
  // caller gets Ok in each case.
  auto [wait, cancel] = common::WithTimeout(ctx, kTxSwitchWait, *d.clock);
  (void)done->Recv(wait);
  cancel();
  return common::Ok();
}

// The pitch comes before the keyer test because receivers need it on models without a keyer too.
common::Status handleCwParams(const Deps& d, const payload::CwParams& v) {
  (void)forEachRxModem(d, [&](auto& m) { m.SetCwPitch(v.pitch); });
  if (!d.cw) return common::Ok();
  SdrContinuosWave r;
  r.Enable = v.enabled;
  r.Iambic = v.iambic;
  r.RevPaddle = v.reversePaddle;
  r.BreakInEna = v.breakInEnabled;
  r.BreakInterv = v.breakInTimeout;
  r.PttDelay = v.cwPttDelay;
  r.Type = v.typeB;
  r.Wpm = v.speed;
  r.Freq = v.pitch;
  r.Tau = v.ramp;
  r.Dot = v.dot;
  r.Dash = v.dash;
  r.Pause = v.dashDotPause;
  d.cw->SetCwParams(r);
  return common::Ok();
}

common::Status handleCwSigns(const Deps& d, const payload::CwSigns& v) {
  if (!d.cw) return common::Ok();
  const auto& signs = v.signs;
  // 45 signs go out as 20, 20 and 5. An empty list never enters the loop and makes no call.
  for (size_t at = 0; at < signs.size(); at += CwSigns::kMaxSigns) {
    const size_t n = std::min(CwSigns::kMaxSigns, signs.size() - at);
    CwSigns chunk{};
    for (size_t j = 0; j < n; ++j) {
      const auto& s = signs[at + j];
      chunk.Signs[j].State = saturate<uint8_t>(s.state);
      chunk.Signs[j].Type = saturate<uint8_t>(s.type);
      chunk.Signs[j].Time = saturate<uint16_t>(s.time);
    }
    // Length counts bytes, not signs: 1 for State, 1 for Type and 2 for Time, so 20 signs give 80.
    chunk.Length = static_cast<uint16_t>(4 * n);
    d.cw->AddSigns(chunk);
  }
  return common::Ok();
}

common::Status handleCwExt(const Deps& d, const payload::CwExt& v) {
  if (!d.cw) return common::Ok();
  CwExt key;
  key.Pressed = v.pressed ? 1 : 0;
  key.Ms = saturate<uint32_t>(v.ms);
  d.cw->SetCwExt(key);
  return common::Ok();
}

common::Status handleAtuAvailable(const Deps& d, const payload::AtuAvailable&) {
  const bool available = d.tuner && d.tuner->TunerInfo();
  if (auto st = writeText(d, available ? kAtuAvailable : kAtuUnavailable, "write atu available");
      !st) {
    // Returning here keeps the log line below for answers that were sent.
    return st;
  }
  logs::Infof("atu_available: sent enabled %v", available);
  return common::Ok();
}

common::Status handleAtuParam(const Deps& d, const payload::AtuParam& v) {
  if (!d.tuner) return writeText(d, kAtuUnavailable, "write atu available");
  // Tests presence, not value: direct 0 is a setting, while a missing or null field turns the
  // command into a query.
  if (v.l && v.c && v.direct) {
    AtuParam p;
    p.L = saturate<uint16_t>(*v.l);
    p.C = saturate<uint16_t>(*v.c);
    p.Direct = saturate<uint8_t>(*v.direct);
    d.tuner->SetParam(p);
    return common::Ok();
  }
  auto info = d.tuner->TunerInfo();
  if (!info) return common::Fail(common::Error("nil tuner info"));
  // The identity is already JSON and goes in as it is; text that is not valid JSON makes sendEvent
  // fail.
  return sendEvent(*d.out, "atu_info", common::json::Raw(std::move(*info)), "tuner info");
}

}  // namespace vesk::client::user::dataHandler
