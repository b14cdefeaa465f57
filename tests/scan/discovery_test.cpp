// Disk discovery on small simulated machines: what each controller kind's disk record
// holds, the Intel RST port and the maker's storage port, the PCI bus walk, and every
// skip of the disk pass that the simulated operating system can cause, each leaving
// neither a half-filled record nor an open handle behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/sim.h"
#include "support/log_capture.h"
#include "win/win.h"
#include "yadl/windows/yadl_windows_enumerate_disk.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_dev_alloc.h"

namespace {

// Windows interface classes that end a device path: this one for disks, the next one for storage
// ports. Which of the two a record's handle_path ends with tells whether it was switched to the
// port.
constexpr const char* kDiskGuid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char* kPortGuid = "{2accfe60-c130-11d2-b082-00a0c91efb8b}";

// Lower case, "#" for "\": how Windows spells an instance id inside an interface path.
std::string path_form(std::string id) {
    // The id is a copy, so it can be changed in place. Just ASCII capitals and backslashes change:
    // "PCI\VEN_8086&DEV_A352" becomes "pci#ven_8086&dev_a352".
    for (char& c : id) {
        if (c == '\\')
            c = '#';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return id;
}

// The instance ids of a loaded machine's disk nodes, in tree order.
std::vector<const kvsim::DevNode*> disk_nodes() {
    // The pointers lead into the loaded machine's node list, so they must be used before another
    // machine is loaded. Tests that run several cases fetch them again after each discover().
    std::vector<const kvsim::DevNode*> out;
    for (const kvsim::DevNode& n : kvsim::machine().nodes)
        if (n.class_name == "DiskDrive")
            out.push_back(&n);
    return out;
}

// Little-endian, put together byte by byte so that the buffer needs no alignment: 28 00 00 00
// (hex) gives 40.
uint32_t u32_at(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class Discovery : public ::testing::Test {
  protected:
    void TearDown() override {
        // One test swaps the allocator for a failing one. Restoring it here also covers the case
        // where an assertion ends that test early.
        yadl_dev_calloc = std::calloc;
        kvsim::load_machine_text("{}");
    }

    // Runs the disk pass on a machine and keeps what it recorded; the enumeration is
    // released again, so any handle still open afterwards was leaked by discovery.
    std::vector<yadl_dev> discover(const std::string& machine_text) {
        kvsim::load_machine_text(machine_text);
        // Dropped before the pass runs, so that a line from an earlier case in the same test
        // cannot satisfy a check of this one.
        log_capture::lines().clear();
        log_level = LOG_DEBUG;
        const size_t handles_before = kvsim::open_handle_count();
        yadl_dev_enumeration list{};
        // No pass is selected here, so the records come from the disk pass called next and the
        // controller pass cannot complete or add to them.
        yadl_dev_enumerate_flags(&list, 0);
        yadl_windows_enumerate_disk(&list);
        // Compared before yadl_dev_release runs, so the pass itself must have closed what it
        // opened; the release cannot hide a leftover handle.
        EXPECT_EQ(kvsim::open_handle_count(), handles_before) << "discovery left a handle open";
        // Copied before the release, since the list's own records are gone after it. An empty list
        // gives an empty vector.
        std::vector<yadl_dev> out(list.items, list.items + list.count);
        for (const yadl_dev& d : out) {
            EXPECT_EQ(d.handle, win::INVALID_HANDLE_VALUE) << d.name;
            EXPECT_EQ(d.rst_handle, win::INVALID_HANDLE_VALUE) << d.name;
        }
        yadl_dev_release(&list);
        return out;
    }

    static bool logged(const std::string& line) { return test_support::has_line(line); }
    // The handle value a "valid handle ... opened" line gave for a path.
    static std::string handle_opened_for(const std::string& path) {
        std::regex open_line("valid handle (0x[0-9a-f]+)h opened for device path (.*)\n");
        std::smatch m;
        for (const std::string& l : log_capture::lines())
            if (std::regex_match(l, m, open_line) && m[2] == path)
                return m[1];
        return "";
    }
    static std::vector<std::string> names(const std::vector<yadl_dev>& records) {
        std::vector<std::string> out;
        for (const yadl_dev& d : records)
            out.emplace_back(d.name);
        return out;
    }

    log_capture capture;
};

// One disk on every controller kind of the simulator, each on its own port.
const char* const kEveryKind = R"({"release": "10",
  "pci": [
    {"instance_id": "ACPI\\PNP0A08\\0", "bus": 0},
    {"instance_id": "PCI\\VEN_8086&DEV_A110&SUBSYS_72708086&REV_F0\\3&11583659&0&E0", "bus": 3},
    {"instance_id": "PCI\\VEN_8086&DEV_A111&SUBSYS_72708086&REV_F0\\3&11583659&0&E1", "bus": 5}
  ],
  "controllers": [
    {"kind": "inbox_nvme", "port": 0, "parent": "PCI\\VEN_8086&DEV_A110&SUBSYS_72708086&REV_F0\\3&11583659&0&E0",
     "disks": [{"drive": {"kind": "nvme", "id": "n0"}, "disk_number": 0}]},
    {"kind": "inbox_ahci", "port": 1, "parent": "PCI\\VEN_8086&DEV_A111&SUBSYS_72708086&REV_F0\\3&11583659&0&E1",
     "disks": [{"drive": {"kind": "ata", "id": "a1"}, "disk_number": 1}]},
    {"kind": "intel_rst", "port": 2, "parent": "PCI\\VEN_8086&DEV_A111&SUBSYS_72708086&REV_F0\\3&11583659&0&E1",
     "disks": [{"drive": {"kind": "ata", "id": "r2"}, "disk_number": 2, "target": 1}]},
    {"kind": "sas_hba", "port": 3, "parent": "PCI\\VEN_8086&DEV_A110&SUBSYS_72708086&REV_F0\\3&11583659&0&E0",
     "disks": [{"drive": {"kind": "scsi", "id": "s3"}, "disk_number": 3, "target": 4}]},
    {"kind": "usb_bridge", "port": 4, "parent": "PCI\\VEN_8086&DEV_A111&SUBSYS_72708086&REV_F0\\3&11583659&0&E1",
     "disks": [{"drive": {"kind": "ata", "id": "u4"}, "disk_number": 4}]},
    {"kind": "usb_bridge", "port": 5, "settings": {"uas": true},
     "parent": "PCI\\VEN_8086&DEV_A110&SUBSYS_72708086&REV_F0\\3&11583659&0&E0",
     "disks": [{"drive": {"kind": "scsi", "id": "u5"}, "disk_number": 5}]},
    {"kind": "kv_nvme", "port": 6, "parent": "PCI\\VEN_8086&DEV_A111&SUBSYS_72708086&REV_F0\\3&11583659&0&E1",
     "disks": [{"drive": {"kind": "nvme", "id": "k6"}, "disk_number": 6}]}
  ]})";

// The machine gives disk n the port n, so the index i below serves as table row, disk number, SCSI
// port and enumeration index at once. A controller added to the machine must keep that numbering,
// and its row must stand at the same place in the table.
TEST_F(Discovery, EveryControllerKindGivesOneCompleteDiskRecord) {
    struct Case {
        const char* name;
        uint32_t driver;
        const char* recognized;
        // Windows STORAGE_BUS_TYPE values: 17 is NVMe, 11 SATA, 10 SAS and 7 USB. They describe
        // the drive's bus and not the driver, which is why disk3 has 10 although its driver falls
        // back to AHCI.
        uint32_t bus_type; // of the storage device descriptor kept in the record
        uint8_t target;
        // Follows from the controller's parent in the machine text: the DEV_A110 node is on bus 3,
        // the DEV_A111 node on bus 5.
        uint32_t pci_bus;
        bool on_storage_port; // the maker's driver takes its requests on the port
    } cases[] = {
        {"disk0", WINDOWS_INBOX_NVME, "Recognized WINDOWS_INBOX_NVME driver.\n", 17, 0, 3, false},
        {"disk1", WINDOWS_INBOX_AHCI, "Recognized WINDOWS_INBOX_AHCI driver.\n", 11, 0, 5, false},
        {"disk2", INTEL_RST, "Recognized INTEL_RST driver.\n", 11, 1, 5, false},
        // No row knows the HBA's description.
        {"disk3", WINDOWS_INBOX_AHCI, "Fall back to WINDOWS_INBOX_AHCI driver.\n", 10, 4, 3, false},
        {"disk4", INBOX_USB_MASS_STORAGE, "Recognized INBOX_USB_MASS_STORAGE driver.\n", 7, 0, 5,
         false},
        {"disk5", INBOX_UAS_MASS_STORAGE, "Recognized INBOX_UAS_MASS_STORAGE driver.\n", 7, 0, 3,
         false},
        {"disk6", KV_NVME, "Recognized KV/Ossel NVMe driver.\n", 17, 0, 5, true},
    };
    std::vector<yadl_dev> records = discover(kEveryKind);
    auto nodes = disk_nodes();
    // Both sizes must stop the test when wrong, because the loop indexes the records and the nodes
    // with the table's index.
    ASSERT_EQ(records.size(), std::size(cases));
    ASSERT_EQ(nodes.size(), std::size(cases));
    const auto& tree = kvsim::machine().nodes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const yadl_dev& d = records[i];
        SCOPED_TRACE(c.name);
        const kvsim::DevNode& disk = *nodes[i];
        // A node's parent is an index into the same node list, and for a disk it is the
        // controller's node.
        const kvsim::DevNode& controller = tree[static_cast<size_t>(disk.parent)];
        EXPECT_STREQ(d.name, c.name);
        EXPECT_EQ(d.iface, IFACE_NONE);
        EXPECT_EQ(d.conn.type, CONN_DISK);
        EXPECT_EQ(d.conn.driver, c.driver);
        EXPECT_TRUE(logged(c.recognized));
        EXPECT_EQ(d.disk_number, i);
        EXPECT_STREQ(d.parent_id, controller.instance_id.c_str());
        // Rebuilt from the simulator's tree and not read from the record, so the record's path is
        // checked against an independent source.
        std::string disk_path = "\\\\?\\" + path_form(disk.instance_id) + "#" + kDiskGuid;
        std::string port_path = "\\\\?\\" + path_form(controller.instance_id) + "#" + kPortGuid;
        EXPECT_EQ(d.handle_path, c.on_storage_port ? port_path : disk_path);
        EXPECT_TRUE(logged("captured disk addr - path " + std::string(d.handle_path) + "\n"));
        EXPECT_TRUE(logged("Device Instance (Index " + std::to_string(i) +
                           "): " + disk.instance_id + "\n"));
        EXPECT_TRUE(logged("devinst_parent device id " + controller.instance_id + "\n"));
        EXPECT_TRUE(logged("Checking registry enum values for device " + disk_path + "...\n"));
        // Holds for disk6 as well: the pass opens the disk path there too, although the record
        // ends up with the port path.
        EXPECT_FALSE(handle_opened_for(disk_path).empty());
        EXPECT_EQ(u32_at(d.storage_desc), 40u); // descriptor Version
        // The offset of BusType in STORAGE_DEVICE_DESCRIPTOR: six 4-byte fields and four 1-byte
        // fields come before it, 6 * 4 + 4 = 28.
        EXPECT_EQ(u32_at(d.storage_desc + 28), c.bus_type);
        // The size of SCSI_ADDRESS itself: a 4-byte Length and four single bytes for port, path,
        // target and lun.
        EXPECT_EQ(d.scsi_addr.Length, 8u);
        EXPECT_EQ(d.scsi_addr.PortNumber, i);
        EXPECT_EQ(d.scsi_addr.TargetId, c.target);
        EXPECT_TRUE(logged("SCSI PORT: " + std::to_string(i) + "\n"));
        EXPECT_EQ(d.pci_bus, c.pci_bus);
        // Filled just for the Intel RST disk, and named after its SCSI port 2. The other records
        // keep an empty string.
        EXPECT_EQ(std::string(d.rst_path), c.driver == INTEL_RST ? "\\\\.\\Scsi2:" : "");
        // Stands for no disk number. Zero would not do, since disk 0 is a real disk.
        EXPECT_EQ(d.rste.disk_number, 0xFFFFFFFFu);
    }
    // The USB bridge's id is not of the PCI form; the disk stays all the same.
    const std::string usb_parent = records[4].parent_id;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // id is left open.
    EXPECT_EQ(usb_parent.rfind("USB\\VID_152D&PID_0578\\", 0), 0u) << usb_parent;
    EXPECT_TRUE(logged("device parent '" + usb_parent + "' did not match for PCI\n"));
    EXPECT_TRUE(logged("vendor id 8086h, device id a352h :: device parent " +
                       std::string(records[1].parent_id) + "\n"));
}

