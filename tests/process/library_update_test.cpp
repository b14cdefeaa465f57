// Packaged silent runs that update drives reached only through the RAID vendor
// wrapper libraries: a SATA drive behind the Adaptec library (ATA DOWNLOAD MICROCODE in
// ATA PASS-THROUGH CDBs) and a SAS drive behind the MegaRAID library (WRITE BUFFER).
// The machine file shows the revisions afterwards; a command the library fails during
// the download is a failure, never a success.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;

const fs::path bin_dir = KV_BIN_DIR;

using process_run::contains;
using process_run::read_file;
using process_run::run_in;

// `sata` and `sas` hold extra fields of the two library drives (their faults), and
// `folder` where the Adaptec library lies.
std::string machine(const std::string& sata = "", const std::string& sas = "",
                    const std::string& folder = "application") {
    return R"({"release": "10",
  "libraries": [
    {"vendor": "adaptec", "folder": ")" +
           folder + R"(", "drives": [
      {"drive": {"kind": "ata", "id": "adp-sata", "model": "KORVALE KV-S500 480GB", "serial": "KVS500000101", "firmware": "KS500B07"})" +
           sata + R"(}]},
    {"vendor": "megaraid", "folder": "system", "drives": [
      {"drive": {"kind": "scsi", "id": "mr-sas", "model": "KV-X1200 1.2TB", "serial": "KVX120000201", "firmware": "KX12"})" +
           sas + R"(}]}
  ]})";
}

class LibraryUpdate : public process_run::UpdateTest {
  protected:
    LibraryUpdate() : UpdateTest("kv_library_", {"/s", "/log=run.log", "/debug"}) {}

    void SetUp() override {
        UpdateTest::SetUp();
        // DOWNLOAD MICROCODE moves whole 512-byte blocks: 256 header bytes and 3840 payload.
        kvsim({"make-image", "sata.bin", "--model", "KORVALE KV-S500*", "--revision", "KS500B08",
               "--over", "KS500B07", "--payload-size", "3840"});
        kvsim({"make-image", "sas.bin", "--model", "KV-X1200*", "--revision", "KX13", "--over",
               "KX12"});
        tool = pack(R"({"strategy": "monb", "customer": "Generic",
            "internal_release": false, "silent": false,
            "entries": [
              {"model": "KORVALE KV-S500 480GB", "old_firmware": "KS500B07", "new_firmware": "KS500B08", "image": "sata"},
              {"model": "KV-X1200 1.2TB", "old_firmware": "KX12", "new_firmware": "KX13", "image": "sas"}],
            "images": {"sata": "sata.bin", "sas": "sas.bin"}})",
                    dir / "kvupdate-libraries");
    }
};

TEST_F(LibraryUpdate, SataBehindAdaptecAndSasBehindMegaraidAreUpdated) {
    EXPECT_EQ(run(machine()), 0) << log;
    for (const char* line : {"adaptec_wrapper opened successfully\n",
                             "megaraid_wrapper opened successfully\n", "detected ADAPTEC_ATA\n",
                             "detected MEGARAID_SCSI\n", "    2 devices updated successfully.\n"})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    const std::string state = show();
    for (const char* line : {"adp-sata (ata): ", "mr-sas (scsi): "})
        EXPECT_TRUE(contains(state, line)) << state;
    EXPECT_TRUE(contains(state, "KS500B08")) << state;
    EXPECT_TRUE(contains(state, "KX13")) << state;
    EXPECT_FALSE(contains(state, "KS500B07")) << state;
    // Updated once: the next run finds both current.
    EXPECT_EQ(run_again(), 4) << log;
}

TEST_F(LibraryUpdate, AnAdaptecLibraryInTheCurrentFolderIsNeverLoaded) {
    EXPECT_EQ(run(machine("", "", "current")), 0) << log;
    EXPECT_TRUE(contains(log, "_load failed\n")) << log;
    EXPECT_TRUE(contains(log, "message: failed to load adaptec_wrapper\n")) << log;
    EXPECT_FALSE(contains(log, "adaptec_wrapper opened successfully")) << log;
    EXPECT_TRUE(contains(log, "    1 devices updated successfully.\n")) << log;
    EXPECT_TRUE(contains(show(), "KS500B07")) << show();
}

// The example machines, updated by the example package as they are shipped.
class ExampleMachine : public LibraryUpdate, public ::testing::WithParamInterface<const char*> {};

