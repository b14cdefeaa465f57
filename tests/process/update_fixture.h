#pragma once
// The fixture of the packaged silent update tests: a folder of the test's own, kvsim and
// kvpack run in it, the packaged tool run silently against the machine file there, and
// the machine's state afterwards as kvsim shows it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process_run.h"

namespace process_run {

class UpdateTest : public ::testing::Test {
  protected:
    // `prefix` names the test's folder (with the process id, since two checkouts may run
    // their suites at once); `run_args` are the tool's arguments for every run.
    explicit UpdateTest(std::string prefix,
                        std::vector<std::string> run_args = {"/s", "/log=run.log"})
        : prefix_(std::move(prefix)), run_args_(std::move(run_args)) {}

    void SetUp() override { dir = process_run::test_folder(prefix_); }
    void TearDown() override {
        if (!getenv("KV_KEEP"))
            fs::remove_all(dir);
    }

    void kvsim(std::vector<std::string> args) {
        ASSERT_EQ(run_in(dir, bin() / "kvsim", std::move(args)), 0)
            << read_file(dir / "output.txt");
    }
    // Writes `description` as the package description and packs it into `out`.
    fs::path pack(const std::string& description, const fs::path& out) {
        std::ofstream(dir / "package.json") << description;
        EXPECT_EQ(run_in(dir, bin() / "kvpack", {"build", "package.json", "-o", out.string()}), 0)
            << read_file(dir / "output.txt");
        return out;
    }
    int run(const std::string& machine_text) {
        std::ofstream(dir / "machine.json") << machine_text;
        return run_again();
    }
    // Runs `tool` on the machine file as it stands; the log is kept in `log`.
    int run_again() {
        int rc = run_in(dir, tool, run_args_, (dir / "machine.json").string());
        log = read_file(dir / "run.log");
        const std::string output = read_file(dir / "output.txt");
        EXPECT_FALSE(contains(output, "Sanitizer")) << output;
        EXPECT_FALSE(contains(output, "runtime error")) << output;
        return rc;
    }
    std::string show() {
        run_in(dir, bin() / "kvsim", {"show", "machine.json"});
        return read_file(dir / "output.txt");
    }

    fs::path dir, tool;
    std::string log;

  private:
    static fs::path bin() { return KV_BIN_DIR; }

    std::string prefix_;
    std::vector<std::string> run_args_;
};

// The NVMe and SATA drives of the RAID and bridge routes, with a monb package of the
// edition that updates both.
class NvmeSataUpdateTest : public UpdateTest {
  protected:
    using UpdateTest::UpdateTest;

    void SetUp() override {
        UpdateTest::SetUp();
        kvsim({"make-image", "nvme.bin", "--model", "KORVALE KV-N800*", "--revision", "KN800A13",
               "--over", "KN800A12"});
        // DOWNLOAD MICROCODE moves whole 512-byte blocks: 256 header bytes and 3840 payload.
        kvsim({"make-image", "sata.bin", "--model", "KORVALE KV-S500*", "--revision", "KS500B08",
               "--over", "KS500B07", "--payload-size", "3840"});
        tool = package("Generic");
    }
    fs::path package(const std::string& customer) {
        return pack(R"({"strategy": "monb", "customer": ")" + customer +
                        R"(", "internal_release": false, "silent": false,
            "entries": [
              {"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "nvme"},
              {"model": "KORVALE KV-S500 480GB", "old_firmware": "KS500B07", "new_firmware": "KS500B08", "image": "sata"}],
            "images": {"nvme": "nvme.bin", "sata": "sata.bin"}})",
                    dir / ("kvupdate-" + customer));
    }
};

} // namespace process_run