// The controller kind stays inbox_ahci in each case, so only the description can change the
// result. A missing description gives DRIVER_NONE, while one that is read but unknown gives the
// in-box AHCI driver.
TEST_F(Discovery, ControllerDriverComesFromTheDriverDescValueOnly) {
    struct Case {
        const char* what;
        const char* controller; // extra controller fields
        uint32_t driver;
    } cases[] = {
        {"no driver installed", R"("driver_desc": null)", DRIVER_NONE},
        {"a description no row knows", R"("driver_desc": "ASMedia 106x SATA Controller")",
         WINDOWS_INBOX_AHCI},
        {"the maker's internal driver", R"("driver_desc": "INTERNAL USE ONLY - KV NVMe")", KV_NVME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<yadl_dev> records =
            discover(std::string(R"({"controllers": [{"kind": "inbox_ahci", )") + c.controller +
                     R"(, "disks": [{"drive": {"kind": "ata", "id": "a0"}}]}]})");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].conn.driver, c.driver);
        // The binary value the driver key holds is passed over, not printed as text.
        EXPECT_FALSE(log_capture::text().find("Name: DriverDateData") != std::string::npos);
    }
    // Stands after the loop and so sees the log of the last case, the only one with this
    // description.
    EXPECT_TRUE(logged("Registry Value - Name: DriverDesc, Data: INTERNAL USE ONLY - KV NVMe\n"));
}

