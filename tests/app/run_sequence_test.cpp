#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/run.h"
#include "app/run_state.h"
#include "common/log.h"
#include "support/log_lines.h"
#include "win/base.h"
#include "yadl/yadl_dev.h"

namespace {

// What the stand-in stages do and what they saw.
struct fake_world {
    // From here to allocation_fails the fields are orders, which must be set before run(). The
    // fields after them are filled by the stages and read by the test.
    bool has_package = false;
    uint32_t strategy = STRATEGY_MONB;
    uint32_t customer = 0;
    uint32_t silent_byte = 0;
    uint32_t internal_release = 0;
    std::vector<std::string> entry_binaries;  // binary names of the monb entries
    std::vector<std::string> packed_binaries; // names of the images
    std::vector<uint32_t> device_states;      // what collection leaves per device
    int window_result = RUN_WINDOW_CLOSED;
    int failing_mutex_call = 0; // 1-based; 0 never fails
    bool allocation_fails = false;

    int scans = 0;
    // Starts at a value that no test expects, so a scan that never ran cannot pass for one called
    // with 0 or 1.
    uint32_t eliminate = 99;
    int control_threads = 0;
    int fonts = 0;
    int windows = 0;
    std::string window_title;
    uint32_t window_height = 0;
    int mutex_calls = 0;
    std::vector<win::HANDLE> mutexes;
    // These two vectors own the memory that the configuration points into, so they must stay
    // unchanged while a run uses it.
    std::vector<monb_record> records;
    std::vector<packed_binary> binaries;
    // A fixed array, so device_states may hold at most 8 entries.
    yadl_dev devices[8] = {};
};

// The stages are plain functions without a context argument, so this is their only way to the
// test's data. It is null outside a test.
fake_world* world = nullptr;

// Returning 1 leaves the configuration untouched and sends the sequence to its command line mode;
// 0 means a package was found. The tables are sized first and their addresses handed out last,
// since assign can move the storage.
int fake_load_package(update_config* config) {
    if (!world->has_package)
        return 1;
    world->records.assign(world->entry_binaries.size(), monb_record{});
    // Names are cut to 31 characters plus the terminator, the room that the 32-byte field has.
    for (size_t i = 0; i < world->entry_binaries.size(); ++i)
        std::snprintf(world->records[i].binary_name, 32, "%s", world->entry_binaries[i].c_str());
    world->binaries.assign(world->packed_binaries.size(), packed_binary{});
    for (size_t i = 0; i < world->packed_binaries.size(); ++i)
        std::snprintf(world->binaries[i].name, 32, "%s", world->packed_binaries[i].c_str());
    config->strategy = world->strategy;
    config->customer = world->customer;
    config->internal_release = world->internal_release;
    config->silent = world->silent_byte;
    config->strategy_data_count = static_cast<uint32_t>(world->records.size());
    config->strategy_data = reinterpret_cast<uint8_t*>(world->records.data());
    config->binary_count = static_cast<uint32_t>(world->binaries.size());
    config->binaries = world->binaries.data();
    return 0;
}

// Reports one device per entry of device_states, named disk0, disk1 and so on. The names let a
// test recognize a device after its record has moved. The states are not given out here;
// fake_collect does that.
void fake_scan(yadl_dev** devices, uint32_t* count, uint32_t eliminate) {
    ++world->scans;
    world->eliminate = eliminate;
    for (size_t i = 0; i < world->device_states.size(); ++i)
        std::snprintf(world->devices[i].name, sizeof world->devices[i].name, "disk%zu", i);
    *devices = world->devices;
    *count = static_cast<uint32_t>(world->device_states.size());
}

void fake_collect(update_record* record) {
    // The position in the devices array selects the state: a record for devices + 2 gets
    // device_states[2]. This works only if the sequence has already pointed the record at a device
    // from fake_scan.
    size_t index = static_cast<size_t>(record->device - world->devices);
    record->state = world->device_states[index];
    std::snprintf(record->display_name, sizeof record->display_name, "%s", record->device->name);
}

void fake_control_thread() {
    ++world->control_threads;
}
void fake_fonts() {
    ++world->fonts;
}

// Returns at once with the prepared result, so a run with a window needs no display and no user.
// Title and height are kept because the sequence computes both.
int fake_window(const char* title, uint32_t height, int) {
    ++world->windows;
    world->window_title = title;
    world->window_height = height;
    return world->window_result;
}

win::HANDLE fake_mutex() {
    // Counting comes before the comparison, which makes the number 1-based, and a failing call is
    // counted as well. Call 1 is for the log and call 2 for the application, an order that the
    // tests rely on.
    if (++world->mutex_calls == world->failing_mutex_call)
        return nullptr;
    win::HANDLE m = win::CreateMutexA(nullptr, win::FALSE, nullptr);
    world->mutexes.push_back(m);
    return m;
}

void* fake_allocate(size_t count, size_t size) {
    return world->allocation_fails ? nullptr : std::calloc(count, size);
}

// Filled by position, so the order here must follow the members of run_stages.
const run_stages fake_stages = {fake_load_package, fake_scan,   fake_collect, fake_control_thread,
                                fake_fonts,        fake_window, fake_mutex,   fake_allocate};

class RunSequence : public ::testing::Test {
  protected:
    void SetUp() override {
        world = &w;
        log_reset_for_tests();
        // The process id keeps runs of the same test at once (other checkouts, other
        // presets) out of each other's folder.
        dir = std::filesystem::temp_directory_path() /
              ("kv_run_test_" + std::to_string(::getpid()) + "_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        log_path = (dir / "run.log").string();
    }
    void TearDown() override {
        run_release_for_tests();
        log_reset_for_tests();
        for (win::HANDLE m : w.mutexes)
            win::CloseHandle(m);
        std::filesystem::remove_all(dir);
        world = nullptr;
    }
    int run(const std::string& command_line) {
        run_release_for_tests();
        log_reset_for_tests();
        return run_sequence(&fake_stages, command_line.c_str());
    }
    std::string with_log(const std::string& rest = "") const {
        return "/log=" + log_path + (rest.empty() ? "" : " " + rest);
    }
    // The log's lines, with the two time stamps reduced to their labels.
    std::vector<std::string> lines() const {
        return test_support::log_lines_without_stamps(log_path);
    }
    bool logged(const std::string& line) const {
        for (const std::string& l : lines())
            if (l == line)
                return true;
        return false;
    }
    fake_world w;
    std::filesystem::path dir;
    std::string log_path;
};

TEST_F(RunSequence, NoPackageRunsInCommandLineConfiguration) {
    EXPECT_EQ(run(with_log("/FIA")), 1); // Ostrin: nothing applicable ends with 1
    const std::string cmd = with_log("/FIA");
    // The complete log, so an extra, missing or misplaced line fails too. All four device counts
    // are 0 because the scan finds nothing.
    const std::vector<std::string> expected = {
        "Korvale Quillmark version 1.13.2",
        "Start Timestamp",
        "Command Line: " + cmd,
        "Modified Command Line: " + cmd,
        "Failed to unpack configuration from the binary.",
        "The application will handle configuration only via the CLI.",
        "If embedded configuration is intended, please ensure your file has not become corrupted.",
        "Update Configuration",
        "    Customer: Ostrin",
        "    Options:",
        "        Log Path:          " + log_path,
        "        Binary:            Embedded",
        "        Target:            Embedded",
        "        SCSI Port:         Embedded",
        "        SAS Address:       Embedded",
        "        Internal Release:  0",
        "        Firmware Activate: 1",
        "    Strategy: CLI",
        "Update application complete.",
        "    0 devices require reboot to activate firmware.",
        "    0 devices updated successfully.",
        "    0 devices failed to update.",
        "    0 devices were not appropriate for update.",
        "Tool could not detect any applicable device firmware for update.",
        "Please ensure that your device is appropriate for firmware update.",
        "End Timestamp",
    };
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(app_run.config_from_cli, 1u);
    EXPECT_STREQ(app_run.title, "pellufix - v3.13.2");
    EXPECT_EQ(app_run.firmware_activate, 1u);
    EXPECT_EQ(w.eliminate, 0u); // extra nodes are removed in package runs only
    EXPECT_EQ(w.windows, 1);
    EXPECT_EQ(w.fonts, 1);
    EXPECT_EQ(log_level, LOG_INFO);
}

TEST_F(RunSequence, PackageModeFlagsAndEditionExitCodes) {
    // The exit code depends on customer, silence and device states together. For customer 0 with
    // one device in state 8, the run ends with 0 when a window is shown and with 4 under /s.
    const struct {
        uint32_t customer;
        uint32_t silent_byte;
        const char* options;
        std::vector<uint32_t> states;
        int exit_code;
        uint32_t silent;
        const char* title;
    } cases[] = {
        {0, 0, "", {8}, 0, 0, "Drivolant - v6.13.2"},
        {0, 0, "/s", {8}, 4, 1, "Drivolant - v6.13.2"},
        {2, 0, "/s", {4, 5}, 3000, 1, "Korvale Quillmark - v1.13.2"},
        {2, 0, "", {6, 5}, 1602, 0, "Korvale Quillmark - v1.13.2"},
        {1, 0, "", {}, 1, 0, "pellufix - v3.13.2"},
        {1, 0, "/s", {4}, 0, 1, "pellufix - v3.13.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.customer) + " " + c.options);
        // Assigned in place, so the global pointer still refers to the right object and counters
        // start at zero for each case.
        w = fake_world{};
        w.has_package = true;
        w.customer = c.customer;
        w.silent_byte = c.silent_byte;
        w.internal_release = 1;
        w.device_states = c.states;
        EXPECT_EQ(run(with_log(c.options)), c.exit_code);
        EXPECT_EQ(app_run.config_from_cli, 0u);
        EXPECT_EQ(app_run.silent, c.silent);
        EXPECT_EQ(app_run.firmware_activate, 1u);
        EXPECT_EQ(app_run.internal_release, 1u);
        EXPECT_STREQ(app_run.title, c.title);
        EXPECT_EQ(w.eliminate, 1u);
        // A silent run starts the control thread instead of opening the window; no case expects
        // both.
        EXPECT_EQ(w.control_threads, c.silent ? 1 : 0);
        EXPECT_EQ(w.windows, c.silent ? 0 : 1);
        EXPECT_TRUE(logged("Detected embedded binary configuration."));
        EXPECT_TRUE(
            logged("This application will not accept further update configuration via the CLI."));
        EXPECT_TRUE(logged("        Internal Release:  1"));
        // back() on an empty vector is undefined, so a missing log has to stop the test here.
        ASSERT_FALSE(lines().empty());
        EXPECT_EQ(lines().back(), "End Timestamp");
        // Any line found in the next case was then written by that case.
        std::filesystem::remove(log_path);
    }
}

TEST_F(RunSequence, SilentPackageWithoutLogOptionLogsNothing) {
    w.has_package = true;
    // Silence comes from the package alone here, as the command line has no /s. It also has no
    // /log, so /debug finds no log to raise and the level stays 0.
    w.silent_byte = 1;
    EXPECT_EQ(run("/debug"), 4); // Generic, silent, nothing applicable
    EXPECT_EQ(log_level, 0u);
    EXPECT_EQ(log_get_path(), nullptr);
    EXPECT_EQ(w.control_threads, 1);
    EXPECT_EQ(app_run.silent, 1u);
}

TEST_F(RunSequence, DebugRaisesTheLevelOnlyWithALog) {
    EXPECT_EQ(run(with_log("/debug")), 1);
    EXPECT_EQ(log_level, LOG_DEBUG);
}

TEST_F(RunSequence, RecordsAreCollectedThenReordered) {
    w.has_package = true;
    // Reordering follows its own ranking, not the numbers: both 7s come first, then 9, then 8.
    // Equal states keep their scan order, so disk1 stays ahead of disk3.
    w.device_states = {8, 7, 9, 7};
    EXPECT_EQ(run(with_log()), 0);
    ASSERT_EQ(update_record_count, 4u);
    const char* names[] = {"disk1", "disk3", "disk2", "disk0"};
    const uint32_t states[] = {7, 7, 9, 8};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(update_records[i].display_name, names[i]);
        EXPECT_EQ(update_records[i].state, states[i]);
        // All records share the one global configuration and the one set of options instead of
        // holding copies.
        EXPECT_EQ(update_records[i].configuration, &app_config);
        EXPECT_EQ(update_records[i].options, &app_options);
    }
    // The height is taken before reordering: Generic lists all but the ignored one.
    EXPECT_EQ(w.window_height, 50u + 117 + 55 + 75 + 75);
    EXPECT_EQ(w.window_title, "Drivolant - v6.13.2");
}

// Each case breaks one stage and leaves the others working. The scan count tells how far the run
// came: an inconsistent package stops it before the scan, the other failures strike after it.
TEST_F(RunSequence, EarlyStops) {
    const std::vector<std::string> resources = {"Insufficient resources to initialize application.",
                                                "End Timestamp"};
    const struct {
        const char* name;
        std::vector<std::string> missing_binary;
        int window_result;
        int failing_mutex_call;
        bool allocation_fails;
        std::vector<std::string> last_lines;
        int scans;
    } cases[] = {
        {"inconsistent package",
         {"absent.bin"},
         RUN_WINDOW_CLOSED,
         0,
         false,
         {"Binary is inconsistent. Packed binary absent.bin is configured but does not exist.",
          "Update application failed early due to issues with binary consistency.",
          "This update package is malformed, please ensure your file has not become corrupted.",
          "End Timestamp"},
         0},
        {"application mutex", {}, RUN_WINDOW_CLOSED, 2, false, resources, 1},
        {"record table", {}, RUN_WINDOW_CLOSED, 0, true, resources, 1},
        {"window class",
         {},
         RUN_WINDOW_REGISTER_FAILED,
         0,
         false,
         {"Failed to initialize the graphical user interface.",
          "Please run the update in silent mode by appending /s to the command line.",
          "End Timestamp"},
         1},
        {"window creation",
         {},
         RUN_WINDOW_CREATE_FAILED,
         0,
         false,
         {"Failed to create the graphical user interface.",
          "Please run the update in silent mode by appending /s to the command line."},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w = fake_world{};
        w.has_package = true;
        // Entry and image names match, so the package is consistent by default. Adding absent.bin
        // gives a second entry that no image answers to.
        w.entry_binaries = {"fw.bin"};
        w.packed_binaries = {"fw.bin"};
        if (!c.missing_binary.empty())
            w.entry_binaries.push_back(c.missing_binary[0]);
        w.device_states = {7, 8};
        w.window_result = c.window_result;
        w.failing_mutex_call = c.failing_mutex_call;
        w.allocation_fails = c.allocation_fails;
        // Customer 0 with a window ends with 0 in the tests above, so 1 marks the early stop.
        EXPECT_EQ(run(with_log()), 1);
        EXPECT_EQ(w.scans, c.scans);
        std::vector<std::string> all = lines();
        // Guards the step back from end(), which would leave the vector if the log were shorter
        // than the expected tail.
        ASSERT_GE(all.size(), c.last_lines.size());
        EXPECT_EQ(
            std::vector<std::string>(all.end() - static_cast<long>(c.last_lines.size()), all.end()),
            c.last_lines);
        std::filesystem::remove(log_path);
    }
}

TEST_F(RunSequence, WithoutALogMutexTheRunGoesOnUnlogged) {
    // The first mutex is the log's. Its loss costs only the log: level 0 and no file despite /log,
    // while the window still opens and the exit code still reflects the failed device.
    w.failing_mutex_call = 1;
    w.device_states = {5};
    EXPECT_EQ(run(with_log()), 1); // Ostrin, one failed device
    EXPECT_EQ(log_level, 0u);
    EXPECT_FALSE(std::filesystem::exists(log_path));
    EXPECT_EQ(w.mutex_calls, 2); // the application mutex is still created
    EXPECT_EQ(w.windows, 1);
}

} // namespace
