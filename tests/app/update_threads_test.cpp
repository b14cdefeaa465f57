// The control thread, the single-device thread and the power-state guard on simulated
// drives, with window operations that record what they are asked to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/engine/update_engine.h"
#include "app/engine/update_threads.h"
#include "app/engine/update_window.h"
#include "app/run_state.h"
#include "app/strategy.h"
#include "sim/drives/image.h"
#include "sim_fleet.h"
#include "support/log_capture.h"
#include "win/base.h"

namespace {

// What the threads asked of the window, one text per call, in order.
struct window_log {
    std::mutex lock;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
};
window_log* recorded = nullptr;
// Called with every text a label is given, after it was recorded.
std::function<void(const std::string&)> on_text;

std::string handle_name(win::HANDLE h) {
    return std::to_string(reinterpret_cast<uintptr_t>(h));
}

const update_window_ops recording_ops = {
    .set_font =
        [](win::HANDLE c, win::HANDLE f) {
            recorded->add("font " + handle_name(c) + " " + handle_name(f));
        },
    .set_text =
        [](win::HANDLE c, const char* t) {
            recorded->add("text " + handle_name(c) + " " + t);
            if (on_text)
                on_text(t);
        },
    .set_bar_position =
        [](win::HANDLE b, uint32_t p) {
            recorded->add("bar " + handle_name(b) + " " + std::to_string(p));
        },
    .set_bar_red = [](win::HANDLE b) { recorded->add("red " + handle_name(b)); },
    .show = [](win::HANDLE c,
               bool v) { recorded->add("show " + handle_name(c) + (v ? " on" : " off")); },
    // Enabling Exit while a device is still updating would let the user end the run
    // in the middle of a download: say so in the record.
    .enable_exit =
        [](bool e) {
            bool updating = false;
            for (uint32_t i = 0; i < update_record_count; ++i)
                updating |= record_state(&update_records[i]) == UPDATE_IN_PROGRESS;
            recorded->add(std::string(e ? "exit on" : "exit off") +
                          (e && updating ? " while updating" : ""));
        },
    .enable_close = [](bool e) { recorded->add(e ? "close on" : "close off"); },
    .close_main_window = [] { recorded->add("wm_close"); },
    // The window's thread carries out one request at a time; this lock stands in for it.
    .refresh_exit_controls =
        [] {
            static std::mutex window_thread;
            std::lock_guard<std::mutex> g(window_thread);
            update_exit_controls_refresh();
        },
};

win::HANDLE fake(uintptr_t n) {
    return reinterpret_cast<win::HANDLE>(n);
}

// Controls of record i: percent 10i+1, bar 10i+2, operation 10i+3, name 10i+4, start 10i+5.
void give_controls(update_record& r, uint32_t i) {
    r.percent_label = fake(10 * i + 11);
    r.progress_bar = fake(10 * i + 12);
    r.operation_label = fake(10 * i + 13);
    r.display_name_label = fake(10 * i + 14);
    r.start_button = fake(10 * i + 15);
}

using test_support::has_line;

size_t count_of(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

std::string nvme(const char* id, const char* model) {
    return std::string(R"({"kind": "nvme", "id": ")") + id + R"(", "model": ")" + model +
           R"(", "firmware": "KN800A12"})";
}

