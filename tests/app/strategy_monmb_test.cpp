// The monmb chain as the first examination registers it: its steps, the loop and
// length limits, the operation text and the log lines, from configurations written
// here entry by entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/strategy.h"
#include "app/update_config.h"
#include "app/update_record.h"
#include "sim/machine/sim.h"
#include "sim_fleet.h"
#include "support/log_capture.h"

namespace {

// The texts of one configuration entry before packing. A device is matched on model and old_fw;
// new_fw and new_model are what it becomes, and so what the next step of a chain is looked up
// with.
struct entry {
    const char* model;
    const char* old_fw;
    const char* new_fw;
    const char* new_model;
    const char* image;
};

// The 132-byte entry: model 41, old firmware 9, new firmware 9, new model 41, name 32.
std::vector<uint8_t> entry_bytes(const std::vector<entry>& entries) {
    // Zero-filled, and the copies below leave out the terminator, so the zero behind each text
    // comes from here. Lengths are not checked: a text has to be at least one byte shorter than
    // its field, which means up to 8 characters for a firmware.
    std::vector<uint8_t> out(132 * entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Each offset is the sum of the fields before it: 41, 41 + 9 = 50, 50 + 9 = 59, 59 + 41 =
        // 100, and 100 + 32 = 132 ends the entry. The bytes are placed by hand, so the tests also
        // hold the layout itself in place.
        uint8_t* e = out.data() + 132 * i;
        std::memcpy(e + 0, entries[i].model, std::strlen(entries[i].model));
        std::memcpy(e + 41, entries[i].old_fw, std::strlen(entries[i].old_fw));
        std::memcpy(e + 50, entries[i].new_fw, std::strlen(entries[i].new_fw));
        std::memcpy(e + 59, entries[i].new_model, std::strlen(entries[i].new_model));
        std::memcpy(e + 100, entries[i].image, std::strlen(entries[i].image));
    }
    return out;
}

// Entries, and the chain expected from them for a device on model "KORVALE M" with firmware A.
struct chain_case {
    const char* name;
    std::vector<entry> entries;
    // Counts the first step too, which has no "registering" line, so it is one more than the size
    // of registered.
    uint32_t steps;
    std::string text;
    std::vector<std::string> registered; // the "registering" lines, in order
    // Whether the loop message must appear, exactly once. Stopping at the length limit or for want
    // of a further entry does not log it.
    bool loop;
    size_t matched = 0; // the entry the device matches first
};

// A device on model M, firmware A.
class MonmbChain : public ::testing::TestWithParam<chain_case> {
  protected:
    // Builds everything anew and runs the first examination. Only c.entries is read here; the
    // expectations are left to the caller. The record has no device set, and the identity written
    // below is what gets matched.
    void run(const chain_case& c) {
        data = entry_bytes(c.entries);
        binary = packed_binary{};
        std::strcpy(binary.name, "img");
        config = update_config{};
        config.strategy = STRATEGY_MONMB;
        config.strategy_data_count = static_cast<uint32_t>(c.entries.size());
        config.strategy_data = data.data();
        // One image serves all entries, so a missing image never cuts a chain short here.
        config.binary_count = 1;
        config.binaries = &binary;
        // A cleared record has no steps yet, which is what makes the next call a first examination
        // and lets it register the chain.
        record = update_record{};
        record.configuration = &config;
        std::strcpy(record.identity.monb.model, "KORVALE M");
        std::strcpy(record.identity.monb.firmware, "A");
        std::strcpy(record.display_name, "SN: S1 - MN: KORVALE M");
        log_level = 20;
        strategy_collect_operation_state(&record);
    }
    // Members and not locals of run, because record points to config, and config points to data
    // and binary. Tests go on using the record, and may examine it again, after run has returned.
    std::vector<uint8_t> data;
    packed_binary binary{};
    update_config config{};
    update_record record{};
};

// Entry i leads from fw[i] to fw[i + 1] on an unchanged model, so straight(2) gives A to B and B
// to C. The 13 names allow at most 12 steps; a larger number would read past the array.
std::vector<entry> straight(int steps) {
    static const char* fw[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M"};
    std::vector<entry> out;
    for (int i = 0; i < steps; ++i)
        out.push_back({"KORVALE M", fw[i], fw[i + 1], "KORVALE M", "img"});
    return out;
}

TEST_P(MonmbChain, RegistersItsSteps) {
    const chain_case& c = GetParam();
    log_capture log;
    run(c);
    EXPECT_EQ(record_state(&record), UPDATE_APPLICABLE);
    EXPECT_EQ(record.step_count, c.steps);
    EXPECT_EQ(std::string(record.operation_text), c.text);
    std::vector<std::string> registered;
    int loops = 0;
    for (const std::string& line : log.lines()) {
        // rfind with position 0 tests for a prefix. The matching logs a line of its own that also
        // starts with "Configuration match found", so the prefix has to reach as far as
        // "registering".
        if (line.rfind("Configuration match found, registering", 0) == 0)
            registered.push_back(line);
        // Counted and not just noted, so a loop reported twice fails as well.
        loops += line == "Update loop detected, recursive update check complete.\n" ? 1 : 0;
    }
    EXPECT_EQ(registered, c.registered);
    EXPECT_EQ(loops, c.loop ? 1 : 0);
    // The first step's targets are the matched entry's.
    EXPECT_STREQ(record.source_firmware, "A");
    EXPECT_STREQ(record.target_firmware, c.entries[c.matched].new_fw);
    // Looking ahead through the chain must not move the record's targets to a later step; they
    // stay with the entry that fits the device now.
    EXPECT_STREQ(record.target_model, c.entries[c.matched].new_model);
}

// Takes both firmwares first and then both models, in the order of the sentence. The line break is
// included because whole log lines are compared.
std::string reg(const char* f0, const char* f1, const char* m0, const char* m1) {
    return std::string("Configuration match found, registering recursive update from ") + f0 +
           " to " + f1 + " and " + m0 + " to " + m1 + ".\n";
}

// A step is registered before it is checked for a loop, so the step that closes the loop is part
// of the chain: RepeatedEntry runs A, B, C, B, C and counts 4. With twelve entries the tenth step,
// J to K, is the last, and no loop is logged. In ModelChange the second step comes from entry 0,
// ahead of the first match, so each search starts at the top; entry 2 has the right firmware B but
// the old model and must not be taken.
INSTANTIATE_TEST_SUITE_P(
    Chains, MonmbChain,
    ::testing::Values(
        chain_case{"OneStep",
                   {{"KORVALE M", "A", "B", "KORVALE M", "img"}},
                   1,
                   "Update firmware from current revision A to target revision B.",
                   {},
                   false},
        chain_case{"TwoSteps",
                   straight(2),
                   2,
                   "Multistep Update: A to B to C",
                   {reg("B", "C", "KORVALE M", "KORVALE M")},
                   false},
        chain_case{
            "ThreeSteps",
            straight(3),
            3,
            "Multistep Update: A to B to C to D",
            {reg("B", "C", "KORVALE M", "KORVALE M"), reg("C", "D", "KORVALE M", "KORVALE M")},
            false},
        // B back to A returns to the device's own revision and model: a loop, kept.
        chain_case{"BackToTheStart",
                   {{"KORVALE M", "A", "B", "KORVALE M", "img"},
                    {"KORVALE M", "B", "A", "KORVALE M", "img"}},
                   2,
                   "Multistep Update: A to B to A",
                   {reg("B", "A", "KORVALE M", "KORVALE M")},
                   true},
        // B to C to B: the third step comes from the entry of the second.
        chain_case{"RepeatedEntry",
                   {{"KORVALE M", "A", "B", "KORVALE M", "img"},
                    {"KORVALE M", "B", "C", "KORVALE M", "img"},
                    {"KORVALE M", "C", "B", "KORVALE M", "img"}},
                   4,
                   "Multistep Update: A to B to C to B to C",
                   {reg("B", "C", "KORVALE M", "KORVALE M"),
                    reg("C", "B", "KORVALE M", "KORVALE M"),
                    reg("B", "C", "KORVALE M", "KORVALE M")},
                   true},
        chain_case{
            "TwelvePossibleStepsStopAtTen",
            straight(12),
            10,
            "Multistep Update: A to B to C to D to E to F to G to H to I to J to K",
            {reg("B", "C", "KORVALE M", "KORVALE M"), reg("C", "D", "KORVALE M", "KORVALE M"),
             reg("D", "E", "KORVALE M", "KORVALE M"), reg("E", "F", "KORVALE M", "KORVALE M"),
             reg("F", "G", "KORVALE M", "KORVALE M"), reg("G", "H", "KORVALE M", "KORVALE M"),
             reg("H", "I", "KORVALE M", "KORVALE M"), reg("I", "J", "KORVALE M", "KORVALE M"),
             reg("J", "K", "KORVALE M", "KORVALE M")},
            false},
        // The model changes with the first step; the next entry is looked up for the new one.
        chain_case{"ModelChange",
                   {{"KORVALE N", "B", "X", "KORVALE N", "img"},
                    {"KORVALE M", "A", "B", "KORVALE N", "img"},
                    {"KORVALE M", "B", "Y", "KORVALE M", "img"}},
                   2,
                   "Multistep Update: A to B to X",
                   {reg("B", "X", "KORVALE N", "KORVALE N")},
                   false,
                   1}),
    [](const ::testing::TestParamInfo<chain_case>& i) { return std::string(i.param.name); });

// Uses the parameterised fixture without a parameter, so GetParam is not available and the case is
// made on the spot. Its step count, text and lines are placeholders that run does not read.
TEST_F(MonmbChain, LogsTheWholeCheck) {
    log_capture log;
    run(chain_case{"", straight(2), 0, "", {}, false});
    // Two rounds of the search. From B the second entry fits and is registered, and the loop check
    // lets it continue. From C both entries are compared without success, which ends the check.
    const std::vector<std::string> expected = {
        "Detecting recursive updates for monmb update strategy.\n",
        "    Model:            KORVALE M\n",
        "    Initial Firmware: A\n",
        "    Target Firmware:  B\n",
        "    Target Model:     KORVALE M\n",
        "Searching for updates from firmware B and model KORVALE M.\n",
        "Comparing configuration model KORVALE M and update path A to B.\n",
        "Comparing configuration model KORVALE M and update path B to C.\n",
        reg("B", "C", "KORVALE M", "KORVALE M"),
        "Checking for recursive update loop.\n",
        "No update loop detected, continuing recursive update check.\n",
        "Searching for updates from firmware C and model KORVALE M.\n",
        "Comparing configuration model KORVALE M and update path A to B.\n",
        "Comparing configuration model KORVALE M and update path B to C.\n",
        "No configuration matches found, recursive update check complete.\n",
    };
    // The matching's own lines come first; the check follows them.
    auto start = std::find(log.lines().begin(), log.lines().end(), expected[0]);
    // Fatal, because the range below starts at this position. It runs to the end of the log, so a
    // line after the last expected one fails the test too.
    ASSERT_NE(start, log.lines().end());
    EXPECT_EQ(std::vector<std::string>(start, log.lines().end()), expected);
}

// Examines one record three times: first on A, then on B after a step, then on a firmware that no
// entry has. Only the first call may register steps.
TEST_F(MonmbChain, LaterMatchesKeepTheChainAndItsText) {
    log_capture log;
    run(chain_case{"", straight(3), 0, "", {}, false});
    // Fatal, since the rest of the test is about keeping these three steps.
    ASSERT_EQ(record.step_count, 3u);
    // The device has taken the first step: the re-match moves the targets only.
    std::strcpy(record.identity.monb.firmware, "B");
    // Called directly and not through run, which would clear the record and with it the chain.
    // From B only two steps remain, yet count and text still describe the whole path from A.
    strategy_collect_operation_state(&record);
    EXPECT_EQ(record.step_count, 3u);
    EXPECT_STREQ(record.operation_text, "Multistep Update: A to B to C to D");
    EXPECT_STREQ(record.source_firmware, "B");
    EXPECT_STREQ(record.target_firmware, "C");
    EXPECT_EQ(record_state(&record), UPDATE_APPLICABLE);

    // A device no entry knows any more ends the chain as not applicable.
    std::strcpy(record.identity.monb.firmware, "Q");
    // Q is in no entry, so the record leaves the applicable state, and here the multistep text is
    // replaced.
    strategy_collect_operation_state(&record);
    EXPECT_EQ(record_state(&record), UPDATE_NOT_APPLICABLE);
    EXPECT_STREQ(record.operation_text, "Update does not apply to device.");
}

// The check after a step reads firmware and model back from the drive: both must be
// the step's targets; a value that cannot be read is a failure, never a success.
const char* const kDrive = "{\"kind\": \"nvme\", \"id\": \"d0\", \"model\": \"KORVALE KV-N800 "
                           "960GB\", \"serial\": \"S\", \"firmware\": \"KN800A12\"}";

// The simulated drive reports the same firmware and model in each case; the record's targets and
// the injected failure vary. Both values right is a success, a readable but different value asks
// for a reboot, and an unreadable one is a failure.
TEST(MonmbCheck, FirmwareAndModelReadBack) {
    const struct {
        const char* name;
        const char* target_firmware;
        const char* target_model;
        int fail_command; // the n-th command from now fails; 0: none
        uint32_t state;
        const char* line;
    } cases[] = {
        {"both", "KN800A12", "KORVALE KV-N800 960GB", 0, UPDATE_SUCCEEDED,
         "Successfully updated from firmware KN800A11 to KN800A12 and model KORVALE KV-N800 "
         "960GB to KORVALE KV-N800 960GB on device SN: S - MN: KORVALE KV-N800 960GB.\n"},
        {"old model", "KN800A12", "KORVALE KV-N900 960GB", 0, UPDATE_REBOOT_REQUIRED,
         "Did not successfully update from firmware KN800A11 to KN800A12 or model KORVALE "
         "KV-N800 960GB to KORVALE KV-N900 960GB on device SN: S - MN: KORVALE KV-N800 960GB. "
         "Current firmware is KN800A12 and model is KORVALE KV-N800 960GB.\n"},
        {"firmware unread", "KN800A12", "KORVALE KV-N800 960GB", 1, UPDATE_FAILED,
         "Could not capture current firmware for device SN: S - MN: KORVALE KV-N800 960GB to "
         "check if download was successful.\n"},
        {"model unread", "KN800A12", "KORVALE KV-N800 960GB", 2, UPDATE_FAILED,
         "Could not capture current model for device SN: S - MN: KORVALE KV-N800 960GB to "
         "check if download was successful.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scanned anew for each case, so a failure injected in one round and the drive's command
        // count do not reach the next.
        fleet::scanned s(fleet::machine("10", "inbox_nvme", kDrive));
        // Has no entries: the check compares the drive with the targets already in the record and
        // needs no match.
        update_config config{};
        config.strategy = STRATEGY_MONMB;
        update_options options{};
        update_record r = fleet::record_for(s.device(), &config, &options);
        std::strcpy(r.display_name, "SN: S - MN: KORVALE KV-N800 960GB");
        std::strcpy(r.identity.monb.model, "KORVALE KV-N800 960GB");
        // The record is put by hand into the state it has after a step was carried out. Source
        // firmware and identity model supply the "from" part of the messages, and the targets are
        // what the drive is compared with.
        r.source_firmware = "KN800A11";
        r.target_firmware = c.target_firmware;
        r.target_model = c.target_model;
        r.state = UPDATE_ACTIVATED;
        kvsim::Drive* d = kvsim::find_drive("d0");
        // fail_nth counts from the drive's first command, so the commands already spent on the
        // scan are added. If the scan took 5, a fail_command of 2 gives 7: the check's first
        // command reads the firmware and succeeds, and its second, for the model, fails.
        if (c.fail_command != 0)
            d->faults.fail_nth = d->faults.commands_seen + static_cast<uint32_t>(c.fail_command);
        log_capture log;
        log_level = 20;
        strategy_check_update(&r);
        EXPECT_EQ(r.state, c.state);
        // The line may stand anywhere in the log; if it is not there, the captured text is printed
        // with the failure.
        EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), c.line), log.lines().end())
            << log_capture::text();
        // A value that could not be read is followed by a second line that draws the conclusion.
        // It is asked for in both unread cases, whichever of the two values failed.
        if (c.state == UPDATE_FAILED) {
            EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                                "Assuming update on device SN: S - MN: KORVALE KV-N800 960GB was "
                                "not successful.\n"),
                      log.lines().end());
        }
    }
}

} // namespace
