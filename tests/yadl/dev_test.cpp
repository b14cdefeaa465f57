// The device record and the enumeration list: growth, fresh records, removal,
// release, the disk number and the classification predicates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_dev_alloc.h"

namespace {

// Exercises the growable list of device records, the disk number lookup and the predicates that
// classify a record. The list tests share the fixture's list and log capture:
// yadl_dev_enumerate_flags sets up the array, push appends named records, and teardown releases
// what is left. Memory for the array comes through the replaceable pointer yadl_dev_calloc, which
// lets a test make growth fail. The lookup and predicate tests start from fresh_record, fill in
// the fields of each case and compare the results exactly.
class DevList : public ::testing::Test {
  protected:
    // Set before each list test, because log_level is shared by the whole program and another test
    // here changes it.
    void SetUp() override { log_level = LOG_DEBUG; }
    void TearDown() override {
        // The pointer is global, so the real allocator must come back or later tests could not
        // grow a list. Releasing again is fine after a test has done so itself, since the list is
        // then all zero.
        yadl_dev_calloc = std::calloc;
        yadl_dev_release(&list);
    }
    // Discovery opens nothing in these tests; records that hold no handle say so.
    yadl_dev* push(const char* name) {
        yadl_dev* d = yadl_dev_enumeration_push_back(&list);
        if (d != nullptr) {
            std::snprintf(d->name, sizeof d->name, "%s", name);
            // An appended record starts with zero in both handles, which is not the no-handle
            // value, so both are set before a release can see them.
            d->handle = win::INVALID_HANDLE_VALUE;
            d->rst_handle = win::INVALID_HANDLE_VALUE;
        }
        // The pointer leads into the list's array and goes stale when a later append moves the
        // array.
        return d;
    }

    log_capture capture;
    yadl_dev_enumeration list{};
};

// The record as an append must leave it: zero except for two markers that mean "none".
yadl_dev fresh_record() {
    yadl_dev expected;
    // The tests compare whole records with memcmp, padding included, so every byte needs a known
    // value before the markers are set.
    std::memset(&expected, 0, sizeof expected);
    expected.scsi_addr.PortNumber = 0xFF;
    // Zero could not mean "none" here, because disk0 has the number 0.
    expected.rste.disk_number = 0xFFFFFFFFu;
    return expected;
}

TEST_F(DevList, StartsWithEightZeroedRecords) {
    yadl_dev_enumerate_flags(&list, 0);
    ASSERT_NE(list.items, nullptr);
    EXPECT_EQ(list.capacity, 8u);
    EXPECT_EQ(list.count, 0u);
    // All eight slots are compared although count is 0: unused slots must be clear as well.
    const std::vector<uint8_t> zero(sizeof(yadl_dev) * 8, 0);
    EXPECT_EQ(std::memcmp(list.items, zero.data(), zero.size()), 0);
}

TEST_F(DevList, EighthRecordDoublesCapacityAndKeepsEarlierRecords) {
    yadl_dev_enumerate_flags(&list, 0);
    // Seven records fill slots 0 to 6 and still fit. The eighth append is the one that grows the
    // array, before its last slot is taken.
    for (int i = 0; i < 7; ++i)
        ASSERT_NE(push(("disk" + std::to_string(i)).c_str()), nullptr);
    EXPECT_EQ(list.capacity, 8u);
    EXPECT_EQ(list.count, 7u);
    // Kept for comparing addresses only; once the array has grown, nothing may be read through it.
    const yadl_dev* before = list.items;

    yadl_dev* eighth = push("disk7");
    ASSERT_NE(eighth, nullptr);
    EXPECT_EQ(list.capacity, 16u);
    EXPECT_EQ(list.count, 8u);
    EXPECT_NE(list.items, before);
    EXPECT_EQ(eighth, &list.items[7]);
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ(list.items[i].name, ("disk" + std::to_string(i)).c_str());
    // The grown array is zero-filled past the records in use.
    const std::vector<uint8_t> zero(sizeof(yadl_dev) * 8, 0);
    EXPECT_EQ(std::memcmp(&list.items[8], zero.data(), zero.size()), 0);
}

TEST_F(DevList, FreshRecordAfterPopIsZeroExceptTheNoneMarkers) {
    yadl_dev_enumerate_flags(&list, 0);
    yadl_dev* d = yadl_dev_enumeration_push_back(&list);
    ASSERT_NE(d, nullptr);
    const yadl_dev expected = fresh_record();
    EXPECT_EQ(std::memcmp(d, &expected, sizeof expected), 0);

    // Dirties every byte, so the zero check passes only if the pop clears the slot. The append
    // after it must then set the markers again, as a popped slot holds zero there too.
    std::memset(d, 0xAB, sizeof *d);
    yadl_dev_enumeration_pop_back(&list);
    EXPECT_EQ(list.count, 0u);
    const yadl_dev zero{};
    EXPECT_EQ(std::memcmp(&list.items[0], &zero, sizeof zero), 0);

    d = yadl_dev_enumeration_push_back(&list);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::memcmp(d, &expected, sizeof expected), 0);
    // This record did not go through push and has zero in its handles, so it is popped to let
    // teardown meet an empty list.
    yadl_dev_enumeration_pop_back(&list);
}