// Two NVMe drives the package updates and a SAS drive it does not, on Windows 10.
std::string fleet_text() {
    return R"({"controllers": [
        {"kind": "inbox_nvme", "disks": [{"drive": )" +
           nvme("n0", "KORVALE KV-N800 960GB") + R"(, "disk_number": 0}]},
        {"kind": "sas_hba", "disks": [{"drive": {"kind": "scsi", "id": "s1"}, "disk_number": 1}]},
        {"kind": "inbox_nvme", "disks": [{"drive": )" +
           nvme("n2", "KORVALE KV-N800 480GB") + R"(, "disk_number": 2}]}]})";
}

class UpdateThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        log_level = LOG_INFO;
        recorded = &window;
        update_window_install(&recording_ops);
        update_exit_controls_reset();
        update_window_fonts = {fake(1), fake(2)};
        image = kvsim::make_image({"KORVALE KV-N800*", {"KN800A12"}, "KN800A13", "", 8192});
        // Model 41, old 9, new 9, binary 32.
        entries.assign(2 * 91, 0);
        const char* models[] = {"KORVALE KV-N800 960GB", "KORVALE KV-N800 480GB"};
        for (int i = 0; i < 2; ++i) {
            std::memcpy(&entries[i * 91], models[i], std::strlen(models[i]));
            std::memcpy(&entries[i * 91 + 41], "KN800A12", 8);
            std::memcpy(&entries[i * 91 + 50], "KN800A13", 8);
            std::memcpy(&entries[i * 91 + 59], "img", 3);
        }
        binary = packed_binary{};
        std::snprintf(binary.name, sizeof binary.name, "img");
        binary.data = image.data();
        binary.size = static_cast<uint32_t>(image.size());
        app_config = update_config{};
        app_config.strategy = STRATEGY_MONB;
        app_config.strategy_data_count = 2;
        app_config.strategy_data = entries.data();
        app_config.binary_count = 1;
        app_config.binaries = &binary;
        app_run = run_state{};
        app_run.firmware_activate = 1;
        app_run.application_mutex = win::CreateMutexA(nullptr, win::FALSE, nullptr);
    }
    void TearDown() override {
        on_text = nullptr;
        update_exit_controls_pause = nullptr;
        update_start_thread = default_start;
        update_guard_calloc = std::calloc;
        update_window_install(nullptr);
        update_window_fonts = {};
        update_records = nullptr;
        update_record_count = 0;
        win::CloseHandle(app_run.application_mutex);
        app_run = run_state{};
        app_config = update_config{};
        log_level = 0;
    }
    // The records of the scanned devices, collected and reordered as the run does.
    void collect(fleet::scanned& s, bool with_controls) {
        records.assign(s.count(), update_record{});
        for (uint32_t i = 0; i < s.count(); ++i) {
            records[i] = fleet::record_for(s.device(i), &app_config, &app_options);
            strategy_collect_device_information(&records[i]);
        }
        run_reorder_records(records.data(), s.count());
        for (uint32_t i = 0; with_controls && i < s.count(); ++i)
            give_controls(records[i], i);
        update_records = records.data();
        update_record_count = s.count();
    }

    window_log window;
    decltype(update_start_thread) default_start = update_start_thread;
    std::vector<uint8_t> image, entries;
    packed_binary binary{};
    std::vector<update_record> records;
    log_capture capture;
};

TEST_F(UpdateThreads, ControlThreadUpdatesTheApplicableDevicesInOrder) {
    fleet::scanned s(fleet_text());
    collect(s, true);
    ASSERT_EQ(records[0].state, UPDATE_APPLICABLE);
    ASSERT_EQ(records[1].state, UPDATE_APPLICABLE);
    ASSERT_EQ(records[2].state, UPDATE_NOT_APPLICABLE);
    app_run.profile = run_edition_profile(EDITION_BREM, 0);

    update_run_control_thread();

    EXPECT_EQ(records[0].state, UPDATE_SUCCEEDED);
    EXPECT_EQ(records[1].state, UPDATE_SUCCEEDED);
    EXPECT_EQ(fleet::revision_of("n0"), "KN800A13");
    EXPECT_EQ(fleet::revision_of("n2"), "KN800A13");
    EXPECT_TRUE(has_line("Device 2 skipped, device was not ready for update.\n"));
    EXPECT_TRUE(has_line("Starting device update thread 1  on device " +
                         std::string(records[1].display_name) + ".\n"));
    EXPECT_TRUE(has_line("Device " + std::string(records[0].display_name) +
                         " operation result: Firmware update successful.\n"));

    const std::vector<std::string> calls = window.snapshot();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "close off");
    EXPECT_EQ(calls[1], "exit off");
    EXPECT_EQ(calls[calls.size() - 2], "close on");
    EXPECT_EQ(calls.back(), "exit on"); // Brem does not close the window itself
    // The poll's last look shows 100; the control thread sets font and text directly.
    EXPECT_EQ(count_of(calls, "bar 12 100"), 1u);
    EXPECT_EQ(count_of(calls, "text 11 100% complete"), 1u);
    EXPECT_EQ(count_of(calls, "text 13 Firmware update successful."), 1u);
    EXPECT_EQ(count_of(calls, "text 23 Firmware update successful."), 1u);
    EXPECT_EQ(count_of(calls, "text 33 Firmware update successful."), 0u);
    EXPECT_EQ(count_of(calls, "text 13 " + std::string(255, ' ')), 1u);
}

TEST_F(UpdateThreads, ControlThreadClosesTheWindowUnderAutoClose) {
    fleet::scanned s(fleet_text());
    collect(s, false);
    app_run.profile = run_edition_profile(EDITION_OSTRIN, 0);
    update_run_control_thread();
    const std::vector<std::string> calls = window.snapshot();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "wm_close");
    // Without controls nothing but the window-wide calls is made.
    EXPECT_EQ(calls.size(), 5u);
    EXPECT_TRUE(
        has_line("Sending a message to shut down the GUI now that updates are complete.\n"));
}

