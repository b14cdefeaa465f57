// Through the simulated machine: opening, copying and releasing records on simulated
// paths, discovery's disk bit, the probe chain in order with its refusals, and ATA
// commands carried inside ATA PASS-THROUGH.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/drives/ata_drive.h"
#include "sim/machine/sim.h"
#include "support/log_capture.h"
#include "win/win.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_environment.h"

namespace {

// Controller indexes of kMachine, in the order they are listed.
enum : size_t { NVME = 0, AHCI = 1, USB = 2, SAS = 3, SAS_NO_INQUIRY = 4, USB_NO_SAT = 5 };

// Disk N sits on controller N, port N. The last SAS adapter fails every INQUIRY
// pass-through; the last USB bridge fails every ATA PASS-THROUGH (85h) request.
constexpr const char* kMachine = R"({"release": "10", "controllers": [
  {"kind": "inbox_nvme", "port": 0,
   "disks": [{"drive": {"kind": "nvme", "id": "n0"}, "disk_number": 0}]},
  {"kind": "inbox_ahci", "port": 1,
   "disks": [{"drive": {"kind": "ata", "id": "a1"}, "disk_number": 1}]},
  {"kind": "usb_bridge", "port": 2,
   "disks": [{"drive": {"kind": "ata", "id": "u2"}, "disk_number": 2}]},
  {"kind": "sas_hba", "port": 3,
   "disks": [{"drive": {"kind": "scsi", "id": "s3"}, "disk_number": 3}]},
  {"kind": "sas_hba", "port": 4, "faults": {"fail_opcode": 18},
   "disks": [{"drive": {"kind": "scsi", "id": "s4", "serial": "KVS4"}, "disk_number": 4}]},
  {"kind": "usb_bridge", "port": 5, "faults": {"fail_opcode": 133},
   "disks": [{"drive": {"kind": "ata", "id": "u5", "serial": "KVU5"}, "disk_number": 5}]}
]})";

// Gives each test a fresh simulated machine and a store of device records. Tests put the records
// they open or copy into this store, and TearDown cleans them up and then checks that the number
// of open handles is back where it started. Records in an enumeration list are outside the store
// and must be released by the test itself.
class ThroughSim : public ::testing::Test {
  protected:
    void SetUp() override {
        kvsim::load_machine_text(kMachine);
        yadl_environment_reset_for_tests();
        log_level = LOG_DEBUG;
        // Taken once the machine is loaded; handle checks in the tests are written relative to
        // this number.
        handles_before = kvsim::open_handle_count();
    }
    void TearDown() override {
        // This also runs on records that were never opened, were closed already or were left by a
        // failed copy. Such records must hold the invalid marker in both handles, or a handle
        // belonging to another record could be closed here.
        for (yadl_dev& d : records)
            yadl_dev_cleanup(&d);
        EXPECT_EQ(kvsim::open_handle_count(), handles_before);
        yadl_environment_reset_for_tests();
        // Replacing the machine comes last, because the handles closed above belong to the one
        // loaded in SetUp.
        kvsim::load_machine_text("{}");
    }

    // A disk record as the disk pass leaves it: a path, no handle yet.
    yadl_dev& disk(uint32_t number, uint32_t driver) {
        // The reference stays good only while the vector does not reallocate, which the reserved
        // capacity of records ensures.
        yadl_dev& d = records.emplace_back();
        std::memset(&d, 0, sizeof d);
        std::snprintf(d.name, sizeof d.name, "disk%u", number);
        // The escapes produce \\.\PhysicalDriveN. Tests use number 9 for a path that cannot be
        // opened, since the machine has disks 0 to 5.
        std::snprintf(d.handle_path, sizeof d.handle_path, "\\\\.\\PhysicalDrive%u", number);
        d.conn.type = CONN_DISK;
        d.conn.driver = driver;
        // Zero is not the closed marker, so after the memset both handles need it written in.
        d.handle = win::INVALID_HANDLE_VALUE;
        d.rst_handle = win::INVALID_HANDLE_VALUE;
        // Port 0 and disk 0 exist on this machine, so a zeroed address would look like a real one.
        // All-ones values are used here and in the next line instead.
        d.scsi_addr.PortNumber = 0xFF;
        d.rste.disk_number = 0xFFFFFFFFu;
        return d;
    }

