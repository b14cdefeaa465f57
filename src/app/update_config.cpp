// The "fwconfig" entry: a six-byte header and the strategy's fixed-size records.
#include "app/update_config.h"

#include <cstdlib>
#include <cstring>

#include "app/package_layout.h"
#include "common/log.h"
#include "yextpackbin/pack.h"

uint32_t strategy_record_size(uint32_t strategy) {
    const record_layout* layout = record_layout_of(strategy);
    return layout != nullptr ? layout->record_size : 0;
}

int parse_fwconfig(update_config* config, const uint8_t* entry, uint32_t entry_size) {
    if (entry_size < FWCONFIG_HEADER_SIZE) {
        if (log_level >= LOG_ERROR)
            log_printf("The fwconfig entry of %u bytes is too short for its %u-byte header.\n",
                       entry_size, FWCONFIG_HEADER_SIZE);
        return 1;
    }
    config->strategy = entry[FWCONFIG_STRATEGY];
    config->customer = entry[FWCONFIG_CUSTOMER];
    config->internal_release = entry[FWCONFIG_INTERNAL_RELEASE];
    config->silent = entry[FWCONFIG_SILENT];
    config->flag = entry[FWCONFIG_FLAG];
    config->strategy_data_count = entry[FWCONFIG_RECORD_COUNT];

    // An embedded configuration cannot ask for the command-line strategy.
    uint32_t record_size = strategy_record_size(config->strategy);
    if (record_size == 0) {
        if (log_level >= LOG_ERROR)
            log_printf("Unrecognized fwconfig strategy %d.\n", static_cast<int>(config->strategy));
        return 1;
    }
    // The records are copied from the entry; an entry shorter than its count says
    // would have them read from whatever follows it.
    uint32_t data_size = config->strategy_data_count * record_size;
    if (entry_size - FWCONFIG_HEADER_SIZE < data_size) {
        if (log_level >= LOG_ERROR)
            log_printf("The fwconfig entry of %u bytes is too short for %u strategy data records "
                       "of %u bytes.\n",
                       entry_size, config->strategy_data_count, record_size);
        return 1;
    }
    // A block even for no records, so that an empty table is not taken for a failed
    // allocation.
    auto* data = static_cast<uint8_t*>(packbin_malloc(data_size > 0 ? data_size : 1));
    if (data == nullptr) {
        if (log_level >= LOG_ERROR) {
            if (config->strategy == STRATEGY_MONMB)
                log_printf("Insufficient system resources, allocating %llu bytes for strategy "
                           "data failed.",
                           static_cast<unsigned long long>(data_size));
            else
                log_printf("Insufficient system resources, allocating %llu bytes for strategy "
                           "data failed.\n",
                           static_cast<unsigned long long>(data_size));
        }
        return 1;
    }
    std::memcpy(data, entry + FWCONFIG_HEADER_SIZE, data_size);
    // A package naming "fwconfig" twice parses it twice; keep one copy.
    std::free(config->strategy_data);
    config->strategy_data = data;
    return 0;
}

void update_config_release(update_config* config) {
    std::free(config->strategy_data);
    for (uint32_t i = 0; i < config->binary_count; ++i)
        std::free(config->binaries[i].data);
    std::free(config->binaries);
    *config = update_config{};
}
