// Discovery beside and above the disks on simulated machines: enclosure services
// devices named by their SCSI address, and USB root hubs whose one table holds every
// device below them, through hubs below hubs, as far as its 32 entries go. The hub
// trees of the USB cases are answered by a tree driver here, laid out from the
// published USB structures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scan/yextscan.h"
#include "sim/layouts/usb.h"
#include "sim/machine/machine.h"
#include "sim/machine/sim.h"
#include "support/enumeration.h"
#include "support/log_capture.h"
#include "win/win.h"
#include "yadl/windows/yadl_windows_enumerate_bridge.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_environment.h"

namespace {

namespace L = kvsim::layout;

using test_support::Enumeration;

class BridgeDiscovery : public ::testing::Test {
  protected:
    void load(const std::string& machine) {
        kvsim::load_machine_text(machine);
        yadl_environment_reset_for_tests();
        log_level = LOG_DEBUG;
        handles_before = kvsim::open_handle_count();
    }
    void TearDown() override {
        EXPECT_EQ(kvsim::open_handle_count(), handles_before);
        kvsim::load_machine_text("{}");
    }
    static bool logged(const std::string& line) { return test_support::has_line(line); }
    size_t handles_before = 0;
    log_capture log;
};

TEST_F(BridgeDiscovery, EnclosuresAreNamedByTheirScsiAddress) {
    load(R"({"controllers": [{"kind": "sas_hba", "port": 1,
        "disks": [{"drive": {"kind": "scsi", "id": "s0"}}],
        "enclosures": [{"vendor": "KORVALE", "product": "KV-ENC24", "path": 0, "target": 5},
                       {"target": 6, "lun": 2, "settings": {"fail_scsi_address": true}},
                       {"target": 7, "settings": {"fail_query_property": true}},
                       {"path": 2, "target": 8, "lun": 3}]}]})");
    Enumeration e(DISCOVER_SES);
    ASSERT_EQ(e.names(), (std::vector<std::string>{"SCSI1:0,5,0", "SCSI1:2,8,3"}))
        << log_capture::text();
    const yadl_dev& d = e.list.items[0];
    EXPECT_EQ(d.iface, WINDOWS_SCSI);
    EXPECT_EQ(d.conn.type, CONN_SES);
    EXPECT_NE(d.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(
        std::string(d.handle_path).rfind("\\\\?\\scsi#enclosure&ven_korvale&prod_kv-enc24#", 0), 0u)
        << d.handle_path;
    EXPECT_EQ(d.scsi_addr.PortNumber, 1);
    EXPECT_EQ(d.scsi_addr.TargetId, 5);
    // The first 40 bytes of the device descriptor: Version 40 at 0, DeviceType at 8.
    uint32_t version = 0;
    std::memcpy(&version, d.storage_desc, 4);
    EXPECT_EQ(version, 40u);
    EXPECT_EQ(d.storage_desc[8], 0x0D);
    // Both refusals close the handle they opened and keep no record.
    size_t closed_address = 0, closed_query = 0;
    for (const auto& l : log_capture::lines()) {
        closed_address += l.find("- failed to capture scsi address\n") != std::string::npos;
        closed_query += l.find("- failed to capture storage query property\n") != std::string::npos;
    }
    EXPECT_EQ(closed_address, 1u);
    EXPECT_EQ(closed_query, 1u);
}

// One hub of a tree: its ports, each empty, a device, or a hub (`child`, an index into
// the tree).
struct TreePort {
    bool connected = false;
    uint16_t vid = 0, pid = 0;
    std::string serial; // empty: no serial string
    int child = -1;
    uint32_t name_length = 0; // ActualLength the name request answers; 0: the real one
    bool fail_name = false, fail_descriptor = false;
    bool fail_second_name = false;         // the name request with room for the name fails
    std::vector<uint16_t> langids{0x0409}; // string descriptor 0
    bool fail_langids = false;             // string descriptor 0 stalls
    int langid_length = -1;                // bLength string descriptor 0 says; -1: the real one
};
struct TreeHub {
    std::vector<TreePort> ports; // port 1 first
    bool fail_information = false;
};

std::string hub_name(int index) {
    return "usb#vid_2109&pid_0817#hub" + std::to_string(index) +
           "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
}