TEST_F(Discovery, ADriverDescriptionFillingTheValueBufferIsStillRead) {
    // The value buffer holds 1024 bytes: a 1023-character text and its terminator fit,
    // one character more does not and ends the walk without a driver.
    struct Case {
        size_t length;
        // An over-long description ends as DRIVER_NONE and not as the AHCI fallback: it counts as
        // not read, whereas the fallback needs a text that was read but matched no row.
        uint32_t driver;
    } cases[] = {{1023, ADAPTEC_RAID}, {1024, DRIVER_NONE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string description = "Adaptec RAID";
        // Pads the 12 characters of the name with "x": 1011 of them for length 1023. The driver is
        // still recognized, so the text may go on after the name.
        description.resize(c.length, 'x');
        std::vector<yadl_dev> records =
            discover(R"({"controllers": [{"kind": "inbox_ahci", "driver_desc": ")" + description +
                     R"(", "disks": [{"drive": {"kind": "ata", "id": "a0"}}]}]})");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].conn.driver, c.driver);
    }
}

TEST_F(Discovery, IntelRstPortIsCheckedWithAnExclusiveOpenAndLeftClosed) {
    for (bool held_elsewhere : {false, true}) {
        SCOPED_TRACE(held_elsewhere ? "port held open elsewhere" : "port free");
        std::vector<yadl_dev> records =
            discover(std::string(R"({"controllers": [{"kind": "intel_rst", "port": 2)") +
                     (held_elsewhere ? R"(, "settings": {"held_open_elsewhere": true})" : "") +
                     R"(, "disks": [{"drive": {"kind": "ata", "id": "r0"}, "disk_number": 7}]}]})");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_STREQ(records[0].name, "disk7");
        // The number comes from the controller's port 2 and not from disk number 7. The path is
        // recorded in both cases; a port held elsewhere changes just the log, and the disk stays
        // in the list.
        EXPECT_STREQ(records[0].rst_path, "\\\\.\\Scsi2:");
        EXPECT_EQ(logged("captured irst scsi addr on disk device - path \\\\.\\Scsi2:\n"),
                  !held_elsewhere);
        // An open without sharing fails while another holder has the port.
        EXPECT_EQ(logged("could not open handle at path \\\\.\\Scsi2:"), held_elsewhere);
        // Left out for the held port, where the simulated other holder would make this open fail
        // whatever discovery did.
        if (!held_elsewhere) {
            // Nothing of discovery holds the port any more: an exclusive open works.
            win::HANDLE h =
                win::CreateFileA("\\\\.\\Scsi2:", win::GENERIC_READ | win::GENERIC_WRITE, 0,
                                 nullptr, win::OPEN_EXISTING, 0, nullptr);
            // An EXPECT does not stop the test, so the close below needs its own check of the
            // handle.
            EXPECT_NE(h, win::INVALID_HANDLE_VALUE);
            if (h != win::INVALID_HANDLE_VALUE)
                win::CloseHandle(h);
        }
    }
}