TEST_F(UpdateThreads, SingleDeviceThreadShowsStepsAndTheResult) {
    fleet::scanned s(fleet_text());
    collect(s, true);
    win::HANDLE t = win::CreateThread(nullptr, 0, update_single_device_thread,
                                      reinterpret_cast<win::LPVOID>(uintptr_t{0}), 0, nullptr);
    ASSERT_NE(t, nullptr);
    win::WaitForSingleObject(t, win::INFINITE);
    win::CloseHandle(t);
    EXPECT_EQ(records[0].state, UPDATE_SUCCEEDED);
    const std::vector<std::string> calls = window.snapshot();
    const std::vector<std::string> head(calls.begin(), calls.begin() + 4);
    EXPECT_EQ(head,
              (std::vector<std::string>{"close off", "exit off", "show 15 off", "show 11 on"}));
    EXPECT_EQ(count_of(calls, "text 13 Updating from KN800A12 to KN800A13..."), 1u);
    EXPECT_EQ(count_of(calls, "text 13 Firmware update to revision KN800A13 successful."), 1u);
    // The display name is shown again, refreshed, in the bold font.
    EXPECT_EQ(count_of(calls, "text 14 " + std::string(records[0].display_name)), 1u);
    EXPECT_NE(std::string(records[0].display_name).find("FW: KN800A13"), std::string::npos);
    EXPECT_EQ(count_of(calls, "font 14 2"), 2u);
    EXPECT_EQ(count_of(calls, "red 12"), 0u);
    EXPECT_EQ(calls.back(), "exit on");
    EXPECT_TRUE(has_line("Device update thread completed.\n"));
}

TEST_F(UpdateThreads, SingleDeviceThreadFailureTurnsTheBarRed) {
    fleet::scanned s(fleet_text());
    collect(s, true);
    kvsim::find_drive("n0")->faults.fail_opcode = 0x10; // every commit fails
    update_single_device_thread(reinterpret_cast<win::LPVOID>(uintptr_t{0}));
    EXPECT_EQ(records[0].state, UPDATE_FAILED);
    const std::vector<std::string> calls = window.snapshot();
    EXPECT_EQ(count_of(calls, "text 13 Firmware update FAILED."), 1u);
    EXPECT_EQ(count_of(calls, "red 12"), 1u);
}