TEST_F(DevList, PopOnEmptyListDoesNothing) {
    yadl_dev_enumerate_flags(&list, 0);
    yadl_dev* items = list.items;
    // A pop that still subtracted from count 0 would wrap the unsigned value round to a huge
    // number.
    yadl_dev_enumeration_pop_back(&list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 8u);
    EXPECT_EQ(list.items, items);
}

// Takes the place of calloc through yadl_dev_calloc, so that every allocation made through it
// fails.
void* no_memory(size_t, size_t) {
    return nullptr;
}

TEST_F(DevList, FailedGrowthKeepsTheListAndSaysSo) {
    yadl_dev_enumerate_flags(&list, 0);
    for (int i = 0; i < 7; ++i)
        ASSERT_NE(push(("disk" + std::to_string(i)).c_str()), nullptr);
    yadl_dev* items = list.items;
    // Swapped in only after seven records, so the very next append is the one that has to
    // allocate.
    yadl_dev_calloc = no_memory;
    EXPECT_EQ(yadl_dev_enumeration_push_back(&list), nullptr);
    // The old array, capacity and count all stay as they were, so the earlier records remain
    // usable after a failed append.
    EXPECT_EQ(list.items, items);
    EXPECT_EQ(list.capacity, 8u);
    EXPECT_EQ(list.count, 7u);
    EXPECT_STREQ(list.items[6].name, "disk6");
    EXPECT_EQ(log_capture::text(), "yadl_dev_enumeration_push_back: failed to allocate memory");
}

TEST_F(DevList, FailedStartLeavesAnEmptyListThatStillGrows) {
    yadl_dev_calloc = no_memory;
    // Every flag bit is set, yet the log below holds the allocation message alone: without an
    // array nothing further is logged.
    yadl_dev_enumerate_flags(&list, 0xFFFFFFFFu);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.capacity, 0u);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(log_capture::text(), "yadl_dev_enumerate_flags: failed to allocate memory");

    // A later append on such a list gets a real array, never a record of an empty one.
    yadl_dev_calloc = std::calloc;
    ASSERT_NE(push("disk0"), nullptr);
    EXPECT_EQ(list.count, 1u);
    // Doubling a capacity of 0 would stay at 0, so the append has to begin again at 8.
    EXPECT_EQ(list.capacity, 8u);
}

