// The root hub above a USB bridge, through its hub interface, with requests built
// from the published USB hub layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/sim.h"
#include "win/win.h"

namespace {

using namespace win;

// Takes the first USB hub interface that enumeration yields (index 0) and opens its path. With no
// hub present it returns INVALID_HANDLE_VALUE, so callers assert on the result before using it.
// The caller owns the handle and closes it.
HANDLE open_hub() {
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA itf{};
    // cbSize must hold the structure's size in the 32-bit layout: a 4-byte size, a 16-byte GUID, 4
    // bytes of flags and a 4-byte reserved pointer make 28.
    itf.cbSize = 28;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_HUB, 0, &itf))
        return INVALID_HANDLE_VALUE;
    char buf[1024];
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf);
    // This is the size of the fixed part, not of buf: a 4-byte DWORD plus one char, packed, makes
    // 5. The real room for the path goes in as the separate length argument.
    detail->cbSize = 5;
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &itf, detail, sizeof buf, nullptr, nullptr));
    SetupDiDestroyDeviceInfoList(set);
    // The path starts right after the 4-byte cbSize, hence buf + 4.
    return CreateFileA(buf + 4, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// Reads a little-endian value byte by byte, so it works at the odd offsets of these packed
// structures, such as 31. The bytes 4C 17 give 0x174C.
uint16_t u16(const BYTE* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// The upper half is widened to uint32_t before the shift; as a plain int, a half of 0x8000 or more
// would be shifted into the sign bit.
uint32_t u32(const BYTE* p) {
    return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16;
}

// Each test gets a freshly loaded machine with one bridge and no hub described. The tests rely on
// the simulator putting a root hub with four ports above it and the bridge on port 1.
class CoreUsbHub : public ::testing::Test {
  protected:
    void SetUp() override {
        // In a raw string the doubled backslashes reach the JSON parser, which turns each pair
        // into one. The last part of the instance id, KV0000123456, is the serial number that the
        // string descriptor test expects back.
        kvsim::load_machine_text(
            R"({"controllers": [{"kind": "usb_bridge", "vendor_id": "0x174C", "device_id": "0x55AA",
            "instance_id": "USB\\VID_174C&PID_55AA\\KV0000123456",
            "disks": [{"drive": {"kind": "ata", "id": "a"}}]}]})");
        hub = open_hub();
        // A fatal failure in SetUp makes gtest skip the test body, so no test sends requests to an
        // invalid handle.
        ASSERT_NE(hub, INVALID_HANDLE_VALUE);
    }
    void TearDown() override { CloseHandle(hub); }
    HANDLE hub = INVALID_HANDLE_VALUE;
};

