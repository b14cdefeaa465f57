// The controller pass on simulated machines: disks below the controllers of one setup
// class, completed or added once, and NVMe controllers without a disk added on their
// storage port, counted from 0 in each pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/machine/sim.h"
#include "support/log_capture.h"
#include "win/setupapi.h"
#include "win/win.h"
#include "yadl/windows/yadl_windows_enumerate_controller.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_environment.h"

namespace {

// An AHCI controller (IDE class) with disk0 and one without disks; an NVMe controller
// (storage class) with disk1 and one without disks (a drive without a usable
// namespace); a controller on a virtual bus without disks; and disk2, whose number
// cannot be read.
constexpr const char* kMachine = R"({"release": "10", "controllers": [
  {"kind": "inbox_ahci", "port": 0, "disks": [{"drive": {"kind": "ata", "id": "a0"}, "disk_number": 0}]},
  {"kind": "inbox_ahci", "port": 1},
  {"kind": "inbox_nvme", "port": 2, "disks": [{"drive": {"kind": "nvme", "id": "n1"}, "disk_number": 1}]},
  {"kind": "inbox_nvme", "port": 3},
  {"kind": "sas_hba", "port": 4, "instance_id": "ROOT\\KVVBUS\\0000"},
  {"kind": "sas_hba", "port": 5, "disks": [{"drive": {"kind": "scsi", "id": "s2"}, "disk_number": 2,
                                             "settings": {"fail_device_number": true}}]}
]})";

class ControllerPass : public ::testing::Test {
  protected:
    void SetUp() override {
        kvsim::load_machine_text(kMachine);
        yadl_environment_reset_for_tests();
        log_level = LOG_DETAIL;
        handles_before = kvsim::open_handle_count();
        list.count = 0;
        list.capacity = 0;
        list.items = nullptr;
    }
    void TearDown() override {
        yadl_dev_release(&list);
        EXPECT_EQ(kvsim::open_handle_count(), handles_before);
        kvsim::load_machine_text("{}");
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < list.count; ++i)
            out.emplace_back(list.items[i].name);
        return out;
    }
    const yadl_dev& record(const std::string& name) const {
        for (uint32_t i = 0; i < list.count; ++i)
            if (name == list.items[i].name)
                return list.items[i];
        ADD_FAILURE() << name;
        return list.items[0];
    }
    static bool logged(const std::string& line) {
        return log_capture::text().find(line) != std::string::npos;
    }

    yadl_dev_enumeration list;
    size_t handles_before = 0;
    log_capture log;
};

TEST_F(ControllerPass, DiskDriveClassListsDiskNumbersAndParents) {
    uint32_t count = 0;
    yadl_disk_parent* disks = nullptr;
    _enumerate_disk_drive_class(&count, &disks);
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < count; ++i)
        numbers.push_back(disks[i].disk_number);
    std::sort(numbers.begin(), numbers.end());
    // disk2 answers no number: it is listed for its controller all the same, without one.
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, YADL_DISK_NUMBER_UNKNOWN}));
    std::free(disks);
}

TEST_F(ControllerPass, EachPassCountsItsNvmeControllersFromZero) {
    yadl_dev_enumerate_flags(&list, 0x2 | 0x4);
    // The IDE pass: disk0, and the second AHCI controller's port as nvme0. The storage
    // pass: disk1 and the NVMe controller without a disk as nvme0 again. The SAS adapter
    // whose only disk answers no number has a disk all the same, so it gets no record of
    // its own (through its port the disk would be reached a second time); the
    // virtual-bus controller adds nothing.
    EXPECT_EQ(names(), (std::vector<std::string>{"disk0", "nvme0", "disk1", "nvme0"}));
    EXPECT_TRUE(logged("a disk of PCI\\VEN_"));
    EXPECT_TRUE(logged("could not be read - skipping it\n"));
    const yadl_dev& n = list.items[3];
    EXPECT_EQ(n.disk_number, 0xFFFFFFFFu);
    EXPECT_EQ(n.conn.type, CONN_DISK);
    EXPECT_EQ(n.conn.driver, WINDOWS_INBOX_NVME);
    EXPECT_NE(n.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_NE(std::string(n.handle_path).find("#{2accfe60-c130-11d2-b082-00a0c91efb8b}"),
              std::string::npos);
    const yadl_dev& d = record("disk1");
    EXPECT_STREQ(d.handle_path, "\\\\.\\PhysicalDrive1");
    EXPECT_EQ(d.disk_number, 1u);
    EXPECT_NE(d.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_TRUE(logged("device_id ROOT\\KVVBUS\\0000 does not have disk number - check if it is "
                       "a controller\n"));
}

TEST_F(ControllerPass, DiskFoundByTheDiskPassIsNotAddedTwice) {
    yadl_dev_enumerate_flags(&list, 0x1 | 0x2 | 0x4);
    std::vector<std::string> n = names();
    EXPECT_EQ(std::count(n.begin(), n.end(), "disk0"), 1);
    EXPECT_EQ(std::count(n.begin(), n.end(), "disk1"), 1);
    EXPECT_TRUE(logged("exists at index 0\n"));
}

TEST_F(ControllerPass, AddDeviceRefusals) {
    list.items = static_cast<yadl_dev*>(std::calloc(8, sizeof(yadl_dev)));
    list.capacity = 8;
    _add_device(7, "Standard SATA AHCI Controller", &list);
    EXPECT_TRUE(logged("failed to open \\\\.\\PhysicalDrive7 - skipping device\n"));
    _add_device(2, "Avago Adapter, SAS3 3008 Fury -StorPort", &list);
    EXPECT_NE(log_capture::text().find("failed to capture storage number"), std::string::npos);
    EXPECT_EQ(list.count, 0u);
    // A description no row knows falls back to the in-box AHCI driver.
    _add_device(0, "ASMedia 106x SATA Controller", &list);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0].conn.driver, WINDOWS_INBOX_AHCI);
    // The record exists now; a driver it already has is kept.
    _add_device(0, "Intel(R) Chipset SATA/PCIe RST Premium Controller", &list);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0].conn.driver, WINDOWS_INBOX_AHCI);
    // One without a driver gets it filled in.
    list.items[0].conn.driver = DRIVER_NONE;
    _add_device(0, "Intel(R) Chipset SATA/PCIe RST Premium Controller", &list);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0].conn.driver, INTEL_RST);
}

