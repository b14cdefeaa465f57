// Whole runs of the built tool against an empty simulated machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;

// The tests run this program directly or through the copies made by packaged(), so the built file
// itself is never appended to.
const fs::path tool = fs::path(KV_BIN_DIR) / "kvupdate";

// Writes the low byte first, so a count of 2 becomes 02 00 00 00. The vector must already reach at
// + 4, because indexing doesn't grow it.
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(std::vector<uint8_t>& out, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// No terminator is written. The callers pass zero-filled buffers, so a text shorter than its field
// is followed by zeros. The text has to fit its field, or it runs into the next one.
void put_text(std::vector<uint8_t>& out, size_t at, const std::string& text) {
    std::memcpy(&out[at], text.data(), text.size());
}

// The name goes into a 32-byte field of the directory, so it can't be longer than that.
struct entry {
    std::string name;
    std::vector<uint8_t> data;
};

// A "fwconfig" of the monb strategy: six header bytes and 91-byte records.
std::vector<uint8_t> monb_config(uint8_t customer, uint8_t silent,
                                 const std::vector<std::string>& binary_names) {
    // Two names give 6 + 91 * 2 = 188 bytes. Whatever is not set below stays zero.
    std::vector<uint8_t> config(6 + 91 * binary_names.size(), 0);
    config[0] = 1; // monb
    config[1] = customer;
    config[2] = 0;
    config[3] = silent;
    // The count is a single byte, so a config can describe at most 255 binaries.
    config[5] = static_cast<uint8_t>(binary_names.size());
    for (size_t i = 0; i < binary_names.size(); ++i) {
        // Record 0 starts at 6 and record 1 at 97. The last field starts at 59 and so has 91 - 59
        // = 32 bytes, as many as a name in the package directory.
        size_t r = 6 + 91 * i;
        put_text(config, r, "KV NVMe 1TB");
        put_text(config, r + 41, "KV100");
        put_text(config, r + 50, "KV200");
        // This name ties the record to a package entry. The inconsistent package below is made by
        // naming a binary here that has no entry.
        put_text(config, r + 59, binary_names[i]);
    }
    return config;
}

// Entry data back to back, then the 4040-byte directory with its signature.
std::vector<uint8_t> package(const std::vector<entry>& entries) {
    std::vector<uint8_t> out;
    for (const entry& e : entries)
        out.insert(out.end(), e.data.begin(), e.data.end());
    // The size adds up as 4 bytes of count, 100 slots of 40 bytes, a 4-byte marker at 4004 and 32
    // bytes for the text at 4008. More than 100 entries would run into the marker.
    std::vector<uint8_t> dir(4040, 0);
    put_u32(dir, 0, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        put_text(dir, 4 + 40 * i, entries[i].name);
        // Only the size is stored, with no offset. The place of an entry's data follows from the
        // sizes before it, so the directory must keep the order in which the data was appended.
        put_u64(dir, 4 + 40 * i + 32, entries[i].data.size());
    }
    put_u32(dir, 4004, 0xDBDBDBDBu);
    put_text(dir, 4008, "YEXTPACKBIN DIRECTORY SIGNATURE");
    // The directory has a fixed size and comes last, so it can be located from the end of the
    // file, whatever the length of the program in front of it.
    out.insert(out.end(), dir.begin(), dir.end());
    return out;
}

class KvupdateProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = process_run::test_folder("kv_process_");
        std::ofstream(dir / "machine.json") << "{}";
    }
    void TearDown() override { fs::remove_all(dir); }

    // A copy of the tool with the package appended, keeping its run bit.
    fs::path packaged(const std::vector<uint8_t>& appended) {
        fs::path exe = dir / "kvupdate_packaged";
        // One test packs a new copy for each of its cases under the same name. Overwriting also
        // drops the package appended for the case before.
        fs::copy_file(tool, exe, fs::copy_options::overwrite_existing);
        // Append mode keeps the program's own bytes. A plain output stream would truncate the copy
        // first.
        std::ofstream out(exe, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(appended.data()),
                  static_cast<std::streamsize>(appended.size()));
        // Closing flushes the package and releases the file before it is run, since Linux refuses
        // to execute a file that is open for writing.
        out.close();
        fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
        return exe;
    }

    // Runs the program in the test's folder and returns its exit code.
    int run(const fs::path& exe, const std::vector<std::string>& args) {
        return process_run::run_in(dir, exe, args, (dir / "machine.json").string());
    }

    // The log's lines, with the time stamps reduced to their labels.
    std::vector<std::string> log_lines(const fs::path& file) const {
        return test_support::log_lines_without_stamps(file);
    }
    static bool contains(const std::vector<std::string>& lines, const std::string& line) {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    }
    // The log lines from the first equal to `first` on, as many as `expected` holds.
    static void expect_block(const std::vector<std::string>& lines,
                             const std::vector<std::string>& expected) {
        ASSERT_FALSE(expected.empty());
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] != expected[0])
                continue;
            ASSERT_LE(i + expected.size(), lines.size()) << expected[0];
            EXPECT_EQ(
                std::vector<std::string>(lines.begin() + static_cast<long>(i),
                                         lines.begin() + static_cast<long>(i + expected.size())),
                expected);
            return;
        }
        ADD_FAILURE() << "no line " << expected[0];
    }

    fs::path dir;
};

