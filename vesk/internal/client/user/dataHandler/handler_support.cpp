/*
 * Shared steps for the command handlers: visiting every receiver's controls, sending a text reply,
 * and stopping or starting the stream. The visitors take callbacks that return nothing, so their
 * status is Ok whenever they return.
 */
#include "vesk/internal/client/user/dataHandler/handler_support.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace vesk::client::user::dataHandler {

common::Status forEachControl(const Deps& d,
                              const std::function<void(device::streams::ChannelControl&)>& fn) {
  for (int i = 0; i < d.streams->Receivers(); ++i) fn(d.receiverControl(i));
  return common::Ok();
}

common::Status forEachAGC(const Deps& d, const std::function<void(dsp::GainControl&)>& fn) {
  for (int i = 0; i < d.streams->Receivers(); ++i) {
    auto& control = d.receiverControl(i);
    // Both channels of a receiver come before the next receiver, so two receivers give four calls.
    for (int ch : {0, 1}) fn(control.Gain(ch));
  }
  return common::Ok();
}

common::Status forEachRxModem(const Deps& d,
                              const std::function<void(dsp::modem::ModemControl&)>& fn) {
  for (auto& m : d.rxModems()) fn(*m);
  return common::Ok();
}

common::Status writeText(const Deps& d, std::string_view text, std::string_view step) {
  if (auto st = d.out->WriteMessage(client::MessageType::Text, text); !st) {
    // The step name prefixes the message, while %w keeps the original error reachable.
    return common::Fail(common::Errorf("%s: %w", step, st.error()));
  }
  return common::Ok();
}

// Unkeying comes first because the switch to receive needs a radio that still streams.
void stopStreaming(const Deps& d) {
  unkeyTransmitter(*d.streams);
  d.driver->Stop();
  stopReceivers(*d.streams);
  d.tx().Stop();
}

void startStreaming(const common::Context& ctx, const Deps& d) {
  d.driver->Start();
  startReceivers(ctx, *d.streams);
  d.tx().Start(ctx);
}

}  // namespace vesk::client::user::dataHandler