TEST_F(CoreUsbHub, HubInformationSaysRootHubAndItsPorts) {
    // The whole structure: 4 bytes of hub type, 2 of highest port number and a 71-byte union of
    // hub descriptors make 77.
    BYTE info[77] = {};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(hub, IOCTL_USB_GET_HUB_INFORMATION_EX, info, sizeof info, info,
                                sizeof info, &n, nullptr));
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(u32(info + 0), 1u); // HubType: root hub
    EXPECT_EQ(u16(info + 4), 4u); // HighestPortNumber
    // One byte short of the structure, to pin down that the hub refuses the request instead of
    // returning a truncated answer.
    BYTE small[76];
    EXPECT_FALSE(DeviceIoControl(hub, IOCTL_USB_GET_HUB_INFORMATION_EX, small, sizeof small, small,
                                 sizeof small, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Storage requests are no hub's business.
    EXPECT_FALSE(DeviceIoControl(hub, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, info,
                                 sizeof info, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(CoreUsbHub, ThePortOfTheBridgeHoldsItsDevice) {
    // Ports count from 1 to 4, so 0 and 5 are refused on either side of the range. An empty port
    // inside it, such as 2 or 4, is no error: the request succeeds with status 0.
    struct Case {
        uint32_t port;
        bool ok;
        uint32_t status; // ConnectionStatus
    } cases[] = {{0, false, 0}, {1, true, 1}, {2, true, 0}, {4, true, 0}, {5, false, 0}};
    for (const Case& c : cases) {
        std::vector<BYTE> buf(1024, 0);
        // The same buffer carries the request in and the answer out, so the port number goes into
        // its first four bytes and is expected back there.
        std::memcpy(buf.data(), &c.port, 4); // ConnectionIndex
        DWORD n = 0;
        // Clears the error left by the previous round, so that the check below can't pass on a
        // stale value.
        SetLastError(0);
        BOOL ok = DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, buf.data(), 1024,
                                  buf.data(), 1024, &n, nullptr);
        EXPECT_EQ(ok, c.ok ? TRUE : FALSE) << c.port;
        if (!ok) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            continue;
        }
        EXPECT_EQ(u32(buf.data()), c.port);
        // Offset 31 follows from the packed layout: port 4 bytes, device descriptor 18,
        // configuration value, speed and hub flag 1 each, device address 2, open pipe count 4.
        EXPECT_EQ(u32(buf.data() + 31), c.status) << c.port; // ConnectionStatus at 31
        if (c.status == 0) {
            // Without a device there are no pipe entries, so the answer is the fixed part alone:
            // 31 bytes plus the 4-byte status.
            EXPECT_EQ(n, 35u);
            continue;
        }
        // The device descriptor at 4: bLength 18, type 1, idVendor at +8, idProduct at +10,
        // iSerialNumber at +16.
        EXPECT_EQ(buf[4], 18);
        EXPECT_EQ(buf[5], 1);
        EXPECT_EQ(u16(buf.data() + 12), 0x174C);
        EXPECT_EQ(u16(buf.data() + 14), 0x55AA);
        // String index 3 is what the next test asks for to read the serial number.
        EXPECT_EQ(buf[20], 3);
        EXPECT_EQ(buf[24], 0); // DeviceIsHub
        uint32_t pipes = u32(buf.data() + 27);
        EXPECT_EQ(pipes, 2u);
        // Each pipe entry takes 11 bytes, a 7-byte endpoint descriptor and a 4-byte schedule
        // offset; two pipes give 35 + 22 = 57.
        EXPECT_EQ(n, 35u + pipes * 11u);
    }
}

TEST_F(CoreUsbHub, SerialNumberStringComesFromTheDevice) {
    // Sends one descriptor request and leaves the 12-byte header plus the descriptor in out, cut
    // to the bytes returned. On failure out ends up empty.
    auto request = [&](uint32_t port, uint16_t value, uint16_t length, std::vector<BYTE>& out) {
        out.assign(1024, 0);
        // The header is a 4-byte port followed by the 8-byte setup packet: bmRequest at 4,
        // bRequest at 5, wValue at 6, wIndex at 8, wLength at 10. wIndex stays 0, so no language
        // is named.
        BYTE req[12] = {};
        std::memcpy(req, &port, 4);
        req[4] = 0x80; // bmRequest: device to host
        req[5] = 6;    // GET_DESCRIPTOR
        // The high byte of wValue is the descriptor type and the low byte its index: 0x0303 is
        // string 3, 0x0100 the device descriptor.
        std::memcpy(req + 6, &value, 2);
        std::memcpy(req + 10, &length, 2);
        std::memcpy(out.data(), req, 12);
        DWORD n = 0;
        BOOL ok = DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, out.data(),
                                  1024, out.data(), 1024, &n, nullptr);
        out.resize(ok ? n : 0);
        return ok;
    };
    std::vector<BYTE> out;
    // 0x3F4 is 1012, the room left in the 1024-byte buffer after the 12-byte header.
    ASSERT_TRUE(request(1, 0x0303, 0x3F4, out)); // string descriptor 3
    // Header plus the descriptor's own length and type bytes; the reads of out[12] and out[13]
    // below depend on this.
    ASSERT_GE(out.size(), 14u);
    EXPECT_EQ(u32(out.data()), 1u); // the request comes back in front
    EXPECT_EQ(out[13], 3);          // bDescriptorType: string
    std::string serial;
    // The text is UTF-16 from offset 14, and keeping the low byte of each pair is enough for an
    // ASCII serial. Twelve characters make bLength 2 + 24 = 26, so the loop ends at 12 + 26 = 38.
    for (size_t i = 14; i + 1 < out.size() && i < 12u + out[12]; i += 2)
        serial += static_cast<char>(out[i]);
    EXPECT_EQ(serial, "KV0000123456");
    EXPECT_EQ(out.size(), 12u + out[12]);
    // wLength cuts the answer.
    ASSERT_TRUE(request(1, 0x0303, 4, out));
    // A short wLength is no failure: the 12-byte header and the first 4 descriptor bytes come
    // back.
    EXPECT_EQ(out.size(), 16u);
    ASSERT_TRUE(request(1, 0x0100, 18, out)); // device descriptor
    EXPECT_EQ(out.size(), 30u);
    // An empty port and a device without the requested string must stay distinguishable, so the
    // two refusals here expect different errors.
    EXPECT_FALSE(request(2, 0x0303, 0x3F4, out)); // nothing on port 2
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(request(1, 0x0309, 0x3F4, out)); // no string 9
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

TEST_F(CoreUsbHub, ConnectionNamesAreEmptyWithoutDownstreamHubs) {
    // The smallest name structure: port 4 bytes, ActualLength 4, one UTF-16 unit 2. Port 1 holds
    // the bridge, which is no hub, so its name is the terminator alone and ActualLength is exactly
    // 10.
    BYTE name[10] = {1, 0, 0, 0};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, name, sizeof name, name,
                                sizeof name, &n, nullptr));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(u32(name + 4), 10u); // ActualLength
    EXPECT_EQ(u16(name + 8), 0u);
    // The hub's requests are on record with the hub, not with the bridge's driver.
    EXPECT_TRUE(kvsim::controllers()[0]->driver->requests().empty());
}

