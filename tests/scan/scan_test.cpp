// The scan and the removal of extra device nodes on simulated machines. Records of
// the kinds discovery cannot make yet (CSMI phys, RSTe volumes) are built by hand on
// simulated disk paths, so their serial numbers are read through routes that exist.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scan/yextscan.h"
#include "sim/machine/sim.h"
#include "support/log_capture.h"
#include "win/win.h"
#include "yadl/yadl_dev.h"

namespace {

// Disk numbers of kMachine. The SATA drive "sata" is seen three times: on AHCI
// (disk2), behind a SAT bridge (disk4) and behind a bridge without SAT (disk5, SCSI
// only). The SAS drive of disk3 has the NVMe drive's serial number, as the SCSI disk
// that an RSTe driver shows for an NVMe drive has. The bridge of disk7 fails every
// INQUIRY. The drives of disk8 (ATA) and disk9 (SCSI) report no serial number.
constexpr const char* kMachine = R"({"release": "10",
  "drives": [{"kind": "ata", "id": "sata", "model": "KORVALE KV-S500 480GB", "serial": "KVA0000000000003"}],
  "controllers": [
    {"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "nv", "serial": "KVN0000000000001"}, "disk_number": 0}]},
    {"kind": "sas_hba", "disks": [
      {"drive": {"kind": "scsi", "id": "s1", "serial": "KVS0000000000002"}, "disk_number": 1},
      {"drive": {"kind": "scsi", "id": "s3", "serial": "KVN0000000000001"}, "disk_number": 3},
      {"drive": {"kind": "scsi", "id": "s9", "serial": ""}, "disk_number": 9}]},
    {"kind": "inbox_ahci", "disks": [{"drive": "sata", "disk_number": 2},
      {"drive": {"kind": "ata", "id": "a8", "serial": ""}, "disk_number": 8}]},
    {"kind": "usb_bridge", "disks": [{"drive": "sata", "disk_number": 4}]},
    {"kind": "usb_bridge", "settings": {"sat": false},
     "disks": [{"drive": "sata", "disk_number": 5, "instance_id": "USBSTOR\\DISK&VEN_KORVALE&PROD_NOSAT\\KVA3&0"}]},
    {"kind": "usb_bridge", "faults": {"fail_opcode": 18},
     "disks": [{"drive": {"kind": "scsi", "id": "u7", "serial": "KVU0000000000007"}, "disk_number": 7}]}
  ]})";

// A record as a discovery step would have left it and the probe opened it.
struct Rec {
    // Copied into the record by fill, cut off if longer than its name field. find and
    // Case::remaining identify records by it, so names within one case must differ. It need not
    // agree with disk: one case has "disk6" opened on PhysicalDrive3.
    const char* name;
    int disk; // \\.\PhysicalDriveN it is opened on; -1: no handle (USB root hub)
    // A CONN_* value. The elimination rules choose by it which records may keep and which may go,
    // so the same disk opened as CONN_DISK or CONN_CSMI ends differently.
    uint32_t type;
    // A WINDOWS_* value that decides the commands used to read the serial number. It need not suit
    // the drive: WINDOWS_ATA on the NVMe drive of disk 0 is how a case gets a serial that cannot
    // be read.
    uint32_t iface;
    // The default suits plain disks and CSMI phys. The RSTe cases set INTEL_RSTE together with
    // CONN_RSTE and WINDOWS_NVME.
    uint32_t driver = DRIVER_NONE;
    // Goes into csmi.raid_member. Nonzero makes a CSMI record win over another record of the same
    // drive that is not a RAID member.
    uint8_t raid_member = 0;
};

