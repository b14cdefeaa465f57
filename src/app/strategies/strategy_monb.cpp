// The model-and-firmware strategy: a device is updated when its model and its running
// revision both equal those of an entry; the entry names the revision it brings.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "app/strategies/strategy_common.h"
#include "app/update_config.h"

namespace {

constexpr strategy_match_shape monb_shape = {
    .entry_size = sizeof(monb_record),
    .key_offset = offsetof(monb_record, model),
    .key_size = sizeof(monb_record::model),
    .source_offset = offsetof(monb_record, old_firmware),
    .source_size = sizeof(monb_record::old_firmware),
    .target_offset = offsetof(monb_record, new_firmware),
    .target_size = sizeof(monb_record::new_firmware),
    .target_model_offset = 0,
    .target_model_size = 0,
    .binary_name_offset = offsetof(monb_record, binary_name),
    .key_label = "model",
    .entry_key_label = "model",
};

} // namespace

void strategy_monb_collect_identity(update_record* record) {
    auto& identity = record->identity.monb;
    char serial[IDENTITY_TEXT_SIZE] = {};
    if (!strategy_collect_identity_field(record, IDENTITY_MODEL, identity.model,
                                         sizeof identity.model) ||
        !strategy_collect_identity_field(record, IDENTITY_SERIAL, serial, sizeof serial) ||
        !strategy_collect_identity_field(record, IDENTITY_FIRMWARE, identity.firmware,
                                         sizeof identity.firmware))
        return; // the display name stays as it was
    std::memset(record->display_name, 0, sizeof record->display_name);
    std::snprintf(record->display_name, sizeof record->display_name, "SN: %s - MN: %s - FW: %s",
                  serial, identity.model, identity.firmware);
}

void strategy_monb_operation_state(update_record* record) {
    if (record_state(record) == UPDATE_IGNORED)
        return;
    const auto& identity = record->identity.monb;
    if (!strategy_match(record, monb_shape, identity.model, identity.firmware)) {
        strategy_set_not_applicable(record);
        return;
    }
    std::memset(record->operation_text, 0, sizeof record->operation_text);
    std::snprintf(record->operation_text, sizeof record->operation_text,
                  "Update firmware from current revision %s to target revision %s.",
                  record->source_firmware, record->target_firmware);
}