TEST_F(CoreUsbHub, RequestsTheHubRefuses) {
    // Several rows sit just under a limit: 34 bytes where the connection structure needs 35, 9
    // where a name needs 10. The configuration descriptor row is well formed, with wValue 0x0200,
    // and fails with the same error as a missing string.
    struct Case {
        const char* what;
        DWORD code;
        std::vector<BYTE> in;
        DWORD out_len;
        DWORD error;
    } cases[] = {
        {"connection information shorter than its structure",
         IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, std::vector<BYTE>(34, 0), 1024,
         ERROR_INSUFFICIENT_BUFFER},
        {"connection name of port 9",
         IOCTL_USB_GET_NODE_CONNECTION_NAME,
         {9, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         10,
         ERROR_INVALID_PARAMETER},
        {"connection name into 9 bytes",
         IOCTL_USB_GET_NODE_CONNECTION_NAME,
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         9,
         ERROR_INSUFFICIENT_BUFFER},
        {"class request instead of a standard one",
         IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
         {1, 0, 0, 0, 0xA1, 6, 0, 1, 0, 0, 18, 0},
         1024,
         ERROR_INVALID_PARAMETER},
        {"descriptor request without its header",
         IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
         {1, 0, 0, 0},
         1024,
         ERROR_INSUFFICIENT_BUFFER},
        {"configuration descriptor",
         IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
         {1, 0, 0, 0, 0x80, 6, 0, 2, 0, 0, 9, 0},
         1024,
         ERROR_GEN_FAILURE},
    };
    for (auto& c : cases) {
        // Input and output are separate buffers here, so their lengths can differ: the first row
        // pairs 34 bytes in with 1024 out.
        std::vector<BYTE> in = c.in;
        std::vector<BYTE> out(c.out_len);
        DWORD n = 0;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(hub, c.code, in.data(), static_cast<DWORD>(in.size()),
                                     out.data(), c.out_len, &n, nullptr))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

} // namespace

namespace {

// A hub tree of the machine file: the root hub names the hub on its port, the name
// opens with "\\.\" in front, and that hub answers as a USB 3.0 hub with the bridge on
// its port.
// A root hub named by the file: its node, and the interface path made from that id, the
// one the hub driver answers on (a capture keeps the path the tool logs this way).
TEST(CoreUsbTree, ARootHubKeepsTheInstanceIdTheFileGivesIt) {
    kvsim::load_machine_text(R"({"usb_hubs": [
        {"id": "root", "ports": 3, "instance_id": "USB\\ROOT_HUB30\\4&1A2B3C4D&0&0"}]})");
    const kvsim::Machine& m = kvsim::machine();
    const int node = m.find_node("USB\\ROOT_HUB30\\4&1A2B3C4D&0&0");
    // A negative index means the node was not found; it must stop the test before the cast to
    // size_t turns it into a huge subscript.
    ASSERT_GE(node, 0);
    const kvsim::DevNode& n = m.nodes[size_t(node)];
    ASSERT_EQ(n.interfaces.size(), 1u);
    EXPECT_EQ(n.interfaces[0].path,
              "\\\\?\\usb#root_hub30#4&1a2b3c4d&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
    HANDLE h = CreateFileA(n.interfaces[0].path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE info[77] = {};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_USB_GET_HUB_INFORMATION_EX, info, sizeof info, info,
                                sizeof info, &got, nullptr));
    EXPECT_EQ(info[0], 1);                // root hub
    EXPECT_EQ(info[4] | info[5] << 8, 3); // HighestPortNumber
    CloseHandle(h);
    // The loaded machine is shared by the whole process, so a test outside the fixture puts a
    // neutral one back for those that follow.
    kvsim::load_default_machine();
}

