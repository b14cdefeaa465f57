// Whole silent runs of packages built with kvpack whose strategies identify drives by
// the maker's own identity: the Brem component id, and the global product id and
// native firmware read through the vendor-unique channel. Images come from kvsim;
// the assertions are the exit code, the log and the drives' state written back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Must be an absolute path: the child changes into the test's folder before it starts the program,
// and no PATH search is made, so a relative folder would be looked up there.
const fs::path bin = fs::path(KV_BIN_DIR);
// KV_TEST_DATA_DIR is tests/fixtures of the source tree.
const fs::path examples = fs::path(KV_TEST_DATA_DIR).parent_path().parent_path() / "examples";

class MakerIdentityRun : public ::testing::Test {
  protected:
    void SetUp() override { dir = process_run::test_folder("kv_maker_"); }
    void TearDown() override {
        if (!HasFailure())
            fs::remove_all(dir);
    }

    void write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a program is started on it. An existing file is replaced.
        std::ofstream(dir / name) << text;
    }

    // Runs a program in the test's folder with the machine file; returns its exit code.
    // What the runs print is kept together in output.txt.
    int run(const fs::path& exe, const std::vector<std::string>& args) {
        // The child's environment holds KVSIM_MACHINE and nothing else. Besides the program's own
        // codes, the result can be 126 (the folder could not be entered), 127 (the program could
        // not be started) or -1 (ended by a signal).
        return process_run::run_in(dir, exe, args, (dir / "machine.json").string(),
                                   {.append_output = true});
    }

    // Holds the text of all runs since the file was created, so a phrase found here may come from
    // an earlier run. A test that needs one run's output alone has to remove output.txt first. A
    // missing file gives an empty string.
    std::string output() const {
        std::ifstream in(dir / "output.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Reads log.txt only, so a run whose lines are to be checked here must be given /log=log.txt.
    // Without that file the result is empty and the checks made with has() fail.
    std::vector<std::string> log_lines() const {
        std::ifstream in(dir / "log.txt");
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    // Compares whole lines, not parts of them: the expected text must include the final full stop,
    // and a line with anything before or after it does not count.
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    }

    // The drive object with this id, anywhere in the machine file written back.
    json drive(const std::string& id) const {
        // Parsed anew on each call, so calls before and after a run or a power cycle see different
        // states. A missing or malformed file throws, which fails the test.
        std::ifstream in(dir / "machine.json");
        json m = json::parse(in);
        json found;
        // A depth-first walk with its own stack. The pointers lead into `m`, which stays unchanged
        // while they are in use.
        std::vector<const json*> todo{&m};
        while (!todo.empty()) {
            const json* j = todo.back();
            todo.pop_back();
            // The order of the conditions matters: a const json may be indexed only with a key it
            // has. Requiring "kind" as well passes over other objects that carry an "id". The
            // match is returned as a copy, since `m` ends with the call.
            if (j->is_object() && j->contains("id") && (*j)["id"] == id && j->contains("kind"))
                return *j;
            if (j->is_structured())
                for (const auto& v : *j)
                    todo.push_back(&v);
        }
        // Null when no drive has the id. Indexing it as the tests do gives null again, which
        // equals neither a revision nor false, so a mistyped id fails the check.
        return found;
    }

    // kvpack builds the package from the description into a copy of kvupdate.
    fs::path pack(const std::string& description) {
        // The description names its images without a folder, so they must have been made in the
        // test's folder before this call.
        write("package.json", description);
        int rc = run(bin / "kvpack",
                     {"build", (dir / "package.json").string(), "-o",
                      (dir / "kvupdate_packaged").string(), "--tool", (bin / "kvupdate").string()});
        // Not an ASSERT, which cannot be used in a function that returns a value. After a failed
        // build the test goes on, and its next run fails too.
        EXPECT_EQ(rc, 0) << output();
        return dir / "kvupdate_packaged";
    }

    // The ASSERT inside leaves only this helper; the test itself continues after a failure.
    void make_image(const std::vector<std::string>& args) {
        std::vector<std::string> all{"make-image"};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_EQ(run(bin / "kvsim", all), 0) << output();
    }

    fs::path dir;
};

TEST_F(MakerIdentityRun, BremComponentIdUpdatesAnAtaAndAnNvmeDrive) {
    // With the 256 header bytes, 3840 bytes of payload make 4096, which is 8 blocks of 512.
    // Another payload size must keep the sum a multiple of 512.
    make_image({"ata.bin", "--model", "KORVALE KV-S500*", "--revision", "KS500B08", "--over",
                "KS500B07", "--payload-size", "3840"}); // ATA downloads move whole blocks
    make_image({"nvme.bin", "--model", "KORVALE KV-N800*", "--revision", "KN800A13", "--over",
                "KN800A12"});
    // The two SATA drives have the same model and firmware and differ in serial number and
    // component id, so only the id can decide that "sata" is updated and "other" is not. The SAS
    // drive has no component id at all.
    write("machine.json", R"({"release": "10", "controllers": [
      {"kind": "inbox_ahci", "disks": [
        {"drive": {"kind": "ata", "id": "sata", "model": "KORVALE KV-S500 480GB",
                   "serial": "KVS500000007", "firmware": "KS500B07", "component_id": "KVBR0001"}},
        {"drive": {"kind": "ata", "id": "other", "model": "KORVALE KV-S500 480GB",
                   "serial": "KVS500000008", "firmware": "KS500B07", "component_id": "KVBR0009"}}]},
      {"kind": "inbox_nvme", "disks": [
        {"drive": {"kind": "nvme", "id": "nvme", "model": "KORVALE KV-N800 960GB",
                   "serial": "KVN800000042", "firmware": "KN800A12", "component_id": "KVBR0002"}}]},
      {"kind": "sas_hba", "disks": [
        {"drive": {"kind": "scsi", "id": "sas", "model": "KV-X1200 1.2TB", "firmware": "KX12"}}]}
    ]})");
    fs::path exe = pack(R"({"strategy": "bremcidonb", "customer": "Brem", "silent": true,
      "entries": [
        {"component_id": "KVBR0001", "old_firmware": "KS500B07", "new_firmware": "KS500B08",
         "image": "ata"},
        {"component_id": "KVBR0002", "old_firmware": "KN800A12", "new_firmware": "KN800A13",
         "image": "nvme"}],
      "images": {"ata": "ata.bin", "nvme": "nvme.bin"}})");

    // Success although two of the four drives stay as they were: one that no entry names and one
    // that cannot be identified do not spoil the result.
    ASSERT_EQ(run(exe, {"/s", "/log=log.txt"}), 0) << output();
    std::vector<std::string> lines = log_lines();
    EXPECT_TRUE(has(lines, "Successfully updated from firmware KS500B07 to KS500B08 on device "
                           "SN: KVS500000007 - CID: KVBR0001."));
    EXPECT_TRUE(has(lines, "Successfully updated from firmware KN800A12 to KN800A13 on device "
                           "SN: KVN800000042 - CID: KVBR0002."));
    EXPECT_TRUE(has(lines, "Update does not apply to device SN: KVS500000008 - CID: KVBR0009."));
    // Disks are numbered from 0 in the order of the machine file: the SATA drives are disk0 and
    // disk1, the NVMe drive disk2, the SAS drive disk3. A drive put in before it changes this
    // name.
    EXPECT_TRUE(has(lines, "Device disk3 ignored, could not capture Brem component id."))
        << "the SAS drive";
    EXPECT_TRUE(has(lines, "Tool was successful in updating applicable device firmware."));

    // The machine text above has no "state"; it is there once the run has written the file back.
    EXPECT_EQ(drive("sata")["state"]["revision"], "KS500B08");
    EXPECT_EQ(drive("other")["state"]["revision"], "KS500B07");
    // The NVMe drive is checked through `show`, which prints the active slot's revision in
    // parentheses.
    ASSERT_EQ(run(bin / "kvsim", {"show", (dir / "machine.json").string()}), 0);
    EXPECT_NE(output().find("(KN800A13)"), std::string::npos) << output();
}

