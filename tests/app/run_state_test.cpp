#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "support/log_capture.h"

namespace {

// Compares field by field, so a field added to edition_profile goes unchecked until it is added
// here. Being in an unnamed namespace, this operator is not found by the templates behind
// EXPECT_EQ, which is why the result goes through EXPECT_TRUE.
bool operator==(const edition_profile& a, const edition_profile& b) {
    return a.row_unit == b.row_unit && a.power_headline == b.power_headline &&
           a.backup_notice == b.backup_notice && a.list_all_devices == b.list_all_devices &&
           a.manual_start == b.manual_start && a.auto_start == b.auto_start &&
           a.apst_guard == b.apst_guard && a.auto_close == b.auto_close &&
           a.exit_partial_success == b.exit_partial_success &&
           a.exit_reboot_required == b.exit_reboot_required &&
           a.exit_nothing_applicable == b.exit_nothing_applicable;
}

// The two generic rows differ only in the last value: the exit code for nothing applicable is 0 in
// a normal run and 4 in a silent one.
TEST(EditionProfile, EachEditionsSettings) {
    const struct {
        run_edition edition;
        uint32_t silent;
        edition_profile expected;
    } cases[] = {
        {EDITION_GENERIC, 0, {50, true, true, true, true, false, false, false, 2, 3, 0}},
        {EDITION_GENERIC, 1, {50, true, true, true, true, false, false, false, 2, 3, 4}},
        {EDITION_BREM, 1, {30, false, false, true, false, true, false, false, 3000, 1602, 0}},
        {EDITION_OSTRIN, 0, {30, false, false, false, false, true, true, true, 0, 0, 1}},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(run_edition_profile(c.edition, c.silent) == c.expected)
            << c.edition << " silent " << c.silent;
}

// Only 1 and 2 select a special edition. Other values, tried here with 3 and 255, fall back to the
// generic one just as 0 does.
TEST(EditionProfile, CustomerByteSelectsTheEdition) {
    const struct {
        uint32_t customer;
        run_edition edition;
    } cases[] = {{0, EDITION_GENERIC},
                 {1, EDITION_OSTRIN},
                 {2, EDITION_BREM},
                 {3, EDITION_GENERIC},
                 {255, EDITION_GENERIC}};
    for (const auto& c : cases)
        EXPECT_EQ(run_edition_from_customer(c.customer), c.edition) << c.customer;
}

// In the renamed titles the leading number is raised as a number and the rest is kept: "1.13.2"
// becomes 3.13.2 for the Ostrin row (plus 2) and 6.13.2 for the generic MONB row (plus 5), and
// "12.0" becomes 17.0. "beta" has no number and "7" has no dot, so both log two lines and get the
// fallback title, whose version does not come from the argument.
TEST(RunTitle, DerivedFromTheVersion) {
    const std::vector<std::string> no_lines;
    const struct {
        run_edition edition;
        uint32_t strategy;
        const char* version;
        const char* title;
        std::vector<std::string> lines;
    } cases[] = {
        {EDITION_OSTRIN, STRATEGY_CLI, "1.13.2", "pellufix - v3.13.2", no_lines},
        {EDITION_GENERIC, STRATEGY_MONB, "1.13.2", "Drivolant - v6.13.2", no_lines},
        {EDITION_GENERIC, STRATEGY_DFMONMB, "1.13.2", "Korvale Quillmark - v1.13.2", no_lines},
        {EDITION_BREM, STRATEGY_BREMCIDONB, "1.13.2", "Korvale Quillmark - v1.13.2", no_lines},
        {EDITION_GENERIC, STRATEGY_MONMB, "12.0", "Drivolant - v17.0", no_lines},
        {EDITION_OSTRIN,
         STRATEGY_CLI,
         "beta",
         "Korvale Quillmark - v1.13.2",
         {"Failed to calculate appropriate pellufix version.\n",
          "Falling back to the underlying update tool versioning scheme.\n"}},
        {EDITION_GENERIC,
         STRATEGY_MONB,
         "7",
         "Korvale Quillmark - v1.13.2",
         {"Failed to calculate appropriate Drivolant version.\n",
          "Falling back to the underlying update tool versioning scheme.\n"}},
    };
    for (const auto& c : cases) {
        log_capture capture;
        log_level = LOG_INFO;
        char title[RUN_TITLE_SIZE];
        // Filling the buffer with a non-zero byte makes a missing terminator or an unwritten title
        // visible; zeros could hide either.
        std::memset(title, 'z', sizeof title);
        run_derive_title(title, c.edition, c.strategy, c.version);
        EXPECT_STREQ(title, c.title) << c.version;
        EXPECT_EQ(log_capture::lines(), c.lines) << c.version;
    }
}

TEST(RunTitle, LongVersionIsCutToTheBuffer) {
    char title[RUN_TITLE_SIZE];
    run_derive_title(title, EDITION_GENERIC, STRATEGY_MONB,
                     "1.00000000000000000000000000000000000000000000000000");
    // The exact length shows that the text fills the buffer and still leaves the last byte for the
    // terminator.
    EXPECT_EQ(std::strlen(title), RUN_TITLE_SIZE - 1);
    // rfind with position 0 matches only at the start, so this is a prefix test: the leading 1 was
    // raised to 6 before the cut.
    EXPECT_EQ(std::string(title).rfind("Drivolant - v6.000", 0), 0u);
}

// Names each record after its original index ("dev0", "dev1"), so a test can still tell where a
// record came from once it has been moved. All fields besides state and name stay at their
// defaults.
std::vector<update_record> records_in(const std::vector<uint32_t>& states) {
    std::vector<update_record> records(states.size());
    for (size_t i = 0; i < states.size(); ++i) {
        records[i] = update_record{};
        records[i].state = states[i];
        std::snprintf(records[i].display_name, sizeof records[i].display_name, "dev%zu", i);
    }
    return records;
}

// Applicable records (state 7) keep their relative order, the others need not. The expected orders
// are what swapping each applicable record forward gives: 8 7 9 7 becomes 7 8 9 7, then 7 7 9 8,
// which leaves 9 ahead of 8.
TEST(RunRecords, ReorderPutsApplicableFirstInTheirOrder) {
    const struct {
        std::vector<uint32_t> states;
        std::vector<uint32_t> expected_states;
        std::vector<std::string> expected_applicable;
    } cases[] = {
        {{8, 7, 9, 7}, {7, 7, 9, 8}, {"dev1", "dev3"}},
        {{7, 7, 5}, {7, 7, 5}, {"dev0", "dev1"}},
        {{9, 8, 5, 7, 7, 7}, {7, 7, 7, 9, 8, 5}, {"dev3", "dev4", "dev5"}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<update_record> records = records_in(c.states);
        run_reorder_records(records.data(), static_cast<uint32_t>(records.size()));
        std::vector<uint32_t> states;
        std::vector<std::string> applicable;
        for (const update_record& r : records) {
            states.push_back(r.state);
            if (r.state == UPDATE_APPLICABLE)
                applicable.emplace_back(r.display_name);
        }
        EXPECT_EQ(states, c.expected_states);
        EXPECT_EQ(applicable, c.expected_applicable);
    }
}

// The height is the edition's 50 or 30, plus 117, plus 75 for an applicable record and 55 for a
// listed one that is not. Ostrin does not list other devices, so 7 8 8 gives 30 + 117 + 75 = 222.
// In the Brem row only one of the states 9 and 5 adds its 55.
TEST(RunRecords, WindowHeightCountsRowsOfTheProfile) {
    const struct {
        run_edition edition;
        std::vector<uint32_t> states;
        uint32_t height;
    } cases[] = {
        {EDITION_GENERIC, {7, 7, 8}, 50 + 117 + 75 + 75 + 55},
        {EDITION_OSTRIN, {7, 8, 8}, 30 + 117 + 75},
        {EDITION_BREM, {9, 5, 7}, 30 + 117 + 55 + 75},
        {EDITION_GENERIC, {}, 50 + 117},
    };
    for (const auto& c : cases) {
        std::vector<update_record> records = records_in(c.states);
        EXPECT_EQ(run_window_height(records.data(), static_cast<uint32_t>(records.size()),
                                    run_edition_profile(c.edition, 0)),
                  c.height);
    }
}

// One row of the summary table. Each count is a single character of `counts`, so a case must stay
// below ten devices per count.
struct summary_case {
    run_edition edition;
    uint32_t silent;
    std::vector<uint32_t> states;
    int exit_code;
    const char* counts; // reboot, updated, failed, not appropriate
    std::vector<std::string> verdict;
};

const std::vector<std::string> nothing_applicable = {
    "Tool could not detect any applicable device firmware for update.\n",
    "Please ensure that your device is appropriate for firmware update.\n"};
const std::vector<std::string> reboot = {
    "Reboot is required to activate some device firmware.\n",
    "Please completely shut down the system and perform a cold reboot.\n"};
const std::vector<std::string> partial = {
    "Tool was only partially successful in updating applicable device firmware.\n",
    "Please retry the update and ensure that the remaining devices are appropriate for "
    "firmware update.\n"};
const std::vector<std::string> unsuccessful = {
    "Tool was unsuccessful in updating applicable device firmware.\n",
    "Please ensure that your device is appropriate for firmware update.\n"};
const std::vector<std::string> successful = {
    "Tool was successful in updating applicable device firmware.\n"};

// The verdict follows from the counts. Any pending reboot wins, even over a failure (6 5 gives 3
// for generic); updates together with failures are partial; failures alone are unsuccessful;
// updates alone are successful; none of the three means nothing applicable. State 9 is counted
// with 8 as not appropriate. The code depends on the edition, so a lone reboot returns 0 for
// Ostrin.
TEST(RunSummary, CountsAndExitCodes) {
    const summary_case cases[] = {
        {EDITION_OSTRIN, 0, {}, 1, "0000", nothing_applicable},
        {EDITION_GENERIC, 1, {8}, 4, "0001", nothing_applicable},
        {EDITION_GENERIC, 0, {8}, 0, "0001", nothing_applicable},
        // Applicable devices never updated count nowhere.
        {EDITION_GENERIC, 0, {7, 7, 10, 0, 2}, 0, "0000", nothing_applicable},
        {EDITION_GENERIC, 0, {6, 5}, 3, "1010", reboot},
        {EDITION_BREM, 0, {6, 4}, 1602, "1100", reboot},
        {EDITION_OSTRIN, 0, {6}, 0, "1000", reboot},
        {EDITION_BREM, 0, {4, 5, 9}, 3000, "0111", partial},
        {EDITION_GENERIC, 1, {4, 5}, 2, "0110", partial},
        {EDITION_OSTRIN, 0, {5, 8, 9}, 1, "0012", unsuccessful},
        {EDITION_BREM, 0, {4, 4, 8}, 0, "0201", successful},
    };
    for (const summary_case& c : cases) {
        log_capture capture;
        log_level = LOG_INFO;
        std::vector<update_record> records = records_in(c.states);
        int code = run_summarize(records.data(), static_cast<uint32_t>(records.size()),
                                 run_edition_profile(c.edition, c.silent));
        EXPECT_EQ(code, c.exit_code) << c.counts;
        std::vector<std::string> expected = {
            "Update application complete.\n",
            std::string("    ") + c.counts[0] + " devices require reboot to activate firmware.\n",
            std::string("    ") + c.counts[1] + " devices updated successfully.\n",
            std::string("    ") + c.counts[2] + " devices failed to update.\n",
            std::string("    ") + c.counts[3] + " devices were not appropriate for update.\n",
        };
        // The verdict comes after the five fixed lines, which are logged even when there are no
        // records.
        expected.insert(expected.end(), c.verdict.begin(), c.verdict.end());
        EXPECT_EQ(log_capture::lines(), expected) << c.counts;
    }
}

} // namespace
