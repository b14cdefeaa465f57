// Identity reads and firmware operations against simulated drives, through the real
// probe, dispatch and transports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/drives/ata_drive.h"
#include "sim/drives/image.h"
#include "sim/drives/nvme_drive.h"
#include "sim/drives/scsi_drive.h"
#include "sim/machine/sim.h"
#include "support/probed_disk.h"
#include "win/win.h"
#include "yadl/yadl_cmd.h"
#include "yextata/yextata.h"
#include "yextbasics/identification.h"
#include "yextfirmware/firmware.h"

namespace {

class SimDevice : public ::testing::Test, protected test_support::probed_disk {
  protected:
    template <class T> T& drive() { return *dynamic_cast<T*>(kvsim::find_drive("d0")); }
};

// One route to a drive: controller and drive describe the machine, driver is what the record says
// before the probe, and iface is the class the probe must work out. The last three are the texts
// put into the drive's JSON, expected back without padding.
struct IdentityCase {
    const char* name;
    const char* controller;
    const char* drive;
    uint32_t driver;
    uint32_t iface;
    const char* model;
    const char* serial;
    const char* revision;
};

// Uses WithParamInterface and not TestWithParam, because SimDevice already derives from
// testing::Test and the other would bring in a second copy of that base.
class Identity : public SimDevice, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, ModelSerialAndRevisionOverEachRoute) {
    const IdentityCase& c = GetParam();
    load(c.controller, c.drive, c.driver);
    EXPECT_EQ(dev.iface, c.iface);
    // Model numbers are at most 40 characters in ATA and NVMe identify data, plus the terminator.
    // The same buffer serves the shorter serial and revision, so each call must end its own text
    // or the tail of the model would show.
    char text[41];
    ASSERT_EQ(yextbasics_get_model(&err, &dev, text, sizeof text), 0) << err.message;
    EXPECT_STREQ(text, c.model);
    ASSERT_EQ(yextbasics_get_serial(&err, &dev, text, sizeof text), 0) << err.message;
    EXPECT_STREQ(text, c.serial);
    ASSERT_EQ(yextfirmware_get_current_firmware_revision(&err, &dev, text, sizeof text), 0)
        << err.message;
    EXPECT_STREQ(text, c.revision);
}

// InboxAhci and SasHba give the same driver value but expect different classes, WINDOWS_ATA and
// WINDOWS_SCSI, so the probe cannot decide by the driver alone. The ATA drive behind the USB
// bridge gets a third class of its own.
INSTANTIATE_TEST_SUITE_P(
    Routes, Identity,
    ::testing::Values(IdentityCase{"InboxNvme", "inbox_nvme",
                                   R"({"kind": "nvme", "id": "d0", "model": "KORVALE KV-N800 960GB",
                         "serial": "KVN800000042", "firmware": "KN800A12"})",
                                   WINDOWS_INBOX_NVME, WINDOWS_NVME, "KORVALE KV-N800 960GB",
                                   "KVN800000042", "KN800A12"},
                      IdentityCase{"InboxAhci", "inbox_ahci",
                                   R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB",
                         "serial": "KVS500000007", "firmware": "KS500B07"})",
                                   WINDOWS_INBOX_AHCI, WINDOWS_ATA, "KORVALE KV-S500 480GB",
                                   "KVS500000007", "KS500B07"},
                      // ATA behind a SAT bridge is read with IDENTIFY DEVICE, not with INQUIRY.
                      IdentityCase{"UsbBridgeSat", "usb_bridge",
                                   R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 960GB",
                         "serial": "KVS500000099", "firmware": "KS500B07"})",
                                   INBOX_USB_MASS_STORAGE, WINDOWS_SCSI_SAT_ATA,
                                   "KORVALE KV-S500 960GB", "KVS500000099", "KS500B07"},
                      IdentityCase{"SasHba", "sas_hba",
                                   R"({"kind": "scsi", "id": "d0", "model": "KV-SAS1200",
                         "serial": "KVSAS0000000031", "firmware": "KS10"})",
                                   WINDOWS_INBOX_AHCI, WINDOWS_SCSI, "KV-SAS1200",
                                   "KVSAS0000000031", "KS10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimDevice, IdentityOfAnUnknownInterfaceClassFailsWithEmptyText) {
    load("inbox_nvme", R"({"kind": "nvme", "id": "d0"})", WINDOWS_INBOX_NVME);
    // Overwritten after a successful probe, so the device still works and the calls below can fail
    // only on the interface class.
    dev.iface = WINDOWS_USB_HUB;
    // Old text in the buffer shows that a failing getter empties it and does not leave the caller
    // with a value from an earlier drive.
    char text[41] = "stale";
    EXPECT_EQ(yextbasics_get_model(&err, &dev, text, sizeof text), 1);
    EXPECT_EQ(err.code, ERROR_CODE_NOT_SUPPORTED);
    EXPECT_STREQ(err.function, "yextbasics_get_model");
    EXPECT_STREQ(err.file, "yextbasics/identification");
    // The comparison is exact: the identification messages end in a newline, while the firmware
    // message checked below has none.
    EXPECT_STREQ(err.message, "unsupported device interface\n");
    EXPECT_STREQ(text, "");
    EXPECT_EQ(yextbasics_get_serial(&err, &dev, text, sizeof text), 1);
    EXPECT_STREQ(err.function, "yextbasics_get_serial");
    EXPECT_EQ(yextfirmware_get_current_firmware_revision(&err, &dev, text, sizeof text), 1);
    EXPECT_STREQ(err.message, "unsupported device interface");
    double progress = 0.5;
    EXPECT_EQ(yextfirmware_activate(&err, &dev, &progress), 1);
    EXPECT_EQ(err.code, ERROR_CODE_NOT_SUPPORTED);
    EXPECT_EQ(progress, 0.5); // untouched
}

