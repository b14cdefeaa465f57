// The built kvcapture on machine files: the file it reads stays byte for byte as it was,
// and a packaged kvupdate run on the capture logs what it logs on the original.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;

const fs::path bin_dir = KV_BIN_DIR;
const fs::path examples = fs::path(KV_SOURCE_DIR) / "examples";

using process_run::read_file;
using process_run::run_in;

// The log without the lines that name the moment or the file it was written to.
std::string comparable(const std::string& log) {
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("Timestamp: ") == std::string::npos &&
            line.find("Command Line: ") == std::string::npos &&
            line.find("Log Path: ") == std::string::npos)
            out += line + "\n";
    return out;
}

class KvcaptureProcess : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kv_capture_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path machine_file() {
        // A parameter "machine+package" names the package of a round trip as well.
        std::string name = std::string(GetParam()).substr(0, std::string(GetParam()).find('+'));
        fs::path p = dir / "original.json";
        if (name == "default")
            EXPECT_EQ(run_in(dir, bin_dir / "kvsim", {"init", p.string()}), 0);
        else
            fs::copy_file(examples / "machines" / (name + ".json"), p);
        return p;
    }

    static inline int counter = 0;
    fs::path dir;
};

TEST_P(KvcaptureProcess, LeavesTheMachineFileAsItWas) {
    fs::path original = machine_file();
    std::string before = read_file(original);
    ASSERT_EQ(run_in(dir, bin_dir / "kvcapture", {"captured.json"}, original.string()), 0)
        << read_file(dir / "output.txt");
    EXPECT_EQ(read_file(original), before);
    EXPECT_TRUE(fs::exists(dir / "captured.json"));
}

// The same devices found, the same decisions taken and the same outcome: the package run
// on a copy of the original and on the capture (its serials kept, as the log names them).
// Every example machine whose drives a capture carries, RAID, NevoX and vendor library
// machines included. Not here: faults.json, whose drive faults and driver quirks a
// capture leaves to their defaults (a drive that fails its third command there answers
// every command of the capture).
class KvcaptureRoundTrip : public KvcaptureProcess {};

TEST_P(KvcaptureRoundTrip, KvupdateOnTheCaptureLogsWhatItLogsOnTheOriginal) {
    fs::path original = machine_file();
    ASSERT_EQ(
        run_in(dir, bin_dir / "kvcapture", {"captured.json", "--keep-serials"}, original.string()),
        0)
        << read_file(dir / "output.txt");
    const std::string param = GetParam();
    const std::string package =
        param.find('+') == std::string::npos ? "monb" : param.substr(param.find('+') + 1);
    ASSERT_EQ(run_in(dir, bin_dir / "kvpack",
                     {"build", (examples / ("package-" + package + ".json")).string(), "-o",
                      "kvupdate-monb"}),
              0)
        << read_file(dir / "output.txt");
    int rc_original =
        run_in(dir, dir / "kvupdate-monb", {"/s", "/log=original.log"}, original.string());
    int rc_capture = run_in(dir, dir / "kvupdate-monb", {"/s", "/log=captured.log"},
                            (dir / "captured.json").string());
    std::string a = comparable(read_file(dir / "original.log"));
    std::string b = comparable(read_file(dir / "captured.log"));
    if (param != "empty") {
        EXPECT_NE(a.find("Collect device information"), std::string::npos) << a;
    }
    EXPECT_NE(a.find("Update application complete."), std::string::npos) << a;
    EXPECT_EQ(b, a);
    EXPECT_EQ(rc_capture, rc_original);
}

std::string test_name(const ::testing::TestParamInfo<const char*>& info) {
    std::string n = info.param;
    for (char& c : n)
        if (c == '-' || c == '+')
            c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Machines, KvcaptureRoundTrip,
                         // The maker-identity drives are also updated by their vendor
                         // identify answer (dfmonmb) and their component id (bremcidonb).
                         ::testing::Values("default", "empty", "maker-identity",
                                           "maker-identity+dfmonmb", "maker-identity+bremcidonb",
                                           "every-controller", "raid-intel-rst", "raid-intel-rste",
                                           "raid-csmi-sas", "marvell-nevox", "raid-adaptec",
                                           "raid-megaraid", "usb-hubs-and-enclosure"),
                         test_name);
INSTANTIATE_TEST_SUITE_P(Machines, KvcaptureProcess,
                         ::testing::Values("default", "every-controller", "faults",
                                           "raid-intel-rst", "raid-intel-rste", "raid-csmi-sas",
                                           "marvell-nevox", "raid-adaptec", "raid-megaraid",
                                           "usb-hubs-and-enclosure"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

TEST(KvcaptureProcessErrors, AnInvalidMachineFileStopsItWithExitCode1) {
    fs::path dir = fs::temp_directory_path() / ("kv_capture_bad_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "bad.json") << R"({"controllers": [{"kind": "floppy"}]})";
    EXPECT_EQ(run_in(dir, bin_dir / "kvcapture", {"out.json"}, (dir / "bad.json").string()), 1);
    EXPECT_NE(read_file(dir / "output.txt").find("kvcapture: "), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out.json"));
    fs::remove_all(dir);
}

} // namespace
