// The strategy framework: the consistency check that runs before any device is
// touched, the dispatch of the operations to the configuration's strategy, and the
// identification, matching and verification the strategies share.
#include "app/strategy.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "app/strategies/strategy_common.h"
#include "common/log.h"
#include "yadl/yadl_dev.h"
#include "yextbasics/identification.h"
#include "yextfirmware/firmware.h"

namespace {

constexpr size_t BINARY_NAME_SIZE = 32;

struct record_shape {
    size_t size;
    size_t binary_name_offset;
};

bool record_shape_of(uint32_t strategy, record_shape* shape) {
    switch (strategy) {
    case STRATEGY_MONB:
        *shape = {sizeof(monb_record), offsetof(monb_record, binary_name)};
        return true;
    case STRATEGY_MONMB:
        *shape = {sizeof(monmb_record), offsetof(monmb_record, binary_name)};
        return true;
    case STRATEGY_BREMCIDONB:
        *shape = {sizeof(bremcidonb_record), offsetof(bremcidonb_record, binary_name)};
        return true;
    case STRATEGY_DFMONMB:
        *shape = {sizeof(dfmonmb_record), offsetof(dfmonmb_record, binary_name)};
        return true;
    default:
        return false;
    }
}

// Both names are 32-byte fields from the package and may fill them without a
// terminator; they are compared as texts cut at the field's end.
bool names_equal(const char* a, const char* b) {
    size_t length = strnlen(a, BINARY_NAME_SIZE);
    return length == strnlen(b, BINARY_NAME_SIZE) && std::memcmp(a, b, length) == 0;
}

} // namespace

int strategy_check_binary_consistency(const update_config* config) {
    record_shape shape{};
    if (!record_shape_of(config->strategy, &shape)) {
        if (log_level >= LOG_ERROR)
            log_printf("Unrecognized fwconfig strategy %d.\n", static_cast<int>(config->strategy));
        return 1;
    }
    if (config->strategy_data_count == 0)
        return 0;

    for (uint32_t i = 0; i < config->strategy_data_count; ++i) {
        const char* name = reinterpret_cast<const char*>(config->strategy_data) + i * shape.size +
                           shape.binary_name_offset;
        bool found = false;
        for (uint32_t b = 0; b < config->binary_count && !found; ++b)
            found = names_equal(config->binaries[b].name, name);
        if (!found) {
            if (log_level >= LOG_ERROR)
                log_printf("Binary is inconsistent. Packed binary %.*s is configured but does "
                           "not exist.\n",
                           static_cast<int>(BINARY_NAME_SIZE), name);
            return 1;
        }
    }
    return 0;
}

namespace {

// One row per strategy, indexed by its id. A strategy collects the identity and then
// matches it (`identify`, then `match` when it has a separate matching step).
struct strategy_operations {
    const char* name;
    void (*identify)(update_record*);
    void (*match)(update_record*);
    void (*collect_data)(update_record*);
    void (*collect_operation_state)(update_record*);
    void (*check)(update_record*);
};

constexpr strategy_operations strategy_table[] = {
    {"CLI", strategy_cli_identify, nullptr, nullptr, nullptr, strategy_cli_check},
    {"monb", strategy_monb_collect_identity, strategy_monb_operation_state,
     strategy_monb_collect_identity, strategy_monb_operation_state, strategy_firmware_check},
    {"monmb", strategy_monmb_collect_identity, strategy_monmb_operation_state,
     strategy_monmb_collect_identity, strategy_monmb_operation_state, strategy_monmb_check},
    // Identification and matching are one step; there is no identity to re-read
    // between steps and no second step to match.
    {"bremcidonb", strategy_bremcidonb_identify, nullptr, nullptr, nullptr,
     strategy_firmware_check},
    {"dfmonmb", strategy_dfmonmb_collect_identity, strategy_dfmonmb_match,
     strategy_dfmonmb_collect_identity, strategy_dfmonmb_match, strategy_dfmonmb_check},
};

const strategy_operations* strategy_row(uint32_t strategy) {
    return strategy < sizeof strategy_table / sizeof strategy_table[0] ? &strategy_table[strategy]
                                                                       : nullptr;
}

uint32_t strategy_of(const update_record* record) {
    return record->configuration->strategy;
}

// What "Device %s ignored, " is followed by, by identity_field.
struct identity_messages {
    const char* capture;
    const char* invalid;
};
constexpr identity_messages identity_field_messages[] = {
    {"could not capture model number.", "invalid model number."},
    {"could not capture device serial number.", "invalid serial number."},
    {"could not capture firmware revision.", "invalid firmware revision."},
};

// A text of a strategy-data entry is used only when it ends inside its field: the
// record's target pointers are printed and compared as C strings later on.
bool entry_text(const uint8_t* entry, size_t offset, size_t size, const char** text) {
    const char* field = reinterpret_cast<const char*>(entry + offset);
    if (strnlen(field, size) == size)
        return false;
    *text = field;
    return true;
}

} // namespace

