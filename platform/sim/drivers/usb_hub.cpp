// The USB hub driver of a hub tree, as it answers on each hub's handle: hub
// information, the connection on each port with the device's descriptors, string
// descriptors, and the names of the hubs connected to ports.
#include "sim/drivers/usb_hub.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sim/drives/json_fields.h"
#include "sim/layouts/usb.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {
namespace {

namespace L = layout;

// Copies bytes because the request buffer carries no alignment promise; the length has to be
// checked before the call.
template <class T> T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> void store(uint8_t* p, const T& v) {
    std::memcpy(p, &v, sizeof v);
}

// Serves both as the index the device descriptor announces for its serial number and as the
// highest string index descriptor() answers.
constexpr uint8_t kStringSerial = 3;
constexpr uint8_t kHubClass = 9;
constexpr uint32_t kHubTypeUsb30 = 3;
// Reported as a name's length when a port is set to claim more than the buffer holds.
constexpr uint32_t kGarbageLength = 0xFFFFFFF0u;

// Builds a string descriptor with one 16-bit unit per byte of `s`, high byte zero: "AB" becomes 06
// 03 41 00 42 00. The cap of 126 units makes the largest length 254, which still fits the one-byte
// bLength.
std::vector<uint8_t> string_descriptor(const std::string& s, std::optional<uint8_t> length) {
    // bLength counts the two header bytes and the UTF-16 units; at most 255 bytes.
    size_t units = std::min<size_t>(s.size(), 126);
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units), 3};
    for (size_t i = 0; i < units; ++i) {
        d.push_back(static_cast<uint8_t>(s[i]));
        d.push_back(0);
    }
    // Only the length byte changes. The vector keeps its real size, so the bytes sent still follow
    // the text.
    if (length)
        d[0] = *length; // a device that lies about its string's length
    return d;
}

// One driver object answers for the whole tree: the handle's disk number selects the hub, and
// ports are looked up within that hub. It changes nothing in the tree, so an answer depends only
// on the request and the loaded settings.
class UsbHubDriver : public Driver {
  public:
    // Keeps a reference, so the tree has to outlive the driver.
    explicit UsbHubDriver(const UsbTree& tree) : tree_(tree) {}
    const char* name() const override { return "usb_hub"; }

    win::DWORD ioctl(const OpenTarget& t, IoRequest& r) override {
        if (t.disk < 0 || static_cast<size_t>(t.disk) >= tree_.hubs.size())
            return win::ERROR_INVALID_FUNCTION;
        const UsbHub& hub = tree_.hubs[static_cast<size_t>(t.disk)];
        switch (r.code) {
        case win::IOCTL_USB_GET_HUB_INFORMATION_EX:
            return hub_information(hub, r);
        case win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION:
            return connection_information(hub, r);
        case win::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION:
            return descriptor(hub, r);
        case win::IOCTL_USB_GET_NODE_CONNECTION_NAME:
            return connection_name(hub, r);
        default:
            return win::ERROR_INVALID_FUNCTION;
        }
    }

  private:
    static win::DWORD hub_information(const UsbHub& hub, IoRequest& r) {
        if (r.out == nullptr || r.out_len < sizeof(L::USB_HUB_INFORMATION_EX))
            return win::ERROR_INSUFFICIENT_BUFFER;
        // Checked after the buffer size, so a buffer that is too small is reported as such even on
        // a hub set to fail.
        if (hub.fail_hub_information)
            return win::ERROR_GEN_FAILURE;
        L::USB_HUB_INFORMATION_EX info{};
        // A hub without a parent, marked by a negative index, is the root hub.
        info.HubType = hub.parent < 0 ? L::kUsbHubTypeRoot : kHubTypeUsb30;
        // A non-zero highest_port_number overrides the real count in this field only. With 4 ports
        // and an override of 10 the hub announces 10, while valid_port() goes on refusing 5 to 10.
        info.HighestPortNumber = static_cast<uint16_t>(
            hub.highest_port_number != 0 ? hub.highest_port_number : hub.ports);
        info.u.Usb30HubDescriptor.bLength = sizeof(L::USB_30_HUB_DESCRIPTOR);
        info.u.Usb30HubDescriptor.bDescriptorType = 0x2A; // SuperSpeed hub descriptor
        info.u.Usb30HubDescriptor.bNumberOfPorts = static_cast<uint8_t>(hub.ports);
        store(r.out, info);
        r.returned = sizeof info;
        return win::ERROR_SUCCESS;
    }

    // The port a request names: 1 to the number of ports.
    static bool valid_port(const UsbHub& hub, uint32_t index) {
        return index >= 1 && index <= hub.ports;
    }
    // Null means an empty port. The pointer refers into the hub's own map, so nothing is copied.
    static const UsbPortDevice* device_on(const UsbHub& hub, uint32_t index) {
        auto it = hub.devices.find(index);
        return it == hub.devices.end() ? nullptr : &it->second;
    }