TEST_F(ControllerPass, NvmeControllerNeedsAPciInstanceId) {
    list.items = static_cast<yadl_dev*>(std::calloc(8, sizeof(yadl_dev)));
    list.capacity = 8;
    uint32_t counter = 0;
    _add_nvme_controller(&counter, "ROOT\\KVVBUS\\0000", &list);
    _add_nvme_controller(&counter, "PCI-without-backslash", &list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(counter, 0u);
}

} // namespace

namespace {

// An NVMe drive without a usable namespace has no disk; the controller pass adds its
// controller's storage port, the probe finds the in-box NVMe driver there, and the
// drive is identified through it.
TEST(ControllerPassNamespace, DriveWithoutNamespaceIsReachedThroughItsPort) {
    kvsim::load_machine_text(R"({"controllers": [
      {"kind": "inbox_nvme", "port": 0, "disks": [{"drive": {"kind": "nvme", "id": "n0",
        "model": "KORVALE KV-N800 960GB", "serial": "KVNONAMESPACE001"}, "namespace": false}]}]})");
    yadl_environment_reset_for_tests();
    yadl_dev_enumeration list{};
    yadl_dev_enumerate_flags(&list, 0xFFFFFFFFu);
    ASSERT_EQ(list.count, 1u);
    yadl_dev& d = list.items[0];
    EXPECT_STREQ(d.name, "nvme0");
    error_record err{};
    ASSERT_EQ(yadl_dev_probe(&err, &d), 0) << err.message;
    EXPECT_EQ(d.iface, WINDOWS_NVME);
    // No disk path reaches it.
    EXPECT_EQ(win::CreateFileA("\\\\.\\PhysicalDrive0", win::GENERIC_READ, win::FILE_SHARE_READ,
                               nullptr, win::OPEN_EXISTING, 0, nullptr),
              win::INVALID_HANDLE_VALUE);
    yadl_dev_release(&list);
    kvsim::load_machine_text("{}");
}

} // namespace

namespace {

TEST(ControllerPassRefusals, RstPortHeldExclusivelyAndControllerWithoutDriver) {
    kvsim::load_machine_text(R"({"controllers": [
      {"kind": "intel_rst", "port": 0, "disks": [{"drive": {"kind": "ata", "id": "a"}, "disk_number": 0}]},
      {"kind": "inbox_nvme", "port": 1, "driver_desc": null}]})");
    yadl_environment_reset_for_tests();
    log_capture log;
    log_level = LOG_DETAIL;
    yadl_dev_enumeration list{};
    list.items = static_cast<yadl_dev*>(std::calloc(8, sizeof(yadl_dev)));
    list.capacity = 8;
    // Another program holds the RST port for itself: the disk stays, without the
    // second handle.
    win::HANDLE held = win::CreateFileA("\\\\.\\Scsi0:", win::GENERIC_READ | win::GENERIC_WRITE, 0,
                                        nullptr, win::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, win::INVALID_HANDLE_VALUE);
    _add_device(0, "Intel(R) Chipset SATA/PCIe RST Premium Controller", &list);
    win::CloseHandle(held);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0].rst_handle, win::INVALID_HANDLE_VALUE);
    EXPECT_STREQ(list.items[0].rst_path, "\\\\.\\Scsi0:");
    EXPECT_NE(log_capture::text().find("could not open handle at path \\\\.\\Scsi0:"),
              std::string::npos);
    // A controller whose driver description cannot be read adds nothing.
    uint32_t counter = 0;
    for (kvsim::Controller* c : kvsim::controllers())
        if (c->kind == "inbox_nvme")
            _add_nvme_controller(&counter, c->instance_id.c_str(), &list);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(counter, 0u);
    yadl_dev_release(&list);
    kvsim::load_machine_text("{}");
}

} // namespace