TEST_F(Discovery, MakersDriverSwitchesToTheControllersStoragePort) {
    struct Case {
        const char* what;
        const char* controller;
        bool switched;
        // In the last case the size fault sits on the controller, so it hits the port's interface
        // and the disk is still recorded. The same message for a fault on the disk's own interface
        // means the disk is dropped, as SkippedDiskLeavesNoRecordAndNoHandle shows. Interface 1 is
        // the second one, counted from 0.
        const char* line; // logged when the path stays
    } cases[] = {
        {"port found", R"("kind": "kv_nvme", "disks": [{"drive": {"kind": "nvme", "id": "k1"}}])",
         true, nullptr},
        // A classic USB bridge registers no storage port, so none matches.
        {"no port of the controller",
         R"("kind": "usb_bridge", "driver_desc": "KV Zentrix SN 1", "disks": [{"drive": {"kind": "ata", "id": "k1"}}])",
         false, nullptr},
        {"port detail size refused",
         R"("kind": "kv_nvme", "os_faults": {"interface_detail_size": 1025},
             "disks": [{"drive": {"kind": "nvme", "id": "k1"}}])",
         false, "failed to capture device interface size - interface 1 - skip\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An in-box NVMe controller first, so the maker's port is the second one listed.
        std::vector<yadl_dev> records = discover(std::string(R"({"controllers": [
              {"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "n0"}}]},
              {)") + c.controller + "}]}");
        ASSERT_EQ(records.size(), 2u);
        const auto nodes = disk_nodes();
        // Index 1 is the second disk in tree order, which is the disk of the controller under test
        // and matches records[1].
        const std::string disk_path =
            "\\\\?\\" + path_form(nodes[1]->instance_id) + "#" + kDiskGuid;
        const std::string port_path = "\\\\?\\" + path_form(records[1].parent_id) + "#" + kPortGuid;
        // Expected in each case, because the driver is recognized from its description alone. A
        // missing or unreadable port does not undo that; the record just keeps its disk path.
        EXPECT_EQ(records[1].conn.driver, KV_NVME);
        EXPECT_EQ(records[1].handle_path, c.switched ? port_path : disk_path);
        EXPECT_EQ(logged("replacing " + disk_path + " with " + port_path + "\n"), c.switched);
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        }
        // The in-box disk is never switched.
        EXPECT_EQ(records[0].handle_path,
                  "\\\\?\\" + path_form(nodes[0]->instance_id) + "#" + kDiskGuid);
    }
}