    // Returns a copy of what the driver has received so far, so it does not grow with later
    // commands. An index past the last controller throws.
    static std::vector<kvsim::Driver::Received> requests(size_t controller) {
        return kvsim::controllers().at(controller)->driver->requests();
    }
    // Sums over every controller, so a result of 0 proves that no request went to a wrong disk
    // either.
    static size_t all_requests() {
        size_t n = 0;
        for (kvsim::Controller* c : kvsim::controllers())
            n += c->driver->requests().size();
        return n;
    }
    // The CDB opcodes of the SCSI pass-through requests a controller received, in order
    // (the CDB starts at byte 28 of the 32-bit SCSI_PASS_THROUGH).
    static std::string scsi_opcodes(size_t controller) {
        std::string out;
        char hex[8];
        // The size test keeps the read of byte 28 inside the buffer when a request is too short to
        // hold a CDB.
        for (const auto& r : requests(controller))
            if (r.code == win::IOCTL_SCSI_PASS_THROUGH && r.in.size() > 28) {
                // The separator is added only once something has been written, so opcodes 85h and
                // 12h give "85 12" and a single one gives "85". The longest piece is a space, two
                // digits and the terminator, well within the buffer.
                std::snprintf(hex, sizeof hex, "%s%02x", out.empty() ? "" : " ", r.in[28]);
                out += hex;
            }
        return out;
    }
    static size_t count_code(size_t controller, win::DWORD code) {
        size_t n = 0;
        // The comparison yields 0 or 1, so this adds one for each matching request.
        for (const auto& r : requests(controller))
            n += r.code == code;
        return n;
    }

    // Captures from before SetUp until after TearDown. Tests therefore clear the lines just before
    // the step whose output they check.
    log_capture capture;
    std::vector<yadl_dev> records = [] {
        std::vector<yadl_dev> v;
        // With more than 16 records in one test the vector would move its elements and leave
        // references such as d and src dangling. Returning the vector hands over the same storage,
        // so the capacity is kept.
        v.reserve(16); // records are referenced while more are added
        return v;
    }();
    size_t handles_before = 0;
};

// One disk and the probe result expected for it. The disk number doubles as the controller index,
// which works because disk N sits on controller N.
struct ChainCase {
    const char* what;
    uint32_t disk;
    uint32_t driver;
    uint32_t iface;
    const char* line;
    const char* scsi_opcodes; // SCSI pass-through CDB opcodes the controller received
    size_t ata_pass_through;  // ATA pass-through requests the controller received
};

// Checks both the winner and the path to it: the requests each controller received show which
// probes ran before one answered. The USB disk has one refused ATA pass-through and then 85h; the
// SAS disk needs 12h as well.
TEST_F(ThroughSim, FirstProbeThatAnswersWins) {
    const ChainCase cases[] = {
        {"in-box NVMe", 0, WINDOWS_INBOX_NVME, WINDOWS_NVME, "detected WINDOWS_NVME\n", "", 0},
        // Answered by the ATA pass-through: the SCSI probes never see the disk.
        {"SATA on AHCI", 1, WINDOWS_INBOX_AHCI, WINDOWS_ATA, "detected WINDOWS_ATA\n", "", 1},
        // The SAT probe answers first, so no INQUIRY is sent.
        {"SATA behind a USB bridge", 2, INBOX_USB_MASS_STORAGE, WINDOWS_SCSI_SAT_ATA,
         "detected WINDOWS_SCSI_SAT_ATA\n", "85", 1},
        // ATA PASS-THROUGH is refused by the SCSI drive before INQUIRY answers.
        {"SAS", 3, DRIVER_NONE, WINDOWS_SCSI, "detected WINDOWS_SCSI\n", "85 12", 1},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        yadl_dev& d = disk(c.disk, c.driver);
        // Cleared for each case, so that the first and last lines below belong to this probe
        // alone.
        log_capture::lines().clear();
        error_record err{};
        ASSERT_EQ(yadl_dev_probe(&err, &d), 0) << err.message;
        EXPECT_EQ(err.code, 0u);
        EXPECT_EQ(d.iface, c.iface);
        EXPECT_NE(d.handle, win::INVALID_HANDLE_VALUE);
        EXPECT_EQ(log_capture::lines().at(0), "probe device " + std::string(d.name) + "\n");
        EXPECT_EQ(log_capture::lines().back(), c.line);
        // No two cases share a controller, so these request lists hold nothing from earlier cases.
        EXPECT_EQ(scsi_opcodes(c.disk), c.scsi_opcodes);
        EXPECT_EQ(count_code(c.disk, win::IOCTL_ATA_PASS_THROUGH), c.ata_pass_through);
    }
}

