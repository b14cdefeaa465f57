// Discovery behind RAID drivers when the enumeration cannot grow: every step that
// appends says so, adds nothing, leaves the list as it was and closes what it opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/machine/sim.h"
#include "support/log_capture.h"
#include "win/win.h"
#include "yadl/windows/yadl_windows_enumerate_controller.h"
#include "yadl/windows/yadl_windows_enumerate_raid.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_dev_alloc.h"
#include "yadl/yadl_environment.h"

namespace {

void* no_memory(size_t, size_t) {
    return nullptr;
}

// One drive behind each kind of step: a CSMI phy, a CSMI RAID drive, an RSTe member,
// a disk below a controller and an NVMe controller without a disk.
constexpr const char* kMachine = R"({"controllers": [
  {"kind": "csmi_sas", "port": 0,
   "raid": {"devices": [{"drive": {"kind": "ata", "id": "p"}, "sas_address": "0x4433221100000000"},
                        {"drive": {"kind": "ata", "id": "r"}, "on_phy": false, "target": 1,
                         "sas_address": "0x5566770000000000"}],
            "sets": [{"members": [1]}]}},
  {"kind": "intel_rste", "port": 1,
   "raid": {"devices": [{"drive": {"kind": "nvme", "id": "e"}, "disk_id": 4}], "sets": [{"members": [0]}],
            "passthrough": [0]}},
  {"kind": "inbox_ahci", "port": 2, "disks": [{"drive": {"kind": "ata", "id": "a"}, "disk_number": 0}]},
  {"kind": "inbox_nvme", "port": 3}
]})";

class RaidNoMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        kvsim::load_machine_text(kMachine);
        yadl_environment_reset_for_tests();
        log_level = LOG_DETAIL;
        handles_before = kvsim::open_handle_count();
        // A full list: the next append has to grow it.
        list.items = static_cast<yadl_dev*>(std::calloc(2, sizeof(yadl_dev)));
        list.capacity = 2;
        list.count = 1;
        std::snprintf(list.items[0].name, sizeof list.items[0].name, "kept");
        list.items[0].handle = win::INVALID_HANDLE_VALUE;
        list.items[0].rst_handle = win::INVALID_HANDLE_VALUE;
        yadl_dev_calloc = no_memory;
    }
    void TearDown() override {
        yadl_dev_calloc = std::calloc;
        EXPECT_EQ(list.count, 1u);
        EXPECT_STREQ(list.items[0].name, "kept");
        yadl_dev_release(&list);
        EXPECT_EQ(kvsim::open_handle_count(), handles_before);
        kvsim::load_machine_text("{}");
    }
    static size_t skipped() {
        return test_support::occurrences(log_capture::text(),
                                         "device skipped due to enumeration push_back failure");
    }
    yadl_dev_enumeration list{};
    size_t handles_before = 0;
    log_capture log;
};

TEST_F(RaidNoMemory, CsmiPhyAndRaidDrive) {
    yadl_windows_enumerate_csmi(&list);
    EXPECT_EQ(skipped(), 2u) << log_capture::text();
}

TEST_F(RaidNoMemory, RsteMemberAndPassThroughDisk) {
    yadl_windows_enumerate_rste(&list);
    EXPECT_EQ(skipped(), 2u) << log_capture::text();
}

TEST_F(RaidNoMemory, ControllerPass) {
    // The disk list cannot grow either: no disk is known, so every controller is
    // offered as an NVMe controller, and none can be added.
    yadl_windows_enumerate_controller(&win::GUID_DEVCLASS_HDCCONTROLLER, &list);
    EXPECT_NE(log_capture::text().find("halting scan - out of memory\n"), std::string::npos);
    yadl_windows_enumerate_controller(&win::GUID_DEVCLASS_SCSIADAPTER, &list);
    EXPECT_GE(skipped(), 1u) << log_capture::text();
}

} // namespace