// The two controllers differ only in the device id, 2241h against 2240h, so the vendor id alone
// must not be enough. The machine describes no drives behind the first one, so the additional
// enumeration adds no record and two remain.
TEST_F(Discovery, MarvellNevoxControllerMakesTheDiskNvme) {
    std::vector<yadl_dev> records = discover(R"({"controllers": [
        {"kind": "inbox_nvme", "vendor_id": "0x1B4B", "device_id": "0x2241",
         "disks": [{"drive": {"kind": "nvme", "id": "m0"}}]},
        {"kind": "inbox_nvme", "vendor_id": "0x1B4B", "device_id": "0x2240",
         "disks": [{"drive": {"kind": "nvme", "id": "m1"}}]}]})");
    ASSERT_EQ(records.size(), 2u);
    // Set by the disk pass itself, while other disks leave it with IFACE_NONE.
    EXPECT_EQ(records[0].iface, WINDOWS_NVME);
    EXPECT_EQ(records[1].iface, IFACE_NONE);
    EXPECT_TRUE(logged("vendor id 1b4bh, device id 2241h :: device parent " +
                       std::string(records[0].parent_id) + "\n"));
    // Counted instead of searched for, so that a second run for the 2240h controller would show.
    size_t found = 0;
    for (const std::string& l : log_capture::lines())
        found += l == "found Marvell NevoX, run additional enumeration!\n";
    EXPECT_EQ(found, 1u);
}

