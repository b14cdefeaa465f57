// Packaged silent runs that update drives on the other routes discovery finds: an NVMe
// drive on the maker's own miniport ("NvmeMini" requests on its storage port) and NVMe
// drives behind a Marvell NevoX controller (vendor commands through the in-box NVMe
// driver, or through Intel RST's pass-through when RST drives the controller). The
// machine file shows the revisions afterwards; a failed command on a route is a
// failure, never a success.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;

using process_run::contains;

// `kv` holds extra fields of the drive on the maker's miniport (faults, say) and
// `kv_settings` the settings of its driver.
std::string machine(const std::string& kv = "", const std::string& kv_settings = "{}") {
    return R"({"release": "10",
  "controllers": [
    {"kind": "kv_nvme", "port": 0, "settings": )" +
           kv_settings + R"(,
     "disks": [{"disk_number": 0, "drive": {"kind": "nvme", "id": "kv-n0", "model": "KORVALE KV-N800 960GB", "serial": "KV2412N80000901", "firmware": "KN800A12")" +
           kv + R"(}}]}
  ]})";
}

// A Marvell NevoX controller on the in-box NVMe driver (or on `driver`, Intel RST): one
// disk of its own (a virtual disk the package does not name) and two drives behind it,
// physical disk ids 258 and 7. `pd` holds extra fields of drive 258, `raid` extra fields
// of the controller's drive list.
std::string nevox_machine(const std::string& pd = "", const std::string& raid = "",
                          const std::string& driver = "inbox_nvme") {
    return R"({"release": "10",
  "controllers": [
    {"kind": ")" +
           driver + R"(", "vendor_id": "0x1B4B", "device_id": "0x2241", "port": 1,
     "disks": [{"disk_number": 1, "drive": {"kind": "nvme", "id": "nevox-vd", "model": "Marvell NevoX Virtual Disk", "serial": "MRVLVD000001", "firmware": "1.0.0.1"}}],
     "raid": {"devices": [
       {"drive": {"kind": "nvme", "id": "nevox-pd258", "model": "KORVALE KV-N800 960GB", "serial": "KV2412N80000911", "firmware": "KN800A12")" +
           pd + R"(}, "disk_id": 258},
       {"drive": {"kind": "nvme", "id": "nevox-pd7", "model": "KORVALE KV-N800 960GB", "serial": "KV2412N80000912", "firmware": "KN800A12"}, "disk_id": 7}])" +
           raid + R"(}}
  ]})";
}

class BridgeUpdate : public process_run::NvmeSataUpdateTest {
  protected:
    BridgeUpdate() : NvmeSataUpdateTest("kv_bridge_") {}
};

TEST_F(BridgeUpdate, MakersMiniportUpdatesItsDrive) {
    EXPECT_EQ(run(machine()), 0) << log;
    EXPECT_TRUE(contains(log, "    1 devices updated successfully.\n")) << log;
    EXPECT_TRUE(contains(show(), "kv-n0 (nvme): active slot 1 (KN800A13)")) << show();
    // Updated once: the next run finds it current.
    EXPECT_EQ(run_again(), 4) << log;
}

TEST_F(BridgeUpdate, MakersMiniportWithoutItsResetWaitsForAReboot) {
    EXPECT_EQ(run(machine("", R"({"resets_after_commit": false})")), 3) << log;
    EXPECT_TRUE(contains(log, "    1 devices require reboot to activate firmware.\n")) << log;
    EXPECT_TRUE(contains(show(), "kv-n0 (nvme): active slot 1 (KN800A12)")) << show();
    kvsim({"power-cycle", "machine.json"});
    EXPECT_TRUE(contains(show(), "kv-n0 (nvme): active slot 1 (KN800A13)")) << show();
}

TEST_F(BridgeUpdate, MarvellNevoxUpdatesBothDrivesBehindIt) {
    EXPECT_EQ(run(nevox_machine()), 0) << log;
    EXPECT_TRUE(contains(log, "    2 devices updated successfully.\n")) << log;
    const std::string state = show();
    for (const char* line : {"nevox-pd258 (nvme): active slot 1 (KN800A13)",
                             "nevox-pd7 (nvme): active slot 1 (KN800A13)"})
        EXPECT_TRUE(contains(state, line)) << line << "\n" << state;
    EXPECT_EQ(run_again(), 4) << log;
}

