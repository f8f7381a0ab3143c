/*
 * Turns each serial that libftd finds for kUsbDescription into a device with only Serial set; the
 * address fields and flags keep their defaults.
 */
#include "kindrel/internal/scanner/ftdi.hpp"

#include "kindrel/pkg/libftd/libftd.hpp"

namespace kindrel::scanner {

std::vector<models::LockableDevice> Ftdi::Scan(const common::Context&) {
  std::vector<models::LockableDevice> out;
  for (auto& serial : libftd::Discover(std::string(kUsbDescription))) {
    models::LockableDevice d;
    d.Serial = std::move(serial);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kindrel::scanner