TEST_F(SimDevice, FailedIdentifyLeavesEmptyTextAndPassesTheError) {
    load("inbox_nvme", R"({"kind": "nvme", "id": "d0"})", WINDOWS_INBOX_NVME);
    // Set after load() so that the probe is not disturbed and the first identify to fail is the
    // one sent by the getter.
    drive<kvsim::NvmeDrive>().faults.fail_opcode = 6; // identify fails from now on
    char text[41] = "stale";
    EXPECT_NE(yextbasics_get_model(&err, &dev, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_NE(err.code, 0u);
}

// The granularity counts units of 4096 bytes, and the result is a multiple of it that is not below
// 8192: 3 gives 12288 and 4 gives 16384, while 1 gives 8192 and not 4096. The values 0 (not
// reported) and 0xFF (no restriction) set no unit, so the default of 8192 stands.
TEST_F(SimDevice, NvmeTransferSizeFollowsTheGranularity) {
    struct Case {
        int fwug;
        uint32_t bytes;
    } cases[] = {{0, 8192}, {1, 8192}, {2, 8192}, {3, 12288}, {0xFF, 8192}, {4, 16384}};
    for (const auto& c : cases) {
        load("inbox_nvme",
             R"({"kind": "nvme", "id": "d0", "fwug": )" + std::to_string(c.fwug) + "}",
             WINDOWS_INBOX_NVME);
        uint32_t bytes = 0;
        EXPECT_EQ(yextfirmware_nvme_get_safe_transfer_size(&err, &dev, &bytes), 0);
        EXPECT_EQ(bytes, c.bytes) << "fwug " << c.fwug;
        EXPECT_EQ(err.code, 0u);
        // Must come before the next load(), whose memset would wipe the open handle from the
        // record.
        yadl_dev_close(&err, &dev);
    }
    // No identify data at all: the fallback.
    load("inbox_nvme", R"({"kind": "nvme", "id": "d0", "fwug": 3})", WINDOWS_INBOX_NVME);
    // With identify failing, the drive's granularity of 3 stays unknown, so 8192 is expected and
    // not 12288. The call still returns 0 with a clear error code: a failed identify is not an
    // error for the caller here.
    drive<kvsim::NvmeDrive>().faults.fail_opcode = 6;
    uint32_t bytes = 0;
    EXPECT_EQ(yextfirmware_nvme_get_safe_transfer_size(&err, &dev, &bytes), 0);
    EXPECT_EQ(bytes, 8192u);
    EXPECT_EQ(err.code, 0u);
}

// Slot 1 is chosen whenever it can be written, even if there are four slots. If it is read-only
// the answer is slot 2, and with one read-only slot nothing is left, so the call returns 1. The
// slot of that last row is a filler and is not compared.
TEST_F(SimDevice, NvmeSafeSlot) {
    struct Case {
        bool read_only;
        int count;
        int rc;
        uint8_t slot;
    } cases[] = {
        {false, 1, 0, 1}, {false, 4, 0, 1}, {true, 4, 0, 2}, {true, 2, 0, 2}, {true, 1, 1, 0}};
    for (const auto& c : cases) {
        load("inbox_nvme",
             std::string(R"({"kind": "nvme", "id": "d0", "slot1_read_only": )") +
                 (c.read_only ? "true" : "false") + R"(, "slot_count": )" +
                 std::to_string(c.count) + "}",
             WINDOWS_INBOX_NVME);
        uint8_t slot = 0;
        EXPECT_EQ(yextfirmware_nvme_get_safe_firmware_slot(&err, &dev, &slot), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(slot, c.slot);
        } else {
            EXPECT_STREQ(err.message, "no read/write slot exists");
            EXPECT_STREQ(err.function, "yextfirmware_nvme_get_safe_firmware_slot");
            EXPECT_STREQ(err.file, "yextfirmware/firmware");
        }
        yadl_dev_close(&err, &dev);
    }
}

// Describes an ATA drive by its DOWNLOAD MICROCODE limits in 512-byte blocks. With log set to
// false the drive has no identify data log, which forces the tool onto its other source for the
// limits.
std::string ata_drive(int min_blocks, int max_blocks, bool log = true) {
    return R"({"kind": "ata", "id": "d0", "id_data_log": )" + std::string(log ? "true" : "false") +
           R"(, "download_microcode": {"min_blocks": )" + std::to_string(min_blocks) +
           R"(, "max_blocks": )" + std::to_string(max_blocks) + "}}";
}

// The minimum is simply blocks times 512. The safe size starts from 8192 and is lowered to the
// maximum: 4 blocks give 2048, while 128 blocks (65536 bytes) leave it at 8192. A minimum above
// 8192 wins over both, so {32, 4} gives 16384; one of exactly 8192 does not, so {16, 8} gives
// 4096. A maximum of 0 counts as no limit.
TEST_F(SimDevice, AtaTransferSizes) {
    struct Case {
        int min_blocks, max_blocks;
        bool log;
        uint32_t minimum, safe;
    } cases[] = {
        {0, 65535, true, 0, 8192},
        {16, 8, true, 8192, 4096},
        {32, 4, true, 16384, 16384},
        {1, 128, true, 512, 8192},
        {1, 4, true, 512, 2048},
        // Without the data log the IDENTIFY words are read.
        {2, 8, false, 1024, 4096},
        {0, 0, false, 0, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min_blocks) + "/" + std::to_string(c.max_blocks) +
                     (c.log ? " log" : " identify"));
        load("inbox_ahci", ata_drive(c.min_blocks, c.max_blocks, c.log), WINDOWS_INBOX_AHCI);
        // Starts at a value that no row expects, so a minimum of 0 shows that the call wrote the
        // result.
        uint32_t bytes = 1;
        EXPECT_EQ(yextfirmware_ata_get_min_transfer_size(&err, &dev, &bytes), 0) << err.message;
        EXPECT_EQ(bytes, c.minimum);
        EXPECT_EQ(yextfirmware_ata_get_safe_transfer_size(&err, &dev, &bytes), 0);
        EXPECT_EQ(bytes, c.safe);
        EXPECT_EQ(err.code, 0u);
        yadl_dev_close(&err, &dev);
    }
}

// The answer has three values: 0 for supported, -1 for not supported and 1 when the drive cannot
// tell. A caller that only tests for non-zero would mix up the last two. Mode 0x0F, the
// activation, has no key in this JSON and is expected to go with the deferred download 0x0E.
TEST_F(SimDevice, AtaDownloadModeSupport) {
    load("inbox_ahci",
         R"({"kind": "ata", "id": "d0", "download_microcode":
             {"offsets_immediate": false, "immediate": true, "offsets_deferred": true}})",
         WINDOWS_INBOX_AHCI);
    EXPECT_EQ(yextfirmware_ata_check_download_mode_support(&err, &dev, 0x03), -1);
    EXPECT_EQ(yextfirmware_ata_check_download_mode_support(&err, &dev, 0x07), 0);
    EXPECT_EQ(yextfirmware_ata_check_download_mode_support(&err, &dev, 0x0E), 0);
    EXPECT_EQ(yextfirmware_ata_check_download_mode_support(&err, &dev, 0x0F), 0);
    EXPECT_EQ(yextfirmware_ata_check_download_mode_support(&err, &dev, 0x01), -1);
    yadl_dev_close(&err, &dev);
    // A drive without the data log cannot tell.
    load("inbox_ahci", ata_drive(1, 128, false), WINDOWS_INBOX_AHCI);
    EXPECT_EQ(yextfirmware_ata_check_download_mode_support(&err, &dev, 0x0E), 1);
    EXPECT_NE(err.code, 0u);
}