// The search starts at the controller's parent and climbs until a node qualifies. The cases put
// one node between the controller and the root port, or none, so the expected bus tells where the
// climb stopped: 9 for the node in between, 3 for the root port above it.
TEST_F(Discovery, PciBusNumberComesFromTheFirstSystemNodeAbove) {
    struct Case {
        const char* what;
        const char* pci;    // the machine's PCI nodes below the root complex
        // An ordinary literal pasted into JSON text, so one backslash is written as four: C++
        // halves them and the JSON parser halves them again. The raw strings of the field above
        // need just two.
        const char* parent; // the controller's parent
        int bus;            // -1: the lookup fails and the record keeps 0
        // Compared as a prefix, because a logged line may go on with parts of an id that the
        // simulator makes up. Null means that the case has no line to check.
        const char* line;
    } cases[] = {
        {"root port", R"({"instance_id": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "bus": 3})",
         "PCI\\\\VEN_8086&DEV_A110\\\\3&1&0&E0", 3,
         "parent PCI\\VEN_8086&DEV_A110\\3&1&0&E0 of PCI\\VEN_8086&DEV_A352&SUBSYS_A3528086&"
         "REV_00\\4&"},
        {"bridge below a root port",
         R"({"instance_id": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "bus": 3},
            {"instance_id": "PCI\\VEN_10B5&DEV_8747\\4&2&0&0008", "parent": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "bus": 9})",
         "PCI\\\\VEN_10B5&DEV_8747\\\\4&2&0&0008", 9, "enumerating PCI to find match\n"},
        {"maker's switch passed over",
         R"({"instance_id": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "bus": 3},
            {"instance_id": "PCI\\VEN_1E4B&DEV_0A01\\4&2&0&0008", "parent": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "bus": 9})",
         "PCI\\\\VEN_1E4B&DEV_0A01\\\\4&2&0&0008", 3,
         "parent PCI\\VEN_8086&DEV_A110\\3&1&0&E0 of PCI\\VEN_1E4B&DEV_0A01\\4&2&0&0008 is pci "
         "bus\n"},
        {"node of another setup class passed over",
         R"({"instance_id": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "bus": 3},
            {"instance_id": "PCI\\VEN_8086&DEV_A36D\\4&2&0&0008", "parent": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "class": "USB", "bus": 9})",
         "PCI\\\\VEN_8086&DEV_A36D\\\\4&2&0&0008", 3, nullptr},
        // A node whose setup class cannot be read is not refused for it.
        {"bus node whose class cannot be read",
         R"({"instance_id": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "bus": 3},
            {"instance_id": "PCI\\VEN_8086&DEV_1237\\4&2&0&0008", "parent": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "class": "", "bus": 9})",
         "PCI\\\\VEN_8086&DEV_1237\\\\4&2&0&0008", 9, "DEVPKEY_Device_Class failed: 1168\n"},
        {"low byte of a wide bus number",
         R"({"instance_id": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "bus": 261})",
         "PCI\\\\VEN_8086&DEV_A110\\\\3&1&0&E0", 5, nullptr},
        {"ACPI bus node without a PCI lookup",
         R"({"instance_id": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "bus": 3})", "ACPI\\\\PNP0A08\\\\0",
         0, "PCI bus device instance: ACPI\\PNP0A08\\0\n"},
        {"no bus node above", R"({"instance_id": "PCI\\VEN_8086&DEV_A110\\3&1&0&E0", "bus": 3})",
         "HTREE\\\\ROOT\\\\0", -1, "DEVPKEY_Device_Parent failed for HTREE\\ROOT\\0: 1168\n"},
        {"bus node the PCI enumerator does not list",
         R"({"instance_id": "VMBUS\\PCI\\0", "bus": 3})", "VMBUS\\\\PCI\\\\0", -1,
         "enumerating PCI to find match\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<yadl_dev> records =
            discover(std::string(R"({"pci": [{"instance_id": "ACPI\\PNP0A08\\0", "bus": 7}, )") +
                     c.pci + R"(], "controllers": [{"kind": "inbox_ahci", "parent": ")" + c.parent +
                     R"(", "disks": [{"drive": {"kind": "ata", "id": "a0"}}]}]})");
        ASSERT_EQ(records.size(), 1u);
        // The record has room for the low byte only, so bus 261 is expected as 261 - 256 = 5.
        EXPECT_EQ(records[0].pci_bus, c.bus < 0 ? 0u : static_cast<uint32_t>(c.bus));
        // A bus of 0 alone is ambiguous: the ACPI case succeeds with 0 and a failed lookup leaves
        // 0 as well. This line tells them apart.
        EXPECT_EQ(logged("get_pci_bus_bus_number failed\n"), c.bus < 0);
        if (c.line) {
            bool seen = false;
            for (const std::string& l : log_capture::lines())
                seen = seen || l.rfind(c.line, 0) == 0;
            EXPECT_TRUE(seen) << c.line;
        }
        // An ACPI node is accepted without a lookup, which is why the result is 0 and not the 7
        // the machine gives that node.
        if (std::strncmp(c.parent, "ACPI", 4) == 0) {
            EXPECT_FALSE(logged("enumerating PCI to find match\n"));
        }
    }
}