// Two Start buttons: the exit controls are disabled by the first thread and enabled
// by the last to finish, once each.
TEST_F(UpdateThreads, ConcurrentSingleDeviceThreadsOnDifferentDrives) {
    fleet::scanned s(fleet_text());
    collect(s, true);
    // The two updates overlap: a thread that is about to start its engine waits until
    // the other thread has taken its record too, so neither can end before the other
    // began, however the threads are scheduled.
    static update_record* both;
    both = records.data();
    on_text = [](const std::string& text) {
        if (text.rfind("Updating from", 0) != 0)
            return;
        while (record_state(&both[0]) == UPDATE_APPLICABLE ||
               record_state(&both[1]) == UPDATE_APPLICABLE)
            win::Sleep(1);
    };
    win::HANDLE threads[2];
    for (uintptr_t i = 0; i < 2; ++i) {
        threads[i] = win::CreateThread(nullptr, 0, update_single_device_thread,
                                       reinterpret_cast<win::LPVOID>(i), 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    for (win::HANDLE t : threads) {
        win::WaitForSingleObject(t, win::INFINITE);
        win::CloseHandle(t);
    }
    EXPECT_EQ(record_state(&records[0]), UPDATE_SUCCEEDED);
    EXPECT_EQ(record_state(&records[1]), UPDATE_SUCCEEDED);
    const std::vector<std::string> calls = window.snapshot();
    // The other thread's first window call may come before the first thread's; the
    // exit controls are switched once each way all the same.
    const auto first_off = std::find(calls.begin(), calls.end(), "close off");
    EXPECT_LT(first_off, std::find(calls.begin(), calls.end(), "exit on"));
    EXPECT_EQ(count_of(calls, "close off"), 1u);
    EXPECT_EQ(count_of(calls, "exit off"), 1u);
    EXPECT_EQ(count_of(calls, "close on"), 1u);
    EXPECT_EQ(count_of(calls, "exit on"), 1u);
    EXPECT_EQ(calls.back(), "exit on");
    // However the two overlapped, Exit was never enabled while a device was updating.
    EXPECT_EQ(count_of(calls, "exit on while updating"), 0u);
}

// What Exit was last set to in `calls`: "exit on", "exit off", or "" when never set.
std::string last_exit(const std::vector<std::string>& calls) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->rfind("exit o", 0) == 0)
            return *it;
    return "";
}

// One thread ends as another begins: A has counted itself out and is held before the
// window hears of it; B begins meanwhile and starts updating; then A goes on. Whatever
// A does late, Exit stays disabled while B updates and comes back when B ends.
TEST_F(UpdateThreads, SingleDeviceThreadEndingAsAnotherBegins) {
    fleet::scanned s(fleet_text());
    collect(s, true);
    struct meeting {
        std::mutex lock;
        std::condition_variable changed;
        bool b_started = false, b_updating = false, checked = false;
        win::HANDLE b = nullptr;
    };
    static meeting* m;
    meeting here;
    m = &here;
    static update_record* a;
    a = &records[0];
    update_exit_controls_pause = [](const update_record* record, bool began) {
        if (record != a || began)
            return;
        {
            std::lock_guard<std::mutex> g(m->lock);
            m->b_started = true;
        }
        m->b = win::CreateThread(nullptr, 0, update_single_device_thread,
                                 reinterpret_cast<win::LPVOID>(uintptr_t{1}), 0, nullptr);
        std::unique_lock<std::mutex> g(m->lock);
        m->changed.wait(g, [] { return m->b_updating || m->b == nullptr; });
    };
    // B, once it shows that it updates, waits until the test has looked at Exit.
    on_text = [](const std::string& text) {
        std::unique_lock<std::mutex> g(m->lock);
        if (!m->b_started || text.rfind("Updating from", 0) != 0)
            return;
        m->b_updating = true;
        m->changed.notify_all();
        m->changed.wait(g, [] { return m->checked; });
    };
    update_single_device_thread(reinterpret_cast<win::LPVOID>(uintptr_t{0}));
    ASSERT_NE(here.b, nullptr);
    const std::string while_b_updates = last_exit(window.snapshot());
    {
        std::lock_guard<std::mutex> g(here.lock);
        here.checked = true;
    }
    here.changed.notify_all();
    win::WaitForSingleObject(here.b, win::INFINITE);
    win::CloseHandle(here.b);

    EXPECT_EQ(while_b_updates, "exit off");
    EXPECT_EQ(record_state(&records[0]), UPDATE_SUCCEEDED);
    EXPECT_EQ(record_state(&records[1]), UPDATE_SUCCEEDED);
    const std::vector<std::string> calls = window.snapshot();
    EXPECT_EQ(last_exit(calls), "exit on");
    EXPECT_EQ(calls.back(), "exit on");
    EXPECT_EQ(count_of(calls, "exit on while updating"), 0u);
    EXPECT_EQ(
        count_of(log_capture::lines(), "Disabling Exit button and Close control during update.\n"),
        1u);
    EXPECT_EQ(count_of(log_capture::lines(),
                       "Enabling Exit button and Close control now that updates are complete.\n"),
              1u);
}

