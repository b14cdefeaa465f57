// A whole run of a kvpack-built package on the simulator's built-in default machine:
// every drive of that machine is found once, with the interface its controller gives
// it, and the drive seen at two places is kept once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;

const fs::path bin_dir = KV_BIN_DIR;
// KV_TEST_DATA_DIR is tests/fixtures of the source tree.
const fs::path examples = fs::path(KV_TEST_DATA_DIR).parent_path().parent_path() / "examples";

// The runs name no machine file: the simulator's built-in default machine. The wait
// status, to tell a run ended by a signal.
using process_run::run_status;

using test_support::read_lines;

class DefaultMachineRun : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kv_default_machine_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(DefaultMachineRun, EveryDriveIsDetectedOnceAndTheExtraNodeIsEliminated) {
    int built =
        run_status(dir, bin_dir / "kvpack",
                   {"build", (examples / "package-monb.json").string(), "-o", "kvupdate-monb"});
    ASSERT_TRUE(WIFEXITED(built) && WEXITSTATUS(built) == 0)
        << std::ifstream(dir / "output.txt").rdbuf();
    const fs::path log = dir / "run.log";
    int ran = run_status(dir, dir / "kvupdate-monb", {"/s", "/debug", "/log=" + log.string()});
    ASSERT_TRUE(WIFEXITED(ran)) << "the run ended by a signal";
    std::stringstream output;
    output << std::ifstream(dir / "output.txt").rdbuf();
    // Under the sanitizer presets the run reports its findings here.
    EXPECT_EQ(output.str().find("Sanitizer"), std::string::npos) << output.str();
    EXPECT_EQ(output.str().find("runtime error"), std::string::npos) << output.str();
    const std::vector<std::string> lines = read_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("End Timestamp: ", 0), 0u) << lines.back();

    // The interface each kept device was detected with: the last probe verdict
    // before the scan's "device diskN detected".
    std::map<std::string, std::string> detected;
    std::string verdict;
    for (const std::string& l : lines) {
        // A record whose interface discovery set (the USB root hub) has no verdict line.
        if (l.rfind("probe device ", 0) == 0)
            verdict = "(set by discovery)";
        if (l.rfind("detected ", 0) == 0)
            verdict = l.substr(9);
        const std::string prefix = "device ", suffix = " detected";
        if (l.rfind(prefix, 0) == 0 && l.size() > prefix.size() + suffix.size() &&
            l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string name = l.substr(prefix.size(), l.size() - prefix.size() - suffix.size());
            EXPECT_EQ(detected.count(name), 0u) << name << " detected twice";
            detected[name] = verdict;
        }
    }
    const std::map<std::string, std::string> expected = {
        {"disk0", "WINDOWS_NVME"},         // in-box NVMe
        {"disk1", "WINDOWS_ATA"},          // SATA on in-box AHCI
        {"disk2", "WINDOWS_ATA"},          // SATA behind Intel RST
        {"disk3", "WINDOWS_SCSI"},         // SAS behind a SAS HBA
        {"disk4", "WINDOWS_SCSI_SAT_ATA"}, // the AHCI drive again, behind a USB SAT bridge
        {"disk5", "WINDOWS_ATA"},          // a controller no driver row knows
    };
    // The USB bridge's root hub, kept as its own record with the devices below it.
    size_t hubs = 0;
    for (auto it = detected.begin(); it != detected.end();) {
        if (it->first.rfind("\\\\?\\usb#root_hub30#", 0) == 0) {
            EXPECT_EQ(it->second, "(set by discovery)");
            ++hubs;
            it = detected.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(hubs, 1u);
    EXPECT_EQ(detected, expected);

    std::vector<std::string> discarded;
    for (const std::string& l : lines)
        if (l.rfind("discarding device ", 0) == 0)
            discarded.push_back(l);
    EXPECT_EQ(discarded, (std::vector<std::string>{"discarding device disk4, extra device node"}));

    auto has = [&](const std::string& prefix) {
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(has("Fall back to WINDOWS_INBOX_AHCI driver."));
    EXPECT_TRUE(has("Registry Value - Name: DriverDesc, Data: ASMedia 106x SATA Controller"));
    // The USB bridge's instance id is not of the PCI form; its disk stays.
    EXPECT_TRUE(has("device parent 'USB\\VID_"));
    EXPECT_TRUE(has("captured irst scsi addr on disk device - path \\\\.\\Scsi"));
}

} // namespace