// Answers the hub requests of every hub in `tree`: tree[0] is the root hub; the others
// are reached through the interfaces the test adds, their index in the open target (the
// root hub's is 0).
class TreeHubDriver : public kvsim::Driver {
  public:
    explicit TreeHubDriver(std::vector<TreeHub> tree) : tree_(std::move(tree)) {}
    const char* name() const override { return "tree_hub"; }
    win::DWORD ioctl(const kvsim::OpenTarget& t, kvsim::IoRequest& r) override {
        const TreeHub& hub = tree_.at(t.disk <= 0 ? 0 : static_cast<size_t>(t.disk));
        uint32_t index = 0;
        if (r.in && r.in_len >= 4)
            std::memcpy(&index, r.in, 4);
        const TreePort* port =
            index >= 1 && index <= hub.ports.size() ? &hub.ports[index - 1] : nullptr;
        switch (r.code) {
        case win::IOCTL_USB_GET_HUB_INFORMATION_EX: {
            if (hub.fail_information)
                return win::ERROR_GEN_FAILURE;
            L::USB_HUB_INFORMATION_EX info{};
            info.HubType = t.disk <= 0 ? 1 : 3;
            info.HighestPortNumber = static_cast<uint16_t>(hub.ports.size());
            std::memcpy(r.out, &info, sizeof info);
            r.returned = sizeof info;
            return 0;
        }
        case win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION: {
            if (!port)
                return win::ERROR_INVALID_PARAMETER;
            L::USB_NODE_CONNECTION_INFORMATION info{};
            info.ConnectionIndex = index;
            if (port->connected) {
                info.ConnectionStatus = 1;
                info.DeviceDescriptor.idVendor = port->vid;
                info.DeviceDescriptor.idProduct = port->pid;
                info.DeviceDescriptor.iSerialNumber = port->serial.empty() ? 0 : 3;
                info.DeviceIsHub = port->child >= 0;
            }
            std::memcpy(r.out, &info, sizeof info);
            r.returned = sizeof info;
            return 0;
        }
        case win::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
            L::USB_DESCRIPTOR_REQUEST req;
            std::memcpy(&req, r.in, sizeof req);
            requested_values.push_back(req.SetupPacket.wValue);
            requested_lengths.push_back(req.SetupPacket.wLength);
            requested_languages.push_back(req.SetupPacket.wIndex);
            if (!port || port->fail_descriptor)
                return win::ERROR_GEN_FAILURE;
            std::vector<uint8_t> d;
            if ((req.SetupPacket.wValue & 0xFF) == 0) {
                if (port->fail_langids)
                    return win::ERROR_GEN_FAILURE;
                d = {static_cast<uint8_t>(2 + 2 * port->langids.size()), 3};
                for (uint16_t id : port->langids) {
                    d.push_back(static_cast<uint8_t>(id));
                    d.push_back(static_cast<uint8_t>(id >> 8));
                }
                if (port->langid_length >= 0)
                    d[0] = static_cast<uint8_t>(port->langid_length);
            } else {
                d = {static_cast<uint8_t>(2 + 2 * port->serial.size()), 3};
                for (char c : port->serial) {
                    d.push_back(static_cast<uint8_t>(c));
                    d.push_back(0);
                }
            }
            std::memcpy(r.out + sizeof req, d.data(), d.size());
            r.returned = static_cast<win::DWORD>(sizeof req + d.size());
            return 0;
        }
        case win::IOCTL_USB_GET_NODE_CONNECTION_NAME: {
            if (!port || port->fail_name)
                return win::ERROR_INVALID_FUNCTION;
            if (port->fail_second_name && r.out_len > 10)
                return win::ERROR_GEN_FAILURE;
            const std::string name = port->child >= 0 ? hub_name(port->child) : "";
            const uint32_t actual = port->name_length
                                        ? port->name_length
                                        : static_cast<uint32_t>(8 + 2 * (name.size() + 1));
            std::memset(r.out, 0, r.out_len);
            std::memcpy(r.out, &index, 4);
            std::memcpy(r.out + 4, &actual, 4);
            if (r.out_len >= actual)
                for (size_t i = 0; i < name.size() && 8 + 2 * i + 1 < r.out_len; ++i)
                    r.out[8 + 2 * i] = static_cast<uint8_t>(name[i]);
            r.returned = r.out_len < actual ? r.out_len : actual;
            return 0;
        }
        default:
            return win::ERROR_INVALID_FUNCTION;
        }
    }
    std::vector<uint16_t> requested_values, requested_lengths, requested_languages;

  private:
    std::vector<TreeHub> tree_;
};

class UsbDiscovery : public BridgeDiscovery {
  protected:
    // A machine with one USB bridge whose root hub answers as `tree` says; every hub
    // below the root gets a hub interface of its own, as Windows lists them.
    TreeHubDriver& install(std::vector<TreeHub> tree) {
        load(R"({"controllers": [{"kind": "usb_bridge",
            "disks": [{"drive": {"kind": "ata", "id": "a0"}}]}]})");
        kvsim::Machine& m = kvsim::machine();
        kvsim::Controller* bridge = kvsim::controllers().at(0);
        kvsim::UsbTree& usb = *m.usb_trees.at(0);
        for (size_t k = 1; k < tree.size(); ++k) {
            kvsim::DevNode n;
            n.instance_id = "USB\\VID_2109&PID_0817\\HUB" + std::to_string(k);
            n.class_name = "USB";
            n.parent = 0;
            n.interfaces.push_back({win::GUID_DEVINTERFACE_USB_HUB,
                                    "\\\\?\\" + hub_name(static_cast<int>(k)),
                                    kvsim::OpenTarget{kvsim::OpenTarget::Kind::UsbHub, bridge,
                                                      static_cast<int>(k), &usb}});
            m.nodes.push_back(std::move(n));
        }
        auto driver = std::make_unique<TreeHubDriver>(std::move(tree));
        TreeHubDriver& ref = *driver;
        usb.driver = std::move(driver);
        return ref;
    }
    static TreePort device(uint16_t pid, const std::string& serial) {
        TreePort p;
        p.connected = true;
        p.vid = 0x1F6A;
        p.pid = pid;
        p.serial = serial;
        return p;
    }
    static TreePort hub(int child) {
        TreePort p = device(0x0817, "");
        p.vid = 0x2109;
        p.child = child;
        return p;
    }
};