// Makes image bytes in which neighbours differ: 3, 10, 17 and so on, wrapping from 255 at index 36
// to 6 at index 37. The sequence repeats every 256 bytes, so chunks of 8192 all begin alike; tests
// that care about chunk order compare the recorded offsets too.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// The pattern has no header that names a revision, so accept_any_revision tells the drive what to
// report once the image is active. The image of 20000 bytes splits into two chunks of 8192 and a
// last one of 3616, which is still a multiple of the 4 bytes NVMe counts in.
TEST_F(SimDevice, NvmeDownloadInChunksWithProgressAndActivation) {
    load("inbox_nvme",
         R"({"kind": "nvme", "id": "d0", "firmware": "KN800A12", "accept_any_revision": "KN800A13",
             "activation": "immediate", "activation_without_reset": true})",
         WINDOWS_INBOX_NVME);
    std::vector<uint8_t> image = pattern(20000);
    // A fraction can't be negative, so this start value shows whether the call wrote progress at
    // all.
    double progress = -1;
    ASSERT_EQ(yextfirmware_nvme_download(&err, &dev, image.data(), 20000, 8192, &progress), 0)
        << err.message;
    EXPECT_EQ(progress, 1.0);
    {
        // The block ends the lock before the activation below sends commands to the same drive.
        auto& d = drive<kvsim::NvmeDrive>();
        std::lock_guard<std::mutex> g(d.mutex);
        const std::vector<std::pair<uint64_t, uint64_t>> chunks = {
            {0, 8192}, {8192, 8192}, {16384, 3616}};
        EXPECT_EQ(d.staged_chunks(), chunks);
        EXPECT_EQ(d.staged(), image);
    }
    // Commits to slot 2, not the slot 1 the tool would choose for a writable drive, so the active
    // slot checked at the end must come from this argument.
    ASSERT_EQ(yextfirmware_nvme_activate(&err, &dev, 2, 1, 0, &progress), 0) << err.message;
    EXPECT_EQ(progress, 1.0);
    // Eight characters of firmware revision, as in ATA and NVMe identify data, plus the
    // terminator.
    char rev[9];
    ASSERT_EQ(yextfirmware_get_current_firmware_revision(&err, &dev, rev, sizeof rev), 0);
    EXPECT_STREQ(rev, "KN800A13");
    auto& d = drive<kvsim::NvmeDrive>();
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.active_slot(), 2);
}

