// Each single command of an update fails in turn, on each route: whatever the engine
// concludes, it never claims a success the drive does not show.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/engine/update_engine.h"
#include "app/run_state.h"
#include "common/log.h"
#include "sim/drives/image.h"
#include "sim_fleet.h"

namespace {

// One simulated machine and the revision step tried on it. family, source and target go into the
// image in SetUp, and source and target are set again on the record in update(), so source has to
// agree with the firmware in the drive's JSON.
struct Route {
    const char* name;
    const char* release;
    const char* controller;
    const char* drive; // id "d0"
    const char* family;
    const char* source;
    const char* target;
    // Opcodes that carry the image or activate it, for the drive's fail_opcode.
    std::vector<int> firmware_opcodes;
};

void PrintTo(const Route& c, std::ostream* os) {
    *os << c.name;
}

const Route kRoutes[] = {
    {"NvmeInboxWindows10",
     "10",
     "inbox_nvme",
     R"({"kind": "nvme", "id": "d0", "model": "KORVALE KV-N800 960GB", "firmware": "KN800A12"})",
     "KORVALE KV-N800*",
     "KN800A12",
     "KN800A13",
     {0x11, 0x10}},
    {"NvmeInboxServer2016",
     "Server 2016",
     "inbox_nvme",
     R"({"kind": "nvme", "id": "d0", "model": "KORVALE KV-N800 960GB", "firmware": "KN800A12"})",
     "KORVALE KV-N800*",
     "KN800A12",
     "KN800A13",
     {0x11, 0x10}},
    {"AtaAhciWindows10",
     "10",
     "inbox_ahci",
     R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB", "firmware": "KS500B07"})",
     "KORVALE KV-S500*",
     "KS500B07",
     "KS500B08",
     {0x92}},
    {"AtaAhciWindows7",
     "7",
     "inbox_ahci",
     R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB", "firmware": "KS500B07"})",
     "KORVALE KV-S500*",
     "KS500B07",
     "KS500B08",
     {0x92}},
    {"AtaIntelRst",
     "10",
     "intel_rst",
     R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB", "firmware": "KS500B07"})",
     "KORVALE KV-S500*",
     "KS500B07",
     "KS500B08",
     {0x92}},
    {"AtaBehindSat",
     "10",
     "usb_bridge",
     R"({"kind": "ata", "id": "d0", "model": "KORVALE KV-S500 480GB", "firmware": "KS500B07"})",
     "KORVALE KV-S500*",
     "KS500B07",
     "KS500B08",
     {0x92}},
    {"ScsiSas",
     "10",
     "sas_hba",
     R"({"kind": "scsi", "id": "d0", "model": "KV-X1200 1.2TB", "firmware": "KX12"})",
     "KV-X1200*",
     "KX12",
     "KX13",
     {0x3B}},
};

class FaultMatrix : public ::testing::TestWithParam<Route> {
  protected:
    void SetUp() override {
        log_level = 0;
        app_run = run_state{};
        app_run.firmware_activate = 1;
        const Route& r = GetParam();
        // Three 8 KiB chunks with the image's 256-byte header.
        data = kvsim::make_image({r.family, {r.source}, r.target, "", 3 * 8192 - 256});
        // binary only borrows data's buffer: 24320 payload bytes plus the 256-byte header give
        // 24576, three chunks of 8192. Resizing data after this would leave the pointer dangling.
        binary.data = data.data();
        binary.size = static_cast<uint32_t>(data.size());
    }
    // app_run is global, so the activation flag set for these tests is cleared before another test
    // runs.
    void TearDown() override { app_run = run_state{}; }

    // One update with the drive's and the driver's faults set after the scan; the
    // commands the drive received during it.
    uint32_t update(uint32_t strategy, uint32_t drive_nth, int drive_opcode, uint32_t driver_nth,
                    uint32_t* state) {
        const Route& route = GetParam();
        // Each call scans a machine newly built from the route, so a drive updated by one call
        // starts the next on its source revision again.
        fleet::scanned s(fleet::machine(route.release, route.controller, route.drive));
        config.strategy = strategy;
        update_record r = fleet::record_for(s.device(), &config, &options);
        r.packed_binary = &binary;
        r.source_firmware = route.source;
        r.target_firmware = route.target;
        kvsim::Drive* drive = kvsim::find_drive("d0");
        // Counting restarts after the scan, so fail_nth counts from the update's first command.
        // The callers pass 0 for no numbered fault and -1 for no opcode fault.
        drive->faults.commands_seen = 0;
        drive->faults.fail_nth = drive_nth;
        drive->faults.fail_opcode = drive_opcode;
        kvsim::Controller* controller = kvsim::controllers().at(0);
        controller->driver_faults.commands_seen = 0;
        controller->driver_faults.fail_nth = driver_nth;
        update_device_firmware(&r);
        EXPECT_EQ(r.progress, 1.0);
        *state = r.state;
        const uint32_t state_now = r.state;
        EXPECT_TRUE(state_now == UPDATE_SUCCEEDED || state_now == UPDATE_FAILED ||
                    state_now == UPDATE_REBOOT_REQUIRED)
            << state_now;
        // Only STRATEGY_MONB ties success to the drive's revision here. A failed or reboot-pending
        // outcome claims no new revision, so the drive is not asked.
        if (strategy == STRATEGY_MONB && state_now == UPDATE_SUCCEEDED) {
            EXPECT_EQ(fleet::revision_of("d0"), route.target);
        }
        // The sum is at least as large as either counter, so counting n up to it reaches each
        // command of the clean run on both sides; the higher rounds may hit nothing.
        return drive->faults.commands_seen + controller->driver_faults.commands_seen;
    }

    std::vector<uint8_t> data;
    packed_binary binary{};
    update_config config{};
    update_options options{};
};

TEST_P(FaultMatrix, RevisionCheckedOutcomeNeverClaimsAnUnseenRevision) {
    uint32_t state = 0;
    const uint32_t commands = update(STRATEGY_MONB, 0, -1, 0, &state);
    // A clean run comes first to learn how many commands there are. If it failed, or counted 0,
    // the loop below would prove nothing.
    ASSERT_EQ(state, UPDATE_SUCCEEDED);
    ASSERT_GT(commands, 0u);
    for (uint32_t n = 1; n <= commands; ++n) {
        SCOPED_TRACE("command " + std::to_string(n));
        // The state is not compared here because update() holds the checks: first for a drive
        // fault at n, then for a driver fault at n.
        update(STRATEGY_MONB, n, -1, 0, &state);
        update(STRATEGY_MONB, 0, -1, n, &state);
    }
}

TEST_P(FaultMatrix, CommandLineNeverSucceedsWhenItsFirmwareCommandsFail) {
    for (int opcode : GetParam().firmware_opcodes) {
        // The trace shows the opcode in decimal, so 0x92 appears as 146.
        SCOPED_TRACE("opcode " + std::to_string(opcode));
        uint32_t state = 0;
        update(STRATEGY_CLI, 0, opcode, 0, &state);
        EXPECT_NE(state, UPDATE_SUCCEEDED);
    }
}

// Each route's name becomes the test's suffix, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Routes, FaultMatrix, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