TEST_F(DevList, ReleaseCleansEveryRecordAndZeroesTheList) {
    yadl_dev_enumerate_flags(&list, 0);
    ASSERT_NE(push("disk0"), nullptr);
    ASSERT_NE(push("disk1"), nullptr);
    // Saved because the release sets the pointer to null. Only the address is used afterwards, for
    // the log text, never the memory behind it.
    void* items = list.items;
    yadl_dev_release(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.capacity, 0u);
    EXPECT_EQ(list.count, 0u);
    const std::string text = log_capture::text();
    // Devices are numbered from 0 against the total, so two records give 0/2 and 1/2.
    const size_t first = text.find("cleaning up device 0/2 from enumeration\n");
    const size_t second = text.find("cleaning up device 1/2 from enumeration\n");
    char freeing[128];
    // The printed form of a pointer differs between platforms, so the expected text is made with
    // %p as well; the h after it is a plain letter.
    std::snprintf(freeing, sizeof freeing,
                  "freeing devices memory allocated from enumeration (%ph)\n", items);
    const size_t last = text.find(freeing);
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    ASSERT_NE(last, std::string::npos) << text;
    // The records live inside the array, so all of them must be cleaned up before it is freed.
    EXPECT_LT(first, second);
    EXPECT_LT(second, last);
    // No handle was held, so none was closed.
    EXPECT_EQ(text.find("closing"), std::string::npos) << text;

    // A list without an array is only zeroed.
    log_capture::lines().clear();
    // Count and capacity are not zero while the array is null: a release that went by count alone
    // would read through a null pointer.
    yadl_dev_enumeration empty{3, 2, nullptr};
    yadl_dev_release(&empty);
    EXPECT_EQ(empty.capacity, 0u);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_TRUE(log_capture::lines().empty());
}

TEST_F(DevList, NullRecordsAreRefused) {
    yadl_dev_cleanup(nullptr);
    EXPECT_EQ(log_capture::text(), "invalid device - skip cleanup\n");
    // Emptied so that entry 0 below comes from the first copy, the one with the null destination,
    // and not from the cleanup.
    log_capture::lines().clear();
    yadl_dev d = fresh_record();
    EXPECT_EQ(yadl_dev_copy(nullptr, &d), 1);
    EXPECT_EQ(yadl_dev_copy(&d, nullptr), 1);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "invalid dest (%p) or src (%p) pointer for device copy\n", nullptr,
                  static_cast<void*>(&d));
    EXPECT_EQ(log_capture::lines().at(0), expected);
}

// One record and what the lookup must give for it: number is compared only when rc is 0, message
// only when it is not.
struct DiskNumberCase {
    const char* name;
    uint32_t iface, driver, rste_disk_number;
    int rc;
    uint32_t number;
    const char* message;
};

