// The control thread, the single-device thread, their progress poll and the power-state
// guard around the control thread's updates.
#include "app/engine/update_threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/engine/update_engine.h"
#include "app/engine/update_window.h"
#include "app/run_state.h"
#include "app/strategy.h"
#include "common/log.h"
#include "win/base.h"
#include "yadl/yadl_dev.h"
#include "yextnvme/yextnvme.h"

void* (*update_guard_calloc)(size_t count, size_t size) = std::calloc;
void (*update_exit_controls_pause)(const update_record* record, bool began) = nullptr;

namespace {

constexpr win::DWORD POLL_PERIOD_MS = 500;
constexpr uint8_t FEATURE_APST = 0x0C;
constexpr uint32_t APST_SIZE = 256;

// Starts the engine on a thread of its own and shows its progress every 500 ms until
// it has reported 1.0. The wait between two looks ends early when the engine ends,
// so a device's update ends when its engine does, not up to half a second later.
void run_engine_and_poll(update_record* record, bool direct_label) {
    win::HANDLE engine = update_start_thread(update_device_firmware_thread, record);
    if (engine == nullptr)
        update_device_firmware(record); // no thread to be had: run it here
    for (;;) {
        const auto percent = static_cast<uint32_t>(record_progress(record) * 100.0);
        update_window_set_bar_position(record->progress_bar, percent);
        char text[32];
        std::snprintf(text, sizeof text, "%u%% complete", percent);
        if (direct_label) {
            update_window_set_font(record->percent_label, update_window_fonts.normal);
            update_window_set_text(record->percent_label, text);
        } else {
            set_label_text(record->percent_label, text, update_window_fonts.normal);
        }
        if (percent >= 100)
            break;
        if (engine == nullptr ||
            win::WaitForSingleObject(engine, POLL_PERIOD_MS) == win::WAIT_FAILED)
            win::Sleep(POLL_PERIOD_MS);
    }
    if (engine != nullptr)
        win::CloseHandle(engine);
}

void set_exit_controls(bool enabled) {
    update_window_enable_close(enabled);
    update_window_enable_exit(enabled);
}

// The power-state guard's copies, one per record, while the control thread runs.
struct apst_store {
    uint8_t* data;    // count x 256 bytes
    uint32_t* dword0; // count
    bool* taken;      // count
};

bool apst_qualifies(yadl_dev* dev) {
    if (!yadl_dev_is_nvme(dev) || !yadl_dev_is_intel_rst(dev) || !yadl_dev_is_raid_member(dev))
        return false;
    error_record err{};
    uint8_t id[NVME_IDENTIFY_SIZE] = {};
    uint8_t apsta = 0;
    if (yextnvme_execute_identify_controller(&err, dev, id, sizeof id) != 0 ||
        yextnvme_identify_controller_parse_apst_support(&err, &apsta, id, sizeof id) != 0)
        return false;
    return (apsta & 1) != 0;
}

void log_apst(const char* headline, uint32_t dword0, const uint8_t* data) {
    if (log_level < LOG_INFO)
        return;
    log_printf("%s\n", headline);
    log_printf("APSTE: %xh\n", dword0);
    log_hex_dump("Power Level Configuration", data, APST_SIZE);
}

void apst_store_and_disable(apst_store* store) {
    for (uint32_t i = 0; i < update_record_count; ++i) {
        update_record* record = &update_records[i];
        if (!apst_qualifies(record->device))
            continue;
        if (log_level >= LOG_INFO)
            log_printf("Storing and disabling APST configuration on device %s.\n",
                       record->display_name);
        error_record err{};
        uint8_t* copy = store->data + static_cast<size_t>(i) * APST_SIZE;
        if (yextnvme_execute_get_features(&err, record->device, FEATURE_APST, 0, 0, copy, APST_SIZE,
                                          &store->dword0[i]) != 0) {
            if (log_level >= LOG_INFO)
                log_printf("Failed to store device APST.\n");
            continue;
        }
        store->taken[i] = true;
        log_apst("Stored APST Configuration", store->dword0[i], copy);
        uint8_t zero[APST_SIZE] = {};
        if (yextnvme_execute_set_features(&err, record->device, 0, FEATURE_APST, 0, 0, zero,
                                          APST_SIZE) != 0 &&
            log_level >= LOG_INFO)
            log_printf("Failed to disable device APST.\n");
        uint8_t now[APST_SIZE] = {};
        uint32_t dword0 = 0;
        if (yextnvme_execute_get_features(&err, record->device, FEATURE_APST, 0, 0, now, APST_SIZE,
                                          &dword0) != 0) {
            if (log_level >= LOG_INFO)
                log_printf("Failed to pull APST feature to check that it is disabled.\n");
            continue;
        }
        log_apst("Disabled APST Configuration", dword0, now);
    }
}

void apst_restore(apst_store* store) {
    for (uint32_t i = 0; i < update_record_count; ++i) {
        update_record* record = &update_records[i];
        if (!store->taken[i] || !apst_qualifies(record->device))
            continue;
        if (log_level >= LOG_INFO)
            log_printf("Resetting device APST configuration on device %s.\n", record->display_name);
        error_record err{};
        uint8_t* copy = store->data + static_cast<size_t>(i) * APST_SIZE;
        if (yextnvme_execute_set_features(&err, record->device, 0, FEATURE_APST, 0,
                                          store->dword0[i], copy, APST_SIZE) != 0) {
            if (log_level >= LOG_INFO)
                log_printf("Failed to reset device APST configuration, please reboot the "
                           "system.\n");
            if (record_state(record) != UPDATE_FAILED)
                record_set_state(record, UPDATE_REBOOT_REQUIRED);
        }
        uint8_t now[APST_SIZE] = {};
        uint32_t dword0 = 0;
        if (yextnvme_execute_get_features(&err, record->device, FEATURE_APST, 0, 0, now, APST_SIZE,
                                          &dword0) != 0) {
            if (log_level >= LOG_INFO)
                log_printf("Failed to pull APST feature to check feature restoration.\n");
            continue;
        }
        log_apst("Restored APST Configuration", dword0, now);
    }
}

const char* control_result_text(uint32_t state, char* buffer, size_t size) {
    switch (state) {
    case UPDATE_SUCCEEDED:
        return "Firmware update successful.";
    case UPDATE_FAILED:
        return "Firmware update FAILED.";
    case UPDATE_REBOOT_REQUIRED:
        return "Firmware update requires reboot.";
    default:
        std::snprintf(buffer, size, "Firmware update complete (%d).", static_cast<int>(state));
        return buffer;
    }
}

// Single-device threads between their begin and their end. The record states cannot
// tell: while a device's update runs, the engine moves its state away from
// UPDATE_IN_PROGRESS. Changed under the application mutex, together with the record
// it marks; read without it by the window's thread, which must not wait on a lock
// that is held across the strategy's reads of a drive. Relaxed is enough: the count
// publishes nothing else, and the order that matters comes from the send that follows
// every change. The change is sequenced before the send, the window system hands the
// send over through its queue's lock, so the handler's load happens after the change
// and reads it or a later value.
std::atomic<uint32_t> single_device_threads_running{0};

// What Exit and Close last showed by the window's thread's doing: only that thread
// reads and writes it (tests stand in for it under a lock of their own).
bool exit_controls_shown_enabled = true;

bool lock_application() {
    return win::WaitForSingleObject(app_run.application_mutex, win::INFINITE) == win::WAIT_OBJECT_0;
}

void unlock_application() {
    win::ReleaseMutex(app_run.application_mutex);
}

void log_deadlock(const update_record* record) {
    if (log_level >= LOG_ERROR) {
        log_printf("Application deadlock - fail operation %s on device %s.\n",
                   record->operation_text, record->display_name);
        log_printf("Please attempt to run the application again to update firmware.\n");
    }
}

// The command-line strategy has no revisions to name.
const char* text_of(const char* text) {
    return text != nullptr ? text : "";
}

bool is_dfmonmb(const update_record* record) {
    return record->configuration->strategy == STRATEGY_DFMONMB;
}

// The single-device thread's steps. The window is only ever touched with the
// application mutex released: its operations are sends to the main thread, and a
// thread that waited on the window while holding the mutex would hold up every other
// update thread's decisions for as long as the window is busy.

// Asks the window's thread to bring Exit and Close up to the threads running now. The
// thread does not decide "first" or "last" itself: between such a decision and its
// window call another thread can begin or end, and a late call would then undo the
// other's (Exit enabled while a device updates). The window's thread reads the count
// when it handles the request, so the last request handled always sets the current
// state.
void single_device_counted(const update_record* record, bool began) {
    if (update_exit_controls_pause != nullptr)
        update_exit_controls_pause(record, began);
    update_window_refresh_exit_controls();
}

// Marks the device in progress and counts the thread in; while any is counted, Exit and
// Close are disabled. False when the mutex could not be had (the row then says the
// update failed).
bool single_device_begin(update_record* record) {
    if (!lock_application()) {
        log_deadlock(record);
        set_label_text(record->operation_label, "Firmware update FAILED.",
                       update_window_fonts.normal);
        return false;
    }
    single_device_threads_running.fetch_add(1, std::memory_order_relaxed);
    record_set_state(record, UPDATE_IN_PROGRESS);
    unlock_application();
    single_device_counted(record, true);
    update_window_show(record->start_button, false);
    update_window_show(record->percent_label, true);
    return true;
}

void single_device_updating_text(const update_record* record, uint32_t step, char* text,
                                 size_t size) {
    if (is_dfmonmb(record))
        std::snprintf(text, size, "%s", "Updating firmware...");
    else if (record->step_count <= 1)
        std::snprintf(text, size, "Updating from %s to %s...", text_of(record->source_firmware),
                      text_of(record->target_firmware));
    else
        std::snprintf(text, size, "Step %d: Updating from %s to %s...", static_cast<int>(step + 1),
                      text_of(record->source_firmware), text_of(record->target_firmware));
}

// Resets the row for the step (`step` counts from 0) and runs the engine through it.
void single_device_run_step(update_record* record, uint32_t step) {
    const win::HANDLE normal = update_window_fonts.normal;
    update_window_set_bar_position(record->progress_bar, 0);
    set_label_text(record->percent_label, "0% complete", normal);
    if (log_level >= LOG_INFO) {
        log_printf("Device %s operation: %s\n", record->display_name, record->operation_text);
        log_printf("Beginning update on %s.\n", record->display_name);
    }
    char updating[400];
    single_device_updating_text(record, step, updating, sizeof updating);
    set_label_text(record->operation_label, updating, normal);
    if (log_level >= LOG_INFO)
        log_printf("Starting single device update thread on device %s.\n", record->display_name);
    run_engine_and_poll(record, false);
}

// Under the application mutex, after `steps_done` steps: a succeeded step re-reads the
// device, and while steps remain the device is matched again for the next one.
void single_device_take_step_result(update_record* record, uint32_t steps_done) {
    if (record_state(record) != UPDATE_SUCCEEDED)
        return;
    strategy_collect_device_data(record);
    if (steps_done < record->step_count) {
        strategy_collect_operation_state(record);
        record_set_state(record, record_state(record) == UPDATE_APPLICABLE ? UPDATE_IN_PROGRESS
                                                                           : UPDATE_FAILED);
        record_set_progress(record, 0.0);
    }
}

// Runs the steps while the device stays in progress; `step` ends as the number of steps
// run. False when the mutex could not be had (the row then shows the failure).
bool single_device_run_steps(update_record* record, uint32_t* step) {
    do {
        single_device_run_step(record, *step);
        ++*step;
        if (!lock_application()) {
            log_deadlock(record);
            set_label_text(record->operation_label, "Firmware update FAILED.",
                           update_window_fonts.normal);
            update_window_set_bar_red(record->progress_bar);
            return false;
        }
        single_device_take_step_result(record, *step);
        unlock_application();
        set_label_text(record->display_name_label, record->display_name, update_window_fonts.bold);
    } while (record_state(record) == UPDATE_IN_PROGRESS);
    return true;
}

// The row's last text after `steps` steps.
void single_device_result_text(const update_record* record, uint32_t state, uint32_t steps,
                               char* text, size_t size) {
    switch (state) {
    case UPDATE_SUCCEEDED:
        if (is_dfmonmb(record))
            std::snprintf(text, size, "%s", "Firmware update successful.");
        else
            std::snprintf(text, size, "Firmware update to revision %s successful.",
                          text_of(record->target_firmware));
        break;
    case UPDATE_FAILED:
        if (record->step_count > 1)
            std::snprintf(text, size, "Firmware update FAILED. (Step %d/%d)",
                          static_cast<int>(steps), static_cast<int>(record->step_count));
        else
            std::snprintf(text, size, "%s", "Firmware update FAILED.");
        break;
    case UPDATE_REBOOT_REQUIRED:
        if (is_dfmonmb(record))
            std::snprintf(text, size, "%s", "Firmware update requires reboot.");
        else
            std::snprintf(text, size, "Firmware update to revision %s requires reboot.",
                          text_of(record->target_firmware));
        break;
    default:
        std::snprintf(text, size, "Firmware update complete (%d).", static_cast<int>(state));
        break;
    }
}

void single_device_show_result(update_record* record, uint32_t steps) {
    if (log_level >= LOG_INFO)
        log_printf("Device update thread on device %s completed.\n", record->display_name);
    char result[400];
    const uint32_t state = record_state(record);
    single_device_result_text(record, state, steps, result, sizeof result);
    if (state == UPDATE_FAILED)
        update_window_set_bar_red(record->progress_bar);
    set_label_text(record->operation_label, result, update_window_fonts.normal);
    if (log_level >= LOG_INFO)
        log_printf("Device %s operation result: %s\n", record->display_name, result);
}

// Counts the thread out; the last of the running threads gives Exit and Close back.
void single_device_end(update_record* record) {
    if (!lock_application()) {
        if (log_level >= LOG_ERROR) {
            log_printf("Application deadlock - operation %s on device %s completed but we will "
                       "not enable exit.\n",
                       record->operation_text, record->display_name);
            log_printf("If it is safe, you may close the application via Task Manager.\n");
        }
        return;
    }
    single_device_threads_running.fetch_sub(1, std::memory_order_relaxed);
    unlock_application();
    single_device_counted(record, false);
    if (log_level >= LOG_INFO)
        log_printf("Device update thread completed.\n");
}

} // namespace

