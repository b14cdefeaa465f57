// The root hub above a USB bridge, as the USB hub driver answers for it: hub
// information, the connection on each port with the device's descriptors, and
// connection names. The bridge sits on one port; the others are empty.
#include "sim/usb_hub.h"

#include <algorithm>
#include <cstring>

#include "sim/layouts/usb.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {
namespace {

namespace L = layout;

// Going through memcpy lets a T be read from a request buffer of any alignment; the caller must
// have checked that sizeof(T) bytes are there.
template <class T> T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> void store(uint8_t* p, const T& v) {
    std::memcpy(p, &v, sizeof v);
}

// Widens each byte to a little-endian UTF-16 unit with a zero high byte, which holds for ASCII
// text but would split a multi-byte UTF-8 character into several units. "USB" becomes 8, 3, 'U',
// 0, 'S', 0, 'B', 0.
std::vector<uint8_t> string_descriptor(const std::string& s) {
    // bLength counts the two header bytes and the UTF-16 units; at most 255 bytes.
    size_t units = std::min<size_t>(s.size(), 126);
    // With 126 units the length is 254, the largest even value a byte holds; 127 units would make
    // 256 and wrap to 0.
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units), 3};
    for (size_t i = 0; i < units; ++i) {
        d.push_back(static_cast<uint8_t>(s[i]));
        d.push_back(0);
    }
    return d;
}

class UsbRootHubDriver : public Driver {
  public:
    UsbRootHubDriver(const Controller& bridge, UsbHubPort port)
        : bridge_(bridge), port_(std::move(port)) {}
    const char* name() const override { return "usb_root_hub"; }

    win::DWORD ioctl(const OpenTarget&, IoRequest& r) override {
        switch (r.code) {
        case win::IOCTL_USB_GET_HUB_INFORMATION_EX:
            return hub_information(r);
        case win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION:
            return connection_information(r);
        case win::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION:
            return descriptor(r);
        case win::IOCTL_USB_GET_NODE_CONNECTION_NAME:
            return connection_name(r);
        default:
            return win::ERROR_INVALID_FUNCTION;
        }
    }

  private:
    win::DWORD hub_information(IoRequest& r) const {
        if (r.out == nullptr || r.out_len < sizeof(L::USB_HUB_INFORMATION_EX))
            return win::ERROR_INSUFFICIENT_BUFFER;
        L::USB_HUB_INFORMATION_EX info{};
        info.HubType = L::kUsbHubTypeRoot;
        info.HighestPortNumber = static_cast<uint16_t>(port_.ports);
        info.u.Usb30HubDescriptor.bLength = sizeof(L::USB_30_HUB_DESCRIPTOR);
        info.u.Usb30HubDescriptor.bDescriptorType = 0x2A; // SuperSpeed hub descriptor
        info.u.Usb30HubDescriptor.bNumberOfPorts = static_cast<uint8_t>(port_.ports);
        store(r.out, info);
        r.returned = sizeof info;
        return win::ERROR_SUCCESS;
    }

    // The port a request names: 1 to the number of ports.
    bool valid_port(uint32_t index) const { return index >= 1 && index <= port_.ports; }

    // Used by both connection_information and descriptor, so a caller sees the same ids and string
    // indexes whichever way it asks.
    L::USB_DEVICE_DESCRIPTOR device_descriptor() const {
        L::USB_DEVICE_DESCRIPTOR d{};
        d.bLength = sizeof d;
        d.bDescriptorType = 1;
        d.bcdUSB = 0x0320;
        d.bMaxPacketSize0 = 9; // 2^9 bytes, as SuperSpeed devices say it
        d.idVendor = bridge_.vendor_id;
        d.idProduct = bridge_.device_id;
        d.bcdDevice = 0x0100;
        d.iManufacturer = 1;
        d.iProduct = 2;
        // Index 0 tells the host that there is no serial string. Index 3 has to agree with the
        // order in which descriptor() picks the strings.
        d.iSerialNumber = port_.serial.empty() ? 0 : 3;
        d.bNumConfigurations = 1;
        return d;
    }

