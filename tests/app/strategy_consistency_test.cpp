#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/strategy.h"
#include "support/log_capture.h"

namespace {

// Builds strategy data of any strategy by writing each entry's binary name into the
// last 32 bytes of a record of the given size.
std::vector<uint8_t> entries(size_t record_size, const std::vector<std::string>& names) {
    std::vector<uint8_t> data(record_size * names.size(), 0);
    // The name field ends the record: with 91-byte records the first name starts at 59 and the
    // second at 150. Shorter names stay zero-padded, while a 32-byte name has no terminator.
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(&data[(i + 1) * record_size - 32], names[i].data(),
                    std::min<size_t>(names[i].size(), 32));
    return data;
}

std::vector<packed_binary> binaries(const std::vector<std::string>& names) {
    std::vector<packed_binary> table(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        table[i] = packed_binary{};
        std::memcpy(table[i].name, names[i].data(), std::min<size_t>(names[i].size(), 32));
    }
    return table;
}

struct consistency_case {
    uint32_t strategy;
    size_t record_size;
    std::vector<std::string> entry_names;
    std::vector<std::string> binary_names;
    int result;
    std::vector<std::string> lines;
};

std::string missing(const std::string& name) {
    return "Binary is inconsistent. Packed binary " + name + " is configured but does not exist.\n";
}

// Table order does not matter, two entries may share a binary, and case counts. The check stops at
// the first missing name, so a, c, d against a, b reports only c. An unknown strategy fails even
// without entries.
TEST(StrategyConsistency, EveryEntryNamesAPackedBinary) {
    const std::string full32(32, 'F');
    const consistency_case cases[] = {
        {STRATEGY_MONB, 91, {}, {}, 0, {}},
        {STRATEGY_MONB, 91, {"a.bin"}, {}, 1, {missing("a.bin")}},
        {STRATEGY_MONMB, 132, {"a", "b"}, {"b", "a"}, 0, {}},
        {STRATEGY_BREMCIDONB, 63, {"a", "c", "d"}, {"a", "b"}, 1, {missing("c")}},
        {STRATEGY_DFMONMB, 158, {"df", "df"}, {"df"}, 0, {}},
        {STRATEGY_MONB, 91, {"A.BIN"}, {"a.bin"}, 1, {missing("A.BIN")}},
        // Names filling all 32 bytes compare and print within the field.
        {STRATEGY_MONB, 91, {full32}, {full32}, 0, {}},
        {STRATEGY_MONB, 91, {full32}, {full32.substr(0, 31)}, 1, {missing(full32)}},
        {STRATEGY_CLI, 0, {}, {}, 1, {"Unrecognized fwconfig strategy 0.\n"}},
        {5, 0, {}, {}, 1, {"Unrecognized fwconfig strategy 5.\n"}},
    };
    for (const consistency_case& c : cases) {
        log_capture capture;
        log_level = LOG_INFO;
        std::vector<uint8_t> data = entries(c.record_size, c.entry_names);
        std::vector<packed_binary> table = binaries(c.binary_names);
        update_config config = {};
        config.strategy = c.strategy;
        config.strategy_data_count = static_cast<uint32_t>(c.entry_names.size());
        // Empty lists are passed as null with a count of 0. The config only points into these
        // vectors, so they must outlive the call.
        config.strategy_data = data.empty() ? nullptr : data.data();
        config.binary_count = static_cast<uint32_t>(table.size());
        config.binaries = table.empty() ? nullptr : table.data();
        EXPECT_EQ(strategy_check_binary_consistency(&config), c.result) << c.strategy;
        EXPECT_EQ(log_capture::lines(), c.lines) << c.strategy;
    }
}

} // namespace