// A Start click whose thread would not start: the device failed, its row and the log
// say so, nothing else is touched, and a later click's thread updates it after all.
TEST_F(UpdateThreads, SingleDeviceThreadThatDidNotStart) {
    fleet::scanned s(fleet_text());
    collect(s, true);
    log_capture::lines().clear();                             // the collection's lines
    update_single_device_not_started(update_record_count, 8); // no such record: nothing
    EXPECT_TRUE(window.snapshot().empty());
    EXPECT_TRUE(log_capture::lines().empty());

    update_single_device_not_started(0, 8);
    EXPECT_EQ(record_state(&records[0]), UPDATE_FAILED);
    EXPECT_EQ(record_state(&records[1]), UPDATE_APPLICABLE);
    EXPECT_EQ(log_capture::lines(),
              (std::vector<std::string>{"Failed to start the update thread on device " +
                                        std::string(records[0].display_name) + ", error 8.\n"}));
    EXPECT_EQ(window.snapshot(),
              (std::vector<std::string>{"font 13 1", "text 13 " + std::string(127, ' '),
                                        "font 13 1", "text 13 Firmware update FAILED."}));
    EXPECT_EQ(fleet::revision_of("n0"), "KN800A12");

    update_single_device_thread(reinterpret_cast<win::LPVOID>(uintptr_t{0}));
    EXPECT_EQ(record_state(&records[0]), UPDATE_SUCCEEDED);
    EXPECT_EQ(fleet::revision_of("n0"), "KN800A13");
    EXPECT_EQ(window.snapshot().back(), "exit on");
}

// The control thread would not start: every applicable device failed and its row says
// so; the others keep their state and their text.
TEST_F(UpdateThreads, ControlThreadThatDidNotStart) {
    fleet::scanned s(fleet_text());
    collect(s, true);
    log_capture::lines().clear(); // the collection's lines
    app_run.profile = run_edition_profile(EDITION_OSTRIN, 0);
    update_control_thread_not_started(8);
    EXPECT_EQ(record_state(&records[0]), UPDATE_FAILED);
    EXPECT_EQ(record_state(&records[1]), UPDATE_FAILED);
    EXPECT_EQ(record_state(&records[2]), UPDATE_NOT_APPLICABLE);
    EXPECT_EQ(log_capture::lines(),
              (std::vector<std::string>{"Failed to start the device update control thread, "
                                        "error 8.\n"}));
    const std::vector<std::string> calls = window.snapshot();
    EXPECT_EQ(count_of(calls, "text 13 Firmware update FAILED."), 1u);
    EXPECT_EQ(count_of(calls, "text 23 Firmware update FAILED."), 1u);
    EXPECT_EQ(calls.size(), 8u); // font, blanks, font, text for each of the two rows
    EXPECT_TRUE(fleet::firmware_events().empty());
}

