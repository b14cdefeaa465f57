// The administrator's options through the run sequence with stand-in stages: the help
// and version texts, the run report of every ending, a report that cannot be written,
// the check run; and the report's building blocks (texts, SHA-256).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/help.h"
#include "app/run.h"
#include "app/run_report.h"
#include "app/run_state.h"
#include "common/log.h"
#include "win/base.h"
#include "yadl/yadl_dev.h"

namespace {

namespace fs = std::filesystem;

// The scenario of one run and what the stages saw of it. The first group is set by a test before
// run(); the counters after it are read once the run is over. Assigning stand_in{} resets both.
struct stand_in {
    bool has_package = true;
    uint32_t customer = 0;
    std::vector<std::string> entry_binaries = {"fw.bin"};
    // One device per element, so at most 8, the size of devices.
    std::vector<uint32_t> device_states; // what collection leaves per device
    std::vector<std::string> display_names;
    int window_result = RUN_WINDOW_CLOSED;
    // Counted from 1; 0 fails no call, because mutex() increments before it compares.
    int failing_mutex_call = 0;
    bool allocation_fails = false;

    int loads = 0, scans = 0, control_threads = 0, windows = 0, mutex_calls = 0;
    std::vector<win::HANDLE> mutexes;
    // The configuration points into records and binary, so both have to stay in place while a run
    // uses them.
    std::vector<monb_record> records;
    packed_binary binary{};
    yadl_dev devices[8] = {};
};
// The stages are plain functions without a context argument and reach the scenario through this
// pointer. Tests reset w by assignment, which keeps its address, so the pointer stays good from
// SetUp to TearDown.
stand_in* world = nullptr;

// Builds a package with one entry per name in entry_binaries but a single image, fw.bin. An entry
// under another name therefore has no image, which is how a test gets an inconsistent package.
int load(update_config* config) {
    ++world->loads;
    if (!world->has_package)
        return 1;
    world->records.assign(world->entry_binaries.size(), monb_record{});
    for (size_t i = 0; i < world->entry_binaries.size(); ++i) {
        std::snprintf(world->records[i].binary_name, 32, "%s", world->entry_binaries[i].c_str());
        // The remainder keeps the text at four characters: entry 12 would give OLD2 and NEW2.
        std::snprintf(world->records[i].old_firmware, 9, "OLD%u", static_cast<unsigned>(i % 10));
        std::snprintf(world->records[i].new_firmware, 9, "NEW%u", static_cast<unsigned>(i % 10));
    }
    std::snprintf(world->binary.name, 32, "fw.bin");
    config->strategy = STRATEGY_MONB;
    config->customer = world->customer;
    config->strategy_data_count = static_cast<uint32_t>(world->records.size());
    config->strategy_data = reinterpret_cast<uint8_t*>(world->records.data());
    config->binary_count = 1;
    config->binaries = &world->binary;
    return 0;
}
void scan(yadl_dev** devices, uint32_t* count, uint32_t) {
    ++world->scans;
    for (size_t i = 0; i < world->device_states.size(); ++i)
        std::snprintf(world->devices[i].name, sizeof world->devices[i].name, "disk%zu", i);
    *devices = world->devices;
    *count = static_cast<uint32_t>(world->device_states.size());
}
// An applicable record matched the first entry, as the strategies leave it.
void collect(update_record* record) {
    // The device pointer points into world->devices, so the difference of the two pointers is the
    // device's index: the second device gives 1.
    size_t i = static_cast<size_t>(record->device - world->devices);
    record->state = world->device_states[i];
    std::snprintf(record->display_name, sizeof record->display_name, "%s",
                  i < world->display_names.size() ? world->display_names[i].c_str()
                                                  : record->device->name);
    // Records in other states get no revisions or image; the report test expects a null entry for
    // such a record.
    if (record->state == UPDATE_APPLICABLE) {
        record->source_firmware = world->records[0].old_firmware;
        record->target_firmware = world->records[0].new_firmware;
        record->packed_binary = &world->binary;
    }
}
// Does no update work, so the states that collect() set are the ones the summary counts.
void control_thread() {
    ++world->control_threads;
}
int window(const char*, uint32_t, int) {
    ++world->windows;
    return world->window_result;
}
win::HANDLE mutex() {
    // With failing_mutex_call at 2 the first call succeeds and the second returns null, as in the
    // application mutex case.
    if (++world->mutex_calls == world->failing_mutex_call)
        return nullptr;
    win::HANDLE m = win::CreateMutexA(nullptr, win::FALSE, nullptr);
    world->mutexes.push_back(m);
    return m;
}
void* allocate(size_t count, size_t size) {
    return world->allocation_fails ? nullptr : std::calloc(count, size);
}
const run_stages stand_in_stages = {load,    scan,   collect, control_thread,
                                    nullptr, window, mutex,   allocate};

class AdminRun : public ::testing::Test {
  protected:
    void SetUp() override {
        world = &w;
        log_reset_for_tests();
        dir = fs::temp_directory_path() /
              ("kv_admin_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        log_path = (dir / "run.log").string();
        report_path = (dir / "report.json").string();
    }
    void TearDown() override {
        // The run is released before the mutexes it was given are closed and before the folder
        // with its log is removed.
        run_release_for_tests();
        log_reset_for_tests();
        for (win::HANDLE m : w.mutexes)
            win::CloseHandle(m);
        fs::remove_all(dir);
        world = nullptr;
    }
    // Releases what an earlier run left before starting the next, and returns the exit code. One
    // test can therefore go through many command lines in a row.
    int run(const std::string& command_line) {
        run_release_for_tests();
        log_reset_for_tests();
        return run_sequence(&stand_in_stages, command_line.c_str());
    }
    // The time on the End Timestamp line changes from run to run, so the line is cut to its fixed
    // beginning; rfind at position 0 is a prefix test.
    std::vector<std::string> lines() const {
        std::ifstream in(log_path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line.rfind("End Timestamp", 0) == 0 ? "End Timestamp" : line);
        return out;
    }
    // A missing or malformed report makes parse throw, which fails the test.
    nlohmann::json report() const {
        std::ifstream in(report_path);
        return nlohmann::json::parse(in);
    }
    stand_in w;
    fs::path dir;
    std::string log_path, report_path;
};

TEST_F(AdminRun, HelpAndVersionEndTheRunBeforeThePackageIsRead) {
    // Where both kinds of option are given, as in "/version /?", the usage is expected. An
    // applicable device is set up for each case, so a run that went on would have work to do.
    const struct {
        const char* command_line;
        bool usage;
    } cases[] = {
        {"/?", true},          {"/h", true},           {"/help", true},
        {"-h", true},          {"-?", true},           {"--help", true},
        {"/s /?", true},       {"--help /s", true},    {"/log=x.txt /help", true},
        {"/version", false},   {"--version", false},   {"/s /version", false},
        {"/version /?", true}, {"--version /h", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_line);
        w = stand_in{};
        w.device_states = {UPDATE_APPLICABLE};
        ::testing::internal::CaptureStdout();
        const int rc = run(c.command_line);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, c.usage ? help_usage_text() : help_version_text());
        EXPECT_EQ(w.loads, 0);
        EXPECT_EQ(w.scans, 0);
        EXPECT_EQ(w.control_threads + w.windows, 0);
        // One case names this file as its log, yet the run has to end before the log is created.
        EXPECT_FALSE(fs::exists("x.txt"));
    }
    // The usage names every option and every edition's codes.
    const std::string usage = help_usage_text();
    // These are exact substrings, so the column spacing of the exit code table counts too.
    for (const char* part :
         {"/s ", "/log=PATH", "/debug", "/D:FILE", "/T:TARGET", "/C:PORT,SASADDR", "/FIA",
          "/report=PATH", "/check", "Generic            2         3 ",
          "Brem               3000      1602      0", "Ostrin, no package 0         0         1",
          "10  /check"})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    EXPECT_EQ(help_version_text(), "kvupdate (Korvale Quillmark) version 1.13.2\n");
}

TEST_F(AdminRun, TokensThatOnlyResembleHelpRunTheTool) {
    // Near misses go through a full run: two spaces after /h, a help option after a plain word, or
    // -? after /s, although /? after /s does ask for help.
    for (const char* command_line :
         {"/help2", "/?x", "/h  /s", "x -h", "x --help", "/versions", "-hx", "/s -?"}) {
        SCOPED_TRACE(command_line);
        w = stand_in{};
        w.device_states = {UPDATE_NOT_APPLICABLE};
        ::testing::internal::CaptureStdout();
        run(std::string(command_line) + " /log=" + log_path);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(w.loads, 1);
        EXPECT_EQ(w.scans, 1);
    }
}

// Every ending writes the report after the summary (or the stop's lines) and before
// "End Timestamp"; its exit code is the run's.
TEST_F(AdminRun, EveryEndingWritesTheReport) {
    // The states are raw values: 4 updated, 5 failed, 6 needs a reboot, 8 and 9 not appropriate,
    // as the tallies below count them. The exit code follows from the mix: 4 with 5 gives 2, 6
    // with 5 gives 3, so a pending reboot outranks a failure, and 8 with 9 gives 4.
    const struct {
        const char* name;
        bool missing_binary;
        int window_result;
        int failing_mutex_call;
        bool allocation_fails;
        const char* options;
        std::vector<uint32_t> states;
        int exit_code;
        const char* stopped_early; // null: the run got to its summary
        bool end_timestamp;
    } cases[] = {
        {"success", false, RUN_WINDOW_CLOSED, 0, false, "/s", {4, 8}, 0, nullptr, true},
        {"partial", false, RUN_WINDOW_CLOSED, 0, false, "/s", {4, 5}, 2, nullptr, true},
        {"reboot", false, RUN_WINDOW_CLOSED, 0, false, "/s", {6, 5}, 3, nullptr, true},
        {"failed", false, RUN_WINDOW_CLOSED, 0, false, "/s", {5}, 1, nullptr, true},
        {"nothing applicable", false, RUN_WINDOW_CLOSED, 0, false, "/s", {8, 9}, 4, nullptr, true},
        {"window closed", false, RUN_WINDOW_CLOSED, 0, false, "", {7}, 0, nullptr, true},
        {"inconsistent",
         true,
         RUN_WINDOW_CLOSED,
         0,
         false,
         "/s",
         {7},
         1,
         "package inconsistent",
         true},
        {"application mutex", false, RUN_WINDOW_CLOSED, 2, false, "/s", {7}, 1, "resources", true},
        {"record table", false, RUN_WINDOW_CLOSED, 0, true, "/s", {7}, 1, "resources", true},
        {"window class",
         false,
         RUN_WINDOW_REGISTER_FAILED,
         0,
         false,
         "",
         {7},
         1,
         "window class",
         true},
        {"window creation",
         false,
         RUN_WINDOW_CREATE_FAILED,
         0,
         false,
         "",
         {7},
         1,
         "window creation",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w = stand_in{};
        // Adds a second entry without an image: the package then has two entries and the run stops
        // as inconsistent.
        if (c.missing_binary)
            w.entry_binaries.push_back("absent.bin");
        w.window_result = c.window_result;
        w.failing_mutex_call = c.failing_mutex_call;
        w.allocation_fails = c.allocation_fails;
        w.device_states = c.states;
        const std::string options = std::string(c.options) + (c.options[0] ? " " : "");
        EXPECT_EQ(run(options + "/log=" + log_path + " /report=\"" + report_path + "\""),
                  c.exit_code);
        const nlohmann::json r = report();
        EXPECT_EQ(r["schema"], 1);
        EXPECT_EQ(r["tool"]["version"], "1.13.2");
        EXPECT_EQ(r["edition"], "Generic");
        EXPECT_EQ(r["mode"]["configuration"], "package");
        EXPECT_EQ(r["mode"]["run"], c.options[0] ? "silent" : "window");
        EXPECT_EQ(r["package"]["strategy"], "monb");
        EXPECT_EQ(r["package"]["entries"], w.entry_binaries.size());
        EXPECT_EQ(r["package"]["sha256"].get<std::string>().size(), 64u);
        EXPECT_EQ(r["exit_code"], c.exit_code);
        if (c.stopped_early != nullptr)
            EXPECT_EQ(r["stopped_early"], c.stopped_early);
        else
            EXPECT_TRUE(r["stopped_early"].is_null());
        std::vector<std::string> all = lines();
        const std::string written = "Run report written to " + report_path + ".";
        ASSERT_FALSE(all.empty());
        if (c.end_timestamp) {
            ASSERT_GE(all.size(), 2u);
            EXPECT_EQ(all.back(), "End Timestamp");
            EXPECT_EQ(all[all.size() - 2], written);
        } else {
            EXPECT_EQ(all.back(), written);
        }
        // The records are there once the record stage ran, with the summary's counts.
        const bool records =
            c.stopped_early == nullptr || std::string(c.stopped_early).rfind("window", 0) == 0;
        // Both window stops begin with the word "window" and come after collection, so their
        // records are present. The mutex, record table and inconsistency stops have none.
        EXPECT_EQ(r["records"].size(), records ? c.states.size() : 0u);
        if (records) {
            uint32_t updated = 0, failed = 0, reboot = 0, other = 0;
            // Each comparison adds 0 or 1, so {8, 9} makes other 2, while state 7 is counted
            // nowhere.
            for (uint32_t s : c.states) {
                updated += s == 4;
                failed += s == 5;
                reboot += s == 6;
                other += s == 8 || s == 9;
            }
            EXPECT_EQ(r["summary"]["updated"], updated);
            EXPECT_EQ(r["summary"]["failed"], failed);
            EXPECT_EQ(r["summary"]["reboot_required"], reboot);
            EXPECT_EQ(r["summary"]["not_appropriate"], other);
        }
        // Removed so that a case that writes nothing cannot pass on its predecessor's files.
        fs::remove(log_path);
        fs::remove(report_path);
    }
}

TEST_F(AdminRun, RecordsCarryTheDecisionEntryAndImage) {
    w.device_states = {UPDATE_NOT_APPLICABLE, UPDATE_APPLICABLE, UPDATE_IGNORED};
    // A display name with bytes outside ASCII, as a drive's texts may hold.
    w.display_names = {"SN: S\xe9rie1 - MN: M", "SN: SER2 - MN: MODEL2 - FW: OLD0", ""};
    EXPECT_EQ(run("/check /log=" + log_path + " /report=" + report_path), 10);
    EXPECT_EQ(w.control_threads + w.windows, 0);
    const nlohmann::json r = report();
    EXPECT_EQ(r["mode"]["run"], "check");
    EXPECT_EQ(r["check"]["would_update"], 1);
    ASSERT_EQ(r["records"].size(), 3u);
    // The applicable record comes first, as the log numbers it.
    const nlohmann::json& first = r["records"][0];
    // The number follows the report's order, not the scan's: disk1 is record 0.
    EXPECT_EQ(first["number"], 0);
    EXPECT_EQ(first["device"], "disk1");
    EXPECT_EQ(first["serial"], "SER2");
    EXPECT_EQ(first["decision"], "applicable");
    EXPECT_EQ(first["entry"], 0);
    EXPECT_EQ(first["target_revision"], "NEW0");
    EXPECT_EQ(first["image"], "fw.bin");
    EXPECT_EQ(first["outcome"], "not updated");
    EXPECT_TRUE(first["reason"].is_null());
    // The order of the two other records is not fixed here, so the one wanted is found by its
    // device name.
    const nlohmann::json& accented =
        r["records"][2]["device"] == "disk0" ? r["records"][2] : r["records"][1];
    // The single byte E9 arrives as U+00E9, both in the whole name and in the serial taken from
    // it.
    EXPECT_EQ(accented["display_name"], "SN: S\u00e9rie1 - MN: M");
    EXPECT_EQ(accented["serial"], "S\u00e9rie1");
    EXPECT_EQ(accented["decision"], "not applicable");
    EXPECT_TRUE(accented["entry"].is_null());
    const std::vector<std::string> all = lines();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "Check: device 0 SN: SER2 - MN: MODEL2 - FW: OLD0 would be updated: "),
              all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "Check complete: 1 of 3 devices would be updated."),
              all.end());
    EXPECT_EQ(all.back(), "End Timestamp");

    // With nothing to update, a check ends with 0 instead of 10, and it runs without a report
    // option too.
    w = stand_in{};
    w.device_states = {UPDATE_NOT_APPLICABLE};
    EXPECT_EQ(run("/check /log=" + log_path), 0);
    EXPECT_EQ(w.control_threads + w.windows, 0);
}