// The serial is asked in the first language of the device's LANGID table, and in
// English (United States) when there is none to be had; a table that cannot be read
// is no failure of the pass and logs nothing.
TEST_F(UsbDiscovery, TheSerialIsAskedInTheDevicesFirstLanguage) {
    struct Case {
        const char* what;
        std::vector<uint16_t> langids;
        bool fail_langids;
        int langid_length;
        uint16_t language;
    } cases[] = {
        {"two languages", {0x0407, 0x0409}, false, -1, 0x0407},
        {"one language", {0x0411}, false, -1, 0x0411},
        {"an empty table", {}, false, -1, 0x0409},
        {"a table that stalls", {0x0407}, true, -1, 0x0409},
        {"a table whose bLength holds no LANGID", {0x0407}, false, 3, 0x0409},
        {"a table whose bLength runs past what came back", {}, false, 200, 0x0409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::lines().clear();
        TreePort p = device(0x0101, "KVSERIAL");
        p.langids = c.langids;
        p.fail_langids = c.fail_langids;
        p.langid_length = c.langid_length;
        TreeHubDriver& d = install({{{p}}});
        Enumeration e(DISCOVER_USB);
        ASSERT_EQ(e.list.count, 1u);
        ASSERT_EQ(e.list.items[0].usb.count, 1u);
        EXPECT_STREQ(e.list.items[0].usb.devices[0].serial, "KVSERIAL");
        ASSERT_EQ(d.requested_values, (std::vector<uint16_t>{0x0300, 0x0303}));
        EXPECT_EQ(d.requested_languages, (std::vector<uint16_t>{0, c.language}));
        for (const std::string& l : log_capture::lines())
            EXPECT_EQ(l.find("IOCTL_USB_GET_DESCRIPTOR"), std::string::npos) << l;
    }
}

TEST_F(UsbDiscovery, AHubWhoseNameCannotBeHadIsNotEnteredButCounted) {
    struct Case {
        const char* what;
        uint32_t name_length;
        bool fail_name;
        const char* line;
    } cases[] = {
        {"refused", 0, true, "Failed to get USB node connection name - 1\n"},
        {"shorter than its header", 9, false, "USB node connection name too short\n"},
        {"a garbage length", 0xFFFFFFF0u, false,
         "namesz passed in too short for USB node connection name\n"},
        {"longer than kept", 8 + 2 * 256, false,
         "namesz passed in too short for USB node connection name\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::lines().clear();
        TreePort h = hub(1);
        h.name_length = c.name_length;
        h.fail_name = c.fail_name;
        install({{{h}}, {{device(0x0101, "X")}}});
        Enumeration e(DISCOVER_USB);
        ASSERT_EQ(e.list.count, 1u);
        EXPECT_EQ(e.list.items[0].usb.count, 1u);
        EXPECT_TRUE(logged(c.line)) << log_capture::text();
        EXPECT_TRUE(logged("skipping recursive enumeration, failed to get name\n"));
    }
}

TEST_F(UsbDiscovery, ALowerHubThatCannotBeReachedIsCountedButNotEntered) {
    struct Case {
        const char* what;
        bool fail_second_name, fail_information;
        int child; // past the hubs the machine lists: no interface opens by that name
        const char* line;
    } cases[] = {
        {"the named request fails", true, false, 1,
         "Failed to get USB node connection name with length - 31\n"},
        {"the lower hub does not answer", false, true, 1,
         "failed IOCTL_USB_GET_HUB_INFORMATION_EX - skip: 31\n"},
        {"no hub by that name", false, false, 9, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::lines().clear();
        TreePort h = hub(c.child);
        h.fail_second_name = c.fail_second_name;
        TreeHub lower{{device(0x0101, "X")}, c.fail_information};
        install({{{h}}, lower});
        Enumeration e(DISCOVER_USB);
        ASSERT_EQ(e.list.count, 1u);
        EXPECT_EQ(e.list.items[0].usb.count, 1u);
        const std::string line =
            c.line ? c.line : "invalid handle device path \\\\.\\" + hub_name(9) + " - skip: 2\n";
        EXPECT_TRUE(logged(line)) << log_capture::text();
    }
}

TEST_F(UsbDiscovery, ADeviceWhoseSerialCannotBeReadIsNotCounted) {
    TreePort bad = device(0x0101, "KVSERIAL");
    bad.fail_descriptor = true;
    install({{{bad, device(0x0102, "KVOTHER")}}});
    Enumeration e(DISCOVER_USB);
    ASSERT_EQ(e.list.count, 1u);
    ASSERT_EQ(e.list.items[0].usb.count, 1u);
    EXPECT_EQ(e.list.items[0].usb.devices[0].product_id, 0x0102);
    EXPECT_STREQ(e.list.items[0].usb.devices[0].serial, "KVOTHER");
    EXPECT_TRUE(logged("failed IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: 31\n"));
}

TEST_F(UsbDiscovery, TheSimulatedRootHubListsItsBridge) {
    load(R"({"controllers": [{"kind": "usb_bridge", "vendor_id": "0x152D", "device_id": "0x0583",
        "instance_id": "USB\\VID_152D&PID_0583\\KVB0123456789ABCDEF",
        "disks": [{"drive": {"kind": "ata", "id": "a0"}}]}]})");
    Enumeration e(DISCOVER_USB);
    ASSERT_EQ(e.list.count, 1u) << log_capture::text();
    const yadl_dev& r = e.list.items[0];
    ASSERT_EQ(r.usb.count, 1u);
    EXPECT_EQ(r.usb.devices[0].vendor_id, 0x152D);
    EXPECT_EQ(r.usb.devices[0].product_id, 0x0583);
    EXPECT_EQ(std::string(r.usb.devices[0].serial, 16), "KVB0123456789ABC");
}

} // namespace

namespace {

// A Marvell NevoX controller on the in-box NVMe driver: its own virtual disk and the
// drives behind it, by physical disk id.
std::string nevox(const std::string& raid_extra) {
    return R"({"release": "10", "controllers": [
        {"kind": "inbox_nvme", "vendor_id": "0x1B4B", "device_id": "0x2241", "port": 1,
         "disks": [{"disk_number": 3, "drive": {"kind": "nvme", "id": "vd", "model": "Marvell NevoX Virtual Disk"}}],
         "raid": {"devices": [{"drive": {"kind": "nvme", "id": "p0"}, "disk_id": 258},
                              {"drive": {"kind": "nvme", "id": "p1"}, "disk_id": 7}])" +
           raid_extra + "}}]}";
}

TEST_F(BridgeDiscovery, NevoxDrivesFollowTheControllersDisk) {
    struct Case {
        const char* what;
        std::string raid;
        std::vector<std::string> names;
        const char* line;
    } cases[] = {
        {"two drives", "", {"disk3", "disk3.pd258", "disk3.pd7"}, "max physical disk count: 2h\n"},
        {"no drives", R"(, "devices": [])", {"disk3"}, "max physical disk count: 0h\n"},
        {"the controller refuses",
         R"(, "faults": {"nvme": "fail"})",
         {"disk3"},
         "failed to get adapter info\n"},
        {"a garbage count",
         R"(, "faults": {"nvme": "garbage"})",
         {"disk3", "disk3.pd258", "disk3.pd7"},
         "pd 2 failed to get pd info\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string machine = nevox("");
        if (!c.raid.empty()) {
            if (c.raid.find("devices") != std::string::npos)
                machine = std::string(R"({"release": "10", "controllers": [
                    {"kind": "inbox_nvme", "vendor_id": "0x1B4B", "device_id": "0x2241", "port": 1,
                     "disks": [{"disk_number": 3, "drive": {"kind": "nvme", "id": "vd"}}],
                     "raid": {"devices": []}}]})");
            else
                machine = nevox(c.raid);
        }
        log_capture::lines().clear();
        load(machine);
        Enumeration e(0x1);
        EXPECT_EQ(e.names(), c.names) << log_capture::text();
        EXPECT_TRUE(logged(c.line)) << log_capture::text();
        for (uint32_t i = 1; i < e.list.count; ++i) {
            EXPECT_EQ(e.list.items[i].iface, MARVELL_NEVOX);
            EXPECT_EQ(e.list.items[i].conn.driver, e.list.items[0].conn.driver);
            EXPECT_EQ(e.list.items[i].handle, win::INVALID_HANDLE_VALUE);
        }
        EXPECT_EQ(e.list.items[0].iface, WINDOWS_NVME);
    }
}

} // namespace