// A record the guard qualifies: NVMe, Intel RST and a RAID member, built by hand on the
// in-box NVMe route, whose driver answers Get Features and refuses Set Features.
TEST_F(UpdateThreads, ControlThreadGuardStoresAPowerStateAndReportsAFailedRestore) {
    fleet::scanned s(fleet_text());
    collect(s, false);
    for (int i : {0, 1}) {
        records[i].device->conn.driver = INTEL_RST;
        records[i].device->conn.type = CONN_CSMI;
        records[i].device->csmi.raid_member = 1;
    }
    records[1].state = UPDATE_NOT_APPLICABLE; // guarded, but not updated
    app_run.profile = run_edition_profile(EDITION_OSTRIN, 0);

    update_run_control_thread();

    EXPECT_TRUE(has_line("Storing and disabling APST configuration on device " +
                         std::string(records[0].display_name) + ".\n"));
    EXPECT_TRUE(has_line("Stored APST Configuration\n"));
    EXPECT_TRUE(has_line("APSTE: 1h\n"));
    EXPECT_TRUE(has_line("Failed to disable device APST.\n"));
    EXPECT_TRUE(has_line("Failed to reset device APST configuration, please reboot the system.\n"));
    // A failed restore makes even the device that was not updated need a reboot.
    EXPECT_EQ(records[1].state, UPDATE_REBOOT_REQUIRED);
    EXPECT_EQ(records[0].state, UPDATE_REBOOT_REQUIRED);
    EXPECT_EQ(fleet::revision_of("n0"), "KN800A13");
    EXPECT_EQ(fleet::revision_of("n2"), "KN800A12");
}

TEST_F(UpdateThreads, ControlThreadGuardLeavesADeviceWhosePowerStateCannotBeRead) {
    fleet::scanned s(fleet_text());
    collect(s, false);
    records[0].device->conn.driver = INTEL_RST;
    records[0].device->conn.type = CONN_CSMI;
    records[0].device->csmi.raid_member = 1;
    kvsim::find_drive("n0")->faults.fail_opcode = 0x0A; // Get Features
    app_run.profile = run_edition_profile(EDITION_OSTRIN, 0);
    update_run_control_thread();
    EXPECT_TRUE(has_line("Failed to store device APST.\n"));
    EXPECT_FALSE(has_line("Resetting device APST configuration on device " +
                          std::string(records[0].display_name) + ".\n"));
    EXPECT_EQ(records[0].state, UPDATE_SUCCEEDED);
}

TEST_F(UpdateThreads, ControlThreadGuardGoesOnWhenTheCheckReadFails) {
    fleet::scanned s(fleet_text());
    collect(s, false);
    records[0].device->conn.driver = INTEL_RST;
    records[0].device->conn.type = CONN_CSMI;
    records[0].device->csmi.raid_member = 1;
    // The guard's Identify and first Get Features pass; its check read after the
    // disabling fails (the Set Features itself never reaches the drive on this route).
    kvsim::find_drive("n0")->faults.commands_seen = 0;
    kvsim::find_drive("n0")->faults.fail_nth = 3;
    app_run.profile = run_edition_profile(EDITION_OSTRIN, 0);
    update_run_control_thread();
    EXPECT_TRUE(has_line("Stored APST Configuration\n"));
    EXPECT_TRUE(has_line("Failed to pull APST feature to check that it is disabled.\n"));
    EXPECT_FALSE(has_line("Disabled APST Configuration\n"));
    EXPECT_EQ(records[0].state, UPDATE_REBOOT_REQUIRED); // its restore fails on this route
    EXPECT_EQ(fleet::revision_of("n0"), "KN800A13");
}

TEST_F(UpdateThreads, ControlThreadWithoutThreadsDoesTheWorkItself) {
    fleet::scanned s(fleet_text());
    collect(s, false);
    app_run.profile = run_edition_profile(EDITION_GENERIC, 1);
    update_start_thread = [](win::LPTHREAD_START_ROUTINE, win::LPVOID) -> win::HANDLE {
        return nullptr;
    };
    update_run_control_thread();
    EXPECT_EQ(records[0].state, UPDATE_SUCCEEDED);
    EXPECT_EQ(records[1].state, UPDATE_SUCCEEDED);
    EXPECT_EQ(records[0].progress, 1.0);
    EXPECT_TRUE(has_line("Device update control thread completed.\n"));
}

