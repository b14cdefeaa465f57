#pragma once
// The "fwconfig" entry field by field: its header bytes and each strategy's records.
// The unpacker, kvpack's builder and kvpack's report all read these tables. They are
// taken from the record structures (offsetof, sizeof), and each table must cover its
// structure exactly, so a field added, moved or resized there either changes what
// every reader sees or stops the build; it cannot leave the packer writing an old
// layout.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/update_config.h"

// One byte each, in this order, then strategy_data_count records.
enum : uint32_t {
    FWCONFIG_STRATEGY = 0,
    FWCONFIG_CUSTOMER = 1,
    FWCONFIG_INTERNAL_RELEASE = 2,
    FWCONFIG_SILENT = 3,
    FWCONFIG_FLAG = 4,
    FWCONFIG_RECORD_COUNT = 5,
    FWCONFIG_HEADER_SIZE = 6,
};

enum class record_field_kind : uint8_t {
    text,   // fixed size, zero-padded; a full field holds no terminator
    u32_le, // four bytes, least significant first
};

struct record_field {
    const char* key;   // the package description's name for the field
    const char* label; // kvpack inspect's, colon included
    uint32_t offset;
    uint32_t size;
    record_field_kind kind;
};

struct record_layout {
    const char* name; // the description's name for the strategy
    uint32_t strategy;
    uint32_t record_size;
    std::span<const record_field> fields; // in offset order, covering the record
};

namespace package_layout_detail {

#define KV_RECORD_FIELD(record, member, key, label, kind)                                          \
    record_field {                                                                                 \
        key, label, static_cast<uint32_t>(offsetof(record, member)),                               \
            static_cast<uint32_t>(sizeof(record::member)), record_field_kind::kind                 \
    }

inline constexpr record_field MONB_FIELDS[] = {
    KV_RECORD_FIELD(monb_record, model, "model", "model:", text),
    KV_RECORD_FIELD(monb_record, old_firmware, "old_firmware", "old firmware:", text),
    KV_RECORD_FIELD(monb_record, new_firmware, "new_firmware", "new firmware:", text),
    KV_RECORD_FIELD(monb_record, binary_name, "image", "image:", text),
};
inline constexpr record_field MONMB_FIELDS[] = {
    KV_RECORD_FIELD(monmb_record, model, "model", "model:", text),
    KV_RECORD_FIELD(monmb_record, old_firmware, "old_firmware", "old firmware:", text),
    KV_RECORD_FIELD(monmb_record, new_firmware, "new_firmware", "new firmware:", text),
    KV_RECORD_FIELD(monmb_record, new_model, "new_model", "new model:", text),
    KV_RECORD_FIELD(monmb_record, binary_name, "image", "image:", text),
};
inline constexpr record_field BREMCIDONB_FIELDS[] = {
    KV_RECORD_FIELD(bremcidonb_record, component_id, "component_id", "component id:", text),
    KV_RECORD_FIELD(bremcidonb_record, old_firmware, "old_firmware", "old firmware:", text),
    KV_RECORD_FIELD(bremcidonb_record, new_firmware, "new_firmware", "new firmware:", text),
    KV_RECORD_FIELD(bremcidonb_record, binary_name, "image", "image:", text),
};
inline constexpr record_field DFMONMB_FIELDS[] = {
    KV_RECORD_FIELD(dfmonmb_record, global_product_id, "global_product_id",
                    "global product id:", u32_le),
    KV_RECORD_FIELD(dfmonmb_record, model, "model", "model:", text),
    KV_RECORD_FIELD(dfmonmb_record, old_firmware, "old_firmware", "old firmware:", text),
    KV_RECORD_FIELD(dfmonmb_record, new_firmware, "new_firmware", "new firmware:", text),
    KV_RECORD_FIELD(dfmonmb_record, new_model, "new_model", "new model:", text),
    KV_RECORD_FIELD(dfmonmb_record, binary_name, "image", "image:", text),
};

#undef KV_RECORD_FIELD

// Every byte of the record belongs to exactly one field, in order, and a number is
// four bytes wide.
constexpr bool covers(const record_layout& layout) {
    uint32_t at = 0;
    for (const record_field& f : layout.fields) {
        if (f.offset != at || (f.kind == record_field_kind::u32_le && f.size != 4))
            return false;
        at += f.size;
    }
    return at == layout.record_size;
}

} // namespace package_layout_detail

inline constexpr record_layout RECORD_LAYOUTS[] = {
    {"monb", STRATEGY_MONB, sizeof(monb_record), package_layout_detail::MONB_FIELDS},
    {"monmb", STRATEGY_MONMB, sizeof(monmb_record), package_layout_detail::MONMB_FIELDS},
    {"bremcidonb", STRATEGY_BREMCIDONB, sizeof(bremcidonb_record),
     package_layout_detail::BREMCIDONB_FIELDS},
    {"dfmonmb", STRATEGY_DFMONMB, sizeof(dfmonmb_record), package_layout_detail::DFMONMB_FIELDS},
};

static_assert(
    [] {
        for (const record_layout& layout : RECORD_LAYOUTS)
            if (!package_layout_detail::covers(layout))
                return false;
        return true;
    }(),
    "a record table no longer matches its structure");

// The layout of a strategy's records; null for the command-line strategy and unknown
// values, which have none.
constexpr const record_layout* record_layout_of(uint32_t strategy) {
    for (const record_layout& layout : RECORD_LAYOUTS)
        if (layout.strategy == strategy)
            return &layout;
    return nullptr;
}
