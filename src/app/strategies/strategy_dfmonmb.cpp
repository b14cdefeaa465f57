// The drive-model strategy: a drive is known by the maker's global product id and
// native firmware, read through the vendor-unique channel, and by its model number;
// entries match them with wildcards, so one entry covers a family. Only ATA drives
// answer the vendor identify, so every other device is ignored.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "app/strategies/strategy_common.h"
#include "app/update_config.h"
#include "common/log.h"
#include "common/parse.h"
#include "yextvuc/kv/yextvuc_kv.h"

namespace {

constexpr uint32_t VSCID_BUFFER_SIZE = 512;
constexpr size_t BINARY_NAME_SIZE = sizeof(dfmonmb_record::binary_name);

// `what` follows "Device %s ignored, ".
void ignore(update_record* record, const char* what, const error_record* err) {
    if (log_level >= LOG_ERROR)
        log_printf("Device %s ignored, %s\n", record->device->name, what);
    if (log_level >= LOG_INFO)
        error_print(err);
    record_set_state(record, UPDATE_IGNORED);
}

// Entry texts are fixed-size fields of the package; one that fills its field without
// a terminator is not a text and never matches.
bool terminated(const char* field, size_t size) {
    return strnlen(field, size) < size;
}

bool names_equal(const char* a, const char* b) {
    size_t length = strnlen(a, BINARY_NAME_SIZE);
    return length == strnlen(b, BINARY_NAME_SIZE) && std::memcmp(a, b, length) == 0;
}

// `verb` is what could not be done to the current firmware: "capture" or "parse".
void fail_check(update_record* record, const char* verb, const error_record* err) {
    if (log_level >= LOG_ERROR) {
        log_printf("Could not %s current firmware for device %s to check if download was "
                   "successful.\n",
                   verb, record->display_name);
        log_printf("Assuming update on device %s was not successful.\n", record->display_name);
    }
    if (log_level >= LOG_INFO)
        error_print(err);
    record_set_state(record, UPDATE_FAILED);
}

} // namespace

void strategy_dfmonmb_collect_identity(update_record* record) {
    auto& identity = record->identity.dfmonmb;
    char serial[IDENTITY_TEXT_SIZE] = {};
    if (!strategy_collect_identity_field(record, IDENTITY_MODEL, identity.model,
                                         sizeof identity.model) ||
        !strategy_collect_identity_field(record, IDENTITY_SERIAL, serial, sizeof serial))
        return;

    error_record err{};
    uint8_t answer[VSCID_BUFFER_SIZE] = {};
    if (yextvuc_kv_vsc_execute_vsc_id(&err, record->device, answer, sizeof answer) != 0) {
        ignore(record, "could not pull identifying information.", &err);
        return;
    }
    if (yextvuc_kv_vscid_parse_native_firmware(&err, identity.native_firmware,
                                               sizeof identity.native_firmware, answer,
                                               sizeof answer) != 0) {
        ignore(record, "could not capture firmware revision.", &err);
        return;
    }
    uint16_t product_id = 0;
    if (yextvuc_kv_vscid_parse_global_product_id(&err, &product_id, answer, sizeof answer) != 0) {
        ignore(record, "could not capture drive model information.", &err);
        return;
    }
    identity.global_product_id = product_id;

    std::memset(record->display_name, 0, sizeof record->display_name);
    std::snprintf(record->display_name, sizeof record->display_name, "SN: %s - MN: %s", serial,
                  identity.model);
}

void strategy_dfmonmb_match(update_record* record) {
    if (record_state(record) == UPDATE_IGNORED)
        return;
    const auto& identity = record->identity.dfmonmb;
    const update_config* config = record->configuration;
    if (log_level >= LOG_INFO)
        log_printf("Searching for match for drive model and firmware.\n");
    const auto* entries = reinterpret_cast<const dfmonmb_record*>(config->strategy_data);
    for (uint32_t i = 0; entries != nullptr && i < config->strategy_data_count; ++i) {
        const dfmonmb_record& entry = entries[i];
        if (log_level >= LOG_INFO)
            log_printf("Comparing configuration drive model and firmware.\n");
        if (!terminated(entry.model, sizeof entry.model) ||
            !terminated(entry.old_firmware, sizeof entry.old_firmware) ||
            !terminated(entry.new_firmware, sizeof entry.new_firmware))
            continue;
        // The entry holds 32 bits; the drive's id is 16, so an entry with any of the
        // upper bits set can never match.
        if (get_le32(entry.global_product_id) != identity.global_product_id)
            continue;
        if (entry.model[0] != '\0' && wildcard_compare(entry.model, identity.model) != 0)
            continue;
        if (wildcard_compare(entry.old_firmware, identity.native_firmware) != 0)
            continue;
        record->source_firmware = entry.old_firmware;
        record->target_firmware = entry.new_firmware;
        if (log_level >= LOG_INFO)
            log_printf("Configuration match found, now search for appropriate packed binary.\n");
        for (uint32_t b = 0; b < config->binary_count; ++b) {
            if (names_equal(config->binaries[b].name, entry.binary_name)) {
                if (log_level >= LOG_INFO)
                    log_printf("Packed binary found.\n");
                record->packed_binary = &config->binaries[b];
                std::memset(record->operation_text, 0, sizeof record->operation_text);
                std::snprintf(record->operation_text, sizeof record->operation_text, "%s",
                              "Update firmware.");
                return;
            }
        }
    }
    if (log_level >= LOG_ERROR)
        log_printf("Could not find match for binary with drive model and firmware.\n");
    strategy_set_not_applicable(record);
}

void strategy_dfmonmb_check(update_record* record) {
    error_record err{};
    uint8_t answer[VSCID_BUFFER_SIZE] = {};
    if (yextvuc_kv_vsc_execute_vsc_id(&err, record->device, answer, sizeof answer) != 0) {
        fail_check(record, "capture", &err);
        return;
    }
    char native[YEXTVUC_KV_NATIVE_FIRMWARE_SIZE] = {};
    if (yextvuc_kv_vscid_parse_native_firmware(&err, native, sizeof native, answer,
                                               sizeof answer) != 0) {
        fail_check(record, "parse", &err);
        return;
    }
    // Exact: a target written with wildcards can never be confirmed.
    if (std::strcmp(native, record->target_firmware) == 0) {
        if (log_level >= LOG_INFO)
            log_printf("Successfully updated firmware on device %s.\n", record->display_name);
        record_set_state(record, UPDATE_SUCCEEDED);
        return;
    }
    if (log_level >= LOG_INFO) {
        log_printf("Did not successfully update firmware on device %s.\n", record->display_name);
        log_printf("The device requires a full power cycle to update firmware. Please fully "
                   "power down your system, then power up.\n");
    }
    record_set_state(record, UPDATE_REBOOT_REQUIRED);
}
