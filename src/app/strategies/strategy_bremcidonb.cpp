// The component-id strategy of Brem's editions: a device is updated when the customer
// component id in its identify data and its running revision both equal those of an
// entry. Drives reached only through SCSI commands carry no component id and are
// ignored.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "app/strategies/strategy_common.h"
#include "app/update_config.h"
#include "common/log.h"
#include "yextbrem/yextbrem.h"

namespace {

constexpr strategy_match_shape bremcidonb_shape = {
    .entry_size = sizeof(bremcidonb_record),
    .key_offset = offsetof(bremcidonb_record, component_id),
    .key_size = sizeof(bremcidonb_record::component_id),
    .source_offset = offsetof(bremcidonb_record, old_firmware),
    .source_size = sizeof(bremcidonb_record::old_firmware),
    .target_offset = offsetof(bremcidonb_record, new_firmware),
    .target_size = sizeof(bremcidonb_record::new_firmware),
    .target_model_offset = 0,
    .target_model_size = 0,
    .binary_name_offset = offsetof(bremcidonb_record, binary_name),
    .key_label = "Brem component id",
    .entry_key_label = "component id",
};

} // namespace

void strategy_bremcidonb_identify(update_record* record) {
    auto& identity = record->identity.bremcidonb;
    error_record err{};
    // An empty component id is a valid one: it matches an entry whose id is empty.
    if (yextbrem_get_component_id(&err, record->device, identity.component_id,
                                  sizeof identity.component_id) != 0) {
        if (log_level >= LOG_ERROR)
            log_printf("Device %s ignored, could not capture Brem component id.\n",
                       record->device->name);
        if (log_level >= LOG_INFO)
            error_print(&err);
        record_set_state(record, UPDATE_IGNORED);
        return;
    }
    char serial[IDENTITY_TEXT_SIZE] = {};
    if (!strategy_collect_identity_field(record, IDENTITY_SERIAL, serial, sizeof serial) ||
        !strategy_collect_identity_field(record, IDENTITY_FIRMWARE, identity.firmware,
                                         sizeof identity.firmware))
        return;
    std::memset(record->display_name, 0, sizeof record->display_name);
    if (identity.component_id[0] == '\0')
        std::snprintf(record->display_name, sizeof record->display_name, "SN: %s - CID: UNKNOWN",
                      serial);
    else
        std::snprintf(record->display_name, sizeof record->display_name, "SN: %s - CID: %s", serial,
                      identity.component_id);

    if (!strategy_match(record, bremcidonb_shape, identity.component_id, identity.firmware)) {
        strategy_set_not_applicable(record);
        return;
    }
    std::memset(record->operation_text, 0, sizeof record->operation_text);
    std::snprintf(record->operation_text, sizeof record->operation_text,
                  "Update firmware from current revision %s to target revision %s.",
                  record->source_firmware, record->target_firmware);
}
