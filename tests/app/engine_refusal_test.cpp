// What the engine does with an image the firmware operations refuse before sending any
// of it, and with an activation the drive holds until a reset or a power cycle.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/engine/update_engine.h"
#include "app/run_state.h"
#include "app/strategy.h"
#include "sim/drives/image.h"
#include "sim_fleet.h"
#include "support/log_capture.h"
#include "yextfirmware/firmware.h"

namespace {

using test_support::has_line;

// The engine reads the globals log_level and app_run, so the fixture sets them before a test and
// resets them after it. Records built here point at the config, options and binary members, which
// means they are valid only while the fixture lives.
class EngineRefusal : public ::testing::Test {
  protected:
    void SetUp() override {
        log_level = LOG_INFO;
        app_run = run_state{};
        // Lets the engine go on from the download to the activation, which the pending cases need.
        app_run.firmware_activate = 1;
    }
    void TearDown() override {
        log_level = 0;
        app_run = run_state{};
    }
    // Stores the address of the vector's bytes, not a copy, so data must stay alive and keep its
    // size until the engine returns. A second call rewrites the shared config and binary, which an
    // earlier record then sees too.
    update_record record(fleet::scanned& s, uint32_t strategy, std::vector<uint8_t>& data,
                         const char* source, const char* target) {
        config.strategy = strategy;
        binary.data = data.data();
        binary.size = static_cast<uint32_t>(data.size());
        update_record r = fleet::record_for(s.device(), &config, &options);
        r.packed_binary = &binary;
        r.source_firmware = source;
        r.target_firmware = target;
        return r;
    }
    update_config config{};
    update_options options{};
    packed_binary binary{};
    log_capture capture;
};

const char* const kNvme =
    R"({"kind": "nvme", "id": "d0", "model": "KORVALE KV-N800 960GB", "firmware": "KN800A12"})";

// An earlier download left a valid image staged; a refused image must not commit it.
TEST_F(EngineRefusal, RefusedImageOnWindows10InboxSendsNoCommit) {
    fleet::scanned s(fleet::machine("10", "inbox_nvme", kNvme));
    std::vector<uint8_t> valid =
        kvsim::make_image({"KORVALE KV-N800*", {"KN800A12"}, "KN800A13", "", 4096});
    // The download is called directly, below the engine, so that it stages the image and stops
    // short of the commit. At 4096 bytes plus a 256-byte header the image fits in a single
    // 8192-byte chunk.
    error_record err{};
    double progress = 0;
    ASSERT_EQ(yextfirmware_nvme_download(&err, s.device(), valid.data(),
                                         static_cast<uint32_t>(valid.size()), 8192, &progress),
              0)
        << err.message;
    // Without this the staging download above would still be on record and the check for no
    // firmware events would fail.
    fleet::clear_requests();

    // 4002 bytes is two more than a multiple of four, while an NVMe firmware download counts its
    // data in four-byte units.
    std::vector<uint8_t> odd(4 * 1000 + 2, 0x5A);
    update_record r = record(s, STRATEGY_MONB, odd, "KN800A12", "KN800A13");
    update_device_firmware(&r);

    // A failed attempt still ends with the progress at 1.0, so progress alone says that the
    // attempt is over, not how it went.
    EXPECT_EQ(r.state, UPDATE_FAILED);
    EXPECT_EQ(r.progress, 1.0);
    EXPECT_TRUE(fleet::firmware_events().empty());
    // A stray commit would have activated the valid image staged earlier, so the old revision
    // confirms from the drive's side that none was sent.
    EXPECT_EQ(fleet::revision_of("d0"), "KN800A12");
    // Runs are numbered downwards from 3 on this route, so a missing run 2 means that the refusal
    // was not retried.
    EXPECT_FALSE(has_line("Attempting NVMe update process on device disk0, run 2.\n"));
}

// One route to a drive: Windows release, controller and drive description. The name becomes the
// test's suffix, so it must be unique and hold letters and digits only.
struct EmptyCase {
    const char* name;
    const char* release;
    const char* controller;
    const char* drive;
};

// GoogleTest finds this by argument type and prints the name in failure messages where it would
// otherwise dump the bytes of the struct.
void PrintTo(const EmptyCase& c, std::ostream* os) {
    *os << c.name;
}

class EmptyFile : public EngineRefusal, public ::testing::WithParamInterface<EmptyCase> {};

// An empty file is accepted by the command line; the engine then sends nothing at all.
TEST_P(EmptyFile, FailsWithoutAnyFirmwareCommand) {
    const EmptyCase& c = GetParam();
    fleet::scanned s(fleet::machine(c.release, c.controller, c.drive));
    std::vector<uint8_t> empty;
    // Both revisions are empty, as a command-line run has no revision to expect.
    update_record r = record(s, STRATEGY_CLI, empty, "", "");
    update_device_firmware(&r);
    EXPECT_EQ(r.state, UPDATE_FAILED);
    EXPECT_EQ(r.progress, 1.0);
    EXPECT_TRUE(fleet::firmware_events().empty());
}

// The same NVMe drive appears under Windows 10 and Server 2016 because the engine repeats a failed
// attempt only on the Windows 10 in-box route. Both must stop before the first command.
INSTANTIATE_TEST_SUITE_P(
    Routes, EmptyFile,
    ::testing::Values(EmptyCase{"NvmeInboxWindows10", "10", "inbox_nvme", kNvme},
                      EmptyCase{"NvmeInboxServer2016", "Server 2016", "inbox_nvme", kNvme},
                      EmptyCase{"AtaAhciWindows7", "7", "inbox_ahci",
                                R"({"kind": "ata", "id": "d0"})"},
                      EmptyCase{"AtaIntelRst", "10", "intel_rst", R"({"kind": "ata", "id": "d0"})"},
                      EmptyCase{"ScsiSas", "10", "sas_hba", R"({"kind": "scsi", "id": "d0"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Describes a drive that accepts the image but keeps running the old firmware until a power cycle.
// The source and target are used both to build the image and to check the drive's revision.
struct PendingCase {
    const char* name;
    const char* controller;
    const char* drive;
    const char* family;
    const char* source;
    const char* target;
    uint32_t cli_state; // what the command-line check makes of it
};

void PrintTo(const PendingCase& c, std::ostream* os) {
    *os << c.name;
}

class PendingActivation : public EngineRefusal,
                          public ::testing::WithParamInterface<PendingCase> {};

// With no target revision to compare, the result rests on what the activation request answered. A
// driver that answers plain success therefore gives UPDATE_SUCCEEDED even though the old revision
// is still running.
TEST_P(PendingActivation, CommandLineRunIsRebootRequired) {
    const PendingCase& c = GetParam();
    fleet::scanned s(fleet::machine("10", c.controller, c.drive));
    // The payload of 7936 bytes plus the 256-byte header makes exactly one 8192-byte chunk.
    std::vector<uint8_t> data = kvsim::make_image({c.family, {c.source}, c.target, "", 8192 - 256});
    update_record r = record(s, STRATEGY_CLI, data, "", "");
    update_device_firmware(&r);
    EXPECT_EQ(r.state, c.cli_state) << log_capture::text();
    EXPECT_EQ(fleet::revision_of("d0"), c.source);
    if (c.cli_state == UPDATE_REBOOT_REQUIRED) {
        EXPECT_TRUE(has_line("Firmware update process complete, the device requires a reboot to "
                             "run the new firmware.\n"));
        EXPECT_FALSE(has_line("Firmware update process successful.\n"));
    }
    // The new revision appearing now proves that the image was really committed and merely
    // waiting.
    fleet::power_cycle("d0");
    EXPECT_EQ(fleet::revision_of("d0"), c.target);
}

// Here the record names the expected revision, so the engine compares it with the one the drive
// reports. The AtaStorageFirmwareRequest row, a success in the command-line test, becomes
// UPDATE_REBOOT_REQUIRED.
TEST_P(PendingActivation, RevisionCheckSeesTheOldRevisionAndAsksForAReboot) {
    const PendingCase& c = GetParam();
    fleet::scanned s(fleet::machine("10", c.controller, c.drive));
    std::vector<uint8_t> data = kvsim::make_image({c.family, {c.source}, c.target, "", 8192 - 256});
    update_record r = record(s, STRATEGY_MONB, data, c.source, c.target);
    update_device_firmware(&r);
    EXPECT_EQ(r.state, UPDATE_REBOOT_REQUIRED);
    EXPECT_TRUE(has_line("Checking if update was successful for strategy \"monb\".\n"));
    EXPECT_TRUE(has_line("The device requires a full power cycle to update firmware. Please fully "
                         "power down your system, then power up.\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, PendingActivation,
    ::testing::Values(
        // The "FIRMWARE" miniport activation answers FIRMWARE_STATUS_POWER_CYCLE_REQUIRED.
        PendingCase{"NvmeInboxFirmwareRequest", "inbox_nvme",
                    R"({"kind": "nvme", "id": "d0", "model": "KORVALE KV-N800 960GB",
                        "firmware": "KN800A12", "activation": "power_cycle"})",
                    "KORVALE KV-N800*", "KN800A12", "KN800A13", UPDATE_REBOOT_REQUIRED},
        // So does the "IntelFw " activation of a SATA drive behind Intel RST.
        PendingCase{"AtaIntelFwRequest", "intel_rst",
                    R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB",
                        "firmware": "KS500B07", "activation": "power_cycle"})",
                    "KORVALE KV-S500*", "KS500B07", "KS500B08", UPDATE_REBOOT_REQUIRED},
        // The storage firmware activation of the in-box AHCI driver answers plain
        // success: only the revision check can tell.
        PendingCase{"AtaStorageFirmwareRequest", "inbox_ahci",
                    R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB",
                        "firmware": "KS500B07", "activation": "power_cycle"})",
                    "KORVALE KV-S500*", "KS500B07", "KS500B08", UPDATE_SUCCEEDED}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// An NVMe drive behind Intel RSTe, reached through the driver's NVMe pass-through: the
// drive itself answers the commit with its status.
std::string rste_machine(const std::string& activation) {
    // The activation word is spliced between two raw strings that already supply its quotes, so it
    // must be passed without any.
    return R"({"release": "Server 2016", "controllers": [{"kind": "intel_rste", "port": 0,
        "raid": {"devices": [{"drive": {"kind": "nvme", "id": "d0",
            "model": "KORVALE KV-N800 1.92TB", "firmware": "KN800A12", "activation": ")" +
           activation + R"("}, "disk_id": 1}], "passthrough": [0]}}]})";
}