// Each test starts with kMachine loaded, an empty list and a count of the handles open at that
// moment. Whatever a test puts into the list must be closable by release, because TearDown fails
// the test if a single handle is left over.
class Scan : public ::testing::Test {
  protected:
    void SetUp() override {
        kvsim::load_machine_text(kMachine);
        // Set anew for each test, so a test that lowers the level does not affect the next one.
        // The elimination's own details are missing at LOG_INFO.
        log_level = LOG_DEBUG;
        // Taken before any record is opened; every later handle check is a difference from this
        // number.
        handles_before = kvsim::open_handle_count();
    }
    void TearDown() override {
        // Has to come before the count is compared, since records that are still listed hold their
        // handles on purpose.
        release();
        EXPECT_EQ(kvsim::open_handle_count(), handles_before);
        kvsim::load_machine_text("{}");
    }
    // Closes every listed record and empties the list. With count at 0 a second call does nothing,
    // so fill, TearDown and the tests can call it without knowing whether the list is in use. The
    // bytes of the old records stay in place.
    void release() {
        for (uint32_t i = 0; i < list->count; ++i)
            yadl_dev_cleanup(&list->devices[i]);
        list->count = 0;
    }

    // Replaces the list with opened records, in the order given. The ASSERT inside returns from
    // fill only: after a failed open the test is marked as failed but its body goes on with a
    // shorter list.
    void fill(const std::vector<Rec>& recs) {
        release();
        // Only after release: zeroing the list first would lose the handles and the count needed
        // to close them.
        std::memset(list.get(), 0, sizeof *list);
        for (const Rec& r : recs) {
            // The count goes up before the record is opened, so release also reaches a record
            // whose opening failed.
            yadl_dev& d = list->devices[list->count++];
            std::snprintf(d.name, sizeof d.name, "%s", r.name);
            // For -1 the path keeps the zeros of the memset, and yadl_dev_open is still expected
            // to succeed.
            if (r.disk >= 0)
                std::snprintf(d.handle_path, sizeof d.handle_path, "\\\\.\\PhysicalDrive%d",
                              r.disk);
            d.conn.type = r.type;
            d.conn.driver = r.driver;
            d.iface = r.iface;
            d.csmi.raid_member = r.raid_member;
            // The zeros of the memset are not the "no handle" value: handles_held counts anything
            // other than INVALID_HANDLE_VALUE as open.
            d.handle = win::INVALID_HANDLE_VALUE;
            d.rst_handle = win::INVALID_HANDLE_VALUE;
            d.scsi_addr.PortNumber = 0xFF;
            // Stands for "no disk number"; 0 would not do, as it is the number of a real disk. The
            // RSTe cases check whether the elimination replaces this value or leaves it.
            d.rste.disk_number = 0xFFFFFFFFu;
            error_record err{};
            // Opens the record by its path, as the elimination reads serial numbers through the
            // handle. The message in err is printed if this fails.
            ASSERT_EQ(yadl_dev_open(&err, &d), 0) << err.message;
        }
    }

    // Names in list order, so comparing the result checks the order and the length of the list as
    // well as its contents.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < list->count; ++i)
            out.emplace_back(list->devices[i].name);
        return out;
    }
    // Returns the first record of that name, or nullptr. The pointer goes into the list itself;
    // fill and the elimination move or overwrite records, so look it up again after either.
    const yadl_dev* find(const std::string& name) const {
        for (uint32_t i = 0; i < list->count; ++i)
            if (name == list->devices[i].name)
                return &list->devices[i];
        return nullptr;
    }
    static bool logged(const std::string& line) { return test_support::has_line(line); }
    // Open handles the list's records hold (each record opened exactly one).
    size_t handles_held() const {
        // Each comparison adds 0 or 1. Records without a handle, such as USB root hubs, add
        // nothing.
        size_t n = 0;
        for (uint32_t i = 0; i < list->count; ++i)
            n += list->devices[i].handle != win::INVALID_HANDLE_VALUE;
        return n;
    }

    // Lives as long as the fixture, so it also collects what building the list logs. Tests that
    // check the lines of one call clear it just before that call.
    log_capture capture;
    // About 450 KB: never on the stack.
    std::unique_ptr<yextscan_device_list> list = std::make_unique<yextscan_device_list>();
    size_t handles_before = 0;
};

