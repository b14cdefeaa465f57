#pragma once
// The USB hub requests discovery sends, at their 32-bit offsets (the USB structures
// are packed to one byte): hub information, the connection on a port with the
// device descriptor, a string descriptor from the device, and the name of a hub
// connected to a port.
#include <cstdint>

// USB_HUB_INFORMATION_EX
constexpr uint32_t USB_HUB_INFO_HUB_TYPE = 0;     // u32: 1 root hub
constexpr uint32_t USB_HUB_INFO_HIGHEST_PORT = 4; // u16
constexpr uint32_t USB_HUB_INFO_SIZE = 77;
constexpr uint32_t USB_HUB_TYPE_ROOT = 1;

// USB_NODE_CONNECTION_INFORMATION, in a buffer with room for the pipe list
constexpr uint32_t USB_CONN_INDEX = 0;
constexpr uint32_t USB_CONN_ID_VENDOR = 4 + 8;     // device descriptor idVendor
constexpr uint32_t USB_CONN_ID_PRODUCT = 4 + 10;   // idProduct
constexpr uint32_t USB_CONN_SERIAL_INDEX = 4 + 16; // iSerialNumber
constexpr uint32_t USB_CONN_DEVICE_IS_HUB = 24;
constexpr uint32_t USB_CONN_STATUS = 31; // u32: 0 no device connected
constexpr uint32_t USB_CONN_INFO_SIZE = 35;
constexpr uint32_t USB_CONN_BUFFER = 1024;

// USB_DESCRIPTOR_REQUEST; the descriptor follows the 12 bytes
constexpr uint32_t USB_DESC_CONNECTION_INDEX = 0;
constexpr uint32_t USB_DESC_BM_REQUEST = 4;
constexpr uint32_t USB_DESC_B_REQUEST = 5;
constexpr uint32_t USB_DESC_W_VALUE = 6;
constexpr uint32_t USB_DESC_W_INDEX = 8;
constexpr uint32_t USB_DESC_W_LENGTH = 10;
constexpr uint32_t USB_DESC_DATA = 12;
constexpr uint32_t USB_DESC_BUFFER = 1024;
constexpr uint16_t USB_STRING_DESCRIPTOR = 0x0300; // wValue: type 3 in the high byte
// A string descriptor: bLength, bDescriptorType, then UTF-16 units.
constexpr uint32_t USB_STRING_UNITS = 2;

// USB_NODE_CONNECTION_NAME; the UTF-16 name follows ActualLength
constexpr uint32_t USB_NAME_CONNECTION_INDEX = 0;
constexpr uint32_t USB_NAME_ACTUAL_LENGTH = 4;
constexpr uint32_t USB_NAME_NODE_NAME = 8;
constexpr uint32_t USB_NAME_SIZE = 10;
