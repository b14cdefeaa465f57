#pragma once
// USB hub trees and the USB hub driver that answers for them. A tree is a root hub
// with the hubs below it, through any depth; each hub's ports hold nothing, a hub, a
// USB bridge (a storage controller of the machine) or another USB device. Hub handles
// go to the hub driver, not to a bridge's mass storage driver, as on Windows.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/drivers/driver.h"

namespace kvsim {

// What is plugged into one port of a hub, with the faults of its requests.
struct UsbPortDevice {
    enum class Kind { Device, Hub, Bridge } kind = Kind::Device;
    uint16_t vendor_id = 0, product_id = 0;
    std::string manufacturer, product, serial; // string descriptors; empty: none
    // String descriptor 0, the languages of the device's strings. A string request
    // whose wIndex names none of them stalls; wIndex 0 is taken as the device's first
    // language unless the device stalls without one.
    std::vector<uint16_t> langids{0x0409};
    bool stalls_without_langid = false;
    int hub = -1; // Kind::Hub: the hub's index in the tree
    // Faults (the entry's "settings" in the machine file).
    bool fail_connection_information = false; // IOCTL_USB_GET_NODE_CONNECTION_INFORMATION
    bool fail_serial = false;                 // the serial string descriptor request stalls
    std::optional<uint8_t> serial_length;     // bLength the serial string descriptor says
    bool fail_name = false;                   // every IOCTL_USB_GET_NODE_CONNECTION_NAME
    bool fail_name_with_length = false;       // the name request with room for the name
    std::optional<uint32_t> name_length;      // ActualLength every name answer says
    bool name_length_beyond_buffer = false;   // the full answer says more than fits
};

struct UsbHub {
    std::string id;     // the machine file's id; the implicit root hub of a bridge: ""
    uint32_t ports = 4; // HighestPortNumber
    int parent = -1;    // index of the hub above; -1 for the root hub
    uint32_t parent_port = 0;
    std::string name;                  // interface path without "\\?\", as the hub above names it
    bool fail_hub_information = false; // IOCTL_USB_GET_HUB_INFORMATION_EX
    uint32_t highest_port_number = 0;  // answered instead of `ports` when not 0
    std::map<uint32_t, UsbPortDevice> devices; // by port, 1 to `ports`
};

struct UsbTree {
    std::vector<UsbHub> hubs; // [0] the root hub
    std::unique_ptr<Driver> driver;
};

// The hub driver of one tree; a handle's OpenTarget names the hub (`usb`, `disk`).
std::unique_ptr<Driver> make_usb_hub_driver(const UsbTree& tree);

// Reads the "settings" of a port entry (a hub, a device, a bridge's "usb"). Throws
// MachineError naming the field.
void read_usb_port_settings(const json& settings, UsbPortDevice& d);

} // namespace kvsim