    win::DWORD connection_information(IoRequest& r) const {
        constexpr uint32_t size = sizeof(L::USB_NODE_CONNECTION_INFORMATION);
        if (r.in == nullptr || r.in_len < size || r.out == nullptr || r.out_len < size)
            return win::ERROR_INSUFFICIENT_BUFFER;
        uint32_t index = load<uint32_t>(r.in);
        if (!valid_port(index))
            return win::ERROR_INVALID_PARAMETER;
        L::USB_NODE_CONNECTION_INFORMATION info{};
        info.ConnectionIndex = index;
        // An empty port is a successful answer here, so a caller can walk ports 1 to
        // HighestPortNumber without special cases; descriptor() refuses the same port with
        // ERROR_DEVICE_NOT_CONNECTED.
        if (index != port_.port) {
            store(r.out, info); // no device connected
            r.returned = size;
            return win::ERROR_SUCCESS;
        }
        info.DeviceDescriptor = device_descriptor();
        info.CurrentConfigurationValue = 1;
        info.DeviceAddress = static_cast<uint16_t>(index);
        info.ConnectionStatus = L::kUsbDeviceConnected;
        // The bulk-in and bulk-out pipes of the mass storage interface, as far as
        // the buffer has room for them.
        L::USB_PIPE_INFO pipes[2] = {{{7, 5, 0x81, 2, 1024, 0}, 0}, {{7, 5, 0x02, 2, 1024, 0}, 0}};
        // The size check above keeps this subtraction from wrapping. The division rounds down, so
        // space for one and a half entries gives room 1, and NumberOfOpenPipes then says 1: it
        // counts the entries written, not the pipes the device has.
        uint32_t room = (r.out_len - size) / sizeof(L::USB_PIPE_INFO);
        info.NumberOfOpenPipes = std::min<uint32_t>(room, 2);
        store(r.out, info);
        for (uint32_t i = 0; i < info.NumberOfOpenPipes; ++i)
            store(r.out + size + i * sizeof(L::USB_PIPE_INFO), pipes[i]);
        r.returned =
            size + info.NumberOfOpenPipes * static_cast<uint32_t>(sizeof(L::USB_PIPE_INFO));
        return win::ERROR_SUCCESS;
    }

    win::DWORD descriptor(IoRequest& r) const {
        constexpr uint32_t size = sizeof(L::USB_DESCRIPTOR_REQUEST);
        if (r.in == nullptr || r.in_len < size || r.out == nullptr || r.out_len < size)
            return win::ERROR_INSUFFICIENT_BUFFER;
        auto req = load<L::USB_DESCRIPTOR_REQUEST>(r.in);
        if (!valid_port(req.ConnectionIndex))
            return win::ERROR_INVALID_PARAMETER;
        if (req.ConnectionIndex != port_.port)
            return win::ERROR_DEVICE_NOT_CONNECTED;
        // The high byte is the descriptor type and the low byte its index: 0x0302 asks for string
        // 2, the product name.
        uint8_t type = static_cast<uint8_t>(req.SetupPacket.wValue >> 8);
        uint8_t index = static_cast<uint8_t>(req.SetupPacket.wValue);
        std::vector<uint8_t> d;
        if (req.SetupPacket.bmRequest != 0x80 && req.SetupPacket.bmRequest != 0)
            return win::ERROR_INVALID_PARAMETER;
        if (type == 1) {
            auto dd = device_descriptor();
            d.resize(sizeof dd);
            std::memcpy(d.data(), &dd, sizeof dd);
        } else if (type == 3 && index == 0) {
            d = {4, 3, 0x09, 0x04}; // one language: English (United States)
        } else if (type == 3 && index >= 1 && index <= 3) {
            const std::string& s = index == 1   ? port_.manufacturer
                                   : index == 2 ? port_.product
                                                : port_.serial;
            if (s.empty())
                return win::ERROR_GEN_FAILURE; // the device stalls the request
            d = string_descriptor(s);
        } else {
            return win::ERROR_GEN_FAILURE;
        }
        // The device sends at most wLength bytes, and the caller gets what fits.
        uint32_t n = std::min<uint32_t>(
            {static_cast<uint32_t>(d.size()), req.SetupPacket.wLength, r.out_len - size});
        // Input and output may be one buffer, so the header is moved with memmove, and the request
        // fields were copied into req beforehand. The output is the request followed by the
        // descriptor bytes.
        std::memmove(r.out, r.in, size);
        std::memcpy(r.out + size, d.data(), n);
        // With wLength 255, the 8-byte descriptor of "USB" and a large buffer, n is 8. A buffer of
        // exactly `size` bytes gives n 0 and still succeeds with the header alone.
        r.returned = size + n;
        return win::ERROR_SUCCESS;
    }

    win::DWORD connection_name(IoRequest& r) const {
        constexpr uint32_t size = sizeof(L::USB_NODE_CONNECTION_NAME);
        // Only the 4-byte index is read from the input, so a caller need not pass the whole
        // structure in, while the output must hold all of it.
        if (r.in == nullptr || r.in_len < 4 || r.out == nullptr || r.out_len < size)
            return win::ERROR_INSUFFICIENT_BUFFER;
        uint32_t index = load<uint32_t>(r.in);
        if (!valid_port(index))
            return win::ERROR_INVALID_PARAMETER;
        // No port holds a hub, so every name is empty.
        L::USB_NODE_CONNECTION_NAME name{};
        name.ConnectionIndex = index;
        name.ActualLength = size;
        store(r.out, name);
        r.returned = size;
        return win::ERROR_SUCCESS;
    }

    const Controller& bridge_;
    UsbHubPort port_;
};

} // namespace

// The controller must outlive the returned driver, which refers to it; the port description is
// moved in and belongs to the driver.
std::unique_ptr<Driver> make_usb_root_hub_driver(const Controller& bridge, UsbHubPort port) {
    return std::make_unique<UsbRootHubDriver>(bridge, std::move(port));
}

} // namespace kvsim