TEST_F(SimDevice, ScsiDownloadInChunksWithProgressAndActivation) {
    load("sas_hba",
         R"({"kind": "scsi", "id": "d0", "firmware": "KS10", "accept_any_revision": "KS11",
             "activation": "immediate"})",
         WINDOWS_INBOX_AHCI);
    std::vector<uint8_t> image = pattern(20000);
    double progress = -1;
    ASSERT_EQ(yextfirmware_scsi_download(&err, &dev, image.data(), 20000, 0x0E, 8192, &progress), 0)
        << err.message;
    EXPECT_EQ(progress, 1.0);
    // This is a copy of the drive's state at this moment. The activation does not change it, which
    // is why the revision check at the end asks the drive again.
    kvsim::ScsiFirmwareState state = drive<kvsim::ScsiDrive>().firmware_state();
    const std::vector<std::pair<uint32_t, uint32_t>> chunks = {
        {0, 8192}, {8192, 8192}, {16384, 3616}};
    EXPECT_EQ(state.staged_chunks, chunks);
    EXPECT_EQ(state.staged, image);
    // Goes through the general entry point, which picks the SCSI activation from dev.iface,
    // whereas the download above names its transport directly.
    ASSERT_EQ(yextfirmware_activate(&err, &dev, &progress), 0) << err.message;
    EXPECT_EQ(progress, 1.0);
    EXPECT_EQ(drive<kvsim::ScsiDrive>().firmware_state().revision, "KS11");
}