// Every case builds its records, runs all the rules once and compares what is left. Indices in the
// expected lines are those at the time of logging. With RAID members a, b, c, d, record a goes as
// device 0, so b moves to 0 and c to 1, and c is then logged as "eliminating device 1"; d stays
// because its drive has another serial number.
TEST_F(Scan, EliminationRulesKeepOneRecordPerDrive) {
    // The log lines below spell this name out, so a change here needs the same change there.
    const char* csmi1 = "csmi0.0.1.5000c50000000001";
    struct Case {
        const char* what;
        std::vector<Rec> records;
        // The exact names left, in order: removing a record closes the gap and does not reorder
        // the others.
        std::vector<std::string> remaining;
        // Each of these must turn up somewhere in the log. Neither their order nor additional
        // lines are checked.
        std::vector<std::string> lines;
        const char* rste = nullptr; // the RSTe record and the disk number it ends with
        // Looked at only when rste is set. The default means that the record must end without a
        // disk number.
        uint32_t rste_disk_number = 0xFFFFFFFFu;
    } cases[] = {
        {"CSMI phy of a disk",
         {{"disk1", 1, CONN_DISK, WINDOWS_SCSI}, {csmi1, 1, CONN_CSMI, WINDOWS_SCSI}},
         {"disk1"},
         {"eliminating duplicate CSMI interfaces of DISK interfaces\n",
          "serial for device 0 (disk1) - KVS0000000000002\n",
          "sserial for device 1 (csmi0.0.1.5000c50000000001) - KVS0000000000002\n",
          "eliminating device 1 (csmi0.0.1.5000c50000000001)\n",
          "discarding device csmi0.0.1.5000c50000000001, extra device node\n"}},
        {"CSMI phy listed before its disk",
         {{csmi1, 1, CONN_CSMI, WINDOWS_SCSI},
          {"disk6", 3, CONN_DISK, WINDOWS_SCSI},
          {"disk1", 1, CONN_DISK, WINDOWS_SCSI}},
         {"disk6", "disk1"},
         {"device 0 (csmi0.0.1.5000c50000000001) is not DISK\n",
          "eliminating device 0 (csmi0.0.1.5000c50000000001)\n",
          // The keeper moved down to 1 and still gets its turn in the next rule.
          "scanning device 1 (disk1)\n"}},
        {"ATA phy of a SCSI disk is left to the SCSI-of-ATA rule",
         {{"disk5", 5, CONN_DISK, WINDOWS_SCSI},
          {"csmi0.0.2.x", 4, CONN_CSMI, WINDOWS_SCSI_SAT_ATA}},
         {"csmi0.0.2.x"},
         {"device 1 (csmi0.0.2.x) is ATA, but device 0 (disk5) is SCSI\n",
          "device 1 (csmi0.0.2.x) is not RAID member\n", "device 0 (disk5) is not ATA\n",
          "eliminating duplicate SCSI interfaces of ATA devices\n",
          "eliminating device 0 (disk5)\n"}},
        {"first RAID member of a drive keeps",
         {{"csmi0.0.0.a", 1, CONN_CSMI, WINDOWS_SCSI},
          {"csmi0.0.1.b", 1, CONN_CSMI, WINDOWS_SCSI, DRIVER_NONE, 1},
          {"csmi0.0.2.c", 1, CONN_CSMI, WINDOWS_SCSI, DRIVER_NONE, 1},
          {"csmi0.0.3.d", 3, CONN_CSMI, WINDOWS_SCSI, DRIVER_NONE, 1}},
         {"csmi0.0.1.b", "csmi0.0.3.d"},
         {"eliminating duplicate CSMI interfaces to prefer RAID members\n",
          "device 0 (csmi0.0.0.a) is not RAID member\n", "eliminating device 0 (csmi0.0.0.a)\n",
          "eliminating device 1 (csmi0.0.2.c)\n"}},
        {"SCSI views of an ATA drive",
         {{"disk5", 5, CONN_DISK, WINDOWS_SCSI},
          {"disk2", 2, CONN_DISK, WINDOWS_ATA},
          {"disk4", 4, CONN_DISK, WINDOWS_SCSI_SAT_ATA}},
         {"disk2"},
         {"eliminating device 0 (disk5)\n", "eliminating device 1 (disk4)\n"}},
        {"two SAT records of one drive",
         {{"disk4", 4, CONN_DISK, WINDOWS_SCSI_SAT_ATA},
          {"disk8", 4, CONN_DISK, WINDOWS_SCSI_SAT_ATA}},
         {"disk4"},
         {"eliminating device 1 (disk8)\n"}},
        {"RSTe NVMe record and the SCSI disk of its drive",
         {{"rster0.5.0", 0, CONN_RSTE, WINDOWS_NVME, INTEL_RSTE},
          {"disk1", 1, CONN_DISK, WINDOWS_SCSI},
          {"disk3", 3, CONN_DISK, WINDOWS_SCSI}},
         {"rster0.5.0", "disk1"},
         {"check for duplicates of Intel RSTe NVMe device 0 (rster0.5.0)\n",
          "capture serial KVN0000000000001 for device 0 (rster0.5.0)\n",
          "check sidx 0, other rster0.5.0\n", "sidx == idx, skip\n", "check sidx 2, other disk3\n",
          "eliminating device 2 (disk3)\n", "device 1 (disk1) is not Intel RSTe NVMe\n"},
         "rster0.5.0",
         3},
        {"SCSI disk listed before its RSTe NVMe record",
         {{"disk3", 3, CONN_DISK, WINDOWS_SCSI},
          {"rster0.5.0", 0, CONN_RSTE, WINDOWS_NVME, INTEL_RSTE}},
         {"rster0.5.0"},
         {"eliminating device 0 (disk3)\n", "set idx back down to 0, target becomes rster0.5.0\n"},
         "rster0.5.0",
         3},
        {"duplicate of an RSTe record without a disk number",
         {{"rster0.5.0", 0, CONN_RSTE, WINDOWS_NVME, INTEL_RSTE},
          {"csmi0.0.3.e", 3, CONN_CSMI, WINDOWS_SCSI}},
         {"rster0.5.0"},
         {"Could not capture disk number from to be eliminated device csmi0.0.3.e\n",
          "eliminating device 1 (csmi0.0.3.e)\n"},
         "rster0.5.0",
         0xFFFFFFFFu},
        {"serials that cannot be read",
         {{"disk0", 0, CONN_DISK, WINDOWS_ATA}, // ATA commands on an NVMe disk
          {"disk7", 7, CONN_DISK, WINDOWS_SCSI},
          {"usbhub0", -1, CONN_USB, WINDOWS_USB_HUB},
          {"disk2", 2, CONN_DISK, WINDOWS_ATA}},
         {"disk0", "disk7", "usbhub0", "disk2"},
         {"failed to capture serial of device 0 (disk0)\n",
          "failed to capture sserial of device 1 (disk7)\n", "device 2 (usbhub0) is not DISK\n",
          "device 2 (usbhub0) is not SCSI\n"}},
        {"drives that report no serial number",
         {{"disk8", 8, CONN_DISK, WINDOWS_ATA},
          {"disk2", 2, CONN_DISK, WINDOWS_ATA},
          {"disk9", 9, CONN_DISK, WINDOWS_SCSI}},
         {"disk8", "disk2", "disk9"},
         {"failed to capture serial of device 0 (disk8)\n",
          "message: device disk8 reports no serial number\n",
          "failed to capture sserial of device 2 (disk9)\n"}},
        {"different drives",
         {{"disk2", 2, CONN_DISK, WINDOWS_ATA},
          {"disk1", 1, CONN_DISK, WINDOWS_SCSI},
          {"rster0.5.0", 0, CONN_RSTE, WINDOWS_NVME, INTEL_RSTE}},
         {"disk2", "disk1", "rster0.5.0"},
         {"sserial for device 1 (disk1) - KVS0000000000002\n"},
         "rster0.5.0",
         0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Closes what the previous case left, so the cases do not depend on each other.
        fill(c.records);
        // After fill, so that the lines checked below come from the elimination alone.
        log_capture::lines().clear();
        yextscan_eliminate_extra_device_nodes(list.get());
        EXPECT_EQ(names(), c.remaining);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(logged(line)) << line;
        if (c.rste) {
            const yadl_dev* k = find(c.rste);
            // Ends the whole test, remaining cases included, because k is dereferenced next.
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->rste.disk_number, c.rste_disk_number);
            uint32_t number = 0;
            error_record err{};
            // The RSTe record takes over the number of the SCSI disk it displaces. It is opened on
            // PhysicalDrive0, but disk3 is removed in its favour, so both the field and
            // yadl_dev_get_disk_number must give 3 and not 0. Without a number taken over there is
            // nothing to ask for.
            if (c.rste_disk_number != 0xFFFFFFFFu) {
                EXPECT_EQ(yadl_dev_get_disk_number(&err, &number, k), 0);
                EXPECT_EQ(number, c.rste_disk_number);
            }
        }
        // Removed records gave their handles back; the others keep theirs.
        EXPECT_EQ(kvsim::open_handle_count(), handles_before + handles_held());
        for (const std::string& name : c.remaining) {
            // The root hub is built with disk -1 and has no handle to keep.
            if (name != "usbhub0") {
                EXPECT_NE(find(name)->handle, win::INVALID_HANDLE_VALUE) << name;
            }
        }
    }
}