// Walks down the tree as a tool would: root port 2 leads to the hub "desk", whose name is fetched
// in two calls, opened, and asked about the bridge on its port 3.
TEST(CoreUsbTree, TheRootHubNamesTheHubBelowIt) {
    kvsim::load_machine_text(R"({"usb_hubs": [{"id": "root", "ports": 2},
        {"id": "desk", "hub": "root", "port": 2, "ports": 3, "serial": "HUB1",
         "settings": {"name_length_beyond_buffer": true}}],
      "controllers": [{"kind": "usb_bridge", "vendor_id": "0x174C", "device_id": "0x55AA",
        "instance_id": "USB\\VID_174C&PID_55AA\\KV0000123456",
        "usb": {"hub": "desk", "port": 3}, "disks": [{"drive": {"kind": "ata", "id": "a"}}]}]})");
    // open_hub takes the first interface, so this relies on the root hub being enumerated before
    // "desk".
    HANDLE root = open_hub();
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    auto connection = [](HANDLE h, uint32_t port, std::vector<BYTE>& buf) {
        buf.assign(1024, 0);
        std::memcpy(buf.data(), &port, 4);
        DWORD n = 0;
        return DeviceIoControl(h, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, buf.data(), 1024,
                               buf.data(), 1024, &n, nullptr);
    };
    std::vector<BYTE> buf;
    ASSERT_TRUE(connection(root, 2, buf));
    EXPECT_EQ(u32(buf.data() + 31), 1u); // connected
    EXPECT_EQ(buf[24], 1);               // DeviceIsHub
    EXPECT_EQ(buf[8], 9);                // bDeviceClass: hub
    // The file gives "desk" a serial but no ids, so this vendor id, and the product id in the name
    // below, are the simulator's defaults for a hub.
    EXPECT_EQ(u16(buf.data() + 12), 0x2109);
    EXPECT_EQ(u32(buf.data() + 27), 1u); // one interrupt pipe
    // The name: first its length, then the name itself.
    BYTE head[10] = {2, 0, 0, 0};
    DWORD n = 0;
    // The first call has room for the fixed part alone. It still succeeds and reports in
    // ActualLength how large the second buffer must be.
    ASSERT_TRUE(DeviceIoControl(root, IOCTL_USB_GET_NODE_CONNECTION_NAME, head, sizeof head, head,
                                sizeof head, &n, nullptr));
    EXPECT_EQ(n, 10u);
    const uint32_t actual = u32(head + 4);
    const std::string want = "usb#vid_2109&pid_0817#hub1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    // Two 4-byte fields, then two bytes per character including the terminator: 65 characters give
    // 8 + 2 * 66 = 140.
    EXPECT_EQ(actual, 8 + 2 * (want.size() + 1));
    std::vector<BYTE> name(actual, 0);
    name[0] = 2;
    ASSERT_TRUE(DeviceIoControl(root, IOCTL_USB_GET_NODE_CONNECTION_NAME, name.data(), actual,
                                name.data(), actual, &n, nullptr));
    EXPECT_EQ(n, actual);
    // The fault: the full answer says far more than the buffer it fills.
    EXPECT_EQ(u32(name.data() + 4), 0xFFFFFFF0u);
    std::string got;
    // Bounded by the buffer and the terminator, not by the reported length, which the fault has
    // just made useless as a limit.
    for (size_t i = 8; i + 1 < name.size() && name[i] != 0; i += 2)
        got += static_cast<char>(name[i]);
    EXPECT_EQ(got, want);
    HANDLE desk = CreateFileA(("\\\\.\\" + got).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(desk, INVALID_HANDLE_VALUE);
    BYTE info[77] = {};
    ASSERT_TRUE(DeviceIoControl(desk, IOCTL_USB_GET_HUB_INFORMATION_EX, info, sizeof info, info,
                                sizeof info, &n, nullptr));
    EXPECT_EQ(u32(info), 3u); // a USB 3.0 hub, no root hub
    EXPECT_EQ(u16(info + 4), 3u);
    ASSERT_TRUE(connection(desk, 3, buf));
    EXPECT_EQ(u16(buf.data() + 12), 0x174C);
    EXPECT_EQ(u32(buf.data() + 27), 2u); // the bridge's bulk pipes
    ASSERT_TRUE(connection(desk, 1, buf));
    EXPECT_EQ(u32(buf.data() + 31), 0u); // nothing on port 1
    CloseHandle(desk);
    CloseHandle(root);
    kvsim::load_machine_text("{}");
}

} // namespace

