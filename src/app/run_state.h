#pragma once
// The process-wide run state: edition, flags, title, exit codes, and the update
// record table. Written by the main thread during start-up, read by every thread
// afterwards.
#include <cstdint>

#include "app/update_config.h"
#include "app/update_record.h"
#include "kv_version.h"
#include "win/types.h"

constexpr const char KVUPDATE_VERSION[] = KV_VERSION_TEXT;
constexpr const char KVUPDATE_DEFAULT_TITLE[] = "Korvale Quillmark - v" KV_VERSION_TEXT;
constexpr uint32_t RUN_TITLE_SIZE = 44;

enum run_edition : uint32_t {
    EDITION_GENERIC = 0,
    EDITION_BREM = 1,
    EDITION_OSTRIN = 2,
};

struct edition_profile {
    uint32_t row_unit; // pixels
    bool power_headline;
    bool backup_notice;
    bool list_all_devices;
    bool manual_start;
    bool auto_start;
    bool apst_guard;
    bool auto_close;
    int exit_partial_success;
    int exit_reboot_required;
    int exit_nothing_applicable;
};

struct run_state {
    uint32_t config_from_cli;
    run_edition customer;
    uint32_t internal_release;
    uint32_t silent;
    uint32_t firmware_activate;
    char title[RUN_TITLE_SIZE];
    edition_profile profile;
    uint32_t window_height;
    win::HINSTANCE instance;
    int show_command;
    win::HANDLE log_mutex;
    win::HANDLE application_mutex;
};

// The main window's height in pixels: the edition's row unit plus the fixed part,
// then one row per record that has one; an applicable row also holds its Start button
// and progress bar.
constexpr uint32_t WINDOW_FIXED_HEIGHT = 117;
constexpr uint32_t WINDOW_APPLICABLE_ROW_HEIGHT = 75;
constexpr uint32_t WINDOW_OTHER_ROW_HEIGHT = 55;

constexpr int EXIT_CODE_SUCCESS = 0;
constexpr int EXIT_CODE_FAILURE = 1;

extern run_state app_run;
extern update_config app_config;
extern update_options app_options;
// One record per scanned device, in the order after reordering.
extern update_record* update_records;
extern uint32_t update_record_count;

// The edition a configuration's customer byte selects (2 Brem, 1 Ostrin, else Generic).
run_edition run_edition_from_customer(uint32_t customer);
// The profile of an edition; Generic's nothing-applicable code depends on `silent`.
edition_profile run_edition_profile(run_edition edition, uint32_t silent);
// Fills the 44-byte title for the edition from the version text, logging the
// fallback when the text does not read as a major number and a rest.
void run_derive_title(char title[RUN_TITLE_SIZE], run_edition edition, uint32_t strategy,
                      const char* version);
// Window height of the rows the records will have (computed before reordering).
uint32_t run_window_height(const update_record* records, uint32_t count,
                           const edition_profile& profile);
// Applicable records first, in their order; the others follow.
void run_reorder_records(update_record* records, uint32_t count);
// The summary's four counts: each record counted once by its final state.
struct run_summary_counts {
    int updated = 0, failed = 0, reboot_required = 0, not_appropriate = 0;
};
void run_count_state(run_summary_counts& counts, uint32_t state);
// Logs the summary and returns the run's exit code.
int run_summarize(const update_record* records, uint32_t count, const edition_profile& profile);
