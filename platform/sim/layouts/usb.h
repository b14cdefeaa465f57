#pragma once
// USB hub request structures as a 32-bit Windows hub driver sees them (all packed
// to 1 byte, as the USB headers pack them). Our own definitions with fixed-width
// fields; tests/layout/usb_check.cpp holds them against the mingw-w64 headers.
#include <cstdint>

namespace kvsim::layout {

#pragma pack(push, 1)

struct USB_DEVICE_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

struct USB_ENDPOINT_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
};
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

struct USB_PIPE_INFO {
    USB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
    uint32_t ScheduleOffset;
};
static_assert(sizeof(USB_PIPE_INFO) == 11);

// IOCTL_USB_GET_NODE_CONNECTION_INFORMATION; the pipe list follows the 35 bytes.
// ConnectionStatus is an enumeration (4 bytes): 0 no device connected, 1 connected.
struct USB_NODE_CONNECTION_INFORMATION {
    uint32_t ConnectionIndex;
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    uint8_t CurrentConfigurationValue;
    uint8_t LowSpeed;
    uint8_t DeviceIsHub;
    uint16_t DeviceAddress;
    uint32_t NumberOfOpenPipes;
    uint32_t ConnectionStatus;
};
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) == 35);

// IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION; the descriptor follows the 12 bytes.
struct USB_DESCRIPTOR_REQUEST {
    uint32_t ConnectionIndex;
    struct {
        uint8_t bmRequest;
        uint8_t bRequest;
        uint16_t wValue;
        uint16_t wIndex;
        uint16_t wLength;
    } SetupPacket;
};
static_assert(sizeof(USB_DESCRIPTOR_REQUEST) == 12);

// IOCTL_USB_GET_NODE_CONNECTION_NAME; the UTF-16 name runs on past the structure.
struct USB_NODE_CONNECTION_NAME {
    uint32_t ConnectionIndex;
    uint32_t ActualLength;
    char16_t NodeName[1];
};
static_assert(sizeof(USB_NODE_CONNECTION_NAME) == 10);

struct USB_HUB_DESCRIPTOR {
    uint8_t bDescriptorLength;
    uint8_t bDescriptorType;
    uint8_t bNumberOfPorts;
    uint16_t wHubCharacteristics;
    uint8_t bPowerOnToPowerGood;
    uint8_t bHubControlCurrent;
    uint8_t bRemoveAndPowerMask[64];
};
static_assert(sizeof(USB_HUB_DESCRIPTOR) == 71);

struct USB_30_HUB_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bNumberOfPorts;
    uint16_t wHubCharacteristics;
    uint8_t bPowerOnToPowerGood;
    uint8_t bHubControlCurrent;
    uint8_t bHubHdrDecLat;
    uint16_t wHubDelay;
    uint16_t DeviceRemovable;
};
static_assert(sizeof(USB_30_HUB_DESCRIPTOR) == 12);

// IOCTL_USB_GET_HUB_INFORMATION_EX. HubType is an enumeration (4 bytes): 1 root
// hub, 2 USB 2.0 hub, 3 USB 3.0 hub.
struct USB_HUB_INFORMATION_EX {
    uint32_t HubType;
    uint16_t HighestPortNumber;
    union {
        USB_HUB_DESCRIPTOR UsbHubDescriptor;
        USB_30_HUB_DESCRIPTOR Usb30HubDescriptor;
    } u;
};
static_assert(sizeof(USB_HUB_INFORMATION_EX) == 77);

#pragma pack(pop)

constexpr uint32_t kUsbHubTypeRoot = 1;
constexpr uint32_t kUsbDeviceConnected = 1;

} // namespace kvsim::layout