namespace {

// String requests in a language: string descriptor 0 lists a device's LANGIDs, and a
// string asked in another language stalls; wIndex 0 is taken unless the device stalls
// without a language. One root hub with three devices: the default one (0409h), one
// that speaks 0407h and 0411h and stalls without a LANGID, and one with an empty table.
TEST(CoreUsbLanguages, AStringIsAnsweredOnlyInALanguageOfTheDevice) {
    kvsim::load_machine_text(R"({"usb_hubs": [{"id": "root", "ports": 3, "devices": [
        {"port": 1, "serial": "CAM1"},
        {"port": 2, "serial": "CAM2",
         "settings": {"langids": ["0x0407", 1041], "stalls_without_langid": true}},
        {"port": 3, "serial": "CAM3", "settings": {"langids": []}}]}]})");
    HANDLE hub = open_hub();
    ASSERT_NE(hub, INVALID_HANDLE_VALUE);
    // Like the request helper of the fixture test, but with the language in wIndex at offset 8,
    // and with the header removed so that out compares directly with a descriptor. Bytes 4 and 5
    // stay zero here, and the hub is still expected to answer.
    auto request = [&](uint32_t port, uint16_t value, uint16_t language, std::vector<BYTE>& out) {
        out.assign(1024, 0);
        std::memcpy(out.data(), &port, 4);
        std::memcpy(out.data() + 6, &value, 2);
        std::memcpy(out.data() + 8, &language, 2);
        const uint16_t length = 0x3F4;
        std::memcpy(out.data() + 10, &length, 2);
        DWORD n = 0;
        BOOL ok = DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, out.data(),
                                  1024, out.data(), 1024, &n, nullptr);
        out.erase(out.begin(), out.begin() + 12);
        // The header is already erased, so the size is n - 12. The check on n keeps that unsigned
        // subtraction from wrapping.
        out.resize(ok && n >= 12 ? n - 12 : 0);
        return ok;
    };
    // Answers are whole descriptors: bLength, type 3, then little-endian pairs. "CAM1" takes 2 + 4
    // * 2 = 10 bytes, and 0x0409 reads 09 04. An empty language table is still a successful answer
    // of {2, 3}, unlike a stall. The decimal 1041 in the file is 0x0411.
    struct Case {
        const char* what;
        uint32_t port;
        uint16_t value, language;
        std::vector<BYTE> answer; // empty: the device stalls
    } cases[] = {
        {"the default table", 1, 0x0300, 0, {4, 3, 0x09, 0x04}},
        {"the serial in the default language",
         1,
         0x0303,
         0x0409,
         {10, 3, 'C', 0, 'A', 0, 'M', 0, '1', 0}},
        {"the serial without a language", 1, 0x0303, 0, {10, 3, 'C', 0, 'A', 0, 'M', 0, '1', 0}},
        {"the serial in another language", 1, 0x0303, 0x0407, {}},
        {"a table of two", 2, 0x0300, 0, {6, 3, 0x07, 0x04, 0x11, 0x04}},
        {"the serial in its first language",
         2,
         0x0303,
         0x0407,
         {10, 3, 'C', 0, 'A', 0, 'M', 0, '2', 0}},
        {"the serial in its second language",
         2,
         0x0303,
         0x0411,
         {10, 3, 'C', 0, 'A', 0, 'M', 0, '2', 0}},
        {"the serial without a language, which it stalls", 2, 0x0303, 0, {}},
        {"the serial in a language it lacks", 2, 0x0303, 0x0409, {}},
        {"an empty table", 3, 0x0300, 0, {2, 3}},
        {"the serial of an empty table without a language",
         3,
         0x0303,
         0,
         {10, 3, 'C', 0, 'A', 0, 'M', 0, '3', 0}},
        {"the serial of an empty table in English", 3, 0x0303, 0x0409, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> out;
        SetLastError(0);
        EXPECT_EQ(request(c.port, c.value, c.language, out), !c.answer.empty());
        EXPECT_EQ(out, c.answer);
        if (c.answer.empty()) {
            EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE); // a stall
        }
    }
    CloseHandle(hub);
    kvsim::load_machine_text("{}");
}