TEST_F(SimDevice, AtaDownloadWithARealImageAndDeferredActivation) {
    load("inbox_ahci",
         R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB", "firmware": "KS500B07",
             "activation": "immediate"})",
         WINDOWS_INBOX_AHCI);
    // This drive has no accept_any_revision, so the image itself must fit it: a model pattern that
    // covers "KORVALE KV-S500 480GB" and the running revision in the list it applies over.
    kvsim::ImageSpec spec;
    spec.model = "KORVALE KV-S500*";
    spec.applies_over = {"KS500B07"};
    spec.revision = "KS500B08";
    spec.payload_size = 16384;
    std::vector<uint8_t> image = kvsim::make_image(spec);
    image.resize((image.size() + 511) / 512 * 512, 0); // whole blocks
    uint32_t transfer = 0;
    ASSERT_EQ(yextfirmware_ata_get_safe_transfer_size(&err, &dev, &transfer), 0);
    double progress = -1;
    ASSERT_EQ(yextfirmware_ata_download(&err, &dev, image.data(),
                                        static_cast<uint32_t>(image.size()), 0x0E, transfer,
                                        &progress),
              0)
        << err.message;
    EXPECT_EQ(progress, 1.0);
    // The zero padding added above is part of what was sent, so the staged size equals the padded
    // size.
    EXPECT_EQ(drive<kvsim::AtaDrive>().firmware_state().staged.size(), image.size());
    ASSERT_EQ(yextfirmware_ata_activate(&err, &dev, &progress), 0) << err.message;
    EXPECT_EQ(progress, 1.0);
    char rev[9];
    ASSERT_EQ(yextfirmware_get_current_firmware_revision(&err, &dev, rev, sizeof rev), 0);
    EXPECT_STREQ(rev, "KS500B08");
}

// The drives of the built-in machine, as strict as the standards, still take a
// default-size image (4352 bytes: sent as one chunk to NVMe, in whole blocks to ATA) by
// the transfer size and slot the tool works out, on each route the machine offers.
TEST_F(SimDevice, DefaultDrivesTakeADefaultImageOnTheirRoutes) {
    // Each row upgrades a drive from one revision to the next with the sizes and slot the tool
    // computes, where the earlier tests pass most of them as constants.
    struct Case {
        const char* controller;
        const char* drive;
        uint32_t driver;
        const char* model;
        const char* from;
        const char* to;
    } cases[] = {
        {"inbox_nvme",
         R"({"kind": "nvme", "id": "d0", "model": "KORVALE KV-N800 960GB", "firmware": "KN800A12",
             "vendor_id": 7755})",
         WINDOWS_INBOX_NVME, "KORVALE KV-N800 960GB", "KN800A12", "KN800A13"},
        {"inbox_ahci",
         R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB", "firmware": "KS500B07"})",
         WINDOWS_INBOX_AHCI, "KORVALE KV-S500 480GB", "KS500B07", "KS500B08"},
        {"usb_bridge",
         R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB", "firmware": "KS500B07"})",
         INBOX_USB_MASS_STORAGE, "KORVALE KV-S500 480GB", "KS500B07", "KS500B08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controller);
        load(c.controller, c.drive, c.driver);
        kvsim::ImageSpec spec;
        spec.model = c.model;
        spec.applies_over = {c.from};
        spec.revision = c.to;
        std::vector<uint8_t> image = kvsim::make_image(spec);
        ASSERT_EQ(image.size(), 4352u);
        const uint32_t size = static_cast<uint32_t>(image.size());
        uint32_t transfer = 0;
        double progress = -1;
        // Branches on the class the probe found and not on the controller name, so the USB bridge
        // shares the ATA path with the AHCI port.
        if (dev.iface == WINDOWS_NVME) {
            uint8_t slot = 0;
            ASSERT_EQ(yextfirmware_nvme_get_safe_transfer_size(&err, &dev, &transfer), 0);
            // The slot found here is handed to the activation below, so the two calls have to
            // agree on the numbering.
            ASSERT_EQ(yextfirmware_nvme_get_safe_firmware_slot(&err, &dev, &slot), 0);
            ASSERT_EQ(
                yextfirmware_nvme_download(&err, &dev, image.data(), size, transfer, &progress), 0)
                << err.message;
            ASSERT_EQ(yextfirmware_nvme_activate(&err, &dev, slot, 1, 0, &progress), 0)
                << err.message;
        } else {
            // 4352 bytes are eight and a half blocks: (4352 + 511) / 512 is 9, so the image grows
            // to 4608 bytes. The download would otherwise be refused, as its last block could not
            // be sent whole.
            image.resize((image.size() + 511) / 512 * 512, 0); // DOWNLOAD MICROCODE: whole blocks
            ASSERT_EQ(yextfirmware_ata_get_safe_transfer_size(&err, &dev, &transfer), 0);
            ASSERT_EQ(yextfirmware_ata_download(&err, &dev, image.data(),
                                                static_cast<uint32_t>(image.size()), 0x0E, transfer,
                                                &progress),
                      0)
                << err.message;
            ASSERT_EQ(yextfirmware_ata_activate(&err, &dev, &progress), 0) << err.message;
        }
        char rev[9];
        ASSERT_EQ(yextfirmware_get_current_firmware_revision(&err, &dev, rev, sizeof rev), 0);
        EXPECT_STREQ(rev, c.to);
        yadl_dev_close(&err, &dev);
    }
}

