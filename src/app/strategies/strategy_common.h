#pragma once
// The procedures the strategies share: identity fields read with their messages, the
// matching over strategy-data entries, the not-applicable outcome and the firmware
// check. Only the strategy sources include this.
#include <cstddef>
#include <cstdint>

#include "app/update_record.h"

constexpr uint32_t IDENTITY_TEXT_SIZE = 41;

enum identity_field : uint32_t {
    IDENTITY_MODEL,
    IDENTITY_SERIAL,
    IDENTITY_FIRMWARE,
};

// Reads one field into dst (zeroed first). On a read failure or an empty text logs
// the field's message, sets UPDATE_IGNORED and returns false.
bool strategy_collect_identity_field(update_record* record, identity_field field, char* dst,
                                     uint32_t dst_size);

// Where the matching finds its texts in one strategy-data entry, and what it says.
struct strategy_match_shape {
    size_t entry_size;
    size_t key_offset, key_size;
    size_t source_offset, source_size;
    size_t target_offset, target_size;
    size_t target_model_offset, target_model_size; // size 0: the strategy has none
    size_t binary_name_offset;
    // "Searching for match for <key_label> %s and firmware %s.", "Comparing
    // configuration <entry_key_label> %s and firmware %s.", "Could not find match for
    // binary with <key_label> %s and firmware %s."
    const char* key_label;
    const char* entry_key_label;
};

// The common matching: true with the record's targets and packed binary set.
bool strategy_match(update_record* record, const strategy_match_shape& shape, const char* key,
                    const char* firmware);
// "Update does not apply to device." and UPDATE_NOT_APPLICABLE.
void strategy_set_not_applicable(update_record* record);
// The revision read back must equal the target firmware.
void strategy_firmware_check(update_record* record);

// The rows of the strategies that exist.
void strategy_monb_collect_identity(update_record* record);
void strategy_monb_operation_state(update_record* record);
void strategy_monmb_collect_identity(update_record* record);
// Matches like monb; the first match also registers the chain of steps (step count,
// operation text).
void strategy_monmb_operation_state(update_record* record);
// Firmware and model read back must both be the step's targets.
void strategy_monmb_check(update_record* record);
void strategy_cli_identify(update_record* record);
void strategy_cli_check(update_record* record);
void strategy_cli_release(update_record* record);
void strategy_bremcidonb_identify(update_record* record);
void strategy_dfmonmb_collect_identity(update_record* record);
void strategy_dfmonmb_match(update_record* record);
void strategy_dfmonmb_check(update_record* record);
