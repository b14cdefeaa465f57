// The run state, the edition profiles, the title, the window height, the record
// reordering and the summary.
#include "app/run_state.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/log.h"

// Holds the globals that the threads share and the rules that depend on the edition. A customer
// value selects an edition, the edition selects a profile, and that profile then decides which
// devices get a window row and which exit code a given outcome returns. Apart from the globals and
// the log level, the functions work on their arguments alone, so they can be called with any
// record table. Record states drive the last three: the height and the reordering use the states
// found before the update, the summary those left after it.
run_state app_run;
update_config app_config;
update_options app_options;
update_record* update_records = nullptr;
uint32_t update_record_count = 0;

// The values cannot simply be cast: run_state.h gives customer 2 for EDITION_BREM and 1 for
// EDITION_OSTRIN, while the enum numbers them 1 and 2.
run_edition run_edition_from_customer(uint32_t customer) {
    if (customer == CUSTOMER_BREM)
        return EDITION_BREM;
    if (customer == CUSTOMER_OSTRIN)
        return EDITION_OSTRIN;
    return EDITION_GENERIC;
}

// The initialisers must follow the member order of edition_profile, as C++ requires for designated
// initialisers. silent matters only to the generic profile.
edition_profile run_edition_profile(run_edition edition, uint32_t silent) {
    switch (edition) {
    case EDITION_BREM:
        return {.row_unit = 30,
                .power_headline = false,
                .backup_notice = false,
                .list_all_devices = true,
                .manual_start = false,
                .auto_start = true,
                .apst_guard = false,
                .auto_close = false,
                .exit_partial_success = 3000,
                .exit_reboot_required = 1602,
                .exit_nothing_applicable = 0};
    case EDITION_OSTRIN:
        return {.row_unit = 30,
                .power_headline = false,
                .backup_notice = false,
                .list_all_devices = false,
                .manual_start = false,
                .auto_start = true,
                .apst_guard = true,
                .auto_close = true,
                .exit_partial_success = 0,
                .exit_reboot_required = 0,
                .exit_nothing_applicable = 1};
    // Leaves the switch, so that a value outside the enum also gets the generic profile and the
    // function always returns one.
    case EDITION_GENERIC:
        break;
    }
    // This is the only profile with different codes for nothing applicable: 4 in a silent run, 0
    // in a window run.
    return {.row_unit = 50,
            .power_headline = true,
            .backup_notice = true,
            .list_all_devices = true,
            .manual_start = true,
            .auto_start = false,
            .apst_guard = false,
            .auto_close = false,
            .exit_partial_success = 2,
            .exit_reboot_required = 3,
            .exit_nothing_applicable = silent != 0 ? 4 : 0};
}

void run_derive_title(char title[RUN_TITLE_SIZE], run_edition edition, uint32_t strategy,
                      const char* version) {
    // The default goes in first, so each path that derives nothing still leaves a complete title.
    std::snprintf(title, RUN_TITLE_SIZE, "%s", KVUPDATE_DEFAULT_TITLE);
    if (edition == EDITION_BREM || (edition == EDITION_GENERIC && strategy == STRATEGY_DFMONMB))
        return;

    unsigned major = 0;
    char rest[RUN_TITLE_SIZE] = {};
    // Both parts must be read. "1.13.2" gives major 1 and rest ".13.2", while a bare "1" gives
    // only one item and takes the fallback. The width 43 leaves room for the terminator in the
    // 44-byte buffer.
    bool read = std::sscanf(version, "%u%43s", &major, rest) == 2;
    if (edition == EDITION_OSTRIN) {
        // Only the major number is shifted: 1.13.2 becomes v3.13.2 here and v6.13.2 in the generic
        // branch below.
        if (read) {
            // A version text too long for the title is cut to the buffer.
            if (std::snprintf(title, RUN_TITLE_SIZE, "pellufix - v%u%s", major + 2, rest) < 0)
                title[0] = '\0';
            return;
        }
        if (log_level >= LOG_INFO)
            log_printf("Failed to calculate appropriate pellufix version.\n");
    } else {
        if (read) {
            if (std::snprintf(title, RUN_TITLE_SIZE, "Drivolant - v%u%s", major + 5, rest) < 0)
                title[0] = '\0';
            return;
        }
        if (log_level >= LOG_INFO)
            log_printf("Failed to calculate appropriate Drivolant version.\n");
    }
    if (log_level >= LOG_INFO)
        log_printf("Falling back to the underlying update tool versioning scheme.\n");
}

