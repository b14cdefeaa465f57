// The consistency check that runs before any device is touched: every strategy-data
// entry must name an image the package carries.
#include "app/strategy.h"

#include <cstddef>
#include <cstring>

#include "common/log.h"

namespace {

constexpr size_t BINARY_NAME_SIZE = 32;

// Tells the consistency check how to walk the untyped strategy data: how far apart the entries lie
// and where in each one the binary name starts.
struct record_shape {
    size_t size;
    size_t binary_name_offset;
};

// Only the four table-driven strategies have a case. Any other id, the command-line one included,
// gives false and leaves `shape` untouched, and the consistency check then returns 1.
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
    // The lengths are compared first because the bytes alone are not enough: "fw1" and "fw10"
    // agree over the three bytes compared but differ in length, 3 against 4.
    return length == strnlen(b, BINARY_NAME_SIZE) && std::memcmp(a, b, length) == 0;
}

} // namespace

int strategy_check_binary_consistency(const update_config* config) {
    record_shape shape{};
    // Tested before the entry count, so an unknown strategy is an error even when the
    // configuration has no entries. With a known strategy, an empty table counts as consistent.
    if (!record_shape_of(config->strategy, &shape)) {
        if (log_level >= LOG_ERROR)
            log_printf("Unrecognized fwconfig strategy %d.\n", static_cast<int>(config->strategy));
        return 1;
    }
    if (config->strategy_data_count == 0)
        return 0;

    for (uint32_t i = 0; i < config->strategy_data_count; ++i) {
        // Entries lie back to back, so the name of entry 2 is at 2 * shape.size +
        // binary_name_offset. The product is computed in size_t because shape.size has that type.
        const char* name = reinterpret_cast<const char*>(config->strategy_data) + i * shape.size +
                           shape.binary_name_offset;
        bool found = false;
        // The search stops at the first equal name. With no packed binaries the loop never runs,
        // and the first entry is reported as missing its binary.
        for (uint32_t b = 0; b < config->binary_count && !found; ++b)
            found = names_equal(config->binaries[b].name, name);
        if (!found) {
            // The name is printed with a precision of 32, since a name that fills its field has no
            // terminator to stop a plain %s.
            if (log_level >= LOG_ERROR)
                log_printf("Binary is inconsistent. Packed binary %.*s is configured but does "
                           "not exist.\n",
                           static_cast<int>(BINARY_NAME_SIZE), name);
            return 1;
        }
    }
    return 0;
}