void update_exit_controls_refresh() {
    const bool enable = single_device_threads_running.load(std::memory_order_relaxed) == 0;
    if (enable == exit_controls_shown_enabled)
        return;
    exit_controls_shown_enabled = enable;
    if (log_level >= LOG_INFO) {
        if (enable)
            log_printf("Enabling Exit button and Close control now that updates are complete.\n");
        else
            log_printf("Disabling Exit button and Close control during update.\n");
    }
    set_exit_controls(enable);
}

void update_exit_controls_reset() {
    single_device_threads_running.store(0, std::memory_order_relaxed);
    exit_controls_shown_enabled = true;
}

void update_single_device_not_started(uint32_t record_number, win::DWORD error) {
    if (record_number >= update_record_count)
        return;
    // No thread works on the record: its start is what failed, and a click on a Start
    // button whose thread did start never gets here.
    update_record* record = &update_records[record_number];
    if (log_level >= LOG_ERROR)
        log_printf("Failed to start the update thread on device %s, error %u.\n",
                   record->display_name, static_cast<unsigned>(error));
    record_set_state(record, UPDATE_FAILED);
    set_label_text(record->operation_label, "Firmware update FAILED.", update_window_fonts.normal);
}

void update_control_thread_not_started(win::DWORD error) {
    if (log_level >= LOG_ERROR)
        log_printf("Failed to start the device update control thread, error %u.\n",
                   static_cast<unsigned>(error));
    for (uint32_t i = 0; i < update_record_count; ++i) {
        update_record* record = &update_records[i];
        if (record_state(record) != UPDATE_APPLICABLE)
            continue;
        record_set_state(record, UPDATE_FAILED);
        set_label_text(record->operation_label, "Firmware update FAILED.",
                       update_window_fonts.normal);
    }
}