// The family entry matches two drives by product id and wildcards; the image brings a
// new controller revision, which the check reads back through the channel.
TEST_F(MakerIdentityRun, DfmonmbUpdatesADriveFamilyAndVerifiesTheNativeFirmware) {
    // The payload is 32 bytes smaller than the 3840 used for ATA images without --controller, so
    // the two options have to be changed together.
    make_image({"family.bin", "--model", "KORVALE KV-S500*", "--revision", "KS500B08",
                "--controller", "KC3A8R04", "--payload-size", "3808"});
    const std::string channel = R"("vendor_channel": {"controller": "KC2A7R04",
        "servo": "SV10B3A1", "overlay": "OV0012A5", "global_product_id": 4660})";
    // "other" has the same model text and revision as "s960", so the model pattern cannot be what
    // keeps it out; its product id is 4661, not 4660. `channel` closes its own object, and the
    // text after it closes the drive and the disk.
    write("machine.json", R"({"release": "10", "controllers": [
      {"kind": "inbox_ahci", "disks": [
        {"drive": {"kind": "ata", "id": "s480", "model": "KORVALE KV-S500 480GB",
                   "serial": "KVS500000007", "firmware": "KS500B07", )" +
                              channel + R"(}},
        {"drive": {"kind": "ata", "id": "s960", "model": "KORVALE KV-S500 960GB",
                   "serial": "KVS500000009", "firmware": "KS500B07", )" +
                              channel + R"(}},
        {"drive": {"kind": "ata", "id": "other", "model": "KORVALE KV-S500 960GB",
                   "serial": "KVS500000011", "firmware": "KS500B07",
                   "vendor_channel": {"global_product_id": 4661}}}]}
    ]})");
    // The new firmware has to agree with the image and the drives: its 3A8 also stands in the
    // controller KC3A8R04, its 10B in the servo SV10B3A1 and its 0012 in the overlay OV0012A5. The
    // image is given a new controller only.
    fs::path exe = pack(R"({"strategy": "dfmonmb", "customer": "Generic",
      "entries": [
        {"global_product_id": 4660, "model": "KORVALE KV-S500*", "old_firmware": "KC2SV?OV*",
         "new_firmware": "KC3SV2OV 3A810B0012", "new_model": "KORVALE KV-S500", "image": "family"}],
      "images": {"family": "family.bin"}})");

    ASSERT_EQ(run(exe, {"/s", "/log=log.txt"}), 0) << output();
    std::vector<std::string> lines = log_lines();
    for (const char* name : {"SN: KVS500000007 - MN: KORVALE KV-S500 480GB",
                             "SN: KVS500000009 - MN: KORVALE KV-S500 960GB"})
        EXPECT_TRUE(
            has(lines, std::string("Successfully updated firmware on device ") + name + "."))
            << name;
    EXPECT_TRUE(has(
        lines, "Update does not apply to device SN: KVS500000011 - MN: KORVALE KV-S500 960GB."));
    EXPECT_TRUE(has(lines, "Tool was successful in updating applicable device firmware."));

    // Identifying a drive and checking its update both go through vendor mode, so besides the new
    // revisions each drive must have been taken out of that mode again.
    for (const char* id : {"s480", "s960"}) {
        SCOPED_TRACE(id);
        json d = drive(id);
        EXPECT_EQ(d["state"]["revision"], "KS500B08");
        EXPECT_EQ(d["vendor_channel"]["state"]["controller"], "KC3A8R04");
        EXPECT_EQ(d["vendor_channel"]["state"]["vendor_mode"], false);
    }
    // A drive that is not updated also has its product id read through the channel, and must not
    // be left in vendor mode either.
    EXPECT_EQ(drive("other")["vendor_channel"]["state"]["vendor_mode"], false);
    EXPECT_EQ(drive("other")["state"]["revision"], "KS500B07");
}

