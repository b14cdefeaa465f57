// Packaged silent runs that update drives behind RAID drivers: NVMe RAID members behind
// Intel RST (IntelNvm pass-through, IntelFw firmware interface) and a SATA RAID member
// behind it (CSMI STP pass-through on the RST port), an Intel RSTe volume member
// (NvmeRAID) and a SATA drive behind a CSMI SAS controller (STP pass-through).
// The machine file shows the revisions afterwards; a failed download on any route is
// a failure, never a success.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;

using process_run::contains;
using process_run::read_file;

// `rst`, `rste` and `csmi` are extra fields of the three drives (faults, say), and
// `resets` whether the Intel drivers reset the controller after a commit.
std::string machine(const std::string& rst = "", const std::string& rste = "",
                    const std::string& csmi = "", bool resets = true) {
    const std::string r = resets ? "true" : "false";
    return R"({"release": "10",
  "controllers": [
    {"kind": "intel_rst", "port": 0,
     "disks": [{"drive": {"kind": "scsi", "id": "rst-volume", "vendor": "Intel", "model": "Raid 1 Volume", "serial": "RSTVOLUME0000001", "firmware": "1.0"}, "path": 9}],
     "raid": {
       "devices": [
         {"drive": {"kind": "nvme", "id": "rst-m0", "model": "KORVALE KV-N800 960GB", "serial": "KV2412N80000601", "firmware": "KN800A12")" +
           rst +
           R"(}, "on_phy": false, "path": 1, "target": 0, "sas_address": "0x5002010000000011"},
         {"drive": {"kind": "nvme", "id": "rst-m1", "model": "KORVALE KV-N800 960GB", "serial": "KV2412N80000602", "firmware": "KN800A12"}, "on_phy": false, "path": 2, "target": 0, "sas_address": "0x5002020000000012"},
         {"drive": {"kind": "ata", "id": "rst-sata", "model": "KORVALE KV-S500 480GB", "serial": "KV2403S50000601", "firmware": "KS500B07"}, "on_phy": false, "path": 4, "target": 0, "sas_address": "0x5003040000000021"}
       ],
       "sets": [{"name": "Volume0", "raid_type": 1, "members": [0, 1]},
                {"name": "Volume1", "raid_type": 0, "members": [2]}],
       "resets_after_commit": )" +
           r + R"(}},
    {"kind": "intel_rste", "port": 1,
     "raid": {
       "devices": [{"drive": {"kind": "nvme", "id": "rste-m0", "model": "KORVALE KV-N800 960GB", "serial": "KV2412N80000701", "firmware": "KN800A12")" +
           rste + R"(}, "disk_id": 3}],
       "sets": [{"name": "Vol0", "members": [0]}],
       "resets_after_commit": )" +
           r + R"(}},
    {"kind": "csmi_sas", "port": 2,
     "raid": {"devices": [{"drive": {"kind": "ata", "id": "csmi-sata", "model": "KORVALE KV-S500 480GB", "serial": "KV2403S50000501", "firmware": "KS500B07")" +
           csmi + R"(}, "phy": 0, "port": 0, "sas_address": "0x4433221100000000"}]}}
  ]})";
}

class RaidUpdate : public process_run::NvmeSataUpdateTest {
  protected:
    RaidUpdate() : NvmeSataUpdateTest("kv_raid_") {}
};

TEST_F(RaidUpdate, EveryRouteUpdatesItsDrive) {
    // The RSTe driver asks for a reboot after every successful update, so the run ends
    // reboot-required although every drive already runs its new firmware.
    EXPECT_EQ(run(machine()), 3) << log;
    EXPECT_TRUE(contains(log, "    4 devices updated successfully.\n")) << log;
    EXPECT_TRUE(contains(log, "    1 devices require reboot to activate firmware.\n")) << log;
    EXPECT_TRUE(contains(log, "FW: KN800A12 operation result: Firmware update requires reboot."))
        << log;
    const std::string state = show();
    for (const char* line :
         {"rst-m0 (nvme): active slot 1 (KN800A13)", "rst-m1 (nvme): active slot 1 (KN800A13)",
          "rste-m0 (nvme): active slot 1 (KN800A13)", "csmi-sata (ata): active KS500B08"})
        EXPECT_TRUE(contains(state, line)) << line << "\n" << state;
    // Each drive was updated once, on the route discovery found for it.
    EXPECT_EQ(run_again(), 4) << log;
}

TEST_F(RaidUpdate, WithoutAControllerResetTheNvmeUpdatesWaitForAReboot) {
    EXPECT_EQ(run(machine("", "", "", false)), 3) << log;
    // The Intel RST members and the RSTe member: taken, running after the reboot.
    EXPECT_TRUE(contains(log, "    2 devices updated successfully.\n")) << log;
    EXPECT_TRUE(contains(log, "    3 devices require reboot to activate firmware.\n")) << log;
    EXPECT_TRUE(contains(log, "    0 devices failed to update.\n")) << log;
    const std::string state = show();
    EXPECT_TRUE(contains(state, "rst-m0 (nvme): active slot 1 (KN800A12)")) << state;
    EXPECT_TRUE(contains(state, "csmi-sata (ata): active KS500B08")) << state;
    // The machine restarts: the members run the new firmware.
    kvsim({"power-cycle", "machine.json"});
    const std::string after = show();
    for (const char* line :
         {"rst-m0 (nvme): active slot 1 (KN800A13)", "rst-m1 (nvme): active slot 1 (KN800A13)",
          "rste-m0 (nvme): active slot 1 (KN800A13)"})
        EXPECT_TRUE(contains(after, line)) << line << "\n" << after;
}

struct FailedRoute {
    const char* name;
    const char* rst;
    const char* rste;
    const char* csmi;
    const char* untouched; // the drive that keeps its firmware
    const char* serial;    // its serial number
    int exit_code;         // partial success, or reboot required when RSTe updated
};

class RaidFailedDownload : public RaidUpdate, public ::testing::WithParamInterface<FailedRoute> {};

TEST_P(RaidFailedDownload, IsAFailureNeverASuccess) {
    const FailedRoute& c = GetParam();
    EXPECT_EQ(run(machine(c.rst, c.rste, c.csmi)), c.exit_code) << log;
    EXPECT_TRUE(contains(log, "    1 devices failed to update.\n")) << log;
    const std::string result = std::string(c.serial) + " - MN: ";
    const size_t at = log.find(" operation result: Firmware update FAILED.", log.find(result));
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_FALSE(contains(log, result + "KORVALE KV-N800 960GB - FW: KN800A12 operation result: "
                                        "Firmware update successful."))
        << log;
    EXPECT_TRUE(contains(show(), c.untouched)) << show();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RaidFailedDownload,
    ::testing::Values(FailedRoute{"IntelRst", R"(, "faults": {"fail_opcode": 17})", "", "",
                                  "rst-m0 (nvme): active slot 1 (KN800A12)", "KV2412N80000601", 3},
                      FailedRoute{"IntelRste", "", R"(, "faults": {"fail_opcode": 17})", "",
                                  "rste-m0 (nvme): active slot 1 (KN800A12)", "KV2412N80000701", 2},
                      FailedRoute{"CsmiStp", "", "", R"(, "faults": {"fail_opcode": 146})",
                                  "csmi-sata (ata): active KS500B07", "KV2403S50000501", 3}),
    [](const auto& i) { return std::string(i.param.name); });

// The Ostrin edition's power-state guard on the drives it exists for: NVMe RAID
// members behind Intel RST that support APST. `m0` is updated, `m1` runs a revision
// the package does not name.
std::string guarded_machine(const std::string& m0 = "", const std::string& m1 = "") {
    return R"({"release": "10",
  "controllers": [
    {"kind": "intel_rst", "port": 0,
     "raid": {
       "devices": [
         {"drive": {"kind": "nvme", "id": "m0", "model": "KORVALE KV-N800 960GB", "serial": "KV2412N80000801", "firmware": "KN800A12", "apst_supported": true, "apst_enabled": true)" +
           m0 + R"(}, "on_phy": false, "path": 1, "target": 0, "sas_address": "0x5002010000000011"},
         {"drive": {"kind": "nvme", "id": "m1", "model": "KORVALE KV-N800 960GB", "serial": "KV2412N80000802", "firmware": "KN800A10", "apst_supported": true, "apst_enabled": true)" +
           m1 + R"(}, "on_phy": false, "path": 2, "target": 0, "sas_address": "0x5002020000000012"}
       ],
       "sets": [{"name": "Volume0", "raid_type": 1, "members": [0, 1]}]}}
  ]})";
}

// The drive `id` as the machine file keeps it after the run.
nlohmann::json drive_json(const fs::path& machine_file, const std::string& id) {
    nlohmann::json found;
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
        if (j.is_object() && j.contains("id") && j["id"] == id && j.contains("kind"))
            found = j;
        if (j.is_structured())
            for (const auto& v : j)
                walk(v);
    };
    walk(nlohmann::json::parse(read_file(machine_file)));
    return found;
}

bool apst_enabled(const fs::path& machine_file, const std::string& id) {
    return drive_json(machine_file, id).value("apst_enabled", false);
}

TEST_F(RaidUpdate, GuardStoresDisablesAndRestoresApstAroundTheUpdates) {
    const fs::path ostrin = package("Ostrin");
    tool = ostrin;
    EXPECT_EQ(run(guarded_machine()), 0) << log;
    const size_t store = log.find("Storing and disabling APST configuration on device SN: "
                                  "KV2412N80000801");
    const size_t update = log.find("Starting device update thread");
    const size_t restore = log.find("Resetting device APST configuration on device SN: "
                                    "KV2412N80000801");
    ASSERT_NE(store, std::string::npos) << log;
    ASSERT_NE(restore, std::string::npos) << log;
    EXPECT_LT(store, update);
    EXPECT_LT(update, restore);
    // The drive itself answered that APST was off during the updates.
    EXPECT_NE(log.find("Disabled APST Configuration\nAPSTE: 0h\n", store), std::string::npos)
        << log;
    EXPECT_NE(log.find("Restored APST Configuration\nAPSTE: 1h\n", restore), std::string::npos)
        << log;
    // Both members qualify; the one the package does not update is guarded too.
    EXPECT_TRUE(contains(log, "Storing and disabling APST configuration on device SN: "
                              "KV2412N80000802"));
    EXPECT_TRUE(contains(show(), "m0 (nvme): active slot 1 (KN800A13)")) << show();
    for (const char* id : {"m0", "m1"})
        EXPECT_TRUE(apst_enabled(dir / "machine.json", id)) << id;
}

TEST_F(RaidUpdate, FailedStoreLeavesApstUntouched) {
    tool = package("Ostrin");
    EXPECT_EQ(run(guarded_machine(R"(, "faults": {"fail_opcode": 10})")), 0) << log;
    EXPECT_TRUE(contains(log, "Failed to store device APST.\n")) << log;
    EXPECT_FALSE(contains(log, "Resetting device APST configuration on device SN: "
                               "KV2412N80000801"))
        << log;
    EXPECT_TRUE(apst_enabled(dir / "machine.json", "m0"));
}

TEST_F(RaidUpdate, FailedRestoreMakesEvenANotUpdatedRecordRebootRequired) {
    tool = package("Ostrin");
    // m1 is not updated; its Set Features fail, so APST can be neither disabled nor
    // restored.
    EXPECT_EQ(run(guarded_machine("", R"(, "faults": {"fail_opcode": 9})")), 0) << log;
    EXPECT_TRUE(contains(log, "Failed to disable device APST.\n")) << log;
    EXPECT_TRUE(contains(log, "Failed to reset device APST configuration, please reboot the "
                              "system.\n"))
        << log;
    EXPECT_TRUE(contains(log, "    1 devices updated successfully.\n")) << log;
    EXPECT_TRUE(contains(log, "    1 devices require reboot to activate firmware.\n")) << log;
}

} // namespace