// kMachine has nine disks and three USB bridges, each with a root hub, which makes twelve devices.
// disk7 fails its probe, so eleven reach the list.
TEST_F(Scan, ProbedDevicesAreCopiedInDiscoveryOrder) {
    // Stale contents of the caller's list are forgotten.
    list->count = 12;
    // Slot 11 is the first one behind the eleven expected records. Finding its name empty
    // afterwards shows that the scan clears the list beyond the new count too. The stale records
    // hold no handles, so nothing is lost when they are overwritten.
    std::snprintf(list->devices[11].name, sizeof list->devices[11].name, "stale");
    EXPECT_EQ(yextscan_scan(list.get(), 1), 0);
    // The disks, then the root hubs of the three USB bridges, which keep no handle.
    std::vector<std::string> scanned = names();
    // An ASSERT, because the loop below reads indices 8 to 10.
    ASSERT_EQ(scanned.size(), 11u);
    for (size_t i = 8; i < 11; ++i) {
        // rfind from position 0 matches only at the start, so this is a prefix test; the rest of
        // the path is left open.
        EXPECT_EQ(scanned[i].rfind("\\\\?\\usb#root_hub30#", 0), 0u) << scanned[i];
        EXPECT_EQ(list->devices[i].iface, WINDOWS_USB_HUB);
    }
    scanned.resize(8);
    // The order follows the controllers in kMachine and the disks within each, not the disk
    // numbers: disk9 comes before disk2.
    EXPECT_EQ(scanned, (std::vector<std::string>{"disk0", "disk1", "disk3", "disk9", "disk2",
                                                 "disk8", "disk4", "disk5"}));
    EXPECT_TRUE(logged("device disk7 failed probe - discard\n"));
    EXPECT_EQ(list->devices[11].name[0], '\0');
    // In the order of the names above. disk2, disk4 and disk5 are one SATA drive: ATA on AHCI, SAT
    // behind the first bridge and plain SCSI behind the bridge with "sat" off.
    const uint32_t ifaces[] = {WINDOWS_NVME, WINDOWS_SCSI, WINDOWS_SCSI,         WINDOWS_SCSI,
                               WINDOWS_ATA,  WINDOWS_ATA,  WINDOWS_SCSI_SAT_ATA, WINDOWS_SCSI};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(list->devices[i].iface, ifaces[i]) << list->devices[i].name;
    // The copies hold handles of their own; the enumeration's are closed.
    EXPECT_EQ(handles_held(), 8u);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before + 8);

    // Read from the very start of the capture, which this test never clears. Nothing may log
    // before the scan here, so a call to fill ahead of it would break this check.
    const std::vector<std::string> head(log_capture::lines().begin(),
                                        log_capture::lines().begin() + 7);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "yadlext __scan\n", "    should_probe:    1\n", "    include_nvme:    1\n",
                        "    include_scsi:    1\n", "    include_ata:     1\n",
                        "    include_usb_hub: 1\n", "    flags:           ffffffffh\n"}));
    // The total counts everything discovered, including disk7, which is discarded later.
    EXPECT_TRUE(logged("enumerating device 0/12\n"));
    EXPECT_TRUE(logged("device disk0 detected\n"));
    EXPECT_TRUE(logged("device after copy disk0\n"));
    EXPECT_TRUE(logged("added device 11\n"));
    // Freeing the enumeration has to be the last thing the scan logs. Only the start of the line
    // is compared.
    EXPECT_EQ(log_capture::lines().back().rfind("freeing devices memory allocated", 0), 0u);
    EXPECT_TRUE(logged("releasing devices from yadl device enumeration\n"));
}