// A drive that runs the new image only after a power cycle still shows its old native
// firmware: the run asks for the power cycle, and afterwards the drive has the new one.
TEST_F(MakerIdentityRun, DfmonmbAfterAPowerCycle) {
    make_image({"family.bin", "--model", "KORVALE KV-S500*", "--revision", "KS500B08",
                "--controller", "KC3A8R04", "--payload-size", "3808"});
    write("machine.json", R"({"release": "10", "controllers": [
      {"kind": "inbox_ahci", "disks": [
        {"drive": {"kind": "ata", "id": "s480", "model": "KORVALE KV-S500 480GB",
                   "serial": "KVS500000007", "firmware": "KS500B07", "activation": "power_cycle",
                   "vendor_channel": {"controller": "KC2A7R04", "servo": "SV10B3A1",
                                      "overlay": "OV0012A5", "global_product_id": 4660}}}]}
    ]})");
    fs::path exe = pack(R"({"strategy": "dfmonmb", "customer": "Generic",
      "entries": [
        {"global_product_id": 4660, "model": "", "old_firmware": "*",
         "new_firmware": "KC3SV2OV 3A810B0012", "new_model": "", "image": "family"}],
      "images": {"family": "family.bin"}})");
    // The log line and the exit code differ on purpose: the firmware read back is still the old
    // one, so the drive does not count as updated, while the code 3 tells the caller that a
    // restart is due.
    EXPECT_EQ(run(exe, {"/s", "/log=log.txt"}), 3) << output(); // Generic: reboot required
    EXPECT_TRUE(has(log_lines(), "Did not successfully update firmware on device SN: KVS500000007 "
                                 "- MN: KORVALE KV-S500 480GB."));
    // Has to be read before the power cycle below, which changes the same machine file.
    EXPECT_EQ(drive("s480")["vendor_channel"]["state"]["controller"], "KC2A7R04");
    ASSERT_EQ(run(bin / "kvsim", {"power-cycle", (dir / "machine.json").string()}), 0);
    EXPECT_EQ(drive("s480")["vendor_channel"]["state"]["controller"], "KC3A8R04");
}