TEST_F(AdminRun, AReportThatCannotBeWrittenChangesNothingElse) {
    fs::create_directories(dir / "taken");
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        // The folder is not there: the temporary file cannot be made.
        {(dir / "absent" / "report.json").string(), "No such file or directory"},
        // A folder stands where the report goes: the rename over it is refused.
        {(dir / "taken").string(), "system error 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        w = stand_in{};
        w.device_states = {4, 5};
        // States 4 and 5 give 2 as in the partial case above: the lost report leaves the exit code
        // alone.
        EXPECT_EQ(run("/s /log=" + log_path + " /report=" + c.path), 2);
        const std::vector<std::string> all = lines();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all[all.size() - 2], "Failed to write the run report " + c.path + ": " + c.error);
        EXPECT_EQ(all.back(), "End Timestamp");
        // The temporary file carries this name, so a refused rename must not leave it behind.
        EXPECT_FALSE(fs::exists(c.path + ".tmp"));
        fs::remove(log_path);
    }
}

// Each byte from 80 up is taken as the code point of the same number, which UTF-8 writes in two
// bytes: E9 becomes C3 A9 and FF becomes C3 BF. A null pointer gives an empty text.
TEST(RunReportText, BytesBeyondAsciiBecomeTheirUnicodeCharacters) {
    EXPECT_EQ(report_text("plain"), "plain");
    EXPECT_EQ(report_text("\xe9"), "\xc3\xa9");
    EXPECT_EQ(report_text("\x80\xff"), "\xc2\x80\xc3\xbf");
    EXPECT_EQ(report_text(nullptr), "");
    // Any bytes at all make a text the JSON writer takes.
    std::string all;
    // Starts at 1 because a zero byte would end the C string. dump() throws on invalid UTF-8, so a
    // byte passed through unconverted would fail here.
    for (int b = 1; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    EXPECT_NO_THROW(nlohmann::json(report_text(all.c_str())).dump());
}

// FIPS 180-4's examples, through the platform's hashing.
TEST(RunReportSha256, KnownAnswers) {
    // The lengths matter: with padding, 56 bytes no longer fit one 64-byte block, as 56 + 1 + 8 is
    // 65, and a million bytes fill exactly 15625 blocks, so the padding takes one more.
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 16));
        const fs::path file =
            fs::temp_directory_path() / ("kv_sha_" + std::to_string(::getpid()) + ".bin");
        // The temporary stream is closed at the end of the statement, so the bytes are written out
        // before the file is hashed; binary mode keeps them unchanged.
        std::ofstream(file, std::ios::binary) << c.message;
        EXPECT_EQ(report_file_sha256(file.string().c_str()), c.digest);
        fs::remove(file);
    }
    // A file that is not there gives an empty text, which differs from the digest of an empty file
    // above.
    EXPECT_EQ(report_file_sha256("/nonexistent/kv_sha"), "");
}

} // namespace
