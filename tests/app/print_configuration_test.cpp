/*
 * Checks the exact text that print_configuration logs for a configuration, a set of options and a
 * run state. The tests fill these structures by hand, with put() for fixed-width character fields,
 * and printed() captures the log at LOG_INFO and returns it for comparison with literals. Because
 * spacing and line order are compared too, a change to a label or its padding has to be made here
 * as well. One test compares only the end of the text, and the last one expects no lines at
 * LOG_ERROR.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "app/print_configuration.h"
#include "support/log_capture.h"

namespace {

// Zeroes the whole field, then copies at most N bytes, so a short text is padded and one of N or
// more bytes gets no terminator. In a 9-byte field, "KV100" gives five characters and four zeros.
// Taking the array by reference lets N be deduced.
template <size_t N> void put(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    std::memcpy(field, text, std::min(std::strlen(text), N));
}

// The capture has to exist before print_configuration runs, and the returned string is built
// before the capture leaves scope.
std::string printed(const update_config& config, const update_options& options,
                    const run_state& run) {
    log_capture capture;
    log_level = LOG_INFO;
    print_configuration(&config, &options, &run);
    return log_capture::text();
}

// Expected lines when no option is set: the log path reads Unspecified, the others Embedded. The
// release and activation lines come from the run state, so they are left to each test.
const char* const embedded_options = "    Options:\n"
                                     "        Log Path:          Unspecified\n"
                                     "        Binary:            Embedded\n"
                                     "        Target:            Embedded\n"
                                     "        SCSI Port:         Embedded\n"
                                     "        SAS Address:       Embedded\n";

TEST(PrintConfiguration, CommandLineConfigurationWithOptions) {
    update_config config = {};
    update_options options = {};
    char log_path[] = "C:\\logs\\k.txt", binary[] = "fw.bin", target[] = "nvme0", port[] = "2",
         sas[] = "5000c500";
    options.log_path = log_path;
    options.binary = binary;
    options.target = target;
    options.scsi_port = port;
    options.sas_address = sas;
    run_state run = {};
    run.customer = EDITION_OSTRIN;
    run.firmware_activate = 1;
    // The zeroed configuration prints as strategy CLI, with no data or binary blocks after it. The
    // whole text is compared, so an extra line would fail.
    EXPECT_EQ(printed(config, options, run), "Update Configuration\n"
                                             "    Customer: Ostrin\n"
                                             "    Options:\n"
                                             "        Log Path:          C:\\logs\\k.txt\n"
                                             "        Binary:            fw.bin\n"
                                             "        Target:            nvme0\n"
                                             "        SCSI Port:         2\n"
                                             "        SAS Address:       5000c500\n"
                                             "        Internal Release:  0\n"
                                             "        Firmware Activate: 1\n"
                                             "    Strategy: CLI\n");
}

TEST(PrintConfiguration, MonbRecordsAndBinaries) {
    monb_record records[2] = {};
    put(records[0].model, "KV NVMe 2TB");
    put(records[0].old_firmware, "KV100");
    put(records[0].new_firmware, "KV200");
    put(records[0].binary_name, "kv200.bin");
    // Fields that fill themselves without a terminator print up to their end only.
    std::memset(records[1].model, 'M', sizeof records[1].model);
    // Each byte is overwritten, the last included, so nothing in the field itself ends the text.
    std::memset(records[1].old_firmware, 'O', sizeof records[1].old_firmware);
    std::memset(records[1].new_firmware, 'N', sizeof records[1].new_firmware);
    std::memset(records[1].binary_name, 'B', sizeof records[1].binary_name);
    packed_binary binaries[1] = {};
    put(binaries[0].name, "kv200.bin");
    binaries[0].size = 1048576;

    update_config config = {};
    config.strategy = STRATEGY_MONB;
    // The count is in records, not bytes; the strategy tells print_configuration which record type
    // lies behind the byte pointer.
    config.strategy_data_count = 2;
    config.strategy_data = reinterpret_cast<uint8_t*>(records);
    config.binary_count = 1;
    config.binaries = binaries;
    run_state run = {};
    run.customer = EDITION_GENERIC;
    run.internal_release = 1;
    run.firmware_activate = 1;
    // The repeat counts 41, 9, 9 and 32 are the sizes of the record's fields and change with them.
    // The binary's size is printed as a plain byte count.
    EXPECT_EQ(printed(config, update_options{}, run), std::string("Update Configuration\n"
                                                                  "    Customer: Generic\n") +
                                                          embedded_options +
                                                          "        Internal Release:  1\n"
                                                          "        Firmware Activate: 1\n"
                                                          "    Strategy: monb\n"
                                                          "    Strategy Data 0\n"
                                                          "        Model: KV NVMe 2TB\n"
                                                          "        Old:   KV100\n"
                                                          "        New:   KV200\n"
                                                          "        Name:  kv200.bin\n"
                                                          "    Strategy Data 1\n"
                                                          "        Model: " +
                                                          std::string(41, 'M') +
                                                          "\n"
                                                          "        Old:   " +
                                                          std::string(9, 'O') +
                                                          "\n"
                                                          "        New:   " +
                                                          std::string(9, 'N') +
                                                          "\n"
                                                          "        Name:  " +
                                                          std::string(32, 'B') +
                                                          "\n"
                                                          "    Firmware Binary 0\n"
                                                          "        Name: kv200.bin\n"
                                                          "        Size: 1048576\n");
}

TEST(PrintConfiguration, StrategyBlocks) {
    monmb_record monmb = {};
    put(monmb.model, "KV SATA");
    put(monmb.old_firmware, "S1");
    put(monmb.new_firmware, "S2");
    put(monmb.new_model, "KV SATA PRO");
    put(monmb.binary_name, "s2");
    bremcidonb_record cid = {};
    put(cid.component_id, "CID123456789");
    put(cid.old_firmware, "B1");
    put(cid.new_firmware, "B2");
    put(cid.binary_name, "b2");
    dfmonmb_record df = {};
    // The product id and the firmware values are filled in so that the comparison would catch them
    // if they were printed.
    df.global_product_id[0] = 0x34;
    // An empty model still prints its label with the padding after it, so the expected line ends
    // in spaces.
    put(df.model, "");
    put(df.old_firmware, "DF1*");
    put(df.new_firmware, "DF2");
    put(df.new_model, "KV DF");
    put(df.binary_name, "df2");

    // cases and blocks are paired by index, so an entry added to one needs its partner at the same
    // place in the other. The last two have no data: a known strategy prints only its name, and 7
    // prints as UNKNOWN with its number.
    const struct {
        run_edition customer;
        uint32_t strategy;
        uint8_t* data;
        uint32_t count;
    } cases[] = {
        {EDITION_BREM, STRATEGY_MONMB, reinterpret_cast<uint8_t*>(&monmb), 1},
        {EDITION_BREM, STRATEGY_BREMCIDONB, reinterpret_cast<uint8_t*>(&cid), 1},
        {EDITION_GENERIC, STRATEGY_DFMONMB, reinterpret_cast<uint8_t*>(&df), 1},
        {EDITION_GENERIC, STRATEGY_MONB, nullptr, 0},
        {EDITION_GENERIC, 7, nullptr, 0},
    };
    const char* const blocks[] = {
        "    Strategy: monmb\n"
        "    Strategy Data 0\n"
        "        Model:     KV SATA\n"
        "        Old:       S1\n"
        "        New:       S2\n"
        "        New Model: KV SATA PRO\n"
        "        Name:      s2\n",
        "    Strategy: bremcidonb\n"
        "    Strategy Data 0\n"
        "        CID:  CID123456789\n"
        "        Old:  B1\n"
        "        New:  B2\n"
        "        Name: b2\n",
        // The product id and both firmware fields are not shown.
        "    Strategy: dfmonmb\n"
        "    Strategy Data 0\n"
        "        Model:     \n"
        "        New Model: KV DF\n"
        "        Name:      df2\n",
        "    Strategy: monb\n",
        "    Strategy: UNKNOWN (7)\n",
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        update_config config = {};
        config.strategy = cases[i].strategy;
        config.strategy_data = cases[i].data;
        config.strategy_data_count = cases[i].count;
        run_state run = {};
        run.customer = cases[i].customer;
        std::string text = printed(config, update_options{}, run);
        // run is zeroed apart from the customer, hence the 0 on both lines.
        const std::string tail = std::string(embedded_options) +
                                 "        Internal Release:  0\n"
                                 "        Firmware Activate: 0\n" +
                                 blocks[i];
        // Stops before the subtraction below, which would wrap around for a text shorter than the
        // tail.
        ASSERT_GE(text.size(), tail.size());
        // Only the end is compared, which leaves out the heading and the customer line; the
        // customer is searched for separately.
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << i;
        EXPECT_NE(text.find(cases[i].customer == EDITION_BREM ? "    Customer: Brem\n"
                                                              : "    Customer: Generic\n"),
                  std::string::npos);
    }
}

// At LOG_ERROR the capture stays empty, so the configuration has to be logged at a less severe
// level throughout.
TEST(PrintConfiguration, NothingBelowLevel20) {
    log_capture capture;
    log_level = LOG_ERROR;
    update_config config = {};
    run_state run = {};
    update_options options = {};
    print_configuration(&config, &options, &run);
    EXPECT_TRUE(log_capture::lines().empty());
}

} // namespace