namespace {

// USB trees the machine file describes: the simulator's hub driver answers every hub,
// and the root hub record's table is checked against the tree as written.
class UsbTreeDiscovery : public UsbDiscovery {
  protected:
    // The interface path of the machine's node `instance_id`, as Windows lists it.
    static std::string hub_path(const std::string& instance_id) {
        std::string p;
        for (char c : instance_id)
            p += c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return "\\\\?\\" + p + "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    }
    static std::string root_hub_id(size_t nth = 0) {
        for (const auto& n : kvsim::machine().nodes)
            if (n.instance_id.rfind("USB\\ROOT_HUB30\\", 0) == 0 && nth-- == 0)
                return n.instance_id;
        return "";
    }
};

// A root hub with a hub below it holding two bridges.
constexpr const char* kTree = R"({"usb_hubs": [
    {"id": "root", "ports": 3},
    {"id": "desk", "hub": "root", "port": 1, "ports": 4, "serial": "HUB0001"}],
  "controllers": [
    {"kind": "usb_bridge", "instance_id": "USB\\VID_152D&PID_0578\\KV0123456789ABCDEFGH",
     "usb": {"hub": "desk", "port": 2}, "disks": [{"drive": {"kind": "ata", "id": "a0", "serial": "KVA0"}}]},
    {"kind": "usb_bridge", "device_id": "0x0583", "instance_id": "USB\\VID_152D&PID_0583\\KVSHORT",
     "usb": {"hub": "desk", "port": 4}, "disks": [{"drive": {"kind": "ata", "id": "a1", "serial": "KVA1"}}]}]})";

// The same behaviours through both hub drivers: the test's own, answering a tree of
// hubs written here, and the simulator's, answering the tree the machine file describes.
enum class HubDriver { Test, Machine };

class UsbDiscoveryByDriver : public UsbTreeDiscovery,
                             public ::testing::WithParamInterface<HubDriver> {};

TEST_P(UsbDiscoveryByDriver, AHubBelowTheRootHubWithTwoDrivesGivesThreeEntries) {
    struct Entry {
        uint16_t vid, pid;
        std::string serial; // all 16 bytes
    };
    std::vector<Entry> want;
    std::string below; // the hub below the root hub, as listed
    TreeHubDriver* d = nullptr;
    if (GetParam() == HubDriver::Test) {
        d = &install({
            {{TreePort{}, hub(1), TreePort{}}},
            {{device(0x0101, "KV0123456789ABCDEFGH"), TreePort{}, device(0x0102, "SHORT")}},
        });
        below = "\\\\?\\" + hub_name(1);
        want = {
            {0x2109, 0x0817, std::string(16, '\0')},
            {0x1F6A, 0x0101, "KV0123456789ABCD"}, // twenty characters cut at sixteen
            {0x1F6A, 0x0102, std::string("SHORT") + std::string(11, '\0')},
        };
    } else {
        load(kTree);
        below = hub_path("USB\\VID_2109&PID_0817\\HUB0001");
        want = {
            {0x2109, 0x0817, std::string("HUB0001") + std::string(9, '\0')},
            {0x152D, 0x0578, "KV0123456789ABCD"}, // twenty characters cut at sixteen
            {0x152D, 0x0583, std::string("KVSHORT") + std::string(9, '\0')},
        };
    }
    Enumeration e(DISCOVER_USB);
    ASSERT_EQ(e.list.count, 1u) << log_capture::text();
    const yadl_dev& r = e.list.items[0];
    EXPECT_EQ(r.iface, WINDOWS_USB_HUB);
    EXPECT_EQ(r.conn.type, CONN_USB);
    EXPECT_EQ(r.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::string(r.name).rfind("\\\\?\\usb#root_hub30#", 0), 0u) << r.name;
    EXPECT_EQ(std::string(r.name), hub_path(root_hub_id()));
    ASSERT_EQ(r.usb.count, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.usb.devices[i].vendor_id, want[i].vid);
        EXPECT_EQ(r.usb.devices[i].product_id, want[i].pid);
        EXPECT_EQ(std::string(r.usb.devices[i].serial, 16), want[i].serial);
    }
    // The hub below is listed too, but is no root hub.
    EXPECT_TRUE(logged("hub " + below + " not root hub - skip\n"));
    if (d) {
        // Per device with a serial: the LANGID table (string descriptor 0, wIndex 0),
        // then the serial string descriptor (type 3, index 3) in its first language,
        // each with room for the whole buffer.
        const std::vector<uint16_t> values = {0x0300, 0x0303, 0x0300, 0x0303};
        const std::vector<uint16_t> languages = {0, 0x0409, 0, 0x0409};
        EXPECT_EQ(d->requested_values, values);
        EXPECT_EQ(d->requested_languages, languages);
        EXPECT_EQ(d->requested_lengths, std::vector<uint16_t>(4, 0x3F4));
        return;
    }
    // Every line of the pass, in order: the root hub, its ports and those of the hub
    // below it (ports 1 to 4 between the root's 1 and 2), the root hub's PCI bus, and
    // the hub below.
    const kvsim::Machine& m = kvsim::machine();
    const std::string root = root_hub_id();
    const int root_node = m.find_node(root);
    ASSERT_GE(root_node, 0);
    const std::string host =
        m.nodes[static_cast<size_t>(m.nodes[static_cast<size_t>(root_node)].parent)].instance_id;
    const std::vector<std::string> lines = {
        "hub " + hub_path(root) + " root hub - enumerate\n",
        "enumerate port 1\n",
        "enumerate port 1\n",
        "enumerate port 2\n",
        "enumerate port 3\n",
        "enumerate port 4\n",
        "enumerate port 2\n",
        "enumerate port 3\n",
        "getting PCI bus number for " + root + "\n",
        "get_pci_bus_device_instance - " + root + "\n",
        "try to find PCI bus parent of " + root + "\n",
        host + " is parent of " + root + "\n",
        "try to find PCI bus parent of " + host + "\n",
        "ACPI\\PNP0A08\\0 is parent of " + host + "\n",
        "parent ACPI\\PNP0A08\\0 of " + host + " is pci bus\n",
        "PCI bus device instance: ACPI\\PNP0A08\\0\n",
        "hub " + hub_path("USB\\VID_2109&PID_0817\\HUB0001") + " not root hub - skip\n",
    };
    EXPECT_EQ(log_capture::lines(), lines);
}