// The first disk has no fault and must be recorded in each case, so a failure of the second one
// must not cost the records before it. That no handle stays open is checked inside discover().
TEST_F(Discovery, SkippedDiskLeavesNoRecordAndNoHandle) {
    struct Case {
        const char* what;
        // A fault set here acts on the parent node, one in the next field on the disk itself. Both
        // drop the disk, since a record needs its parent's data too.
        const char* controller; // fields of the second disk's controller
        const char* disk;       // fields of the second disk
        const char* line;       // "%h" stands for the handle the pass opened
        // True just for the size of exactly 1024, which shows that the limit is inclusive: 1024 is
        // accepted, 1025 is not.
        bool kept;
    } cases[] = {
        {"interface detail size 0", "", R"(, "os_faults": {"interface_detail_size": 0})",
         "failed to capture device interface size - interface 1 - skip\n", false},
        {"interface detail size above 1024", "",
         R"(, "os_faults": {"interface_detail_size": 1025})",
         "failed to capture device interface size - interface 1 - skip\n", false},
        {"interface detail size of exactly 1024", "",
         R"(, "os_faults": {"interface_detail_size": 1024})", nullptr, true},
        {"device node status", "", R"(, "os_faults": {"fail_devnode_status": true})",
         "failed to capture device node status - interface 1 - skip\n", false},
        {"device node parent", "", R"(, "os_faults": {"fail_get_parent": true})",
         "failed to capture device node parent - interface 1 - skip\n", false},
        {"parent id", R"(, "os_faults": {"fail_get_device_id": true})", "",
         "failed to capture parent id - interface 1 - skip\n", false},
        {"device info of the parent", R"(, "os_faults": {"fail_open_device_info": true})", "",
         "failed to capture device info for parent id - interface 1 - skip\n", false},
        {"no device number", "", R"(, "settings": {"fail_device_number": true})",
         "closing handle %h - failed to capture storage number\n", false},
        {"descriptor of 39 bytes", "", R"(, "settings": {"descriptor_size": 39})",
         "closing handle %h - failed to capture storage query property\n", false},
        {"descriptor of 8 bytes", "", R"(, "settings": {"descriptor_size": 8})",
         "closing handle %h - failed to capture storage query property\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<yadl_dev> records =
            discover(std::string(R"({"controllers": [
              {"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a0"}, "disk_number": 0}]},
              {"kind": "inbox_ahci")") +
                     c.controller +
                     R"(, "disks": [{"drive": {"kind": "ata", "id": "a1"}, "disk_number": 1)" +
                     c.disk + "}]}]}");
        EXPECT_EQ(names(records), c.kept ? (std::vector<std::string>{"disk0", "disk1"})
                                         : (std::vector<std::string>{"disk0"}));
        // Guards against a half-filled record: each one that is listed has its connection type,
        // path, parent and descriptor. The descriptor is accepted from 40 bytes on, so the 39-byte
        // case above is the nearest one to fail.
        for (const yadl_dev& d : records) {
            EXPECT_EQ(d.conn.type, CONN_DISK);
            EXPECT_NE(d.handle_path[0], '\0');
            EXPECT_NE(d.parent_id[0], '\0');
            EXPECT_EQ(u32_at(d.storage_desc), 40u);
        }
        // The kept disk has no skip message to look for.
        if (!c.line)
            continue;
        std::string line = c.line;
        size_t at = line.find("%h");
        // A handle's value is not known beforehand, so it is taken from the line that reported the
        // open. Rows with this mark fail after the disk was opened, and the message must name that
        // same handle as the one being closed.
        if (at != std::string::npos) {
            const std::string path =
                "\\\\?\\" + path_form(disk_nodes()[1]->instance_id) + "#" + kDiskGuid;
            std::string handle = handle_opened_for(path);
            ASSERT_FALSE(handle.empty());
            // Replaces the two characters "%h" and puts back the "h" that handle_opened_for leaves
            // out.
            line.replace(at, 2, handle + "h");
        }
        EXPECT_TRUE(logged(line)) << line;
    }
}