// A chunk that fails stops the download; the fraction tells how far it got.
TEST_F(SimDevice, DownloadStopsAtTheFailingChunkWithTheProgressSoFar) {
    // Progress counts only the chunks that were accepted: failing on the second leaves 8192 /
    // 20000 = 0.4096, and on the third 16384 / 20000 = 0.8192. The staged count is one less than
    // the failing chunk, so nothing is sent after it either.
    struct Case {
        uint32_t failing_chunk;
        double progress;
        size_t staged;
    } cases[] = {{1, 0.0, 0}, {2, 0.4096, 1}, {3, 0.8192, 2}};
    std::vector<uint8_t> image = pattern(20000);
    for (const auto& c : cases) {
        load("inbox_nvme", R"({"kind": "nvme", "id": "d0"})", WINDOWS_INBOX_NVME);
        auto& d = drive<kvsim::NvmeDrive>();
        {
            std::lock_guard<std::mutex> g(d.mutex);
            // The probe has already sent commands, so the fault is placed relative to the count so
            // far. Adding 1 hits the very next command, which works because the download sends one
            // command per chunk and nothing before the first.
            d.faults.fail_nth = d.faults.commands_seen + c.failing_chunk;
        }
        double progress = -1;
        EXPECT_NE(yextfirmware_nvme_download(&err, &dev, image.data(), 20000, 8192, &progress), 0);
        EXPECT_NE(err.code, 0u);
        EXPECT_DOUBLE_EQ(progress, c.progress) << "chunk " << c.failing_chunk;
        // Held until the end of this pass, so it is released before the next load() replaces the
        // drive that owns the mutex.
        std::lock_guard<std::mutex> g(d.mutex);
        EXPECT_EQ(d.staged_chunks().size(), c.staged);
        yadl_dev_close(&err, &dev);
    }
}

TEST_F(SimDevice, ImagesThatCannotBeSentWholeAreRefusedBeforeAnyCommand) {
    load("inbox_nvme", R"({"kind": "nvme", "id": "d0"})", WINDOWS_INBOX_NVME);
    // Two bytes more than a multiple of 4. The size is also expected in err.subcode, so a caller
    // can use it without reading the message.
    std::vector<uint8_t> image = pattern(20002);
    double progress = -1;
    EXPECT_EQ(yextfirmware_nvme_download(&err, &dev, image.data(), 20002, 8192, &progress),
              YEXTFIRMWARE_IMAGE_REFUSED);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_EQ(err.subcode, 20002u);
    EXPECT_STREQ(err.function, "yextfirmware_nvme_download");
    EXPECT_STREQ(err.message, "image size 20002 is not a multiple of 4 bytes (NVMe dword): its "
                              "last chunk cannot be sent whole");
    // A refusal still sets progress, from -1 to 0, so a caller does not show an old fraction.
    EXPECT_EQ(progress, 0.0);
    // The image size is valid this time, which leaves the transfer size of 0 as the only reason to
    // refuse.
    EXPECT_EQ(yextfirmware_nvme_download(&err, &dev, image.data(), 20000, 0, &progress),
              YEXTFIRMWARE_IMAGE_REFUSED);
    EXPECT_STREQ(err.message, "transfer size 0 is not a non-zero multiple of 4 bytes (NVMe dword)");
    {
        auto& d = drive<kvsim::NvmeDrive>();
        std::lock_guard<std::mutex> g(d.mutex);
        EXPECT_TRUE(d.staged_chunks().empty());
    }
    yadl_dev_close(&err, &dev);

    load("inbox_ahci", R"({"kind": "ata", "id": "d0"})", WINDOWS_INBOX_AHCI);
    // The probe leaves commands in the history, so the test compares its length before and after
    // and does not expect it to be empty.
    size_t before = drive<kvsim::AtaDrive>().history().size();
    // 20000 bytes passed the NVMe check but are 39 blocks and 32 bytes here, so each transport
    // needs its own unit. In the next call the image is a whole 32 blocks and only the transfer
    // size of 1000 is at fault.
    EXPECT_EQ(yextfirmware_ata_download(&err, &dev, image.data(), 20000, 0x0E, 8192, &progress),
              YEXTFIRMWARE_IMAGE_REFUSED);
    EXPECT_STREQ(err.function, "yextfirmware_ata_download");
    EXPECT_STREQ(err.message, "image size 20000 is not a multiple of 512 bytes (ATA block): its "
                              "last chunk cannot be sent whole");
    EXPECT_EQ(yextfirmware_ata_download(&err, &dev, image.data(), 16384, 0x0E, 1000, &progress),
              YEXTFIRMWARE_IMAGE_REFUSED);
    EXPECT_STREQ(err.message,
                 "transfer size 1000 is not a non-zero multiple of 512 bytes (ATA block)");
    EXPECT_EQ(drive<kvsim::AtaDrive>().history().size(), before);
}