    // Used both for the connection information and for a device descriptor request, so the two
    // answers agree.
    static L::USB_DEVICE_DESCRIPTOR device_descriptor(const UsbPortDevice& p) {
        L::USB_DEVICE_DESCRIPTOR d{};
        d.bLength = sizeof d;
        d.bDescriptorType = 1;
        // Binary-coded decimal: 0x0320 is USB 3.2.
        d.bcdUSB = 0x0320;
        d.bDeviceClass = p.kind == UsbPortDevice::Kind::Hub ? kHubClass : 0;
        d.bDeviceProtocol = p.kind == UsbPortDevice::Kind::Hub ? 3 : 0;
        d.bMaxPacketSize0 = 9; // 2^9 bytes, as SuperSpeed devices say it
        d.idVendor = p.vendor_id;
        d.idProduct = p.product_id;
        d.bcdDevice = 0x0100;
        // Index 0 tells the host that there is no such string. The non-zero indexes here must
        // match the ones descriptor() maps back to manufacturer, product and serial.
        d.iManufacturer = p.manufacturer.empty() ? 0 : 1;
        d.iProduct = p.product.empty() ? 0 : 2;
        d.iSerialNumber = p.serial.empty() ? 0 : kStringSerial;
        d.bNumConfigurations = 1;
        return d;
    }

    static win::DWORD connection_information(const UsbHub& hub, IoRequest& r) {
        constexpr uint32_t size = sizeof(L::USB_NODE_CONNECTION_INFORMATION);
        if (r.in == nullptr || r.in_len < size || r.out == nullptr || r.out_len < size)
            return win::ERROR_INSUFFICIENT_BUFFER;
        // The port number is the first field of the request. It is read before anything is stored,
        // so input and output may share one buffer.
        uint32_t index = load<uint32_t>(r.in);
        if (!valid_port(hub, index))
            return win::ERROR_INVALID_PARAMETER;
        L::USB_NODE_CONNECTION_INFORMATION info{};
        info.ConnectionIndex = index;
        const UsbPortDevice* p = device_on(hub, index);
        // An empty port is a success, not an error: apart from the port number the answer is all
        // zeros.
        if (p == nullptr) {
            store(r.out, info); // no device connected
            r.returned = size;
            return win::ERROR_SUCCESS;
        }
        if (p->fail_connection_information)
            return win::ERROR_GEN_FAILURE;
        info.DeviceDescriptor = device_descriptor(*p);
        info.CurrentConfigurationValue = 1;
        info.DeviceIsHub = p->kind == UsbPortDevice::Kind::Hub;
        info.DeviceAddress = static_cast<uint16_t>(index);
        info.ConnectionStatus = L::kUsbDeviceConnected;
        // A bridge's bulk-in and bulk-out pipes of its mass storage interface; a hub's
        // and another device's one interrupt pipe; as far as the buffer has room.
        const L::USB_PIPE_INFO bulk[2] = {{{7, 5, 0x81, 2, 1024, 0}, 0},
                                          {{7, 5, 0x02, 2, 1024, 0}, 0}};
        const L::USB_PIPE_INFO interrupt[1] = {{{7, 5, 0x81, 3, 2, 8}, 0}};
        const bool is_bridge = p->kind == UsbPortDevice::Kind::Bridge;
        const L::USB_PIPE_INFO* pipes = is_bridge ? bulk : interrupt;
        // Cannot wrap, since out_len was checked to be at least `size`. A buffer of exactly `size`
        // has room for no pipe, and a bridge with room for one reports one instead of two.
        uint32_t room = (r.out_len - size) / sizeof(L::USB_PIPE_INFO);
        // The count says how many entries follow in this answer, not how many pipes the device
        // has.
        info.NumberOfOpenPipes = std::min<uint32_t>(room, is_bridge ? 2 : 1);
        store(r.out, info);
        for (uint32_t i = 0; i < info.NumberOfOpenPipes; ++i)
            store(r.out + size + i * sizeof(L::USB_PIPE_INFO), pipes[i]);
        // Covers the fixed part and the pipes actually written, not the whole of the caller's
        // buffer.
        r.returned =
            size + info.NumberOfOpenPipes * static_cast<uint32_t>(sizeof(L::USB_PIPE_INFO));
        return win::ERROR_SUCCESS;
    }