// A bridge that stalls every string request without a LANGID and speaks German only,
// below a hub that speaks no language it lists: both serials are read, each in the
// device's own first language.
TEST_F(UsbTreeDiscovery, SerialsAreReadFromDevicesThatStallWithoutALanguage) {
    load(R"({"usb_hubs": [{"id": "root", "ports": 2},
        {"id": "desk", "hub": "root", "port": 1, "serial": "HUB0001",
         "settings": {"langids": ["0x0411"], "stalls_without_langid": true}}],
      "controllers": [{"kind": "usb_bridge", "instance_id": "USB\\VID_152D&PID_0578\\KVDE0001",
        "usb": {"hub": "desk", "port": 2, "settings": {"langids": ["0x0407"], "stalls_without_langid": true}},
        "disks": [{"drive": {"kind": "ata", "id": "a0"}}]}]})");
    Enumeration e(DISCOVER_USB);
    ASSERT_EQ(e.list.count, 1u) << log_capture::text();
    const yadl_dev& r = e.list.items[0];
    ASSERT_EQ(r.usb.count, 2u) << log_capture::text();
    EXPECT_STREQ(r.usb.devices[0].serial, "HUB0001");
    EXPECT_STREQ(r.usb.devices[1].serial, "KVDE0001");
    EXPECT_FALSE(logged("failed IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: 31\n"));
}

// Drivers that name more ports than a hub can have (HighestPortNumber is 16 bits, a
// hub's descriptor counts its ports in one byte): the root hub and the hub below it
// are each walked from port 1 to 255 and no further, and what sits on their ports is
// still found.
TEST_F(UsbTreeDiscovery, PortsAboveWhatAHubCanHaveAreNotWalked) {
    load(R"({"usb_hubs": [{"id": "root", "ports": 2, "settings": {"highest_port_number": 65535}},
        {"id": "desk", "hub": "root", "port": 1, "ports": 4, "serial": "HUB0001",
         "settings": {"highest_port_number": 256}}],
      "controllers": [{"kind": "usb_bridge", "instance_id": "USB\\VID_152D&PID_0578\\KVPORTS1",
        "usb": {"hub": "desk", "port": 4}, "disks": [{"drive": {"kind": "ata", "id": "a0"}}]}]})");
    Enumeration e(DISCOVER_USB);
    ASSERT_EQ(e.list.count, 1u) << log_capture::text();
    const yadl_dev& r = e.list.items[0];
    ASSERT_EQ(r.usb.count, 2u) << log_capture::text();
    EXPECT_STREQ(r.usb.devices[0].serial, "HUB0001");
    EXPECT_STREQ(r.usb.devices[1].serial, "KVPORTS1");
    EXPECT_TRUE(logged("hub names 65535 ports; only ports 1 to 255 are walked\n"));
    EXPECT_TRUE(logged("hub names 256 ports; only ports 1 to 255 are walked\n"));
    const std::string text = log_capture::text();
    EXPECT_EQ(test_support::occurrences(text, "enumerate port 255\n"), 2u);
    EXPECT_EQ(test_support::occurrences(text, "enumerate port 256\n"), 0u);
    // Ports 3 to 255 of the root hub and 5 to 255 of the hub below it are refused.
    EXPECT_EQ(test_support::occurrences(text, "failed to call IOCTL_USB_GET_NODE_CONNECTION_"
                                              "INFORMATION"),
              253u + 251u);
}

// The 33rd device below a root hub is not recorded, however deep it sits. The test's
// driver: 30 devices on the root hub, a hub on its 31st port and four devices below it;
// the machine's: 31 devices on the root hub, a hub on its 32nd port, and two bridges
// below that hub.
TEST_P(UsbDiscoveryByDriver, TheThirtyThirdDeviceIsNotRecorded) {
    std::vector<std::pair<size_t, uint16_t>> recorded; // table index, product id
    size_t skips = 0;
    if (GetParam() == HubDriver::Test) {
        TreeHub root;
        for (int i = 0; i < 30; ++i)
            root.ports.push_back(device(static_cast<uint16_t>(i + 1), ""));
        root.ports.push_back(hub(1));
        TreeHub lower;
        for (int i = 0; i < 4; ++i)
            lower.ports.push_back(device(static_cast<uint16_t>(0x100 + i), ""));
        install({root, lower});
        recorded = {{29, 30}, {30, 0x0817} /* the hub */, {31, 0x100}};
        skips = 3;
    } else {
        std::string devices;
        for (int port = 1; port <= 31; ++port)
            devices += std::string(port > 1 ? "," : "") + R"({"port": )" + std::to_string(port) +
                       R"(, "product_id": )" + std::to_string(port) + "}";
        std::string machine = kTree;
        machine.replace(machine.find(R"({"id": "root", "ports": 3},)"),
                        std::strlen(R"({"id": "root", "ports": 3},)"),
                        R"({"id": "root", "ports": 40, "devices": [)" + devices + "]},");
        machine.replace(machine.find(R"("hub": "root", "port": 1,)"),
                        std::strlen(R"("hub": "root", "port": 1,)"),
                        R"("hub": "root", "port": 32,)");
        load(machine);
        recorded = {{30, 31}, {31, 0x0817} /* the hub; neither bridge below it */};
        skips = 2;
    }
    Enumeration e(DISCOVER_USB);
    ASSERT_EQ(e.list.count, 1u) << log_capture::text();
    const yadl_dev& r = e.list.items[0];
    ASSERT_EQ(r.usb.count, 32u);
    for (const auto& [index, pid] : recorded)
        EXPECT_EQ(r.usb.devices[index].product_id, pid) << index;
    size_t skipped = 0;
    for (const auto& l : log_capture::lines())
        skipped += l == "skipping USB enumeration due to max USB info limitation\n";
    EXPECT_EQ(skipped, skips);
}

INSTANTIATE_TEST_SUITE_P(Drivers, UsbDiscoveryByDriver,
                         ::testing::Values(HubDriver::Test, HubDriver::Machine),
                         [](const ::testing::TestParamInfo<HubDriver>& info) {
                             return info.param == HubDriver::Test ? "TestHubDriver"
                                                                  : "MachineHubDriver";
                         });

// A fault of the machine file at each step of the pass: the line it logs, the records
// the pass still makes and the entries of the root hub's table.
struct UsbFault {
    const char* what;
    std::string top, root, desk,
        bridge;                     // extra fields of the machine, the hubs, the bridge's "usb"
    std::vector<std::string> lines; // "$ROOT" and "$DESK": the hubs' interface paths
    uint32_t records, entries;
};

class UsbTreeFaults : public UsbTreeDiscovery, public ::testing::WithParamInterface<UsbFault> {};