// The adapter fails opcode 18, which is 12h INQUIRY, and the SCSI drive behind it refuses 85h, so
// the chain runs to its end without an answer.
TEST_F(ThroughSim, DiskThatNoProbeAcceptsHasNoInterface) {
    yadl_dev& d = disk(4, DRIVER_NONE);
    error_record err{};
    EXPECT_EQ(yadl_dev_probe(&err, &d), 1);
    EXPECT_EQ(err.code, ERROR_CODE_NO_INTERFACE);
    // This error comes from the chain and not from Windows, so there is no system error number to
    // report.
    EXPECT_EQ(err.subcode, 0u);
    EXPECT_STREQ(err.file, "yadl/yadl_dev");
    EXPECT_STREQ(err.function, "yadl_dev_probe");
    EXPECT_STREQ(err.message, "unable to find a supported interface for device disk4");
    EXPECT_EQ(d.iface, IFACE_NONE);
    // Every SCSI probe was tried; the handle stays open for the record's clean-up.
    EXPECT_EQ(scsi_opcodes(SAS_NO_INQUIRY), "85 12");
    EXPECT_NE(d.handle, win::INVALID_HANDLE_VALUE);
}

// Uses the same disk as the test above, which no probe accepts. With an enclosure connection and
// an interface set beforehand, the probe reports success and keeps that interface instead of
// failing.
TEST_F(ThroughSim, PresetInterfaceStaysWhenNoProbeAnswers) {
    yadl_dev& d = disk(4, DRIVER_NONE);
    d.conn.type = CONN_SES;
    d.iface = WINDOWS_SCSI;
    error_record err{};
    EXPECT_EQ(yadl_dev_probe(&err, &d), 0);
    EXPECT_EQ(err.code, 0u);
    EXPECT_EQ(d.iface, WINDOWS_SCSI);
}

TEST_F(ThroughSim, UnopenableRecordFailsBeforeAnyProbe) {
    yadl_dev& d = disk(9, DRIVER_NONE);
    error_record err{};
    EXPECT_EQ(yadl_dev_probe(&err, &d), 1);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(err.subcode, win::ERROR_FILE_NOT_FOUND);
    // The error record names the open function, not the probe: the probe passes on the error of
    // the step that failed and does not replace it with its own.
    EXPECT_STREQ(err.file, "yadl/windows/yadl_windows_enumerate");
    EXPECT_STREQ(err.function, "yadl_windows_dev_open");
    EXPECT_STREQ(err.message, "windows dev open failed, could not open \\\\.\\PhysicalDrive9");
    EXPECT_EQ(d.iface, IFACE_NONE);
    EXPECT_EQ(d.handle, win::INVALID_HANDLE_VALUE);
    // Neither the failed open nor the probe may send anything to a device.
    EXPECT_EQ(all_requests(), 0u);
}