// Both drives have the same serial number, but the first controller fails every INQUIRY, so only
// disk1 gets through the probe.
TEST_F(Scan, DeviceThatFailsTheProbeIsLeftOut) {
    kvsim::load_machine_text(R"({"controllers": [
      {"kind": "sas_hba", "faults": {"fail_opcode": 18},
       "disks": [{"drive": {"kind": "scsi", "id": "s0", "serial": "KVS0000000000009"}, "disk_number": 0}]},
      {"kind": "sas_hba",
       "disks": [{"drive": {"kind": "scsi", "id": "s1", "serial": "KVS0000000000009"}, "disk_number": 1}]}]})");
    log_capture::lines().clear();
    EXPECT_EQ(yextscan_scan(list.get(), 1), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"disk1"}));
    EXPECT_TRUE(logged("device disk0 failed probe - discard\n"));
    EXPECT_TRUE(logged("message: unable to find a supported interface for device disk0\n"));
    // Its serial is that of disk1, but it never reached the list to be compared.
    yextscan_eliminate_extra_device_nodes(list.get());
    EXPECT_EQ(names(), (std::vector<std::string>{"disk1"}));

    kvsim::load_machine_text("{}");
    release();
    // A machine without devices is a success with an empty list, not an error.
    EXPECT_EQ(yextscan_scan(list.get(), 1), 0);
    EXPECT_EQ(list->count, 0u);
    // With a count of 0 there is no keeper to look at, and the elimination must leave the list as
    // it is.
    yextscan_eliminate_extra_device_nodes(list.get());
    EXPECT_EQ(list->count, 0u);
}