void strategy_collect_device_information(update_record* record) {
    const uint32_t strategy = strategy_of(record);
    const strategy_operations* ops = strategy_row(strategy);
    if (ops != nullptr && log_level >= LOG_INFO)
        log_printf("Collect device information for strategy \"%s\".\n", ops->name);
    if (ops == nullptr || ops->identify == nullptr) {
        if (log_level >= LOG_ERROR)
            log_printf("Device %s ignored, unrecognized strategy %d.\n", record->device->name,
                       static_cast<int>(strategy));
        record_set_state(record, UPDATE_IGNORED);
    } else {
        ops->identify(record);
        if (ops->match != nullptr)
            ops->match(record);
    }
    // A strategy says "applicable" by leaving the state alone.
    const uint32_t state = record_state(record);
    if (state != UPDATE_IGNORED && state != UPDATE_NOT_APPLICABLE && state != UPDATE_FAILED)
        record_set_state(record, UPDATE_APPLICABLE);
}

void strategy_collect_device_data(update_record* record) {
    const uint32_t strategy = strategy_of(record);
    const strategy_operations* ops = strategy_row(strategy);
    if (ops == nullptr || ops->collect_data == nullptr) {
        if (log_level >= LOG_ERROR)
            log_printf("Device %s data collection ignored, unrecognized strategy %d.\n",
                       record->device->name, static_cast<int>(strategy));
        return;
    }
    if (log_level >= LOG_INFO)
        log_printf("Collect device data for strategy \"%s\".\n", ops->name);
    ops->collect_data(record);
}

void strategy_collect_operation_state(update_record* record) {
    const uint32_t strategy = strategy_of(record);
    const strategy_operations* ops = strategy_row(strategy);
    if (ops == nullptr || ops->collect_operation_state == nullptr) {
        if (log_level >= LOG_ERROR)
            log_printf("Device %s operation state collection ignored, unrecognized strategy "
                       "%d.\n",
                       record->device->name, static_cast<int>(strategy));
    } else {
        if (log_level >= LOG_INFO)
            log_printf("Collect device operation state for strategy \"%s\".\n", ops->name);
        ops->collect_operation_state(record);
    }
    const uint32_t state = record_state(record);
    if (state != UPDATE_IGNORED && state != UPDATE_NOT_APPLICABLE)
        record_set_state(record, UPDATE_APPLICABLE);
}

void strategy_check_update(update_record* record) {
    const uint32_t state = record_state(record);
    if (state == UPDATE_REBOOT_REQUIRED)
        return;
    if (state == UPDATE_ACTIVATED) {
        const uint32_t strategy = strategy_of(record);
        const strategy_operations* ops = strategy_row(strategy);
        if (ops != nullptr && log_level >= LOG_INFO)
            log_printf("Checking if update was successful for strategy \"%s\".\n", ops->name);
        if (ops != nullptr && ops->check != nullptr) {
            ops->check(record);
            return;
        }
        if (log_level >= LOG_INFO)
            log_printf("Device %s update strategy was unrecognized. Assume update failed.\n",
                       record->device->name);
    }
    record_set_state(record, UPDATE_FAILED);
}

void strategy_release_record(update_record* record) {
    if (record->configuration != nullptr && record->configuration->strategy == STRATEGY_CLI)
        strategy_cli_release(record);
}

bool strategy_collect_identity_field(update_record* record, identity_field field, char* dst,
                                     uint32_t dst_size) {
    error_record err{};
    int rc = 1;
    switch (field) {
    case IDENTITY_MODEL:
        rc = yextbasics_get_model(&err, record->device, dst, dst_size);
        break;
    case IDENTITY_SERIAL:
        rc = yextbasics_get_serial(&err, record->device, dst, dst_size);
        break;
    case IDENTITY_FIRMWARE:
        rc = yextfirmware_get_current_firmware_revision(&err, record->device, dst, dst_size);
        break;
    }
    const identity_messages& messages = identity_field_messages[field];
    if (rc != 0) {
        if (log_level >= LOG_ERROR)
            log_printf("Device %s ignored, %s\n", record->device->name, messages.capture);
        if (log_level >= LOG_INFO)
            error_print(&err);
        record_set_state(record, UPDATE_IGNORED);
        return false;
    }
    if (dst[0] == '\0') {
        if (log_level >= LOG_ERROR)
            log_printf("Device %s ignored, %s\n", record->device->name, messages.invalid);
        record_set_state(record, UPDATE_IGNORED);
        return false;
    }
    return true;
}