TEST_F(ThroughSim, DiscoveredInterfacesPassWithoutACommand) {
    const std::pair<uint32_t, const char*> cases[] = {
        {MARVELL_NEVOX, "detected MARVELL_NEVOX\n"},
        {WINDOWS_NVME_INTEL_RSTE, "detected WINDOWS_NVME_INTEL_RSTE\n"},
    };
    for (const auto& [iface, line] : cases) {
        // Both cases add a record for the same disk, each with a handle of its own, and both stay
        // open until TearDown.
        yadl_dev& d = disk(0, DRIVER_NONE);
        d.iface = iface;
        log_capture::lines().clear();
        error_record err{};
        EXPECT_EQ(yadl_dev_probe(&err, &d), 0);
        EXPECT_EQ(d.iface, iface);
        EXPECT_NE(d.handle, win::INVALID_HANDLE_VALUE); // opened, as every probed record
        EXPECT_EQ(log_capture::text(), "probe device disk0\n" + std::string(line));
    }
    // Opening sends no request, so a total of 0 shows that these interfaces were accepted from the
    // preset value alone.
    EXPECT_EQ(all_requests(), 0u);
}

TEST_F(ThroughSim, AtaInsidePassThrough) {
    yadl_dev& d = disk(2, INBOX_USB_MASS_STORAGE);
    // Setting the interface by hand skips the probe, so the record has to be opened explicitly
    // before a command can be sent.
    d.iface = WINDOWS_SCSI_SAT_ATA;
    error_record err{};
    ASSERT_EQ(yadl_dev_open(&err, &d), 0);

    uint8_t identify[512] = {};
    yadl_ata_cmd cmd{};
    // In the ATA PASS-THROUGH encoding, protocol 4 is PIO data-in and a transfer length of 2 takes
    // the size from the count field. A count of 1 therefore asks for one 512-byte block, exactly
    // the size of the buffer.
    cmd.protocol = 4;
    cmd.t_length = 2;
    cmd.xfer_type = 1;
    cmd.count = 1;
    cmd.command = 0xEC;
    cmd.data = identify;
    cmd.data_len = sizeof identify;
    cmd.direction = DIR_FROM_DEVICE;
    cmd.timeout_ms = 3000;
    ASSERT_EQ(yadl_ata_execute(&err, &d, &cmd), 0) << err.message;
    EXPECT_EQ(cmd.status, 0); // GOOD without CK_COND: the registers stay as built
    // The lookup returns a general drive, so the cast gives null if the id is unknown or belongs
    // to another kind. The check after it stops the test before the pointer is used.
    auto* drive = dynamic_cast<kvsim::AtaDrive*>(kvsim::find_drive("u2"));
    ASSERT_NE(drive, nullptr);
    const std::array<uint8_t, 512> sent = drive->identify_data();
    // Comparing with the drive's own data shows that all 512 bytes came through the bridge
    // unchanged.
    EXPECT_EQ(std::memcmp(identify, sent.data(), sizeof identify), 0);
    ASSERT_FALSE(drive->history().empty());
    EXPECT_EQ(drive->history().back().command, 0xEC);

    // A command the drive fails comes back from the SAT layer as ABORTED COMMAND, so
    // the fallback result is what the caller sees.
    cmd = yadl_ata_cmd{};
    // Starts from an empty command, so no buffer, count or direction is left over from the
    // identify. Protocol 3 is the non-data form and goes with DIR_NONE.
    cmd.protocol = 3;
    cmd.command = 0xFF; // not an ATA command the drive knows
    cmd.direction = DIR_NONE;
    cmd.timeout_ms = 3000;
    ASSERT_EQ(yadl_ata_execute(&err, &d, &cmd), 0) << err.message;
    EXPECT_EQ(cmd.status, 0xFF);
    EXPECT_EQ(cmd.error, 0x02);
    // 0Bh is the SCSI sense key ABORTED COMMAND. The call itself returned 0, so a caller learns of
    // this failure only from the registers.
    EXPECT_EQ(cmd.count, 0x0B);
}