    // String descriptor 0: bLength, type 3, then the LANGIDs (at most 126 fit).
    static std::vector<uint8_t> langid_table(const UsbPortDevice& p) {
        const size_t n = std::min<size_t>(p.langids.size(), 126);
        std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * n), 3};
        for (size_t i = 0; i < n; ++i) {
            d.push_back(static_cast<uint8_t>(p.langids[i]));
            // The high byte goes second, as USB sends 16-bit values low byte first: 0x0409 becomes
            // 09 04.
            d.push_back(static_cast<uint8_t>(p.langids[i] >> 8));
        }
        return d;
    }

    // Whether the device answers a string request with this wIndex.
    static bool speaks(const UsbPortDevice& p, uint16_t langid) {
        // A request that names no language is answered unless the device is set to stall it; any
        // other value must be in the device's list.
        if (langid == 0)
            return !p.stalls_without_langid;
        return std::find(p.langids.begin(), p.langids.end(), langid) != p.langids.end();
    }

    static win::DWORD descriptor(const UsbHub& hub, IoRequest& r) {
        constexpr uint32_t size = sizeof(L::USB_DESCRIPTOR_REQUEST);
        if (r.in == nullptr || r.in_len < size || r.out == nullptr || r.out_len < size)
            return win::ERROR_INSUFFICIENT_BUFFER;
        auto req = load<L::USB_DESCRIPTOR_REQUEST>(r.in);
        if (!valid_port(hub, req.ConnectionIndex))
            return win::ERROR_INVALID_PARAMETER;
        const UsbPortDevice* p = device_on(hub, req.ConnectionIndex);
        if (p == nullptr)
            return win::ERROR_DEVICE_NOT_CONNECTED;
        // wValue carries the descriptor type in its high byte and the index in its low byte:
        // 0x0303 asks for string 3, the serial number.
        uint8_t type = static_cast<uint8_t>(req.SetupPacket.wValue >> 8);
        uint8_t index = static_cast<uint8_t>(req.SetupPacket.wValue);
        std::vector<uint8_t> d;
        // 0x80 is a standard device-to-host request; a field left at 0 is accepted as well.
        if (req.SetupPacket.bmRequest != 0x80 && req.SetupPacket.bmRequest != 0)
            return win::ERROR_INVALID_PARAMETER;
        if (type == 1) {
            auto dd = device_descriptor(*p);
            d.resize(sizeof dd);
            std::memcpy(d.data(), &dd, sizeof dd);
        } else if (type == 3 && index == 0) {
            // The language table is answered whatever wIndex says, since a host reads it before it
            // knows a language.
            d = langid_table(*p);
        } else if (type == 3 && index >= 1 && index <= kStringSerial) {
            const std::string& s = index == 1   ? p->manufacturer
                                   : index == 2 ? p->product
                                                : p->serial;
            if (s.empty() || (index == kStringSerial && p->fail_serial) ||
                !speaks(*p, req.SetupPacket.wIndex))
                return win::ERROR_GEN_FAILURE; // the device stalls the request
            // A false length applies to the serial number alone. A serial of 4 characters with
            // serial_length 200 sends 10 bytes whose first one says 200.
            d = string_descriptor(s, index == kStringSerial ? p->serial_length : std::nullopt);
        } else {
            return win::ERROR_GEN_FAILURE;
        }
        // The device sends at most wLength bytes, and the caller gets what fits.
        uint32_t n = std::min<uint32_t>(
            {static_cast<uint32_t>(d.size()), req.SetupPacket.wLength, r.out_len - size});
        // The request header is echoed in front of the descriptor. memmove allows input and output
        // to be the same memory.
        std::memmove(r.out, r.in, size);
        std::memcpy(r.out + size, d.data(), n);
        // A caller with room for the header alone gets just that, as a success.
        r.returned = size + n;
        return win::ERROR_SUCCESS;
    }

    win::DWORD connection_name(const UsbHub& hub, IoRequest& r) const {
        constexpr uint32_t size = sizeof(L::USB_NODE_CONNECTION_NAME);
        // Only the port number is needed from the input, but the output must hold the whole fixed
        // structure.
        if (r.in == nullptr || r.in_len < 4 || r.out == nullptr || r.out_len < size)
            return win::ERROR_INSUFFICIENT_BUFFER;
        uint32_t index = load<uint32_t>(r.in);
        if (!valid_port(hub, index))
            return win::ERROR_INVALID_PARAMETER;
        const UsbPortDevice* p = device_on(hub, index);
        // Only a port that holds a hub has a name; the others answer an empty one.
        std::string name;
        // at() throws for a hub index outside the tree instead of reading past the list.
        if (p != nullptr && p->kind == UsbPortDevice::Kind::Hub)
            name = tree_.hubs.at(static_cast<size_t>(p->hub)).name;
        if (p != nullptr && p->fail_name)
            return win::ERROR_INVALID_FUNCTION;
        // Port number and length take 4 bytes each, then come the UTF-16 name and its NUL: a name
        // of 4 characters needs 8 + 2 * 5 = 18 bytes.
        const uint32_t needed =
            name.empty() ? size : static_cast<uint32_t>(8 + 2 * (name.size() + 1));
        // Lets the first call, with a short buffer, succeed and report the length; the second
        // call, with enough room, then fails.
        if (p != nullptr && p->fail_name_with_length && r.out_len >= needed)
            return win::ERROR_GEN_FAILURE;
        // A configured name_length replaces the true length in the answer, while the bytes written
        // still follow `needed`.
        uint32_t actual = p != nullptr && p->name_length ? *p->name_length : needed;
        // The answer with room for the name, saying it is longer than the buffer.
        if (p != nullptr && p->name_length_beyond_buffer && r.out_len >= needed)
            actual = kGarbageLength;
        // A short buffer is a success too: the caller gets what fits, and the length field says
        // how much to ask for.
        const uint32_t n = std::min(r.out_len, needed);
        std::memset(r.out, 0, n);
        store(r.out, index);
        store(r.out + 4, actual);
        // Both bytes of a character must fit. With n = 12 the bytes 8 to 11 hold two characters,
        // and no NUL follows them. The high bytes stay zero from the memset.
        for (size_t i = 0; i < name.size() && 8 + 2 * i + 1 < n; ++i)
            r.out[8 + 2 * i] = static_cast<uint8_t>(name[i]);
        r.returned = n;
        return win::ERROR_SUCCESS;
    }

    const UsbTree& tree_;
};

