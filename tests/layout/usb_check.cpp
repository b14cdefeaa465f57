// Compile-only: our 32-bit definitions of the USB hub request structures and codes
// against the ones the i686 mingw-w64 headers publish.
#include <cstddef>

#include "sim/layouts/usb.h"
#include "win/ioctl.h"

namespace ours {
// The codes are copied before the Windows headers come in. After that their names are macros, and
// win:: in front of an expanded macro would no longer name our constant. The checks below find
// each code by its index, so both must keep the same order.
constexpr win::DWORD codes[] = {win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION,
                                win::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                                win::IOCTL_USB_GET_NODE_CONNECTION_NAME,
                                win::IOCTL_USB_GET_HUB_INFORMATION_EX};
}

#include <windows.h>

#include <usbioctl.h>

namespace L = kvsim::layout;

// Compares one field by offset and by size, as a field can start in the right place and still have
// the wrong width. The field must have the same name in both structures. The message is built from
// the arguments, for example "USB_HUB_DESCRIPTOR.bNumberOfPorts", and the caller supplies the
// final semicolon.
#define KV_SAME_FIELD(type, field)                                                                 \
    static_assert(offsetof(L::type, field) == offsetof(::type, field), #type "." #field);          \
    static_assert(sizeof(L::type::field) == sizeof(::type::field), #type "." #field " size")

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

static_assert(ours::codes[0] == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION);
static_assert(ours::codes[1] == IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION);
static_assert(ours::codes[2] == IOCTL_USB_GET_NODE_CONNECTION_NAME);
static_assert(ours::codes[3] == IOCTL_USB_GET_HUB_INFORMATION_EX);
// These Windows names are enumerators, not macros, so they can be compared directly without a copy
// taken beforehand.
static_assert(L::kUsbHubTypeRoot == UsbRootHub);
static_assert(L::kUsbDeviceConnected == DeviceConnected);

static_assert(sizeof(L::USB_DEVICE_DESCRIPTOR) == sizeof(::USB_DEVICE_DESCRIPTOR));
KV_SAME_FIELD(USB_DEVICE_DESCRIPTOR, bcdUSB);
KV_SAME_FIELD(USB_DEVICE_DESCRIPTOR, bMaxPacketSize0);
KV_SAME_FIELD(USB_DEVICE_DESCRIPTOR, idVendor);
KV_SAME_FIELD(USB_DEVICE_DESCRIPTOR, idProduct);
KV_SAME_FIELD(USB_DEVICE_DESCRIPTOR, bcdDevice);
KV_SAME_FIELD(USB_DEVICE_DESCRIPTOR, iSerialNumber);
KV_SAME_FIELD(USB_DEVICE_DESCRIPTOR, bNumConfigurations);

static_assert(sizeof(L::USB_ENDPOINT_DESCRIPTOR) == sizeof(::USB_ENDPOINT_DESCRIPTOR));
KV_SAME_FIELD(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize);
KV_SAME_FIELD(USB_ENDPOINT_DESCRIPTOR, bInterval);
// The structures are byte-packed. An endpoint descriptor is 7 bytes, so ScheduleOffset starts at
// the odd offset 7 and the entry is 11 bytes. Natural alignment would move it to 8.
static_assert(sizeof(L::USB_PIPE_INFO) == sizeof(::USB_PIPE_INFO));
KV_SAME_FIELD(USB_PIPE_INFO, ScheduleOffset);

static_assert(sizeof(L::USB_NODE_CONNECTION_INFORMATION) ==
              sizeof(::USB_NODE_CONNECTION_INFORMATION));
KV_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, ConnectionIndex);
KV_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor);
KV_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, CurrentConfigurationValue);
KV_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, LowSpeed);
KV_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, DeviceIsHub);
KV_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, DeviceAddress);
KV_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, NumberOfOpenPipes);
KV_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus);
// Our structure ends where the variable pipe list begins, at 35, so pipe entry n is found at 35 +
// 11 * n.
static_assert(offsetof(::USB_NODE_CONNECTION_INFORMATION, PipeList) ==
              sizeof(L::USB_NODE_CONNECTION_INFORMATION));

static_assert(sizeof(L::USB_DESCRIPTOR_REQUEST) == sizeof(::USB_DESCRIPTOR_REQUEST));
KV_SAME_FIELD(USB_DESCRIPTOR_REQUEST, ConnectionIndex);
KV_SAME_FIELD(USB_DESCRIPTOR_REQUEST, SetupPacket);
// The setup packet follows the 4-byte ConnectionIndex, which puts wValue at 4 + 2 = 6 and wLength
// at 4 + 6 = 10.
static_assert(offsetof(L::USB_DESCRIPTOR_REQUEST, SetupPacket.wValue) ==
              offsetof(::USB_DESCRIPTOR_REQUEST, SetupPacket.wValue));
static_assert(offsetof(L::USB_DESCRIPTOR_REQUEST, SetupPacket.wLength) ==
              offsetof(::USB_DESCRIPTOR_REQUEST, SetupPacket.wLength));
// The descriptor bytes follow the 12-byte request head directly, so our size doubles as the offset
// of the returned data.
static_assert(offsetof(::USB_DESCRIPTOR_REQUEST, Data) == sizeof(L::USB_DESCRIPTOR_REQUEST));

static_assert(sizeof(L::USB_NODE_CONNECTION_NAME) == sizeof(::USB_NODE_CONNECTION_NAME));
KV_SAME_FIELD(USB_NODE_CONNECTION_NAME, ActualLength);
KV_SAME_FIELD(USB_NODE_CONNECTION_NAME, NodeName);

static_assert(sizeof(L::USB_HUB_DESCRIPTOR) == sizeof(::USB_HUB_DESCRIPTOR));
KV_SAME_FIELD(USB_HUB_DESCRIPTOR, bNumberOfPorts);
KV_SAME_FIELD(USB_HUB_DESCRIPTOR, wHubCharacteristics);
KV_SAME_FIELD(USB_HUB_DESCRIPTOR, bRemoveAndPowerMask);
static_assert(sizeof(L::USB_30_HUB_DESCRIPTOR) == sizeof(::USB_30_HUB_DESCRIPTOR));
KV_SAME_FIELD(USB_30_HUB_DESCRIPTOR, wHubDelay);
KV_SAME_FIELD(USB_30_HUB_DESCRIPTOR, DeviceRemovable);

static_assert(sizeof(L::USB_HUB_INFORMATION_EX) == sizeof(::USB_HUB_INFORMATION_EX));
KV_SAME_FIELD(USB_HUB_INFORMATION_EX, HubType);
KV_SAME_FIELD(USB_HUB_INFORMATION_EX, HighestPortNumber);
// The union starts at 6, after a 4-byte type and a 2-byte port number. Its size is that of its
// largest member, the 71-byte USB 2.0 hub descriptor, so this also catches a missing or shortened
// member.
KV_SAME_FIELD(USB_HUB_INFORMATION_EX, u);