// The bridge fails opcode 133, which is 85h, so the request itself fails rather than the command
// inside it. Unlike an aborted command, this returns 1 with a system error and writes no fallback
// values into the registers.
TEST_F(ThroughSim, FailedPassThroughLeavesTheAtaRecordAsBuilt) {
    yadl_dev& d = disk(5, INBOX_USB_MASS_STORAGE);
    d.iface = WINDOWS_SCSI_SAT_ATA;
    error_record err{};
    ASSERT_EQ(yadl_dev_open(&err, &d), 0);
    uint8_t identify[512] = {};
    yadl_ata_cmd cmd{};
    cmd.protocol = 4;
    cmd.t_length = 2;
    cmd.xfer_type = 1;
    cmd.count = 1;
    cmd.command = 0xEC;
    cmd.data = identify;
    cmd.data_len = sizeof identify;
    cmd.direction = DIR_FROM_DEVICE;
    cmd.timeout_ms = 3000;
    EXPECT_EQ(yadl_ata_execute(&err, &d, &cmd), 1);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(cmd.status, 0);
    EXPECT_EQ(cmd.error, 0);
    // Still the count set above; a fallback result would have overwritten it.
    EXPECT_EQ(cmd.count, 1);
    // One request only: the dispatcher neither repeats it nor tries another opcode.
    EXPECT_EQ(scsi_opcodes(USB_NO_SAT), "85");
}

TEST_F(ThroughSim, OpenAndCloseOwnTheirHandles) {
    yadl_dev& d = disk(1, WINDOWS_INBOX_AHCI);
    error_record err{};
    ASSERT_EQ(yadl_dev_open(&err, &d), 0);
    // Kept to show that a second open leaves the same handle in place. A replaced handle would
    // leak the first one.
    const win::HANDLE h = d.handle;
    EXPECT_NE(h, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before + 1);
    // Opening an open record opens nothing more.
    ASSERT_EQ(yadl_dev_open(&err, &d), 0);
    EXPECT_EQ(d.handle, h);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before + 1);
    EXPECT_EQ(yadl_dev_close(&err, &d), 0);
    EXPECT_EQ(d.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before);
    // Closing a closed record succeeds too, so callers need not keep track of whether it is open.
    EXPECT_EQ(yadl_dev_close(&err, &d), 0);

    // Records without a handle of their own count as open and open nothing.
    for (uint32_t type : {CONN_ADAPTEC, CONN_MEGARAID}) {
        // The path of disk 9 cannot be opened, so success here proves that no open was attempted.
        yadl_dev& r = disk(9, DRIVER_NONE);
        r.conn.type = type;
        EXPECT_EQ(yadl_dev_open(&err, &r), 0);
        EXPECT_EQ(r.handle, win::INVALID_HANDLE_VALUE);
    }
    // A hub record is recognised by its USB connection and hub interface. It also carries the path
    // that cannot be opened, and neither open nor close may fail on it.
    yadl_dev& hub = disk(9, DRIVER_NONE);
    hub.conn.type = CONN_USB;
    hub.iface = WINDOWS_USB_HUB;
    EXPECT_EQ(yadl_dev_open(&err, &hub), 0);
    EXPECT_EQ(yadl_dev_close(&err, &hub), 0);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before);
}