TEST_F(EngineRefusal, RstePassThroughPendingStatusIsRebootNotFailure) {
    fleet::scanned s(rste_machine("power_cycle"));
    ASSERT_GE(s.count(), 1u);
    // Guards the premise of the test: on another interface the same final state could come from a
    // different code path.
    ASSERT_EQ(s.device()->iface, WINDOWS_NVME_INTEL_RSTE);
    std::vector<uint8_t> data =
        kvsim::make_image({"KORVALE KV-N800*", {"KN800A12"}, "KN800A13", "", 8192 - 256});
    // Both strategies run on the same drive with no power cycle between them, so the second run
    // starts while the first image is still pending.
    for (uint32_t strategy : {uint32_t{STRATEGY_CLI}, uint32_t{STRATEGY_MONB}}) {
        SCOPED_TRACE(strategy);
        update_record r = record(s, strategy, data, "KN800A12", "KN800A13");
        update_device_firmware(&r);
        EXPECT_EQ(r.state, UPDATE_REBOOT_REQUIRED) << log_capture::text();
        EXPECT_FALSE(
            has_line("Device " + std::string(r.display_name) + " failed NVMe activation.\n"));
    }
    // The capture spans the whole loop, so it is enough that one of the two runs logged this line.
    EXPECT_TRUE(has_line("Firmware update process complete, the device requires a reboot to run "
                         "the new firmware.\n"));
    EXPECT_EQ(fleet::revision_of("d0"), "KN800A12");
    fleet::power_cycle("d0");
    EXPECT_EQ(fleet::revision_of("d0"), "KN800A13");
}

// The drive already reports the new revision when the engine returns, so the reboot state here
// comes from the rule for the driver and not from a pending activation.
TEST_F(EngineRefusal, RsteSuccessIsRebootWithTheDriversLines) {
    fleet::scanned s(rste_machine("reset"));
    ASSERT_GE(s.count(), 1u);
    std::vector<uint8_t> data =
        kvsim::make_image({"KORVALE KV-N800*", {"KN800A12"}, "KN800A13", "", 8192 - 256});
    update_record r = record(s, STRATEGY_MONB, data, "KN800A12", "KN800A13");
    update_device_firmware(&r);
    EXPECT_EQ(r.state, UPDATE_REBOOT_REQUIRED) << log_capture::text();
    EXPECT_TRUE(has_line("The Intel Rapid Storage Enterprise driver requires a reboot after "
                         "successful firmware update.\n"));
    EXPECT_EQ(fleet::revision_of("d0"), "KN800A13");
}

} // namespace