// A drive that refuses to leave vendor mode: the run ignores it, the machine file and
// kvsim show say it was left in vendor mode, and a power cycle ends it.
TEST_F(MakerIdentityRun, ADriveLeftInVendorModeIsShownUntilAPowerCycle) {
    make_image({"family.bin", "--model", "KORVALE KV-S500*", "--revision", "KS500B08",
                "--payload-size", "3840"});
    // The fault lets the drive enter vendor mode but not leave it.
    write("machine.json", R"({"release": "10", "controllers": [
      {"kind": "inbox_ahci", "disks": [
        {"drive": {"kind": "ata", "id": "stuck", "model": "KORVALE KV-S500 480GB",
                   "serial": "KVS500000007", "firmware": "KS500B07",
                   "vendor_channel": {"global_product_id": 4660,
                                      "faults": {"refuse_disable": true}}}}]}
    ]})");
    fs::path exe = pack(R"({"strategy": "dfmonmb", "customer": "Generic",
      "entries": [
        {"global_product_id": 4660, "model": "", "old_firmware": "*",
         "new_firmware": "KC3SV2OV 3A810B0012", "new_model": "", "image": "family"}],
      "images": {"family": "family.bin"}})");
    // The only drive is ignored, so nothing is left to update and the run ends with 4 rather than
    // with a failed update.
    EXPECT_EQ(run(exe, {"/s", "/log=log.txt"}), 4)
        << output(); // Generic, silent: nothing applicable
    EXPECT_TRUE(has(log_lines(), "Device disk0 ignored, could not pull identifying information."));
    EXPECT_EQ(drive("stuck")["vendor_channel"]["state"]["vendor_mode"], true);
    // Still the old revision: an ignored drive is not sent the image.
    EXPECT_EQ(drive("stuck")["state"]["revision"], "KS500B07");
    // Must come before the power cycle, which clears the mode that `show` is to report.
    ASSERT_EQ(run(bin / "kvsim", {"show", (dir / "machine.json").string()}), 0);
    EXPECT_NE(output().find("left in vendor mode"), std::string::npos) << output();
    ASSERT_EQ(run(bin / "kvsim", {"power-cycle", (dir / "machine.json").string()}), 0);
    EXPECT_EQ(drive("stuck")["vendor_channel"]["state"]["vendor_mode"], false);
}

// The example packages, built as a package author would, update the example machine.
TEST_F(MakerIdentityRun, ExamplePackagesUpdateTheExampleMachine) {
    // The runs write to the machine file, so they work on a copy and the shipped example stays as
    // it is.
    fs::copy_file(examples / "machines" / "maker-identity.json", dir / "machine.json");
    const fs::path exe = dir / "kvupdate_packaged";
    // Built without pack(), which would write a description of its own into the test's folder;
    // here the shipped one is used where it lies.
    ASSERT_EQ(run(bin / "kvpack", {"build", (examples / "package-bremcidonb.json").string(), "-o",
                                   exe.string(), "--tool", (bin / "kvupdate").string()}),
              0)
        << output();
    EXPECT_EQ(run(exe, {"/log=brem.txt"}), 0) << output(); // the package is silent
    // Replaces the first package at the same path, so that one must have run by now. The second
    // run starts from the machine as the first left it.
    ASSERT_EQ(run(bin / "kvpack", {"build", (examples / "package-dfmonmb.json").string(), "-o",
                                   exe.string(), "--tool", (bin / "kvupdate").string()}),
              0)
        << output();
    // What inspect shows is what the tool will match on.
    std::filesystem::remove(dir / "output.txt");
    ASSERT_EQ(run(bin / "kvpack", {"inspect", exe.string()}), 0) << output();
    // The added line break ties each text to the end of its line, so a longer value, such as a
    // product id of 46601, would not pass for 4660.
    for (const char* line : {"  strategy:          dfmonmb (4)", "    global product id: 4660",
                             "    old firmware:      KC2SV?OV*",
                             "    new firmware:      KC3SV2OV 3A810B0012", "  passed"})
        EXPECT_NE(output().find(std::string(line) + "\n"), std::string::npos) << line;
    EXPECT_EQ(run(exe, {"/s", "/log=dfmonmb.txt"}), 0) << output();
    // Shows the result of both packages together: the second run must have kept the NVMe drive's
    // new firmware.
    ASSERT_EQ(run(bin / "kvsim", {"show", (dir / "machine.json").string()}), 0);
    EXPECT_NE(output().find("(KN800A13)"), std::string::npos) << output();
    for (const char* id : {"sata-480", "sata-960"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(drive(id)["state"]["revision"], "KS500B08");
        EXPECT_EQ(drive(id)["vendor_channel"]["state"]["controller"], "KC3A8R04");
    }
}

} // namespace