TEST_F(ThroughSim, IntelRstRecordOpensBothHandlesOrNeither) {
    yadl_dev& d = disk(1, INTEL_RST);
    // Port 1 is the one the AHCI controller was given, so this port path exists. An Intel RST
    // record needs it in addition to the disk path.
    std::snprintf(d.rst_path, sizeof d.rst_path, "\\\\.\\Scsi1:");
    error_record err{};
    ASSERT_EQ(yadl_dev_open(&err, &d), 0) << err.message;
    EXPECT_NE(d.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_NE(d.rst_handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before + 2);
    // Clean-up resets both handles but keeps the paths and the driver, so the same record can be
    // opened again below.
    yadl_dev_cleanup(&d);
    EXPECT_EQ(d.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(d.rst_handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before);

    // No controller has port 9, while the disk path is still good. The disk handle that could be
    // opened must be closed again when the port fails, or the count at the end would be one too
    // high.
    std::snprintf(d.rst_path, sizeof d.rst_path, "\\\\.\\Scsi9:");
    EXPECT_EQ(yadl_dev_open(&err, &d), 1);
    EXPECT_EQ(err.code, ERROR_CODE_OS);
    EXPECT_EQ(err.subcode, win::ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(err.message, "windows dev open failed, could not open \\\\.\\Scsi9:");
    EXPECT_EQ(d.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(d.rst_handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before);
}

TEST_F(ThroughSim, CopyGetsHandlesOfItsOwn) {
    yadl_dev_enumeration list{};
    // With no bit set no pass adds records, so the list starts empty and holds just what the test
    // pushes.
    yadl_dev_enumerate_flags(&list, 0);
    yadl_dev* src = yadl_dev_enumeration_push_back(&list);
    ASSERT_NE(src, nullptr);
    std::snprintf(src->name, sizeof src->name, "disk1");
    std::snprintf(src->handle_path, sizeof src->handle_path, "\\\\.\\PhysicalDrive1");
    src->conn.type = CONN_DISK;
    src->conn.driver = INTEL_RST;
    std::snprintf(src->rst_path, sizeof src->rst_path, "\\\\.\\Scsi1:");
    src->iface = WINDOWS_ATA;
    src->rst_handle = win::INVALID_HANDLE_VALUE;
    error_record err{};
    ASSERT_EQ(yadl_dev_open(&err, src), 0) << err.message;

    // The copy lives in the fixture's store and not in the list, so it survives the release below
    // and TearDown closes its handles.
    yadl_dev& copy = records.emplace_back();
    EXPECT_EQ(yadl_dev_copy(&copy, src), 0);
    EXPECT_NE(copy.handle, win::INVALID_HANDLE_VALUE);
    // The handles must differ from those of the source. With shared values, releasing the source
    // would close the copy's handles as well.
    EXPECT_NE(copy.handle, src->handle);
    EXPECT_NE(copy.rst_handle, src->rst_handle);
    EXPECT_STREQ(copy.name, "disk1");
    EXPECT_EQ(copy.iface, WINDOWS_ATA);
    // Two handles for the source and two for the copy.
    EXPECT_EQ(kvsim::open_handle_count(), handles_before + 4);

    // Releasing the source list leaves the copy working.
    yadl_dev_release(&list);
    // The two that remain belong to the copy; the command below proves that its disk handle still
    // works.
    EXPECT_EQ(kvsim::open_handle_count(), handles_before + 2);
    uint8_t identify[512] = {};
    yadl_ata_cmd cmd{};
    cmd.protocol = 4;
    cmd.command = 0xEC;
    cmd.data = identify;
    cmd.data_len = sizeof identify;
    cmd.direction = DIR_FROM_DEVICE;
    cmd.timeout_ms = 3000;
    EXPECT_EQ(yadl_ata_execute(&err, &copy, &cmd), 0) << err.message;
    // Over the plain ATA interface the drive's status register does come back, so it is no longer
    // the zero it was built with.
    EXPECT_NE(cmd.status, 0);
}

TEST_F(ThroughSim, CopyWithoutHandleOpensOnlyWhatTheRecordNeeds) {
    yadl_dev& src = disk(1, WINDOWS_INBOX_AHCI);
    yadl_dev& plain = records.emplace_back();
    EXPECT_EQ(yadl_dev_copy(&plain, &src), 0);
    EXPECT_EQ(plain.handle, win::INVALID_HANDLE_VALUE);
    // Compares the whole record byte for byte, so a field that the copy forgets or changes fails
    // here even if no other check names it.
    EXPECT_EQ(std::memcmp(&plain, &src, sizeof src), 0);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before);

    // An Intel RST disk's port handle is always opened.
    src.conn.driver = INTEL_RST;
    std::snprintf(src.rst_path, sizeof src.rst_path, "\\\\.\\Scsi1:");
    yadl_dev& rst = records.emplace_back();
    EXPECT_EQ(yadl_dev_copy(&rst, &src), 0);
    // The source was never opened, so the copy's disk handle stays closed although its port handle
    // is open.
    EXPECT_EQ(rst.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_NE(rst.rst_handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before + 1);
}

TEST_F(ThroughSim, FailedCopyHoldsNoHandle) {
    yadl_dev& src = disk(1, INTEL_RST);
    std::snprintf(src.rst_path, sizeof src.rst_path, "\\\\.\\Scsi1:");
    error_record err{};
    ASSERT_EQ(yadl_dev_open(&err, &src), 0);
    // Includes the two handles of the source; a failed copy must leave exactly this number.
    const size_t open_now = kvsim::open_handle_count();

    // The port path is gone by the time of the copy: the disk handle opened for the
    // copy is given back, and neither of the source's handles is taken over.
    yadl_dev moved = src;
    std::snprintf(moved.rst_path, sizeof moved.rst_path, "\\\\.\\Scsi9:");
    yadl_dev& copy = records.emplace_back();
    log_capture::lines().clear();
    EXPECT_EQ(yadl_dev_copy(&copy, &moved), 1);
    // Both handles must be invalid and not the values copied from the source, since TearDown
    // cleans up this record too and would otherwise close the handles of src.
    EXPECT_EQ(copy.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(copy.rst_handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvsim::open_handle_count(), open_now);
    EXPECT_EQ(log_capture::lines().back(), "copy failed - could not open handle \\\\.\\Scsi9:\n");

    // Now both paths are bad. The message names the disk path, which shows that the disk handle is
    // opened before the port handle.
    std::snprintf(moved.handle_path, sizeof moved.handle_path, "\\\\.\\PhysicalDrive9");
    yadl_dev& copy2 = records.emplace_back();
    EXPECT_EQ(yadl_dev_copy(&copy2, &moved), 1);
    EXPECT_EQ(copy2.handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(copy2.rst_handle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvsim::open_handle_count(), open_now);
    EXPECT_EQ(log_capture::lines().back(),
              "copy failed - could not open handle \\\\.\\PhysicalDrive9\n");
}

TEST_F(ThroughSim, ReleaseClosesEveryHandle) {
    yadl_dev_enumeration list{};
    yadl_dev_enumerate_flags(&list, 0);
    // One disk each from the NVMe, AHCI and SAS controllers, so release is tried on several
    // handles in one list.
    for (uint32_t n : {0u, 1u, 3u}) {
        yadl_dev* d = yadl_dev_enumeration_push_back(&list);
        ASSERT_NE(d, nullptr);
        std::snprintf(d->name, sizeof d->name, "disk%u", n);
        std::snprintf(d->handle_path, sizeof d->handle_path, "\\\\.\\PhysicalDrive%u", n);
        d->conn.type = CONN_DISK;
        d->handle = win::INVALID_HANDLE_VALUE;
        d->rst_handle = win::INVALID_HANDLE_VALUE;
        error_record err{};
        ASSERT_EQ(yadl_dev_open(&err, d), 0);
    }
    EXPECT_EQ(kvsim::open_handle_count(), handles_before + 3);
    char closing[64];
    // The expected line is built before the release, while the item and its handle can still be
    // read. The middle record is used, so closing only the first or the last would not pass.
    std::snprintf(closing, sizeof closing, "closing handle %p\n", list.items[1].handle);
    log_capture::lines().clear();
    yadl_dev_release(&list);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before);
    // Searches the log instead of comparing it whole, since the release also closes the other
    // handles.
    EXPECT_NE(log_capture::text().find(closing), std::string::npos) << log_capture::text();
}

TEST_F(ThroughSim, DiskBitRunsTheDiskPass) {
    yadl_dev_enumeration list{};
    // The controller, CSMI, RSTe, enclosure and USB passes find records of their own;
    // the other bits find nothing on this machine.
    yadl_dev_enumerate_flags(&list, 0xFFFFFF80u);
    EXPECT_EQ(list.count, 0u);
    yadl_dev_release(&list);

    yadl_dev_enumerate_flags(&list, 0x1);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < list.count; ++i)
        names.emplace_back(list.items[i].name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"disk0", "disk1", "disk2", "disk3", "disk4", "disk5"}));
    yadl_dev_release(&list);
}

} // namespace