// The closing lines of a run that found no device. The last one is the bare label because
// log_lines has cut off the time.
const std::vector<std::string> summary_nothing = {
    "Update application complete.",
    "    0 devices require reboot to activate firmware.",
    "    0 devices updated successfully.",
    "    0 devices failed to update.",
    "    0 devices were not appropriate for update.",
    "Tool could not detect any applicable device firmware for update.",
    "Please ensure that your device is appropriate for firmware update.",
    "End Timestamp",
};

TEST_F(KvupdateProcess, NoPackageRunsFromTheCommandLine) {
    ASSERT_EQ(run(tool, {}), 1);
    std::vector<std::string> lines = log_lines(dir / "kvupdlog.txt");
    ASSERT_FALSE(lines.empty()) << "no default log";
    expect_block(lines,
                 {"Korvale Quillmark version 1.13.2", "Start Timestamp", "Command Line: ",
                  "Modified Command Line: ", "Failed to unpack configuration from the binary.",
                  "The application will handle configuration only via the CLI.",
                  "If embedded configuration is intended, please ensure your file has not "
                  "become corrupted.",
                  "Update Configuration", "    Customer: Ostrin",
                  "    Options:", "        Log Path:          Unspecified"});
    // Checked as a block of its own, so the option lines between Log Path and this one are left
    // open.
    expect_block(lines, {"        Internal Release:  0", "        Firmware Activate: 0",
                         "    Strategy: CLI"});
    // Taken from the very end, so nothing may be logged after the end stamp.
    std::vector<std::string> tail(lines.end() - static_cast<long>(summary_nothing.size()),
                                  lines.end());
    EXPECT_EQ(tail, summary_nothing);
}