bool strategy_match(update_record* record, const strategy_match_shape& shape, const char* key,
                    const char* firmware) {
    const update_config* config = record->configuration;
    if (log_level >= LOG_INFO)
        log_printf("Searching for match for %s %s and firmware %s.\n", shape.key_label, key,
                   firmware);
    for (uint32_t i = 0; config->strategy_data != nullptr && i < config->strategy_data_count; ++i) {
        const uint8_t* entry = config->strategy_data + i * shape.entry_size;
        const char* entry_key = reinterpret_cast<const char*>(entry + shape.key_offset);
        const char* entry_source = reinterpret_cast<const char*>(entry + shape.source_offset);
        if (log_level >= LOG_INFO) {
            // The entry's texts as they stand, cut at their fields' ends.
            char shown_key[64] = {}, shown_source[64] = {};
            std::memcpy(shown_key, entry_key,
                        std::min(strnlen(entry_key, shape.key_size), sizeof shown_key - 1));
            std::memcpy(
                shown_source, entry_source,
                std::min(strnlen(entry_source, shape.source_size), sizeof shown_source - 1));
            log_printf("Comparing configuration %s %s and firmware %s.\n", shape.entry_key_label,
                       shown_key, shown_source);
        }
        const char *target = nullptr, *target_model = nullptr;
        if (!entry_text(entry, shape.key_offset, shape.key_size, &entry_key) ||
            !entry_text(entry, shape.source_offset, shape.source_size, &entry_source) ||
            !entry_text(entry, shape.target_offset, shape.target_size, &target) ||
            (shape.target_model_size != 0 &&
             !entry_text(entry, shape.target_model_offset, shape.target_model_size, &target_model)))
            continue;
        if (std::strcmp(entry_key, key) != 0 || std::strcmp(entry_source, firmware) != 0)
            continue;
        record->source_firmware = entry_source;
        record->target_firmware = target;
        if (shape.target_model_size != 0)
            record->target_model = target_model;
        if (log_level >= LOG_INFO)
            log_printf("Configuration match found, now search for appropriate packed binary.\n");
        const char* binary_name = reinterpret_cast<const char*>(entry + shape.binary_name_offset);
        for (uint32_t b = 0; b < config->binary_count; ++b) {
            if (names_equal(config->binaries[b].name, binary_name)) {
                if (log_level >= LOG_INFO)
                    log_printf("Packed binary found.\n");
                record->packed_binary = &config->binaries[b];
                return true;
            }
        }
    }
    if (log_level >= LOG_ERROR)
        log_printf("Could not find match for binary with %s %s and firmware %s.\n", shape.key_label,
                   key, firmware);
    return false;
}

void strategy_set_not_applicable(update_record* record) {
    if (log_level >= LOG_ERROR)
        log_printf("Update does not apply to device %s.\n", record->display_name);
    std::memset(record->operation_text, 0, sizeof record->operation_text);
    std::snprintf(record->operation_text, sizeof record->operation_text, "%s",
                  "Update does not apply to device.");
    record_set_state(record, UPDATE_NOT_APPLICABLE);
}

void strategy_firmware_check(update_record* record) {
    char current[IDENTITY_TEXT_SIZE] = {};
    error_record err{};
    if (yextfirmware_get_current_firmware_revision(&err, record->device, current, sizeof current) !=
        0) {
        if (log_level >= LOG_ERROR) {
            log_printf("Could not capture current firmware for device %s to check if download "
                       "was successful.\n",
                       record->display_name);
            log_printf("Assuming update on device %s was not successful.\n", record->display_name);
        }
        if (log_level >= LOG_INFO)
            error_print(&err);
        record_set_state(record, UPDATE_FAILED);
        return;
    }
    if (std::strcmp(current, record->target_firmware) == 0) {
        if (log_level >= LOG_INFO)
            log_printf("Successfully updated from firmware %s to %s on device %s.\n",
                       record->source_firmware, record->target_firmware, record->display_name);
        record_set_state(record, UPDATE_SUCCEEDED);
        return;
    }
    if (log_level >= LOG_INFO) {
        log_printf("Did not successfully update from firmware %s to %s on device %s. Current "
                   "firmware is %s.\n",
                   record->source_firmware, record->target_firmware, record->display_name, current);
        log_printf("The device requires a full power cycle to update firmware. Please fully "
                   "power down your system, then power up.\n");
    }
    record_set_state(record, UPDATE_REBOOT_REQUIRED);
}