TEST(DevDiskNumber, FromNameOrRsteRecord) {
    // A stored RSTe number wins when the interface or the driver marks the record as RSTe and the
    // number is not 0xFFFFFFFF: disk9 with 3 gives 3, but disk4 on a plain NVMe interface ignores
    // the 3 and gives 4. Otherwise the name decides. It must contain "disk", which nvme0 lacks;
    // xdiskA passes that step, as the word may stand anywhere, and then fails because no number
    // follows.
    const DiskNumberCase cases[] = {
        {"disk12", WINDOWS_NVME, DRIVER_NONE, 0xFFFFFFFFu, 0, 12, nullptr},
        {"disk0", WINDOWS_ATA, WINDOWS_INBOX_AHCI, 0xFFFFFFFFu, 0, 0, nullptr},
        {"nvme0", WINDOWS_NVME, DRIVER_NONE, 0xFFFFFFFFu, 1, 0,
         "invalid device nvme0 - not a disk"},
        {"xdiskA", WINDOWS_SCSI, DRIVER_NONE, 0xFFFFFFFFu, 1, 0,
         "failed to scan disk number from device name - xdiskA"},
        {"diskA", WINDOWS_SCSI, DRIVER_NONE, 0xFFFFFFFFu, 1, 0,
         "failed to scan disk number from device name - diskA"},
        {"rster0.1.2", WINDOWS_NVME_INTEL_RSTE, DRIVER_NONE, 3, 0, 3, nullptr},
        {"disk9", WINDOWS_NVME_INTEL_RSTE, DRIVER_NONE, 3, 0, 3, nullptr},
        {"rstep0.4.0", IFACE_NONE, INTEL_RSTE, 7, 0, 7, nullptr},
        // Without a number taken over from a duplicate the name decides.
        {"rstep0.4.0", WINDOWS_NVME_INTEL_RSTE, DRIVER_NONE, 0xFFFFFFFFu, 1, 0,
         "invalid device rstep0.4.0 - not a disk"},
        // Only RSTe records carry a taken-over number.
        {"disk4", WINDOWS_NVME, WINDOWS_INBOX_NVME, 3, 0, 4, nullptr},
    };
    for (const DiskNumberCase& c : cases) {
        SCOPED_TRACE(c.name);
        yadl_dev d = fresh_record();
        std::snprintf(d.name, sizeof d.name, "%s", c.name);
        d.iface = c.iface;
        d.conn.driver = c.driver;
        d.rste.disk_number = c.rste_disk_number;
        error_record err{};
        // A value no row expects, which shows that a failed lookup leaves the output alone.
        uint32_t number = 0xDEADBEEF;
        ASSERT_EQ(yadl_dev_get_disk_number(&err, &number, &d), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(err.code, 0u);
        } else {
            EXPECT_EQ(number, 0xDEADBEEF);
            EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
            EXPECT_EQ(err.subcode, 0u);
            EXPECT_STREQ(err.file, "yadl/yadl_dev");
            EXPECT_STREQ(err.function, "yadl_dev_get_disk_number");
            EXPECT_STREQ(err.message, c.message);
        }
    }
}

// Predicate columns: ata, scsi, nvme, usb_hub, csmi, disk, adaptec, megaraid, intel_rst,
// rste, raid_member, adaptec_raid_driver, inbox_nvme_driver.
struct PredicateCase {
    const char* what;
    uint32_t iface, type, driver;
    uint8_t csmi_member;
    // Kept apart from the CSMI flag: the "CSMI end device" row sets only this one and must still
    // not count as a RAID member.
    uint32_t rste_member;
    const char* expected; // one character per column, 1 or 0
};