// ATA PASS-THROUGH states a DOWNLOAD MICROCODE transfer in COUNT alone, so a chunk of
// 256 blocks or more never leaves the tool on a SAT route; ATA_PASS_THROUGH_EX carries
// its own length and takes it.
TEST_F(SimDevice, SatRoutesCarryDownloadMicrocodeChunksBelow256Blocks) {
    // 255 and 256 blocks stand on either side of the limit. 300 is tried as well because cutting
    // it to eight bits would leave 44, a count that looks valid, where 256 would leave 0. The AHCI
    // row shows that the limit belongs to the route and not to the command.
    struct Case {
        const char* controller;
        uint32_t driver, iface;
        uint32_t blocks;
        int rc;
    } cases[] = {
        {"usb_bridge", INBOX_USB_MASS_STORAGE, WINDOWS_SCSI_SAT_ATA, 255, 0},
        {"usb_bridge", INBOX_USB_MASS_STORAGE, WINDOWS_SCSI_SAT_ATA, 256,
         YEXTFIRMWARE_IMAGE_REFUSED},
        {"usb_bridge", INBOX_USB_MASS_STORAGE, WINDOWS_SCSI_SAT_ATA, 300,
         YEXTFIRMWARE_IMAGE_REFUSED},
        {"inbox_ahci", WINDOWS_INBOX_AHCI, WINDOWS_ATA, 256, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.controller) + " " + std::to_string(c.blocks) + " blocks");
        // A drive limit of 1024 blocks is well above every row, so a refusal can't come from what
        // the drive accepts.
        load(c.controller,
             R"({"kind": "ata", "id": "d0", "download_microcode": {"max_blocks": 1024}})",
             c.driver);
        ASSERT_EQ(dev.iface, c.iface);
        const uint32_t bytes = c.blocks * 512;
        std::vector<uint8_t> image = pattern(bytes);
        size_t before = drive<kvsim::AtaDrive>().history().size();
        double progress = -1;
        // The transfer size equals the image size, so the whole image is a single chunk of the
        // size under test.
        EXPECT_EQ(
            yextfirmware_ata_download(&err, &dev, image.data(), bytes, 0x0E, bytes, &progress),
            c.rc)
            << err.message;
        kvsim::AtaFirmwareState state = drive<kvsim::AtaDrive>().firmware_state();
        if (c.rc == 0) {
            EXPECT_EQ(state.staged, image);
        } else {
            EXPECT_STREQ(err.function, "yextfirmware_ata_download");
            EXPECT_EQ(err.subcode, bytes);
            EXPECT_EQ(std::string(err.message),
                      "transfer size " + std::to_string(bytes) +
                          " is more than the 255 blocks an ATA PASS-THROUGH DOWNLOAD MICROCODE "
                          "can state");
            EXPECT_EQ(drive<kvsim::AtaDrive>().history().size(), before);
        }
        yadl_dev_close(&err, &dev);
    }
}

// SMART READ LOG and WRITE LOG count 512-byte pages: through a SAT layer the length
// travels as blocks, so a two-page vendor log moves whole.
TEST_F(SimDevice, SmartLogsTravelInBlocksThroughSat) {
    load("usb_bridge", R"({"kind": "ata", "id": "d0"})", INBOX_USB_MASS_STORAGE);
    ASSERT_EQ(dev.iface, WINDOWS_SCSI_SAT_ATA);
    // Two pages of 512 bytes, matching the page count of 2 passed with the buffer in both calls.
    std::vector<uint8_t> sent = pattern(1024);
    ASSERT_EQ(yextata_execute_smart_write_log(&err, &dev, 2, 0xA0, sent.data(), 1024), 0)
        << err.message;
    // Filled with a constant so that a page the read did not deliver fails the comparison with the
    // pattern.
    std::vector<uint8_t> back(1024, 0xEE);
    ASSERT_EQ(yextata_execute_smart_read_log(&err, &dev, 2, 0xA0, back.data(), 1024), 0)
        << err.message;
    EXPECT_EQ(back, sent);
    // What the drive received: both commands with their page count.
    auto history = drive<kvsim::AtaDrive>().history();
    // Stops the test before size() - 2 below could wrap around on a shorter history. The last two
    // entries are the write (0xD6) followed by the read (0xD5).
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[history.size() - 2].feature, 0xD6);
    EXPECT_EQ(history[history.size() - 2].count, 2);
    EXPECT_EQ(history.back().feature, 0xD5);
    EXPECT_EQ(history.back().count, 2);
}

