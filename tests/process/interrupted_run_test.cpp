// A run that is killed loses nothing: killed in the middle of a download, the machine
// file is whole and the drive runs its old firmware, and the next run completes the
// update from the first chunk; killed in the machine write-back at its fixed test
// point, the file holds the old state whole. The package and the image are made by
// kvpack and kvsim, the drive's state is read back from the machine file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path bin_dir = KV_BIN_DIR;

std::string slurp(const fs::path& p) {
    return process_run::read_file(p);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class InterruptedRun : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = process_run::test_folder("kv_interrupted_");
        // An image of 64 chunks of the drive's 4 KiB transfer size and more.
        ASSERT_EQ(wait_for(spawn(bin_dir / "kvsim",
                                 {"make-image", (dir / "img.bin").string(), "--model",
                                  "KORVALE KV-N800*", "--over", "KN800A12", "--revision",
                                  "KN800A13", "--payload-size", "262144"})),
                  0)
            << slurp(dir / "output.txt");
        image = slurp(dir / "img.bin");
        std::ofstream(dir / "package.json") << R"({"strategy": "monb", "customer": "Generic",
            "silent": true, "entries": [{"model": "KORVALE KV-N800 960GB",
            "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "img"}],
            "images": {"img": "img.bin"}})";
        ASSERT_EQ(wait_for(spawn(bin_dir / "kvpack", {"build", (dir / "package.json").string(),
                                                      "-o", (dir / "kvupdate-pkg").string()})),
                  0)
            << slurp(dir / "output.txt");
    }
    void TearDown() override { fs::remove_all(dir); }

    // An NVMe drive on the in-box driver that takes its time over every command and
    // holds the first half of the image from an earlier run that stopped, with one
    // byte spoiled: a run that went on from where that one stopped would activate a
    // bad image, one that starts from the first chunk replaces it.
    void write_machine(int latency_us) {
        std::string earlier = image.substr(0, image.size() / 2);
        earlier[earlier.size() / 2] = static_cast<char>(earlier[earlier.size() / 2] ^ 0xFF);
        json drive = {{"kind", "nvme"},
                      {"id", "d0"},
                      {"model", "KORVALE KV-N800 960GB"},
                      {"firmware", "KN800A12"},
                      {"activation", "immediate"},
                      {"staged_hex", hex(earlier)},
                      {"faults", {{"latency_us", latency_us}}}};
        json machine = {
            {"release", "10"},
            {"controllers",
             json::array({{{"kind", "inbox_nvme"},
                           {"disks", json::array({{{"drive", drive}, {"disk_number", 0}}})}}})}};
        std::ofstream(dir / "machine.json") << machine.dump(2) << "\n";
    }

    pid_t spawn(const fs::path& exe, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env = {}) {
        return process_run::start(dir, exe, args, (dir / "machine.json").string(),
                                  {.environment = extra_env});
    }
    // The exit code, or 1000 + the signal that ended the process.
    static int wait_for(pid_t pid) {
        return process_run::exit_code_or_signal(process_run::wait_status(pid), 1000);
    }
    pid_t start_update(const std::vector<std::string>& extra_env = {}) {
        return spawn(dir / "kvupdate-pkg", {"/s", "/log=run.log"}, extra_env);
    }
    std::string log() const { return slurp(dir / "run.log"); }

    // The drive's state as the machine file holds it.
    json drive_state() const {
        json machine = json::parse(slurp(dir / "machine.json"));
        return machine["controllers"][0]["disks"][0]["drive"];
    }

    fs::path dir;
    std::string image;
};

TEST_F(InterruptedRun, KilledMidDownloadKeepsTheOldFirmwareAndTheNextRunCompletes) {
    // 20 ms a command: the download of 64 chunks and more takes over a second.
    write_machine(20000);
    const std::string before = slurp(dir / "machine.json");
    pid_t pid = start_update();
    // The log is flushed line by line; the kill comes once the download has begun.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log().find("Attempting NVMe update process on device") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(wait_for(pid), 1000 + SIGKILL);
    const std::string killed_log = log();
    EXPECT_EQ(killed_log.find("successfully completed"), std::string::npos)
        << "the kill came after the download:\n"
        << killed_log;

    // Whole, unchanged, and the drive on its old firmware with the earlier run's bytes.
    EXPECT_EQ(slurp(dir / "machine.json"), before);
    json drive = drive_state();
    EXPECT_EQ(drive["firmware"], "KN800A12");
    EXPECT_EQ(wait_for(spawn(bin_dir / "kvsim", {"show", (dir / "machine.json").string()})), 0)
        << slurp(dir / "output.txt");

    // The next run, without the slow commands, sends the image from its first chunk.
    write_machine(0);
    fs::remove(dir / "run.log");
    EXPECT_EQ(wait_for(start_update()), 0) << log();
    EXPECT_NE(log().find("Tool was successful in updating applicable device firmware.\n"),
              std::string::npos)
        << log();
    drive = drive_state();
    EXPECT_EQ(drive["firmware"], "KN800A13") << drive.dump(2);
    EXPECT_FALSE(drive.contains("staged_invalid")) << drive.dump(2);
}

TEST_F(InterruptedRun, KilledInTheWriteBackLeavesTheOldStateWhole) {
    write_machine(0);
    const std::string before = slurp(dir / "machine.json");
    // The write-back's test point: the new state is written and flushed to the
    // temporary file beside the machine file, and the process is killed before the
    // rename.
    EXPECT_EQ(wait_for(start_update({"KVSIM_KILL_BEFORE_RENAME=1"})), 1000 + SIGKILL);
    EXPECT_NE(log().find("Tool was successful in updating applicable device firmware.\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(slurp(dir / "machine.json"), before);
    // What the kill left beside it is the new state, whole, never in the file's place.
    std::vector<fs::path> temporaries;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("machine.json.tmp.", 0) == 0)
            temporaries.push_back(e.path());
    ASSERT_EQ(temporaries.size(), 1u);
    json written = json::parse(slurp(temporaries[0]));
    EXPECT_EQ(written["controllers"][0]["disks"][0]["drive"]["firmware"], "KN800A13");

    // A run that is not stopped writes the new state in the file's place, and removes
    // the temporary file the killed one left.
    EXPECT_EQ(wait_for(start_update()), 0) << log();
    EXPECT_EQ(drive_state()["firmware"], "KN800A13");
    EXPECT_FALSE(fs::exists(temporaries[0])) << temporaries[0];
}

} // namespace
