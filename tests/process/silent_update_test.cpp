// Packaged silent runs of every edition on machine files: the exit code, the summary,
// the drives' firmware afterwards as the machine file keeps it, and a second run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;

const fs::path bin_dir = KV_BIN_DIR;
const fs::path examples = fs::path(KV_TEST_DATA_DIR).parent_path().parent_path() / "examples";

using process_run::contains;
using process_run::read_file;
using process_run::run_in;

const char* const kNvmeGood = R"({"kind": "nvme", "id": "good", "model": "KORVALE KV-N800 960GB",
    "firmware": "KN800A12"})";
// The image for this model is built for another one: the drive refuses every commit.
const char* const kNvmeRefuses = R"({"kind": "nvme", "id": "refuses",
    "model": "KORVALE KV-N800 480GB", "firmware": "KN800A12"})";
const char* const kNvmePowerCycle = R"({"kind": "nvme", "id": "cycle",
    "model": "KORVALE KV-N800 960GB", "firmware": "KN800A12", "activation": "power_cycle"})";
const char* const kNvmeOther = R"({"kind": "nvme", "id": "other",
    "model": "KORVALE KV-N800 960GB", "firmware": "KN800A10"})";

std::string machine_of(const std::vector<const char*>& drives) {
    std::string text = R"({"release": "10", "controllers": [)";
    for (size_t i = 0; i < drives.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += R"({"kind": "inbox_nvme", "disks": [{"drive": )" + std::string(drives[i]) + "}]}";
    }
    return text + "]}";
}

class SilentRun : public process_run::UpdateTest {
  protected:
    SilentRun() : UpdateTest("kv_silent_") {}

    // A monb package of the edition: the 960GB model gets a good image, the 480GB
    // model one made for another model.
    fs::path package(const std::string& customer) {
        kvsim({"make-image", "good.bin", "--model", "KORVALE KV-N800*", "--revision", "KN800A13",
               "--over", "KN800A12"});
        kvsim({"make-image", "bad.bin", "--model", "KORVALE KV-X*", "--revision", "KN800A13"});
        return pack(R"({"strategy": "monb", "customer": ")" + customer +
                        R"(", "internal_release": false, "silent": false,
            "entries": [
              {"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "good"},
              {"model": "KORVALE KV-N800 480GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "bad"}],
            "images": {"good": "good.bin", "bad": "bad.bin"}})",
                    dir / ("kvupdate-" + customer));
    }
    // Each edition's package is a tool of its own.
    int run(const fs::path& exe, const std::string& machine_text) {
        tool = exe;
        return UpdateTest::run(machine_text);
    }
    int run_again(const fs::path& exe) {
        tool = exe;
        return UpdateTest::run_again();
    }
};

struct Outcome {
    const char* name;
    std::vector<const char*> drives;
    int generic, brem, ostrin;
    const char* verdict;
};

void PrintTo(const Outcome& c, std::ostream* os) {
    *os << c.name;
}

class SilentOutcome : public SilentRun, public ::testing::WithParamInterface<Outcome> {};

TEST_P(SilentOutcome, ExitCodeAndSummaryPerEdition) {
    const Outcome& c = GetParam();
    const std::pair<const char*, int> editions[] = {
        {"Generic", c.generic}, {"Brem", c.brem}, {"Ostrin", c.ostrin}};
    for (const auto& [customer, code] : editions) {
        SCOPED_TRACE(customer);
        const fs::path tool = package(customer);
        // A Linux exit status keeps the low eight bits of the code (3000 reads 184).
        EXPECT_EQ(run(tool, machine_of(c.drives)), code & 0xFF) << log;
        EXPECT_TRUE(contains(log, c.verdict)) << log;
        EXPECT_TRUE(contains(log, "End Timestamp: ")) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Editions, SilentOutcome,
    ::testing::Values(
        Outcome{"Success",
                {kNvmeGood},
                0,
                0,
                0,
                "Tool was successful in updating applicable device firmware.\n"},
        Outcome{"Partial",
                {kNvmeGood, kNvmeRefuses},
                2,
                3000,
                0,
                "Tool was only partially successful in updating applicable device firmware.\n"},
        Outcome{"Reboot",
                {kNvmeGood, kNvmePowerCycle, kNvmeRefuses},
                3,
                1602,
                0,
                "Reboot is required to activate some device firmware.\n"},
        Outcome{"AllFailed",
                {kNvmeRefuses},
                1,
                1,
                1,
                "Tool was unsuccessful in updating applicable device firmware.\n"},
        Outcome{"NothingApplicable",
                {kNvmeOther},
                4,
                0,
                1,
                "Tool could not detect any applicable device firmware for update.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SilentRun, PowerCycleDriveRunsTheNewFirmwareAfterKvsimPowerCycle) {
    const fs::path tool = package("Generic");
    EXPECT_EQ(run(tool, machine_of({kNvmePowerCycle})), 3) << log;
    EXPECT_TRUE(contains(log, "The device requires a full power cycle to update firmware."));
    EXPECT_TRUE(contains(show(), "active slot 1 (KN800A12)")) << show();
    kvsim({"power-cycle", "machine.json"});
    EXPECT_TRUE(contains(show(), "(KN800A13)")) << show();
    // Now it runs the target: nothing to do.
    EXPECT_EQ(run_again(tool), 4) << log;
}

// The done criterion: the example package updates every Korvale drive of the default
// machine, the machine file keeps the new revisions, and a second run finds nothing.
TEST_F(SilentRun, ExamplePackageUpdatesTheDefaultMachine) {
    kvsim({"init", "machine.json"});
    const fs::path tool = dir / "kvupdate-monb";
    ASSERT_EQ(run_in(dir, bin_dir / "kvpack",
                     {"build", (examples / "package-monb.json").string(), "-o", tool.string()}),
              0);
    EXPECT_EQ(run_again(tool), 0) << log;
    EXPECT_TRUE(contains(log, "    4 devices updated successfully.\n")) << log;
    const std::string state = show();
    for (const char* line :
         {"kv-nvme (nvme): active slot 1 (KN800A13)", "kv-sas (scsi): active KX13",
          "kv-sata-ahci (ata): active KS500B08", "kv-sata-rst (ata): active KS500B08",
          "other-sata (ata): active AD6R0102"})
        EXPECT_TRUE(contains(state, line)) << line << "\n" << state;
    EXPECT_EQ(run_again(tool), 4) << log;
    EXPECT_TRUE(contains(log, "    0 devices updated successfully.\n")) << log;
}

} // namespace