TEST_P(ExampleMachine, ItsDrivesAreUpdatedByTheExamplePackage) {
    const fs::path examples = fs::path(KV_SOURCE_DIR) / "examples";
    const fs::path exe = dir / "kvupdate-monb";
    ASSERT_EQ(run_in(dir, bin_dir / "kvpack",
                     {"build", (examples / "package-monb.json").string(), "-o", exe.string()}),
              0)
        << read_file(dir / "output.txt");
    tool = exe;
    fs::copy_file(examples / "machines" / (std::string(GetParam()) + ".json"),
                  dir / "machine.json");
    EXPECT_EQ(run_again(), 0) << log;
    EXPECT_TRUE(contains(log, "    2 devices updated successfully.\n")) << log;
    const std::string state = show();
    EXPECT_TRUE(contains(state, "KS500B08")) << state;
    EXPECT_TRUE(contains(state, "KX13")) << state;
    EXPECT_FALSE(contains(state, "KS500B07")) << state;
    EXPECT_FALSE(contains(state, "KX12")) << state;
}

INSTANTIATE_TEST_SUITE_P(Libraries, ExampleMachine,
                         ::testing::Values("raid-adaptec", "raid-megaraid"), [](const auto& i) {
                             std::string n = i.param;
                             return n.replace(n.find('-'), 1, "_");
                         });

// A run without a package counts a completed download and activation as success, so a
// drive's refusal that the MegaRAID library carries as done (result 0, the refusal only
// in the sense data) must not read as one. The activation is refused ("wrong model"):
// the engine takes a failed SCSI activation for one that waits for a cold reboot.
TEST_F(LibraryUpdate, ARefusalInTheSenseDataIsAFailureInARunWithoutPackage) {
    kvsim({"make-image", "other.bin", "--model", "KV-Y*", "--revision", "KX13"});
    std::ofstream(dir / "machine.json") << R"({"release": "10", "libraries": [
      {"vendor": "megaraid", "drives": [
        {"drive": {"kind": "scsi", "id": "mr-sas", "model": "KV-X1200 1.2TB", "serial": "KVX120000201", "firmware": "KX12"}, "path": "disk7"}]}]})";
    int rc =
        run_in(dir, bin_dir / "kvupdate",
               {"other.bin", "/s", "/log=run.log", "/debug", "/T:\\\\.\\PhysicalDrive7", "/FIA"},
               (dir / "machine.json").string());
    log = read_file(dir / "run.log");
    EXPECT_EQ(rc, 0) << log; // reboot required: 0 in a run without a package
    EXPECT_TRUE(contains(log, "failed SCSI activation.\n")) << log;
    EXPECT_TRUE(contains(log, "operation result: Firmware update requires reboot.\n")) << log;
    EXPECT_TRUE(contains(log, "    0 devices updated successfully.\n")) << log;
    EXPECT_FALSE(contains(log, "Firmware update successful.")) << log;
    EXPECT_TRUE(contains(show(), "KX12")) << show();
}

struct FailedRoute {
    const char* name;
    std::string machine;
    const char* serial;    // the drive whose download fails
    const char* untouched; // its revision, kept
};

class LibraryFailedDownload : public LibraryUpdate,
                              public ::testing::WithParamInterface<FailedRoute> {};

TEST_P(LibraryFailedDownload, IsAFailureNeverASuccess) {
    const FailedRoute& c = GetParam();
    EXPECT_EQ(run(c.machine), 2) << log; // the other drive updates: partial success
    EXPECT_TRUE(contains(log, "    1 devices failed to update.\n")) << log;
    EXPECT_TRUE(contains(log, "    1 devices updated successfully.\n")) << log;
    // The drive's result line says it failed.
    int results = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!contains(line, std::string("SN: ") + c.serial) ||
            !contains(line, " operation result: "))
            continue;
        ++results;
        EXPECT_TRUE(contains(line, "operation result: Firmware update FAILED.")) << line;
    }
    EXPECT_EQ(results, 1) << log;
    EXPECT_TRUE(contains(show(), c.untouched)) << show();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, LibraryFailedDownload,
    ::testing::Values(
        // The library refuses the pass-through that carries DOWNLOAD MICROCODE (92h).
        FailedRoute{"AdaptecAtaDownload", machine(R"(, "faults": {"fail_opcode": 146})"),
                    "KVS500000101", "KS500B07"},
        // The library refuses WRITE BUFFER (3Bh).
        FailedRoute{"MegaraidScsiDownload", machine("", R"(, "faults": {"fail_opcode": 59})"),
                    "KVX120000201", "KX12"}),
    [](const auto& i) { return std::string(i.param.name); });

} // namespace
