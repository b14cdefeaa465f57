// The model-change and multistep strategy: matched like monb, but an entry also names
// the model the device reports afterwards, and the entries can chain, one step's
// (firmware, model) being the next step's start. The chain is registered once, when
// the device is first examined; the single-device thread walks it.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "app/strategies/strategy_common.h"
#include "app/update_config.h"
#include "common/error.h"
#include "common/log.h"
#include "yadl/yadl_dev.h"
#include "yextbasics/identification.h"
#include "yextfirmware/firmware.h"

namespace {

constexpr uint32_t MONMB_MAX_STEPS = 10;

constexpr strategy_match_shape monmb_shape = {
    .entry_size = sizeof(monmb_record),
    .key_offset = offsetof(monmb_record, model),
    .key_size = sizeof(monmb_record::model),
    .source_offset = offsetof(monmb_record, old_firmware),
    .source_size = sizeof(monmb_record::old_firmware),
    .target_offset = offsetof(monmb_record, new_firmware),
    .target_size = sizeof(monmb_record::new_firmware),
    .target_model_offset = offsetof(monmb_record, new_model),
    .target_model_size = sizeof(monmb_record::new_model),
    .binary_name_offset = offsetof(monmb_record, binary_name),
    .key_label = "model",
    .entry_key_label = "model",
};

const monmb_record* entries(const update_record* record) {
    return reinterpret_cast<const monmb_record*>(record->configuration->strategy_data);
}

// A text field of an entry as printed: cut at the field's end even without its NUL.
template <size_t N> struct shown_field {
    char text[N + 1] = {};
    explicit shown_field(const char (&field)[N]) { std::memcpy(text, field, strnlen(field, N)); }
};

template <size_t N> bool terminated(const char (&field)[N]) {
    return strnlen(field, N) < N;
}

struct chain_step {
    const char* firmware;
    const char* model;
    uint32_t entry; // the configuration entry the step comes from
};

// The entry the record's targets point into (the one the matching chose).
uint32_t matched_entry(const update_record* record) {
    const auto* base = reinterpret_cast<const uint8_t*>(entries(record));
    const auto* target = reinterpret_cast<const uint8_t*>(record->target_firmware);
    return static_cast<uint32_t>((target - base) / sizeof(monmb_record));
}

uint32_t register_chain(update_record* record, chain_step steps[MONMB_MAX_STEPS]) {
    const auto& identity = record->identity.monb;
    const bool info = log_level >= LOG_INFO;
    if (info) {
        log_printf("Detecting recursive updates for monmb update strategy.\n");
        log_printf("    Model:            %s\n", identity.model);
        log_printf("    Initial Firmware: %s\n", record->source_firmware);
        log_printf("    Target Firmware:  %s\n", record->target_firmware);
        log_printf("    Target Model:     %s\n", record->target_model);
    }
    steps[0] = {record->target_firmware, record->target_model, matched_entry(record)};
    uint32_t count = 1;
    const monmb_record* table = entries(record);
    const uint32_t table_count = record->configuration->strategy_data_count;
    for (;;) {
        const chain_step& last = steps[count - 1];
        if (info)
            log_printf("Searching for updates from firmware %s and model %s.\n", last.firmware,
                       last.model);
        const monmb_record* next = nullptr;
        uint32_t next_index = 0;
        for (uint32_t i = 0; i < table_count; ++i) {
            const monmb_record& e = table[i];
            if (info)
                log_printf("Comparing configuration model %s and update path %s to %s.\n",
                           shown_field(e.model).text, shown_field(e.old_firmware).text,
                           shown_field(e.new_firmware).text);
            // An entry whose texts overrun their fields never matches: the step's texts
            // are printed and compared as C strings later on.
            if (!terminated(e.model) || !terminated(e.old_firmware) ||
                !terminated(e.new_firmware) || !terminated(e.new_model))
                continue;
            if (std::strcmp(e.old_firmware, last.firmware) == 0 &&
                std::strcmp(e.model, last.model) == 0) {
                next = &e;
                next_index = i;
                break;
            }
        }
        if (next == nullptr) {
            if (info)
                log_printf("No configuration matches found, recursive update check complete.\n");
            break;
        }
        if (info)
            log_printf("Configuration match found, registering recursive update from %s to %s and "
                       "%s to %s.\n",
                       last.firmware, next->new_firmware, last.model, next->new_model);
        steps[count] = {next->new_firmware, next->new_model, next_index};
        ++count;

        if (info)
            log_printf("Checking for recursive update loop.\n");
        bool loop = std::strcmp(next->new_firmware, identity.firmware) == 0 &&
                    std::strcmp(next->new_model, identity.model) == 0;
        for (uint32_t s = 0; s + 1 < count && !loop; ++s)
            loop = steps[s].entry == next_index;
        if (loop) {
            if (info)
                log_printf("Update loop detected, recursive update check complete.\n");
            break;
        }
        if (info)
            log_printf("No update loop detected, continuing recursive update check.\n");
        if (count == MONMB_MAX_STEPS)
            break;
    }
    return count;
}

void set_chain_text(update_record* record, const chain_step* steps, uint32_t count) {
    char* text = record->operation_text;
    const size_t size = sizeof record->operation_text; // 255 characters and the NUL
    std::memset(text, 0, size);
    if (count == 1) {
        std::snprintf(text, size, "Update firmware from current revision %s to target revision %s.",
                      record->source_firmware, record->target_firmware);
        return;
    }
    std::snprintf(text, size, "Multistep Update: %s", record->source_firmware);
    // Each step appends " to " and its firmware; whatever passes 255 characters is cut.
    size_t used = std::strlen(text);
    auto append = [&](const char* part) {
        for (; *part != '\0' && used + 1 < size; ++part)
            text[used++] = *part;
    };
    for (uint32_t i = 0; i < count; ++i) {
        append(" to ");
        append(steps[i].firmware);
    }
}

} // namespace