// Root hub (port 1: hub "desk" with two bridges; port 2: a keyboard).
std::string fault_tree(const UsbFault& c) {
    return R"({)" + c.top + R"("usb_hubs": [
        {"id": "root", "ports": 2, "devices": [{"port": 2, "vendor_id": "0x046D", "product_id": "0xC31C"}])" +
           c.root + R"(},
        {"id": "desk", "hub": "root", "port": 1, "ports": 2, "serial": "HUB0001")" +
           c.desk + R"(}],
      "controllers": [
        {"kind": "usb_bridge", "instance_id": "USB\\VID_152D&PID_0578\\KV0123456789ABCDEFGH",
         "usb": {"hub": "desk", "port": 1)" +
           c.bridge + R"(}, "disks": [{"drive": {"kind": "ata", "id": "a0", "serial": "KVA0"}}]},
        {"kind": "usb_bridge", "device_id": "0x0583", "instance_id": "USB\\VID_152D&PID_0583\\KVSHORT",
         "usb": {"hub": "desk", "port": 2}, "disks": [{"drive": {"kind": "ata", "id": "a1", "serial": "KVA1"}}]}]})";
}

TEST_P(UsbTreeFaults, LogTheStepAndGoOn) {
    const UsbFault& c = GetParam();
    load(fault_tree(c));
    Enumeration e(DISCOVER_USB);
    const std::string root = hub_path(root_hub_id());
    const std::string desk = hub_path("USB\\VID_2109&PID_0817\\HUB0001");
    for (std::string line : c.lines) {
        for (auto [key, value] :
             {std::pair<std::string, std::string>{"$ROOT", root}, {"$DESK", desk.substr(4)}})
            if (size_t at = line.find(key); at != std::string::npos)
                line.replace(at, key.size(), value);
        EXPECT_TRUE(logged(line)) << line << log_capture::text();
    }
    ASSERT_EQ(e.list.count, c.records) << log_capture::text();
    if (c.records == 1) {
        EXPECT_EQ(e.list.items[0].usb.count, c.entries);
        // What is recorded is right whatever the faults of the others.
        for (uint32_t i = 0; i < e.list.items[0].usb.count; ++i) {
            if (e.list.items[0].usb.devices[i].product_id == 0x0578) {
                EXPECT_EQ(std::string(e.list.items[0].usb.devices[i].serial, 16),
                          "KV0123456789ABCD");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UsbTreeFaults,
    ::testing::Values(
        UsbFault{"HubClassCannotBeListed",
                 R"("os_faults": {"fail_interface_classes": ["usb_hub"]},)",
                 "",
                 "",
                 "",
                 {"failed to enumerate GUID_DEVINTERFACE_USB_HUB: 8\n"},
                 0,
                 0},
        UsbFault{"NoDetailSize",
                 "",
                 R"(, "os_faults": {"interface_detail_size": 0})",
                 "",
                 "",
                 {"failed to get usb hub dinterface sz 0 - skip: 122\n"},
                 0,
                 0},
        UsbFault{"DetailSizeAboveTheBuffer",
                 "",
                 R"(, "os_faults": {"interface_detail_size": 1025})",
                 "",
                 "",
                 {"failed to get usb hub dinterface sz 0 - skip: 122\n"},
                 0,
                 0},
        UsbFault{"NoDetail",
                 "",
                 R"(, "os_faults": {"fail_interface_detail": true})",
                 "",
                 "",
                 {"failed to get usb dinterface detail 0 - skip: 8\n"},
                 0,
                 0},
        UsbFault{"NoInstanceId",
                 "",
                 R"(, "os_faults": {"fail_instance_id": true})",
                 "",
                 "",
                 {"DEVPKEY_Device_InstanceId failed 0 - skip: 1168\n"},
                 0,
                 0},
        UsbFault{"RootHubDoesNotOpen",
                 "",
                 R"(, "os_faults": {"fail_open_nth": 1})",
                 "",
                 "",
                 {"invalid handle device path $ROOT, 0 - skip: 32\n"},
                 0,
                 0},
        UsbFault{"RootHubDoesNotAnswer",
                 "",
                 R"(, "settings": {"fail_hub_information": true})",
                 "",
                 "",
                 {"failed IOCTL_USB_GET_HUB_INFORMATION_EX 0 - skip: 31\n"},
                 0,
                 0},
        UsbFault{"NoPciBus",
                 "",
                 R"(, "parent": "HTREE\\ROOT\\0")",
                 "",
                 "",
                 {"get_pci_bus_number failed, USB hub\n"},
                 1,
                 4},
        UsbFault{"PortDoesNotAnswer",
                 "",
                 "",
                 R"(, "settings": {"fail_connection_information": true})",
                 "",
                 {"failed to call IOCTL_USB_GET_NODE_CONNECTION_INFORMATION 1 - skip: 31\n"},
                 1,
                 1},
        UsbFault{"SerialStalls",
                 "",
                 "",
                 "",
                 R"(, "settings": {"fail_serial": true})",
                 {"failed IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: 31\n"},
                 1,
                 3},
        UsbFault{"SerialLengthBeyondTheReply",
                 "",
                 "",
                 "",
                 R"(, "settings": {"serial_length": 255})",
                 {},
                 1,
                 4},
        UsbFault{"HubNameRefused",
                 "",
                 "",
                 R"(, "settings": {"fail_name": true})",
                 "",
                 {"Failed to get USB node connection name - 1\n",
                  "skipping recursive enumeration, failed to get name\n"},
                 1,
                 2},
        UsbFault{"HubNameShorterThanItsHeader",
                 "",
                 "",
                 R"(, "settings": {"name_length": 9})",
                 "",
                 {"USB node connection name too short\n",
                  "skipping recursive enumeration, failed to get name\n"},
                 1,
                 2},
        UsbFault{"HubNameOfGarbageLength",
                 "",
                 "",
                 R"(, "settings": {"name_length": "0xFFFFFFF0"})",
                 "",
                 {"namesz passed in too short for USB node connection name\n",
                  "skipping recursive enumeration, failed to get name\n"},
                 1,
                 2},
        UsbFault{"HubNameWithLengthRefused",
                 "",
                 "",
                 R"(, "settings": {"fail_name_with_length": true})",
                 "",
                 {"Failed to get USB node connection name with length - 31\n",
                  "skipping recursive enumeration, failed to get name\n"},
                 1,
                 2},
        UsbFault{"HubNameLengthBeyondTheBuffer",
                 "",
                 "",
                 R"(, "settings": {"name_length_beyond_buffer": true})",
                 "",
                 {},
                 1,
                 4},
        UsbFault{"LowerHubDoesNotOpen",
                 "",
                 "",
                 R"(, "os_faults": {"fail_open_nth": 1})",
                 "",
                 {"invalid handle device path \\\\.\\$DESK - skip: 32\n"},
                 1,
                 2},
        UsbFault{"LowerHubDoesNotAnswer",
                 "",
                 "",
                 R"(, "settings": {"fail_hub_information": true})",
                 "",
                 {"failed IOCTL_USB_GET_HUB_INFORMATION_EX - skip: 31\n",
                  "failed IOCTL_USB_GET_HUB_INFORMATION_EX 1 - skip: 31\n"},
                 1,
                 2}),
    [](const auto& i) { return std::string(i.param.what); });

} // namespace

namespace {

// An enclosure's operating-system faults at each step of the enclosure pass: the line
// the step logs, and no record for it (the healthy enclosure beside it stays).
TEST_F(BridgeDiscovery, EnclosureFaultsSkipTheEnclosure) {
    struct Case {
        const char* what;
        std::string top, faults; // the machine's and the first enclosure's os_faults
        std::string line;        // "$PATH": the enclosure's interface path
        std::vector<std::string> names;
    } cases[] = {
        {"no detail size",
         "",
         R"({"interface_detail_size": 0})",
         "failed to capture device interface size - interface 0 - skip\n",
         {"SCSI1:0,6,0"}},
        {"detail size above the buffer",
         "",
         R"({"interface_detail_size": 1025})",
         "failed to capture device interface size - interface 0 - skip\n",
         {"SCSI1:0,6,0"}},
        {"no detail",
         "",
         R"({"fail_interface_detail": true})",
         "failed to capture device interface detail - interface 0 - skip\n",
         {"SCSI1:0,6,0"}},
        {"no open",
         "",
         R"({"fail_open_nth": 1})",
         "invalid handle opened for device path $PATH\n",
         {"SCSI1:0,6,0"}},
        {"healthy",
         "",
         "{}",
         "captured ses addr - path $PATH, handle ",
         {"SCSI1:0,5,0", "SCSI1:0,6,0"}},
        {"the class cannot be listed",
         R"("os_faults": {"fail_interface_classes": ["ses"]},)",
         "{}",
         "",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::lines().clear();
        load("{" + c.top + R"("controllers": [{"kind": "sas_hba", "port": 1,
            "enclosures": [{"target": 5, "os_faults": )" +
             c.faults + R"(}, {"target": 6}]}]})");
        std::string path;
        for (const auto& n : kvsim::machine().nodes)
            if (n.instance_id.find("&0&000500") != std::string::npos)
                path = n.interfaces.at(0).path;
        ASSERT_FALSE(path.empty());
        Enumeration e(DISCOVER_SES);
        EXPECT_EQ(e.names(), c.names) << log_capture::text();
        std::string line = c.line;
        if (size_t at = line.find("$PATH"); at != std::string::npos)
            line.replace(at, 5, path);
        bool found = line.empty();
        for (const auto& l : log_capture::lines())
            found = found || l.rfind(line, 0) == 0;
        EXPECT_TRUE(found) << line << "\n" << log_capture::text();
    }
}

// The NevoX controller's disk opens for the disk pass, but not again for the drive
// list: the pass logs it and keeps the controller's own record only.
TEST_F(BridgeDiscovery, NevoxControllerThatDoesNotOpenAgainListsNoDrives) {
    load(R"({"release": "10", "controllers": [
        {"kind": "inbox_nvme", "vendor_id": "0x1B4B", "device_id": "0x2241", "port": 1,
         "disks": [{"disk_number": 3, "drive": {"kind": "nvme", "id": "vd"}, "os_faults": {"fail_open_nth": 2}}],
         "raid": {"devices": [{"drive": {"kind": "nvme", "id": "p0"}, "disk_id": 258}]}}]})");
    Enumeration e(0x1);
    EXPECT_EQ(e.names(), std::vector<std::string>{"disk3"}) << log_capture::text();
    EXPECT_TRUE(logged("failed to open marvell nevox\n")) << log_capture::text();
    EXPECT_FALSE(logged("max physical disk count: 1h\n"));
}

} // namespace

namespace {

// The scan and its elimination on a machine with bridges below a hub below a root hub,
// and an enclosure beside a SAS drive: the root hub record has no serial, so every rule
// passes it over (as keeper and as duplicate); the drive behind both bridges is kept
// once.
TEST_F(BridgeDiscovery, RootHubAndEnclosurePassEveryEliminationRule) {
    load(R"({"drives": [{"kind": "ata", "id": "sata", "serial": "KVA0000000000003"}],
      "usb_hubs": [{"id": "root", "ports": 2},
                   {"id": "desk", "hub": "root", "port": 2, "ports": 2}],
      "controllers": [
        {"kind": "sas_hba", "port": 0, "disks": [{"drive": {"kind": "scsi", "id": "s0", "serial": "KVS0000000000001"}}],
         "enclosures": [{"target": 5}]},
        {"kind": "usb_bridge", "port": 1, "usb": {"hub": "desk", "port": 1}, "disks": [{"drive": "sata"}]},
        {"kind": "inbox_ahci", "port": 2, "disks": [{"drive": "sata"}]}]})");
    auto list = std::make_unique<yextscan_device_list>();
    ASSERT_EQ(yextscan_scan(list.get(), 1), 0);
    auto names = [&] {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < list->count; ++i)
            out.emplace_back(list->devices[i].name);
        return out;
    };
    const std::string root = list->devices[list->count - 1].name;
    EXPECT_EQ(root.rfind("\\\\?\\usb#root_hub30#", 0), 0u) << root;
    EXPECT_EQ(names(), (std::vector<std::string>{"disk0", "disk1", "disk2", "SCSI0:0,5,0", root}));
    log_capture::lines().clear();
    yextscan_eliminate_extra_device_nodes(list.get());
    // The SATA drive stays on AHCI; the bridge's SAT record goes.
    EXPECT_EQ(names(), (std::vector<std::string>{"disk0", "disk2", "SCSI0:0,5,0", root}));
    const std::string enc = "SCSI0:0,5,0";
    for (const std::string& line : {
             // CSMI of disks: neither is a CSMI duplicate, nor a disk to keep.
             "device 3 (" + enc + ") is not CSMI\n",
             "device 4 (" + root + ") is not CSMI\n",
             "device 3 (" + enc + ") is not DISK\n",
             "device 4 (" + root + ") is not DISK\n",
             // SCSI of ATA, before and after the bridge's record went: the enclosure
             // has no serial to compare, the hub carries no SCSI, neither is ATA.
             "failed to capture sserial of device 3 (" + enc + ")\n",
             "device 4 (" + root + ") is not SCSI\n",
             "device 2 (" + enc + ") is not ATA\n",
             "device 3 (" + root + ") is not ATA\n",
             // SCSI of RSTe NVMe.
             "device 2 (" + enc + ") is not Intel RSTe NVMe\n",
             "device 3 (" + root + ") is not Intel RSTe NVMe\n",
         })
        EXPECT_TRUE(logged(line)) << line;
    // CSMI RAID members: the keeper test of the second rule, after its start line.
    const auto& lines = log_capture::lines();
    auto second = std::find(lines.begin(), lines.end(),
                            "eliminating duplicate CSMI interfaces to prefer RAID members\n");
    ASSERT_NE(second, lines.end());
    EXPECT_NE(std::find(second, lines.end(), "device 3 (" + enc + ") is not CSMI\n"), lines.end());
    EXPECT_NE(std::find(second, lines.end(), "device 4 (" + root + ") is not CSMI\n"), lines.end());
    // The hub's table came through the copy whole: the hub below and the bridge.
    const yadl_dev& hub = list->devices[3];
    EXPECT_EQ(hub.iface, WINDOWS_USB_HUB);
    ASSERT_EQ(hub.usb.count, 2u);
    EXPECT_EQ(hub.usb.devices[0].product_id, 0x0817);
    EXPECT_EQ(hub.usb.devices[1].product_id, 0x0578);
    for (uint32_t i = 0; i < list->count; ++i)
        yadl_dev_cleanup(&list->devices[i]);
}

} // namespace