// Behind Intel RST the drive list comes through RST's storage protocol command and the
// tunnel through its "IntelNvm" pass-through on the port.
TEST_F(BridgeUpdate, MarvellNevoxBehindIntelRstUpdatesBothDrivesBehindIt) {
    EXPECT_EQ(run(nevox_machine("", "", "intel_rst")), 0) << log;
    EXPECT_TRUE(contains(log, "    2 devices updated successfully.\n")) << log;
    const std::string state = show();
    for (const char* line :
         {"nevox-pd258 (nvme): active slot 1 (KN800A13)",
          "nevox-pd7 (nvme): active slot 1 (KN800A13)", "nevox-vd (nvme): active slot 1 (1.0.0.1)"})
        EXPECT_TRUE(contains(state, line)) << line << "\n" << state;
    EXPECT_EQ(run_again(), 4) << log;
}

// The example machine's SATA drive sits behind a bridge below a hub below a root hub,
// beside a UAS bridge, a keyboard and an enclosure: it is found and updated all the same,
// and nothing else is touched.
TEST_F(BridgeUpdate, DriveBehindABridgeBelowAHubIsUpdated) {
    std::ifstream in(fs::path(KV_SOURCE_DIR) / "examples/machines/usb-hubs-and-enclosure.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(run(text.str()), 0) << log;
    EXPECT_TRUE(contains(log, "    1 devices updated successfully.\n")) << log;
    const std::string state = show();
    EXPECT_TRUE(contains(state, "usb-sata (ata): active KS500B08")) << state;
    EXPECT_TRUE(contains(state, "usb-sas (scsi): active KX12")) << state;
}

struct FailedRoute {
    const char* name;
    std::string machine;
    const char* untouched; // the drive that keeps its firmware
    const char* serial;    // its serial number
    int exit_code;         // failed, or partial success when another drive updated
};

class BridgeFailedDownload : public BridgeUpdate,
                             public ::testing::WithParamInterface<FailedRoute> {};

TEST_P(BridgeFailedDownload, IsAFailureNeverASuccess) {
    const FailedRoute& c = GetParam();
    EXPECT_EQ(run(c.machine), c.exit_code) << log;
    EXPECT_TRUE(contains(log, "    1 devices failed to update.\n")) << log;
    const std::string result = std::string(c.serial) + " - MN: ";
    EXPECT_NE(log.find(" operation result: Firmware update FAILED.", log.find(result)),
              std::string::npos)
        << log;
    EXPECT_FALSE(contains(log, result + "KORVALE KV-N800 960GB - FW: KN800A12 operation result: "
                                        "Firmware update successful."))
        << log;
    EXPECT_TRUE(contains(show(), c.untouched)) << show();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, BridgeFailedDownload,
    ::testing::Values(
        FailedRoute{"MakersMiniportDownload", machine(R"(, "faults": {"fail_opcode": 17})"),
                    "kv-n0 (nvme): active slot 1 (KN800A12)", "KV2412N80000901", 1},
        FailedRoute{"MakersMiniportCommit", machine(R"(, "faults": {"fail_opcode": 16})"),
                    "kv-n0 (nvme): active slot 1 (KN800A12)", "KV2412N80000901", 1},
        FailedRoute{"MarvellNevoxDownload", nevox_machine(R"(, "faults": {"fail_opcode": 17})"),
                    "nevox-pd258 (nvme): active slot 1 (KN800A12)", "KV2412N80000911", 2},
        FailedRoute{"MarvellNevoxBehindRstDownload",
                    nevox_machine(R"(, "faults": {"fail_opcode": 17})", "", "intel_rst"),
                    "nevox-pd258 (nvme): active slot 1 (KN800A12)", "KV2412N80000911", 2},
        FailedRoute{"MarvellNevoxBehindRstCommit",
                    nevox_machine(R"(, "faults": {"fail_opcode": 16})", "", "intel_rst"),
                    "nevox-pd258 (nvme): active slot 1 (KN800A12)", "KV2412N80000911", 2}),
    [](const auto& i) { return std::string(i.param.name); });

} // namespace