// A hub's driver may name a higher port than its hub has; those ports are refused.
TEST(CoreUsbTree, AHubsDriverCanNameMorePortsThanItHas) {
    kvsim::load_machine_text(
        R"({"usb_hubs": [{"id": "root", "ports": 2, "settings": {"highest_port_number": 300}}]})");
    HANDLE hub = open_hub();
    ASSERT_NE(hub, INVALID_HANDLE_VALUE);
    BYTE info[77] = {};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(hub, IOCTL_USB_GET_HUB_INFORMATION_EX, info, sizeof info, info,
                                sizeof info, &n, nullptr));
    // 300 needs both bytes of the field; the low byte alone would read 44.
    EXPECT_EQ(u16(info + 4), 300u);
    BYTE conn[35] = {};
    // Port 2 exists and is empty, so it succeeds. Port 3 lies below the announced maximum and 300
    // equals it, yet both are refused because the hub has two ports.
    for (DWORD port : {2u, 3u, 300u}) {
        std::memcpy(conn, &port, sizeof port);
        EXPECT_EQ(DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, conn, sizeof conn,
                                  conn, sizeof conn, &n, nullptr),
                  port == 2)
            << port;
    }
    CloseHandle(hub);
    // The announced number may not be lower than the hub's two ports, nor exceed the 16-bit field
    // it is reported in, whose maximum is 65535. The other rows give a value of the wrong type.
    struct Case {
        const char* settings;
        const char* error;
    } cases[] = {
        {R"({"highest_port_number": 1})", "settings.highest_port_number"},
        {R"({"highest_port_number": 65536})", "settings.highest_port_number"},
        {R"({"highest_port_number": "many"})", "settings.highest_port_number: expected a number"},
        {R"({"fail_hub_information": 1})", "settings.fail_hub_information: expected true or false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        try {
            kvsim::load_machine_text(
                std::string(R"({"usb_hubs": [{"id": "root", "ports": 2, "settings": )") +
                c.settings + "}]}");
            // Reached when the loader throws nothing, which would mean that it took the bad
            // setting.
            ADD_FAILURE() << "accepted";
        } catch (const kvsim::MachineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    kvsim::load_machine_text("{}");
}

TEST(CoreUsbLanguages, MachineFilesGiveLangidsAsNumbers) {
    // The messages name the position of the bad entry, as in the third row, where 1033 is fine and
    // entry 1 is not: a text needs its 0x prefix. A negative number counts as a wrong type, not as
    // out of range.
    struct Case {
        const char* langids;
        const char* error; // a part of the message
    } cases[] = {
        {"[0]", "settings.langids[0]: a LANGID is from 1 to 0xFFFF"},
        {R"(["0x10000"])", "settings.langids[0]: a LANGID is from 1 to 0xFFFF"},
        {R"([1033, "0409"])", "settings.langids[1]: expected a number or a hexadecimal text"},
        {R"([-1])", "settings.langids[0]: expected a number or a hexadecimal text"},
        {R"("0x0409")", "settings.langids: expected a list of LANGIDs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.langids);
        // The list is spliced in as raw JSON; the tail then closes settings, device, device list,
        // hub, hub list and file in that order.
        const std::string text = std::string(R"({"usb_hubs": [{"id": "root", "devices": [
            {"port": 1, "serial": "CAM1", "settings": {"langids": )") +
                                 c.langids + "}}]}]}";
        try {
            kvsim::load_machine_text(text);
            ADD_FAILURE() << "accepted";
        } catch (const kvsim::MachineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // Each value is a valid LANGID, so the count is what must be refused: 127 entries need 2 + 2 *
    // 127 = 256 bytes, one more than the one-byte bLength can hold. With 126 it would be 254.
    std::string many = "[";
    for (int i = 1; i <= 127; ++i)
        many += std::to_string(i) + (i < 127 ? "," : "]");
    EXPECT_THROW(kvsim::load_machine_text(R"({"usb_hubs": [{"id": "root", "devices": [
            {"port": 1, "settings": {"langids": )" +
                                          many + "}}]}]}"),
                 kvsim::MachineError);
    kvsim::load_machine_text("{}");
}

} // namespace