namespace {

// A NevoX controller that Intel RST drives: the drive list comes through RST's storage
// protocol command on the controller's disk, and a command to a drive behind it goes as
// RST's "IntelNvm" pass-through on the port, the controller's tunnel opcode inside.
TEST_F(BridgeDiscovery, NevoxBehindIntelRstListsAndReachesItsDrives) {
    load(R"({"release": "10", "controllers": [
        {"kind": "intel_rst", "vendor_id": "0x1B4B", "device_id": "0x2241", "port": 1,
         "disks": [{"disk_number": 3, "target": 2, "drive": {"kind": "nvme", "id": "vd", "model": "Marvell NevoX Virtual Disk"}}],
         "raid": {"devices": [{"drive": {"kind": "nvme", "id": "p0", "model": "KORVALE KV-N800 960GB"}, "disk_id": 258},
                              {"drive": {"kind": "nvme", "id": "p1", "model": "KORVALE KV-N800 480GB"}, "disk_id": 7}]}}]})");
    kvsim::Driver& rst = *kvsim::controllers().at(0)->driver;
    Enumeration e(0x1);
    ASSERT_EQ(e.names(), (std::vector<std::string>{"disk3", "disk3.pd258", "disk3.pd7"}))
        << log_capture::text();
    // Adapter information, then each drive's, as vendor admin commands to the disk.
    std::vector<uint32_t> pages;
    for (const auto& q : rst.requests()) {
        if (q.code != win::IOCTL_STORAGE_PROTOCOL_COMMAND)
            continue;
        EXPECT_EQ(q.target.kind, kvsim::OpenTarget::Kind::Disk);
        EXPECT_EQ(q.in.at(80), 0xE2); // the command's opcode at 80, cdw12 at 128
        pages.push_back(q.in.at(128));
    }
    EXPECT_EQ(pages, (std::vector<uint32_t>{0xE0, 0xE1, 0xE1}));
    yadl_dev& pd7 = e.list.items[2];
    EXPECT_EQ(pd7.iface, MARVELL_NEVOX);
    EXPECT_EQ(pd7.conn.driver, INTEL_RST);
    error_record err{};
    ASSERT_EQ(yadl_dev_probe(&err, &pd7), 0) << err.message;
    rst.clear_requests();
    uint8_t id[4096] = {};
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x06;
    cmd.cdw10 = 1;
    cmd.data = id;
    cmd.data_len = sizeof id;
    cmd.direction = DIR_FROM_DEVICE;
    cmd.timeout_ms = 3000;
    ASSERT_EQ(yadl_nvme_execute(&err, &pd7, &cmd), 0) << err.message;
    // The drive's own identify data: its model at byte 24.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id) + 24, 21), "KORVALE KV-N800 480GB");
    const auto sent = rst.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, win::IOCTL_SCSI_MINIPORT);
    EXPECT_EQ(sent[0].target.kind, kvsim::OpenTarget::Kind::StoragePort);
    const auto& in = sent[0].in;
    EXPECT_EQ(std::string(in.begin() + 4, in.begin() + 12), "IntelNvm");
    EXPECT_EQ(in.at(30), 2);    // TargetId of the controller's disk
    EXPECT_EQ(in.at(32), 0xC2); // the tunnel, from the drive
    EXPECT_EQ(in.at(36), 7);    // nsid: the physical disk id
    EXPECT_EQ(in.at(88), 0x06); // cdw14: the real opcode
}

} // namespace