TEST_F(Scan, AtTheDecisionLevelADiscardedDriveStillSaysWhy) {
    kvsim::load_machine_text(R"({"controllers": [
      {"kind": "sas_hba", "faults": {"fail_opcode": 18},
       "disks": [{"drive": {"kind": "scsi", "id": "s0", "serial": "KVS0000000000009"}, "disk_number": 0}]}]})");
    // Overrides the LOG_DEBUG of SetUp. The reasons for dropping a drive must still appear at this
    // level.
    log_level = LOG_INFO;
    log_capture::lines().clear();
    EXPECT_EQ(yextscan_scan(list.get(), 1), 0);
    EXPECT_EQ(list->count, 0u);
    EXPECT_TRUE(logged("device disk0 failed probe - discard\n"));
    EXPECT_TRUE(logged("message: unable to find a supported interface for device disk0\n"));

    // A keeper whose serial cannot be read: the line and its record, nothing of the
    // elimination's own details.
    release();
    kvsim::load_machine_text(kMachine);
    // Both drives report no serial number, so nothing can be compared. disk8 is asked through ATA
    // and disk9 through SCSI.
    fill({{"disk8", 8, CONN_DISK, WINDOWS_ATA}, {"disk9", 9, CONN_DISK, WINDOWS_SCSI}});
    log_level = LOG_INFO;
    log_capture::lines().clear();
    yextscan_eliminate_extra_device_nodes(list.get());
    EXPECT_TRUE(logged("failed to capture serial of device 0 (disk8)\n"));
    EXPECT_TRUE(logged("message: device disk8 reports no serial number\n"));
    // Shows that the level really filters: the same kind of line does appear at LOG_DEBUG.
    EXPECT_FALSE(logged("scanning device 0 (disk8)\n"));
}

