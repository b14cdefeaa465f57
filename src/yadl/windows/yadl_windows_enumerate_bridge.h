#pragma once
// Discovery of what sits beside and above the disks: enclosure services devices, and
// USB root hubs with a table of every USB device below them, through any depth of
// hubs.
#include <cstdint>

#include "win/types.h"
#include "yadl/yadl_record.h"

void yadl_windows_enumerate_ses(yadl_dev_enumeration* list);
void yadl_windows_enumerate_usb(yadl_dev_enumeration* list);

// Adds the devices on ports 1 to `ports` of the hub behind `hub` (and of the hubs
// below it) to the root hub record's table.
void usb_enumerate_hub_ports(yadl_dev* root, win::HANDLE hub, uint32_t ports);

// The language to ask the strings of the device on `port` in: the first LANGID of its
// string descriptor 0, or USB_LANGID_DEFAULT when that cannot be read or lists none.
// A string request with wIndex 0 names no language, and some devices stall it.
uint16_t usb_string_langid(win::HANDLE hub, uint32_t port);
constexpr uint16_t USB_LANGID_DEFAULT = 0x0409; // English (United States)

// A hub counts its ports in one byte (bNumberOfPorts of its descriptor; an xHCI root
// hub's port count is one byte too), so no hub has a port above this. A driver that
// names a higher HighestPortNumber has only this many walked.
constexpr uint32_t USB_HUB_MAX_PORTS = 255;
// The root hub record's table holds this many devices; more are not recorded.
constexpr uint32_t USB_MAX_DEVICES = 32;
// The longest hub name kept, in bytes with its terminator.
constexpr uint32_t USB_NODE_NAME_MAX = 256;