TEST_F(UpdateThreads, ControlThreadGuardWithoutMemoryFailsEveryApplicableDevice) {
    fleet::scanned s(fleet_text());
    collect(s, false);
    app_run.profile = run_edition_profile(EDITION_OSTRIN, 0);
    update_guard_calloc = [](size_t count, size_t size) -> void* {
        return size == sizeof(uint32_t) ? nullptr : std::calloc(count, size);
    };
    update_run_control_thread();
    EXPECT_EQ(records[0].state, UPDATE_FAILED);
    EXPECT_EQ(records[1].state, UPDATE_FAILED);
    EXPECT_EQ(records[2].state, UPDATE_NOT_APPLICABLE);
    EXPECT_TRUE(fleet::firmware_events().empty());
    EXPECT_TRUE(has_line("Failed to allocate system resources for update.\n"));
    EXPECT_TRUE(has_line("Update thread aborted."));
    EXPECT_EQ(window.snapshot(),
              (std::vector<std::string>{"close off", "exit off", "close on", "exit on"}));
}

// The application mutex becomes unusable at one of the thread's three waits: the
// first (before the update), the one after a step, the one before enabling Exit.
struct DeadlockCase {
    const char* name;
    const char* close_on_text; // the mutex handle goes when this text is shown; null: at once
    uint32_t state;
    const char* line;
    bool red;
    bool exit_enabled;
};

void PrintTo(const DeadlockCase& c, std::ostream* os) {
    *os << c.name;
}

class SingleDeviceThreadDeadlock : public UpdateThreads,
                                   public ::testing::WithParamInterface<DeadlockCase> {};

TEST_P(SingleDeviceThreadDeadlock, IsReportedAndLeavesTheControlsAsTheyAre) {
    const DeadlockCase& c = GetParam();
    fleet::scanned s(fleet_text());
    collect(s, true);
    static win::HANDLE* mutex;
    static const char* trigger;
    mutex = &app_run.application_mutex;
    trigger = c.close_on_text;
    if (trigger == nullptr) {
        win::CloseHandle(app_run.application_mutex);
    } else {
        on_text = [](const std::string& text) {
            if (text.rfind(trigger, 0) == 0)
                win::CloseHandle(*mutex);
        };
    }
    update_single_device_thread(reinterpret_cast<win::LPVOID>(uintptr_t{0}));
    app_run.application_mutex = win::CreateMutexA(nullptr, win::FALSE, nullptr);

    EXPECT_EQ(records[0].state, c.state);
    EXPECT_TRUE(has_line(c.line)) << log_capture::text();
    const std::vector<std::string> calls = window.snapshot();
    EXPECT_EQ(count_of(calls, "red 12"), c.red ? 1u : 0u);
    EXPECT_EQ(count_of(calls, "exit on"), c.exit_enabled ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SingleDeviceThreadDeadlock,
    ::testing::Values(
        DeadlockCase{"BeforeTheUpdate", nullptr, UPDATE_APPLICABLE,
                     "Please attempt to run the application again to update firmware.\n", false,
                     false},
        DeadlockCase{"AfterTheStep", "Updating from", UPDATE_SUCCEEDED,
                     "Please attempt to run the application again to update firmware.\n", true,
                     false},
        DeadlockCase{"BeforeEnablingExit", "Firmware update to revision", UPDATE_SUCCEEDED,
                     "If it is safe, you may close the application via Task Manager.\n", false,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetLabelText, BlanksThenTheTextCutTo127) {
    window_log window;
    recorded = &window;
    update_window_install(&recording_ops);
    set_label_text(fake(7), std::string(200, 'x').c_str(), fake(3));
    set_label_text(nullptr, "no control", fake(3));
    update_window_install(nullptr);
    EXPECT_EQ(window.snapshot(),
              (std::vector<std::string>{"font 7 3", "text 7 " + std::string(127, ' '), "font 7 3",
                                        "text 7 " + std::string(127, 'x')}));
}

} // namespace