TEST_F(Scan, EachKeeperIsAnnouncedBeforeItsTest) {
    // The drive is a SATA one, but the record says WINDOWS_SCSI. The ATA predicate goes by the
    // record's interface, hence "is not ATA" below.
    fill({{"disk2", 2, CONN_DISK, WINDOWS_SCSI}});
    log_capture::lines().clear();
    yextscan_eliminate_extra_device_nodes(list.get());
    // Rule 3's keeper test asks the ATA predicate, which logs a line of its own.
    const std::vector<std::string>& lines = log_capture::lines();
    // Used as an anchor, since the earlier rules go over the same record and can log the same
    // "scanning device 0 (disk2)" line.
    auto start = std::find(lines.begin(), lines.end(),
                           "eliminating duplicate SCSI interfaces of ATA devices\n");
    ASSERT_NE(start, lines.end());
    const std::vector<std::string> expected = {
        "eliminating duplicate SCSI interfaces of ATA devices\n",
        "scanning device 0 (disk2)\n",
        "disk2: Interface " + std::to_string(WINDOWS_SCSI) + "    Connection " +
            std::to_string(CONN_DISK) + "\n",
        "device 0 (disk2) is not ATA\n",
    };
    // Checked before start + expected.size() is formed; past the end of the vector that would be
    // undefined behaviour.
    ASSERT_GE(static_cast<size_t>(lines.end() - start), expected.size());
    // Compares adjacent lines, so any line logged in between, or a keeper announced after its
    // test, fails here.
    EXPECT_EQ(std::vector<std::string>(start, start + expected.size()), expected);
}