uint32_t run_window_height(const update_record* records, uint32_t count,
                           const edition_profile& profile) {
    // For the generic profile the base is 50 + 117 = 167; one applicable and one not applicable
    // device bring it to 167 + 75 + 55 = 297.
    uint32_t height = profile.row_unit + WINDOW_FIXED_HEIGHT;
    for (uint32_t i = 0; i < count; ++i) {
        // An ignored device has no row under either rule. Where list_all_devices is false, only
        // applicable devices count, so the other row height is never added.
        uint32_t state = records[i].state;
        bool has_row =
            profile.list_all_devices ? state != UPDATE_IGNORED : state == UPDATE_APPLICABLE;
        if (has_row)
            height +=
                state == UPDATE_APPLICABLE ? WINDOW_APPLICABLE_ROW_HEIGHT : WINDOW_OTHER_ROW_HEIGHT;
    }
    return height;
}

void run_reorder_records(update_record* records, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].state != UPDATE_APPLICABLE)
            continue;
        // Before each step the applicable records among the first i already stand in front, so
        // swapping with the first other record appends this one to them. The others may change
        // order: N1 N2 A becomes A N2 N1.
        for (uint32_t j = 0; j < i; ++j) {
            if (records[j].state != UPDATE_APPLICABLE) {
                std::swap(records[i], records[j]);
                // One swap puts the record in place; going on would move whatever now stands at i.
                break;
            }
        }
    }
}

void run_count_state(run_summary_counts& counts, uint32_t state) {
    switch (state) {
    case UPDATE_SUCCEEDED:
        ++counts.updated;
        break;
    case UPDATE_FAILED:
        ++counts.failed;
        break;
    case UPDATE_REBOOT_REQUIRED:
        ++counts.reboot_required;
        break;
    case UPDATE_NOT_APPLICABLE:
    case UPDATE_IGNORED:
        ++counts.not_appropriate;
        break;
    default:
        break;
    }
}

int run_summarize(const update_record* records, uint32_t count, const edition_profile& profile) {
    run_summary_counts counts;
    for (uint32_t i = 0; i < count; ++i)
        run_count_state(counts, records[i].state);
    const int updated = counts.updated, failed = counts.failed, reboot = counts.reboot_required,
              not_appropriate = counts.not_appropriate;

    const bool info = log_level >= LOG_INFO;
    if (info) {
        log_printf("Update application complete.\n");
        log_printf("    %d devices require reboot to activate firmware.\n", reboot);
        log_printf("    %d devices updated successfully.\n", updated);
        log_printf("    %d devices failed to update.\n", failed);
        log_printf("    %d devices were not appropriate for update.\n", not_appropriate);
    }
    if (reboot > 0) {
        if (info) {
            log_printf("Reboot is required to activate some device firmware.\n");
            log_printf("Please completely shut down the system and perform a cold reboot.\n");
        }
        return profile.exit_reboot_required;
    }
    if (failed > 0 && updated == 0) {
        if (info) {
            log_printf("Tool was unsuccessful in updating applicable device firmware.\n");
            log_printf("Please ensure that your device is appropriate for firmware update.\n");
        }
        return EXIT_CODE_FAILURE;
    }
    if (failed > 0) {
        if (info) {
            log_printf("Tool was only partially successful in updating applicable device "
                       "firmware.\n");
            log_printf("Please retry the update and ensure that the remaining devices are "
                       "appropriate for firmware update.\n");
        }
        return profile.exit_partial_success;
    }
    if (updated > 0) {
        if (info)
            log_printf("Tool was successful in updating applicable device firmware.\n");
        return EXIT_CODE_SUCCESS;
    }
    if (info) {
        log_printf("Tool could not detect any applicable device firmware for update.\n");
        log_printf("Please ensure that your device is appropriate for firmware update.\n");
    }
    return profile.exit_nothing_applicable;
}