TEST(DevPredicates, Table) {
    // Some rows show what decides a column. USB SAT is both ATA and SCSI, because ATA commands
    // travel inside SCSI ones, and CONN_DISK makes it a disk: columns 1, 2 and 6 give
    // 1100010000000. Either the interface or the driver is enough for RST, as "SATA behind RST"
    // and "reserved RST value" show. A record can be a RAID member without a member flag: the
    // Adaptec driver does it even on a CSMI record, and so does the Marvell interface.
    const PredicateCase cases[] = {
        {"none", IFACE_NONE, 0, DRIVER_NONE, 0, 0, "0000000000000"},
        {"in-box NVMe disk", WINDOWS_NVME, CONN_DISK, WINDOWS_INBOX_NVME, 0, 0, "0010010000001"},
        {"NVMe behind RST", WINDOWS_NVME_INTEL_RST, CONN_DISK, INTEL_RST, 0, 0, "0010010010000"},
        {"SATA behind RST", WINDOWS_ATA, CONN_DISK, INTEL_RST, 0, 0, "1000010010000"},
        {"reserved RST value", 11, CONN_DISK, DRIVER_NONE, 0, 0, "0000010010000"},
        {"RSTe member", WINDOWS_NVME_INTEL_RSTE, CONN_RSTE, INTEL_RSTE, 0, 1, "0010000001100"},
        {"RSTe pass-through", WINDOWS_NVME_INTEL_RSTE, CONN_RSTE, DRIVER_NONE, 0, 0,
         "0010000001000"},
        {"RSTe driver, SCSI", WINDOWS_SCSI, CONN_DISK, INTEL_RSTE, 0, 1, "0100010001100"},
        {"maker's miniport", WINDOWS_NVME_KV_IUO, CONN_DISK, KV_NVME, 0, 0, "0010010000000"},
        {"SAS disk", WINDOWS_SCSI, CONN_DISK, DRIVER_NONE, 0, 0, "0100010000000"},
        {"USB SAT", WINDOWS_SCSI_SAT_ATA, CONN_DISK, INBOX_USB_MASS_STORAGE, 0, 0, "1100010000000"},
        {"CSMI RAID member", WINDOWS_ATA, CONN_CSMI, DRIVER_NONE, 1, 0, "1000100000100"},
        {"CSMI end device", WINDOWS_ATA, CONN_CSMI, DRIVER_NONE, 0, 1, "1000100000000"},
        {"enclosure", WINDOWS_SCSI, CONN_SES, DRIVER_NONE, 0, 0, "0100000000000"},
        {"Adaptec SCSI", ADAPTEC_SCSI, CONN_ADAPTEC, ADAPTEC_RAID, 0, 0, "0100001000110"},
        {"Adaptec ATA", ADAPTEC_ATA, CONN_ADAPTEC, ADAPTEC_RAID, 0, 0, "1000001000110"},
        {"Adaptec driver on a CSMI record", WINDOWS_ATA, CONN_CSMI, ADAPTEC_RAID, 0, 0,
         "1000100000110"},
        {"MegaRAID SCSI", MEGARAID_SCSI, CONN_MEGARAID, DRIVER_NONE, 0, 0, "0100000100000"},
        {"MegaRAID ATA", MEGARAID_ATA, CONN_MEGARAID, DRIVER_NONE, 0, 0, "1000000100000"},
        {"Marvell NevoX", MARVELL_NEVOX, CONN_DISK, DRIVER_NONE, 0, 0, "0010010000100"},
        {"USB root hub", WINDOWS_USB_HUB, CONN_USB, DRIVER_NONE, 0, 0, "0001000000000"},
    };
    using predicate = bool (*)(const yadl_dev*);
    // The order must match the characters in expected. Adding or moving a predicate here means
    // changing the string in every row.
    const predicate columns[] = {
        yadl_dev_is_ata,
        yadl_dev_is_scsi,
        yadl_dev_is_nvme,
        yadl_dev_is_usb_hub,
        yadl_dev_is_csmi,
        yadl_dev_is_disk,
        yadl_dev_is_adaptec,
        yadl_dev_is_megaraid,
        yadl_dev_is_intel_rst,
        yadl_dev_is_rste,
        yadl_dev_is_raid_member,
        yadl_dev_is_adaptec_raid_driver,
        yadl_dev_is_inbox_nvme_driver,
    };
    for (const PredicateCase& c : cases) {
        yadl_dev d = fresh_record();
        d.iface = c.iface;
        d.conn.type = c.type;
        d.conn.driver = c.driver;
        d.csmi.raid_member = c.csmi_member;
        d.rste.raid_member = c.rste_member;
        std::string got;
        for (predicate p : columns)
            got += p(&d) ? '1' : '0';
        // Comparing the whole string shows every column of a failing row at once.
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(DevPredicates, DetailLines) {
    log_capture capture;
    log_level = LOG_DETAIL;
    yadl_dev d = fresh_record();
    std::snprintf(d.name, sizeof d.name, "disk3");
    d.iface = WINDOWS_SCSI_SAT_ATA;
    d.conn.type = CONN_DISK;
    d.conn.driver = INTEL_RST;
    // The log is compared as one text, so the order of these two calls is part of the expectation.
    EXPECT_TRUE(yadl_dev_is_ata(&d));
    EXPECT_TRUE(yadl_dev_is_intel_rst(&d));
    // The same interface value appears twice, first in decimal as 10 and then in hexadecimal with
    // a trailing h, as ah.
    EXPECT_EQ(log_capture::text(), "disk3: Interface 10    Connection 2\n"
                                   "yadl_dev_is_intel_rst\n    iface: ah\n    conn.driver: 5h\n");
}

} // namespace