void set_label_text(win::HANDLE label, const char* text, win::HANDLE font) {
    char blanks[128];
    std::memset(blanks, ' ', 127);
    blanks[127] = '\0';
    update_window_set_font(label, font);
    update_window_set_text(label, blanks);
    // At most 127 characters of the text are kept.
    char shown[128] = {};
    std::memcpy(shown, text, strnlen(text, sizeof shown - 1));
    update_window_set_font(label, font);
    update_window_set_text(label, shown);
}

win::DWORD update_control_thread(win::LPVOID) {
    if (log_level >= LOG_INFO) {
        log_printf("Device update control thread started.\n");
        log_printf("Disabling Exit button and Close control during update.\n");
    }
    set_exit_controls(false);

    apst_store store{};
    const bool guard = app_run.profile.apst_guard;
    if (guard) {
        const size_t count = update_record_count;
        store.data = static_cast<uint8_t*>(update_guard_calloc(count > 0 ? count : 1, APST_SIZE));
        store.dword0 =
            static_cast<uint32_t*>(update_guard_calloc(count > 0 ? count : 1, sizeof(uint32_t)));
        store.taken = static_cast<bool*>(update_guard_calloc(count > 0 ? count : 1, sizeof(bool)));
        if (store.data == nullptr || store.dword0 == nullptr || store.taken == nullptr) {
            std::free(store.data);
            std::free(store.dword0);
            std::free(store.taken);
            if (log_level >= LOG_INFO)
                log_printf("Failed to allocate system resources for update.\n");
            for (uint32_t i = 0; i < update_record_count; ++i)
                if (record_state(&update_records[i]) == UPDATE_APPLICABLE)
                    record_set_state(&update_records[i], UPDATE_FAILED);
            if (log_level >= LOG_INFO)
                log_printf("Update thread aborted.");
            set_exit_controls(true);
            return 0;
        }
        apst_store_and_disable(&store);
    }

    for (uint32_t i = 0; i < update_record_count; ++i) {
        update_record* record = &update_records[i];
        if (record_state(record) != UPDATE_APPLICABLE) {
            if (log_level >= LOG_INFO)
                log_printf("Device %u skipped, device was not ready for update.\n", i);
            continue;
        }
        if (log_level >= LOG_INFO) {
            log_printf("Starting device update thread %d  on device %s.\n", static_cast<int>(i),
                       record->display_name);
            log_printf("Device %s operation: %s\n", record->display_name, record->operation_text);
        }
        run_engine_and_poll(record, true);
        if (log_level >= LOG_INFO)
            log_printf("Device update thread %d on device %s completed.\n", static_cast<int>(i),
                       record->display_name);
        char blanks[256];
        std::memset(blanks, ' ', 255);
        blanks[255] = '\0';
        update_window_set_font(record->operation_label, update_window_fonts.normal);
        update_window_set_text(record->operation_label, blanks);
        char buffer[64];
        const char* result = control_result_text(record_state(record), buffer, sizeof buffer);
        update_window_set_font(record->operation_label, update_window_fonts.normal);
        update_window_set_text(record->operation_label, result);
        if (log_level >= LOG_INFO)
            log_printf("Device %s operation result: %s\n", record->display_name, result);
    }

    if (guard) {
        apst_restore(&store);
        std::free(store.data);
        std::free(store.dword0);
        std::free(store.taken);
    }
    if (log_level >= LOG_INFO)
        log_printf("Enabling Exit button and Close control now that updates are complete.\n");
    set_exit_controls(true);
    if (app_run.profile.auto_close) {
        if (log_level >= LOG_INFO)
            log_printf("Sending a message to shut down the GUI now that updates are complete.\n");
        update_window_close_main_window();
    }
    if (log_level >= LOG_INFO)
        log_printf("Device update control thread completed.\n");
    return 0;
}

win::DWORD update_single_device_thread(win::LPVOID record_number) {
    const auto n = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record_number));
    if (n >= update_record_count)
        return 0;
    update_record* record = &update_records[n];
    if (!single_device_begin(record))
        return 0;
    uint32_t step = 0;
    if (!single_device_run_steps(record, &step))
        return 0;
    single_device_show_result(record, step);
    single_device_end(record);
    return 0;
}

void update_run_control_thread() {
    win::HANDLE thread = update_start_thread(update_control_thread, nullptr);
    if (thread == nullptr) {
        update_control_thread(nullptr); // no thread to be had: the main thread does the work
        return;
    }
    win::WaitForSingleObject(thread, win::INFINITE);
    win::CloseHandle(thread);
}
