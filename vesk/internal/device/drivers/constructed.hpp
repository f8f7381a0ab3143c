#pragma once
// What a model constructor hands the core: the device's stream storage and the driver, and for
// BrekFw93 and Vek1Fw93 also the telemetry and front-panel listeners from which the core builds
// the antenna tuner. Every constructor takes (context, the outbox for the user, device record),
// starts its tasks on the context, and on failure returns only the error. Thread-safety: plain
// values handed over once.

#include <memory>

namespace vesk::device::streams {
class Storage;
}  // namespace vesk::device::streams

namespace vesk::device::sensors {
class SensorsReader;
}  // namespace vesk::device::sensors

namespace vesk::device::buttons {
class Buttons;
}  // namespace vesk::device::buttons

namespace vesk::device::drivers {

template <typename D>
struct Constructed {
  std::shared_ptr<streams::Storage> streams;
  std::shared_ptr<D> driver;
};

template <typename D>
struct ConstructedWithInputs : Constructed<D> {
  std::shared_ptr<sensors::SensorsReader> sensors;
  std::shared_ptr<buttons::Buttons> buttons;
};

}  // namespace vesk::device::drivers
