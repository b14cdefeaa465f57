#pragma once
// The record that carries one scanned device through the run, and its states.
#include <atomic>
#include <cstdint>

#include "app/update_config.h"
#include "app/update_options.h"
#include "win/types.h"

struct yadl_dev;

// The numbers are shared by the strategies, the engine, the update threads, the
// window and the summary.
enum : uint32_t {
    UPDATE_DOWNLOADED = 0,
    UPDATE_DOWNLOAD_FAILED = 1,
    UPDATE_ACTIVATED = 2,
    UPDATE_ACTIVATION_FAILED = 3,
    UPDATE_SUCCEEDED = 4,
    UPDATE_FAILED = 5,
    UPDATE_REBOOT_REQUIRED = 6,
    UPDATE_APPLICABLE = 7,
    UPDATE_NOT_APPLICABLE = 8,
    UPDATE_IGNORED = 9,
    UPDATE_IN_PROGRESS = 10,
};

// What the strategy collected about the device; which layout is in use follows
// from the configuration's strategy.
union update_identity {
    uint8_t bytes[96];
    struct {
        char model[41];
        char firmware[41];
    } monb; // also monmb
    struct {
        char component_id[13];
        char firmware[41];
    } bremcidonb;
    struct {
        uint32_t global_product_id; // 16-bit value, upper half 0
        char model[41];
        char native_firmware[20];
    } dfmonmb;
};

struct update_record {
    // Window controls of the device's row; empty when it has no row or the run is silent.
    win::HANDLE percent_label;
    win::HANDLE progress_bar;
    win::HANDLE operation_label;
    win::HANDLE display_name_label;
    win::HANDLE start_button;
    char display_name[256];
    char operation_text[256];
    // Written by the engine and its workers while the update threads read them: use
    // the accessors below once an update may run. Aligned for lock-free atomic access
    // on 32-bit builds too.
    alignas(8) double progress; // 0.0 to 1.0
    uint32_t state;
    yadl_dev* device;
    update_config* configuration;
    update_options* options;
    uint32_t step_count;
    // These point into the configuration's strategy data.
    const char* target_model;
    const char* target_firmware;
    const char* source_firmware;
    // The image to send; owned by the record only under the command-line strategy.
    struct packed_binary* packed_binary;
    update_identity identity;
    // Set by the engine for the check that follows an activation the drive accepted
    // but runs only after a reset or a power cycle; cleared at each attempt's start.
    uint32_t activation_pending;
};

// Progress and state are shared words between the update thread, the engine and its
// worker; every access after start-up goes through these. A state written before a
// release store is visible to whoever reads the progress or a done flag after it.
inline uint32_t record_state(const update_record* r) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(r->state)).load();
}
inline void record_set_state(update_record* r, uint32_t state) {
    std::atomic_ref<uint32_t>(r->state).store(state);
}
inline double record_progress(const update_record* r) {
    return std::atomic_ref<double>(const_cast<double&>(r->progress)).load();
}
inline void record_set_progress(update_record* r, double progress) {
    std::atomic_ref<double>(r->progress).store(progress);
}