// Runs the pass directly instead of through discover(), because the allocator has to be swapped
// before the pass and the list has to start empty, without any capacity.
TEST_F(Discovery, RecordThatCannotBeAppendedClosesItsHandle) {
    kvsim::load_machine_text(R"({"controllers": [{"kind": "inbox_ahci",
        "disks": [{"drive": {"kind": "ata", "id": "a0"}}, {"drive": {"kind": "ata", "id": "a1"}}]}]})");
    log_capture::lines().clear();
    log_level = LOG_DEBUG;
    const size_t handles_before = kvsim::open_handle_count();
    // A lambda without captures converts to the plain function pointer needed here. TearDown puts
    // std::calloc back.
    yadl_dev_calloc = [](size_t, size_t) -> void* { return nullptr; };
    yadl_dev_enumeration list{};
    yadl_windows_enumerate_disk(&list);
    EXPECT_EQ(list.count, 0u);
    // The first growth already failed, so the list never got an array and there is nothing to
    // release.
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before);
    size_t skipped = 0;
    for (const std::string& l : log_capture::lines())
        skipped += l == "device skipped due to enumeration push_back failure";
    // One skip for each disk: the pass goes on to the second disk after the first could not be
    // added.
    EXPECT_EQ(skipped, 2u);
}

} // namespace
