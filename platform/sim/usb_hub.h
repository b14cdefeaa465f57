#pragma once
// The USB hub driver of the root hub a USB bridge hangs below. Hub handles go to
// it, not to the bridge's mass storage driver, as on Windows.
#include <memory>
#include <string>

#include "sim/core.h"

namespace kvsim {

struct UsbHubPort {
    uint32_t ports = 4;                        // HighestPortNumber of the root hub
    uint32_t port = 1;                         // the port the bridge is connected to
    std::string manufacturer, product, serial; // the bridge's string descriptors
};

std::unique_ptr<Driver> make_usb_root_hub_driver(const Controller& bridge, UsbHubPort port);

} // namespace kvsim