void strategy_monmb_collect_identity(update_record* record) {
    auto& identity = record->identity.monb;
    char serial[IDENTITY_TEXT_SIZE] = {};
    if (!strategy_collect_identity_field(record, IDENTITY_MODEL, identity.model,
                                         sizeof identity.model) ||
        !strategy_collect_identity_field(record, IDENTITY_SERIAL, serial, sizeof serial) ||
        !strategy_collect_identity_field(record, IDENTITY_FIRMWARE, identity.firmware,
                                         sizeof identity.firmware))
        return; // the display name stays as it was
    std::memset(record->display_name, 0, sizeof record->display_name);
    std::snprintf(record->display_name, sizeof record->display_name, "SN: %s - MN: %s", serial,
                  identity.model);
}

void strategy_monmb_operation_state(update_record* record) {
    if (record_state(record) == UPDATE_IGNORED)
        return;
    const auto& identity = record->identity.monb;
    if (!strategy_match(record, monmb_shape, identity.model, identity.firmware)) {
        strategy_set_not_applicable(record);
        return;
    }
    // The chain and its text describe the whole update; the matches between its steps
    // only move the targets on.
    if (record->step_count != 0)
        return;
    chain_step steps[MONMB_MAX_STEPS];
    record->step_count = register_chain(record, steps);
    set_chain_text(record, steps, record->step_count);
}

void strategy_monmb_check(update_record* record) {
    char firmware[IDENTITY_TEXT_SIZE] = {};
    char model[IDENTITY_TEXT_SIZE] = {};
    error_record err{};
    const char* missing = nullptr;
    if (yextfirmware_get_current_firmware_revision(&err, record->device, firmware,
                                                   sizeof firmware) != 0)
        missing = "firmware";
    else if (yextbasics_get_model(&err, record->device, model, sizeof model) != 0)
        missing = "model";
    if (missing != nullptr) {
        if (log_level >= LOG_ERROR) {
            log_printf("Could not capture current %s for device %s to check if download was "
                       "successful.\n",
                       missing, record->display_name);
            log_printf("Assuming update on device %s was not successful.\n", record->display_name);
        }
        if (log_level >= LOG_INFO)
            error_print(&err);
        record_set_state(record, UPDATE_FAILED);
        return;
    }
    const auto& identity = record->identity.monb;
    if (std::strcmp(firmware, record->target_firmware) == 0 &&
        std::strcmp(model, record->target_model) == 0) {
        if (log_level >= LOG_INFO)
            log_printf("Successfully updated from firmware %s to %s and model %s to %s on device "
                       "%s.\n",
                       record->source_firmware, record->target_firmware, identity.model,
                       record->target_model, record->display_name);
        record_set_state(record, UPDATE_SUCCEEDED);
        return;
    }
    if (log_level >= LOG_INFO) {
        log_printf("Did not successfully update from firmware %s to %s or model %s to %s on "
                   "device %s. Current firmware is %s and model is %s.\n",
                   record->source_firmware, record->target_firmware, identity.model,
                   record->target_model, record->display_name, firmware, model);
        log_printf("The device requires a full power cycle to update firmware. Please fully "
                   "power down your system, then power up.\n");
    }
    record_set_state(record, UPDATE_REBOOT_REQUIRED);
}