namespace {

// The example machines are found as their comments say.
TEST_F(BridgeDiscovery, ExampleMachinesAreFoundAsDescribed) {
    const std::string dir = std::string(KV_SOURCE_DIR) + "/examples/machines/";
    kvsim::load_machine_file(dir + "usb-hubs-and-enclosure.json");
    load(kvsim::machine().document.dump());
    {
        Enumeration e(DISCOVER_SES | DISCOVER_USB);
        ASSERT_EQ(e.list.count, 3u) << log_capture::text();
        EXPECT_STREQ(e.list.items[0].name, "SCSI1:0,5,0");
        // The front root hub: the desk hub, its two bridges, the keyboard; the rear one
        // its camera.
        const yadl_dev& front = e.list.items[1];
        ASSERT_EQ(front.usb.count, 4u);
        const uint16_t products[] = {0x0817, 0x0578, 0x0583, 0xC31C};
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(front.usb.devices[i].product_id, products[i]) << i;
        const yadl_dev& rear = e.list.items[2];
        ASSERT_EQ(rear.usb.count, 1u);
        EXPECT_STREQ(rear.usb.devices[0].serial, "CAM0001");
    }
    kvsim::load_machine_file(dir + "marvell-nevox.json");
    load(kvsim::machine().document.dump());
    Enumeration e(0x1);
    EXPECT_EQ(e.names(),
              (std::vector<std::string>{"disk1", "disk1.pd258", "disk1.pd7", "disk2", "disk2.pd3"}))
        << log_capture::text();
}

} // namespace
