// Discovery of enclosures, USB root hubs and the drives behind a Marvell NevoX
// controller when the enumeration cannot grow: each step says so, adds nothing beyond
// what fitted and closes what it opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/machine/sim.h"
#include "support/log_capture.h"
#include "win/win.h"
#include "yadl/windows/yadl_windows_enumerate_bridge.h"
#include "yadl/windows/yadl_windows_enumerate_disk.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_dev_alloc.h"
#include "yadl/yadl_environment.h"

namespace {

// Takes the same arguments as calloc so that it can replace yadl_dev_calloc; the null result makes
// growth fail without using up real memory.
void* no_memory(size_t, size_t) {
    return nullptr;
}

// Shared by the enclosure and USB tests, each of which runs one pass and expects a single skipped
// device from it.
constexpr const char* kMachine = R"({"controllers": [
  {"kind": "sas_hba", "port": 0, "enclosures": [{"target": 5}]},
  {"kind": "usb_bridge", "port": 1, "disks": [{"drive": {"kind": "ata", "id": "u"}, "disk_number": 1}]}
]})";

constexpr const char* kNevox = R"({"controllers": [
  {"kind": "inbox_nvme", "vendor_id": "0x1B4B", "device_id": "0x2241", "port": 2,
   "disks": [{"disk_number": 3, "drive": {"kind": "nvme", "id": "vd"}}],
   "raid": {"devices": [{"drive": {"kind": "nvme", "id": "p0"}, "disk_id": 258},
                        {"drive": {"kind": "nvme", "id": "p1"}, "disk_id": 7}]}}
]})";

class BridgeNoMemory : public ::testing::Test {
  protected:
    // A list with room for `room` more records before it has to grow.
    void start(uint32_t room, const char* machine = kMachine) {
        kvsim::load_machine_text(machine);
        yadl_environment_reset_for_tests();
        log_level = LOG_DETAIL;
        // Taken before any pass runs, so TearDown can detect a handle left open on a skip path.
        handles_before = kvsim::open_handle_count();
        // One slot beyond the kept record and `room` stays free, because the list must grow before
        // its last slot is filled. With room 0, count is 1 of 2 and the next push already fails;
        // with room 1, one record fits and the second push fails.
        list.capacity = 2 + room;
        list.items = static_cast<yadl_dev*>(std::calloc(list.capacity, sizeof(yadl_dev)));
        list.count = 1;
        std::snprintf(list.items[0].name, sizeof list.items[0].name, "kept");
        // A zeroed handle is not INVALID_HANDLE_VALUE, so both fields are marked as holding
        // nothing to close.
        list.items[0].handle = win::INVALID_HANDLE_VALUE;
        list.items[0].rst_handle = win::INVALID_HANDLE_VALUE;
        yadl_dev_calloc = no_memory;
    }
    void TearDown() override {
        // The hook is global, so a later test would inherit the failing allocator without this.
        yadl_dev_calloc = std::calloc;
        EXPECT_STREQ(list.items[0].name, "kept");
        // Must follow the name check, which reads the items, and precede the handle count, since
        // records that fitted may still hold open handles.
        yadl_dev_release(&list);
        EXPECT_EQ(kvsim::open_handle_count(), handles_before);
        kvsim::load_machine_text("{}");
    }
    static size_t count(const std::string& line) {
        return test_support::occurrences(log_capture::text(), line);
    }
    yadl_dev_enumeration list{};
    size_t handles_before = 0;
    log_capture log;
};

TEST_F(BridgeNoMemory, EnclosureIsSkipped) {
    start(0);
    yadl_windows_enumerate_ses(&list);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(count("device skipped due to enumeration push_back failure"), 1u)
        << log_capture::text();
}

TEST_F(BridgeNoMemory, RootHubIsSkipped) {
    start(0);
    yadl_windows_enumerate_usb(&list);
    EXPECT_EQ(list.count, 1u);
    // This pass writes "push back" without the underscore, unlike the other two.
    EXPECT_EQ(count("device skipped due to enumeration push back failure\n"), 1u)
        << log_capture::text();
}

TEST_F(BridgeNoMemory, NevoxDrivesAreSkippedAndTheControllerStays) {
    // Room for the controller's own disk, none for the drives behind it.
    start(1, kNevox);
    yadl_windows_enumerate_disk(&list);
    ASSERT_EQ(list.count, 2u) << log_capture::text();
    EXPECT_STREQ(list.items[1].name, "disk3");
    EXPECT_EQ(count("max physical disk count: 2h\n"), 1u) << log_capture::text();
    // One message per drive in kNevox: the first failure does not end the loop over them.
    EXPECT_EQ(count("device skipped due to enumeration push_back failure\n"), 2u)
        << log_capture::text();
}

} // namespace