TEST_F(KvupdateProcess, EachCustomerWithSilentByteOnAndOff) {
    // With no device found, the exit code depends on the customer. Generic gives 0, or 4 when
    // silent, whether by the package byte or by /s. Brem gives 0 and Ostrin 1, silent or not.
    // Customer byte 3 is reported as Generic.
    const struct {
        uint8_t customer;
        uint8_t silent;
        const char* option;
        int exit_code;
        const char* customer_line;
    } cases[] = {
        {0, 0, nullptr, 0, "    Customer: Generic"}, {0, 1, nullptr, 4, "    Customer: Generic"},
        {0, 0, "/s", 4, "    Customer: Generic"},    {3, 0, nullptr, 0, "    Customer: Generic"},
        {2, 0, nullptr, 0, "    Customer: Brem"},    {2, 1, nullptr, 0, "    Customer: Brem"},
        {1, 0, nullptr, 1, "    Customer: Ostrin"},  {1, 1, nullptr, 1, "    Customer: Ostrin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.customer) + "/" + std::to_string(c.silent));
        // All cases share one folder. The log of the first case would otherwise still be there
        // when the second checks that a silent package wrote none.
        fs::remove(dir / "kvupdlog.txt");
        fs::path exe =
            packaged(package({{"fwconfig", monb_config(c.customer, c.silent, {"fw.bin"})},
                              {"fw.bin", std::vector<uint8_t>(64, 0x5A)}}));
        std::vector<std::string> args;
        if (c.option != nullptr)
            args.push_back(c.option);
        EXPECT_EQ(run(exe, args), c.exit_code);
        // This asks for the package byte, not for /s: the case with /s goes on below and must have
        // a log.
        if (c.silent) {
            // A silent package writes no default log.
            EXPECT_FALSE(fs::exists(dir / "kvupdlog.txt"));
            continue;
        }
        std::vector<std::string> lines = log_lines(dir / "kvupdlog.txt");
        expect_block(lines, {"Detected embedded binary configuration.",
                             "This application will not accept further update configuration via "
                             "the CLI.",
                             "Update Configuration", c.customer_line});
        // These lines bring back what monb_config and package wrote: the texts of record 0 and the
        // 64 bytes of fw.bin. Activation is 1 here, whereas the run without a package logs 0.
        expect_block(lines,
                     {"        Internal Release:  0", "        Firmware Activate: 1",
                      "    Strategy: monb", "    Strategy Data 0", "        Model: KV NVMe 1TB",
                      "        Old:   KV100", "        New:   KV200", "        Name:  fw.bin",
                      "    Firmware Binary 0", "        Name: fw.bin", "        Size: 64"});
        EXPECT_EQ(lines.back(), "End Timestamp");
    }
}

TEST_F(KvupdateProcess, LogOptionWithAndWithoutQuotes) {
    const fs::path plain = dir / "plain.txt";
    const fs::path spaced = dir / "my log.txt";
    const struct {
        std::string arg;
        fs::path file;
    } cases[] = {
        {"/log=" + plain.string(), plain},
        {"/log=\"" + spaced.string() + "\"", spaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(run(tool, {c.arg, "/s"}), 1);
        std::vector<std::string> lines = log_lines(c.file);
        // The command line is logged as it was given, quotes included, while the log path has lost
        // them.
        EXPECT_TRUE(contains(lines, "Command Line: " + c.arg + " /s"));
        EXPECT_TRUE(contains(lines, "        Log Path:          " + c.file.string()));
        // A path given by /log takes the place of the default log and doesn't add a second one.
        EXPECT_FALSE(fs::exists(dir / "kvupdlog.txt"));
    }
}

TEST_F(KvupdateProcess, DebugLogsTheSameRunInMoreDetail) {
    // The two runs log to different files, so the second leaves the first one's lines in place for
    // the comparison.
    ASSERT_EQ(run(tool, {"/log=" + (dir / "info.txt").string()}), 1);
    ASSERT_EQ(run(tool, {"/log=" + (dir / "debug.txt").string(), "/debug"}), 1);
    std::vector<std::string> info = log_lines(dir / "info.txt");
    std::vector<std::string> debug = log_lines(dir / "debug.txt");
    // Nobody waits for the control thread of a window run: its last line may come before
    // or after the main thread's summary, so it has no place in the order.
    for (auto* lines : {&info, &debug})
        std::erase(*lines, "Device update control thread completed.");
    // Every line of the ordinary run is in the detailed one, in order.
    size_t at = 0;
    // Walks both logs at once: at moves on when a detailed line matches the next ordinary one, and
    // extra lines are passed over. With A, B against A, x, B it goes 1, 1, 2. The three prefixes
    // stand for lines that differ because the arguments do.
    for (const std::string& line : debug)
        if (at < info.size() && (line == info[at] || line.rfind("Command Line:", 0) == 0 ||
                                 line.rfind("Modified Command Line:", 0) == 0 ||
                                 line.rfind("        Log Path:", 0) == 0))
            ++at;
    EXPECT_EQ(at, info.size());
    // The scan's parameters are detail, logged at the raised level only.
    EXPECT_FALSE(contains(info, "yadlext __scan"));
    EXPECT_TRUE(contains(debug, "yadlext __scan"));
    EXPECT_EQ(debug.back(), "End Timestamp");
}

TEST_F(KvupdateProcess, InconsistentPackageStopsBeforeTheScan) {
    // The config lists two binaries, but the directory holds only fw.bin besides the config
    // itself.
    fs::path exe = packaged(package({{"fwconfig", monb_config(0, 0, {"fw.bin", "gone.bin"})},
                                     {"fw.bin", std::vector<uint8_t>(8, 1)}}));
    // The scan line is logged only with /debug, so without this option its absence at the end
    // would prove nothing.
    EXPECT_EQ(run(exe, {"/s", "/debug"}), 1);
    std::vector<std::string> lines = log_lines(dir / "kvupdlog.txt");
    // The tail below is cut four lines from the end, so the log must have at least that many.
    ASSERT_GE(lines.size(), 4u);
    std::vector<std::string> tail(lines.end() - 4, lines.end());
    // Even a run that stops early closes its log with the end stamp, after naming the binary that
    // has no entry.
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Binary is inconsistent. Packed binary gone.bin is configured but does not "
                        "exist.",
                        "Update application failed early due to issues with binary consistency.",
                        "This update package is malformed, please ensure your file has not become "
                        "corrupted.",
                        "End Timestamp"}));
    EXPECT_FALSE(contains(lines, "Update application complete."));
    EXPECT_FALSE(contains(lines, "yadlext __scan")); // no device was looked at
}

} // namespace