// Runs the real scan and then the elimination, instead of records built by hand. Both controllers
// refer to one drive by its id, so the same serial number is read on both routes.
TEST_F(Scan, DriveOnAhciAndBehindASatBridgeIsKeptOnceThroughAta) {
    const char* sata = R"({"kind": "ata", "id": "sata", "serial": "KVA0000000000003"})";
    const std::string ahci = R"({"kind": "inbox_ahci", "disks": [{"drive": "sata"}]})";
    const std::string bridge = R"({"kind": "usb_bridge", "disks": [{"drive": "sata"}]})";
    struct Case {
        const char* what;
        std::string controllers;
        std::vector<std::string> scanned;
        // The disk that must survive: the one on AHCI, whichever controller is listed first. No
        // disk numbers are given, so the names follow the controller order and the AHCI disk is
        // disk0 in one case and disk1 in the other.
        std::string kept;
    } cases[] = {
        {"AHCI first", ahci + "," + bridge, {"disk0", "disk1"}, "disk0"},
        {"bridge first", bridge + "," + ahci, {"disk0", "disk1"}, "disk1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives back the handle that the previous case's kept disk still holds, so that
        // handles_before + 1 at the end is right for each case.
        release();
        kvsim::load_machine_text(std::string(R"({"drives": [)") + sata + R"(], "controllers": [)" +
                                 c.controllers + "]}");
        ASSERT_EQ(yextscan_scan(list.get(), 1), 0);
        // The bridge's root hub is a record of its own, after the disks; no serial can
        // be read from it, so every rule leaves it.
        std::vector<std::string> scanned = names();
        ASSERT_EQ(scanned.size(), c.scanned.size() + 1);
        // Taken from the scan because only the start of the path is known here, and copied before
        // pop_back removes the element.
        const std::string hub = scanned.back();
        EXPECT_EQ(hub.rfind("\\\\?\\usb#root_hub30#", 0), 0u) << hub;
        EXPECT_EQ(list->devices[scanned.size() - 1].iface, WINDOWS_USB_HUB);
        scanned.pop_back();
        ASSERT_EQ(scanned, c.scanned);
        log_capture::lines().clear();
        yextscan_eliminate_extra_device_nodes(list.get());
        EXPECT_EQ(names(), (std::vector<std::string>{c.kept, hub}));
        // In the "bridge first" case disk1 has moved from index 1 to 0, so the record itself must
        // have moved, not only its name.
        EXPECT_EQ(list->devices[0].iface, WINDOWS_ATA);
        // The one handle is the kept disk's: the bridge's disk was closed on removal, and the hub
        // has none.
        EXPECT_EQ(kvsim::open_handle_count(), handles_before + 1);
    }
}

TEST_F(Scan, ListHoldsAtMost128DevicesAndNothingIsWrittenPastIt) {
    std::string disks;
    // Two more than the list holds, so the scan has to go on past the first device that does not
    // fit.
    for (int i = 0; i < 130; ++i) {
        char one[160];
        // The longest entry, for i = 129, has 107 characters and fits; a cut-off one would break
        // the JSON. %013d gives every disk its own serial number of 16 characters, for example
        // KVS0000000000005 for i = 5.
        std::snprintf(
            one, sizeof one,
            R"(%s{"drive": {"kind": "scsi", "id": "s%d", "serial": "KVS%013d"}, "target": %d, "disk_number": %d})",
            i ? "," : "", i, i, i, i);
        disks += one;
    }
    kvsim::load_machine_text(R"({"controllers": [{"kind": "sas_hba", "disks": [)" + disks + "]}]}");
    log_capture::lines().clear();

    // The list with a guard area right behind it.
    struct Guarded {
        yextscan_device_list list;
        // As large as one record, so a device stored just behind the list would land here and not
        // in unrelated memory.
        uint8_t guard[sizeof(yadl_dev)];
    };
    auto guarded = std::make_unique<Guarded>();
    // A nonzero pattern, so that clearing too many bytes shows up as well as copying a record too
    // far.
    std::memset(guarded->guard, 0xA5, sizeof guarded->guard);
    // A full list does not make the scan fail; the devices left out show only in the log.
    EXPECT_EQ(yextscan_scan(&guarded->list, 1), 0);
    ASSERT_EQ(guarded->list.count, 128u);
    EXPECT_STREQ(guarded->list.devices[0].name, "disk0");
    EXPECT_STREQ(guarded->list.devices[127].name, "disk127");
    for (uint8_t b : guarded->guard)
        ASSERT_EQ(b, 0xA5);
    // Names count from 0, so disk0 to disk127 fill the list and these two are left over. Both must
    // be seen and reported, not just the first.
    for (const char* name : {"disk128", "disk129"}) {
        EXPECT_TRUE(logged(std::string("device ") + name + " detected\n"));
        EXPECT_TRUE(logged(std::string("device ") + name +
                           " discarded - the device list holds at most 128 devices\n"));
    }
    // The discarded devices hold nothing open.
    EXPECT_EQ(kvsim::open_handle_count(), handles_before + 128);
    // This test scans into its own list, which TearDown does not know. Without this loop the 128
    // handles would still be open when TearDown compares the count.
    for (uint32_t i = 0; i < guarded->list.count; ++i)
        yadl_dev_cleanup(&guarded->list.devices[i]);
}

} // namespace