// One LANGID of a machine file: a number or a "0x..." text, 1 to FFFFh (0 is no
// language: it is the wIndex of a request that names none).
uint16_t langid_at(const json& v, const FieldPath& w) {
    uint64_t id = 0;
    if (v.is_number_unsigned()) {
        id = v.get<uint64_t>();
    } else if (v.is_string()) {
        // At most 8 digits are taken, so stoul cannot overflow. Requiring a hex digit right after
        // the prefix keeps out the blanks and signs that stoul would skip or accept.
        const std::string s = v.get<std::string>();
        size_t used = 0;
        if (s.size() > 2 && s.size() <= 10 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(s[2])))
            id = std::stoul(s.substr(2), &used, 16);
        // `used` counts the digits read, so "0x04zz" fails here. A text that skipped the
        // conversion leaves it at 0 and fails as well, except one of two characters, which leaves
        // id at 0 for the range check to refuse.
        if (used != s.size() - 2)
            w.fail("expected a number or a hexadecimal text such as \"0x0409\"");
    } else {
        w.fail("expected a number or a hexadecimal text such as \"0x0409\"");
    }
    if (id == 0 || id > 0xFFFF)
        w.fail("a LANGID is from 1 to 0xFFFF");
    return static_cast<uint16_t>(id);
}

} // namespace

std::unique_ptr<Driver> make_usb_hub_driver(const UsbTree& tree) {
    return std::make_unique<UsbHubDriver>(tree);
}

// Flags that are absent become false, while an absent serial_length, name_length or langids leaves
// what `d` already holds.
void read_usb_port_settings(const json& settings, UsbPortDevice& d) {
    JsonFields f(settings, "settings");
    f.only({"fail_connection_information", "fail_serial", "serial_length", "fail_name",
            "fail_name_with_length", "name_length", "name_length_beyond_buffer", "langids",
            "stalls_without_langid"});
    d.fail_connection_information = f.flag("fail_connection_information", false);
    d.fail_serial = f.flag("fail_serial", false);
    // Assigned only when given, because an empty optional means the true length is reported; 0 is
    // a setting of its own.
    if (f.has("serial_length"))
        d.serial_length = static_cast<uint8_t>(f.num("serial_length", 0, 255));
    d.fail_name = f.flag("fail_name", false);
    d.fail_name_with_length = f.flag("fail_name_with_length", false);
    if (f.has("name_length"))
        d.name_length = static_cast<uint32_t>(f.num_or_hex("name_length", 0xFFFFFFFFu).value());
    d.name_length_beyond_buffer = f.flag("name_length_beyond_buffer", false);
    if (const json* list = f.list("langids", "LANGIDs")) {
        const FieldPath w = f.where().at("langids");
        // The same limit as in langid_table(), refused here so that no configured language is
        // silently left out.
        if (list->size() > 126)
            w.fail("at most 126 LANGIDs fit string descriptor 0");
        // A given list replaces the languages already in `d`. An empty one leaves none, so only
        // string requests with wIndex 0 can be answered.
        d.langids.clear();
        for (size_t i = 0; i < list->size(); ++i)
            d.langids.push_back(langid_at((*list)[i], w.at(i)));
    }
    d.stalls_without_langid = f.flag("stalls_without_langid", false);
}

} // namespace kvsim