// An empty image is refused like one that cannot be sent whole: its empty download
// would "succeed" and let an activation run whatever is staged.
TEST_F(SimDevice, EmptyImageIsRefusedWithoutCommands) {
    // One SCSI drive serves all the calls, including the ATA and NVMe downloads. They can be made
    // on it because the arguments are checked before anything is sent.
    load("sas_hba", R"({"kind": "scsi", "id": "d0"})", WINDOWS_INBOX_AHCI);
    size_t before = drive<kvsim::ScsiDrive>().history().size();
    double progress = -1;
    EXPECT_EQ(yextfirmware_scsi_download(&err, &dev, nullptr, 0, 0x0E, 8192, &progress),
              YEXTFIRMWARE_IMAGE_REFUSED);
    EXPECT_EQ(progress, 0.0);
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);
    EXPECT_STREQ(err.function, "yextfirmware_scsi_download");
    EXPECT_STREQ(err.message, "an empty image cannot be downloaded");
    // Gives the ATA and NVMe calls a pointer that is not null, so the refusal must come from the
    // size of 0. It has one element because C++ has no arrays of length zero.
    uint8_t none[1] = {};
    EXPECT_EQ(yextfirmware_ata_download(&err, &dev, none, 0, 0x0E, 8192, &progress),
              YEXTFIRMWARE_IMAGE_REFUSED);
    EXPECT_EQ(yextfirmware_nvme_download(&err, &dev, none, 0, 8192, &progress),
              YEXTFIRMWARE_IMAGE_REFUSED);
    // The image size is 100 here, so the transfer size is what gets refused, and that must happen
    // before the null data pointer is read.
    EXPECT_EQ(yextfirmware_scsi_download(&err, &dev, nullptr, 100, 0x0E, 0, &progress),
              YEXTFIRMWARE_IMAGE_REFUSED);
    EXPECT_STREQ(err.message, "transfer size 0 cannot carry an image");
    // Chunks beyond the commands' count and offset fields.
    std::vector<uint8_t> small(512);
    // 0x1000000 is one more than 24 bits can hold. The 512-byte image would fit by itself; it is
    // the transfer size that goes over the limit, although the message names the image.
    EXPECT_EQ(yextfirmware_scsi_download(&err, &dev, small.data(), 512, 0x0E, 0x1000000, &progress),
              YEXTFIRMWARE_IMAGE_REFUSED);
    EXPECT_STREQ(err.message,
                 "image of 512 bytes does not fit the 24-bit buffer offsets of WRITE BUFFER");
    EXPECT_EQ(
        yextfirmware_ata_download(&err, &dev, small.data(), 512, 0x0E, 65536 * 512, &progress),
        YEXTFIRMWARE_IMAGE_REFUSED);
    EXPECT_STREQ(err.message, "image of 512 bytes does not fit the 16-bit block offsets and counts "
                              "of DOWNLOAD MICROCODE");
    // Covers every refusal above at once: none of them, on any of the three transports, sent the
    // drive a command.
    EXPECT_EQ(drive<kvsim::ScsiDrive>().history().size(), before);
}

TEST_F(SimDevice, RefusedWriteBufferReportsTheDrivesSense) {
    // The drive refuses every WRITE BUFFER with HARDWARE ERROR, INTERNAL TARGET FAILURE
    // (44h/00h): the failure says so, for the download and for the activation.
    load("sas_hba",
         R"({"kind": "scsi", "id": "d0", "firmware": "KS10", "accept_any_revision": "KS11",
             "faults": {"fail_opcode": 59}})",
         WINDOWS_INBOX_AHCI);
    std::vector<uint8_t> image = pattern(4096);
    double progress = -1;
    EXPECT_NE(yextfirmware_scsi_download(&err, &dev, image.data(), 4096, 0x0E, 4096, &progress), 0);
    EXPECT_STREQ(err.message, "SCSI Error: Status: 2H Sense Code: 04/44/00H\n");
    EXPECT_NE(yextfirmware_activate(&err, &dev, &progress), 0);
    EXPECT_STREQ(err.message, "SCSI Error: Status: 2H Sense Code: 04/44/00H\n");
}

} // namespace
