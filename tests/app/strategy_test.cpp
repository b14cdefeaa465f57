// Identification and matching of the monb and command-line strategies on simulated
// drives, and the dispatch of the framework.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "app/engine/update_engine.h"
#include "app/strategy.h"
#include "sim/drives/image.h"
#include "sim_fleet.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

using test_support::has_line;

// The texts of one table row before they are packed. The constructor of monb_config copies them
// without a length check, so they must fit their fields: 41 characters for the model, 9 for source
// and for target, 32 for the binary name.
struct entry {
    const char* model;
    const char* source;
    const char* target;
    const char* binary;
};

// A monb configuration: entries laid out field by field, and the images it carries.
struct monb_config {
    // config ends up pointing into the two vectors of this same object. It must therefore outlive
    // the records that use it, and a copy of it would still point at the buffers of the first
    // object.
    monb_config(const std::vector<entry>& entries, const std::vector<const char*>& images) {
        // One row takes 41 + 9 + 9 + 32 = 91 bytes. Filling with zeros first gives a text shorter
        // than its field its terminator: "KN800A12" covers bytes 41 to 48 of a row and byte 49
        // stays zero.
        bytes.assign(entries.size() * 91, 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            // Model 41 at 0, old 9 at 41, new 9 at 50, binary name 32 at 59. A model of
            // 41 characters fills its field without a terminator.
            std::memcpy(&bytes[i * 91], entries[i].model, std::strlen(entries[i].model));
            std::memcpy(&bytes[i * 91 + 41], entries[i].source, std::strlen(entries[i].source));
            // A nine-character target such as "KN800A13X" fills bytes 50 to 58, and the binary
            // name starts straight after it at 59. The field then holds no terminator, which the
            // case UnterminatedTargetIsSkipped relies on.
            std::memcpy(&bytes[i * 91 + 50], entries[i].target, std::strlen(entries[i].target));
            std::memcpy(&bytes[i * 91 + 59], entries[i].binary, std::strlen(entries[i].binary));
        }
        // Nothing but the names is filled in, which is enough for tests that stop at matching and
        // send no image to a drive.
        binaries.assign(images.size(), packed_binary{});
        for (size_t i = 0; i < images.size(); ++i)
            std::snprintf(binaries[i].name, sizeof binaries[i].name, "%s", images[i]);
        config.strategy = STRATEGY_MONB;
        config.strategy_data_count = static_cast<uint32_t>(entries.size());
        // The addresses are taken once the vectors have their final size; growing bytes or
        // binaries later could move the storage and leave config pointing at freed memory.
        config.strategy_data = bytes.data();
        config.binary_count = static_cast<uint32_t>(binaries.size());
        config.binaries = binaries.data();
    }
    std::vector<uint8_t> bytes;
    std::vector<packed_binary> binaries;
    update_config config{};
};

// One row of the matching test. The name becomes part of the test's name, so it has to be unique
// and made of letters and digits. The target is looked at only when a binary is expected.
struct MonbCase {
    const char* name;
    const char* drive;
    std::vector<entry> entries;
    std::vector<const char*> images;
    uint32_t state;
    // Null also demands that the record holds no packed binary at all.
    const char* binary;           // the packed binary chosen; null: none
    const char* line;             // a line the collection logs
    const char* display;          // the display name afterwards
    const char* target = nullptr; // the target firmware chosen, when it matters
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter;
// without it the report would show the raw bytes of the structure.
void PrintTo(const MonbCase& c, std::ostream* os) {
    *os << c.name;
}

// GoogleTest builds a new fixture for each case, so capture starts anew every time and a line
// logged by one case cannot satisfy another.
class Monb : public ::testing::TestWithParam<MonbCase> {
  protected:
    void SetUp() override { log_level = LOG_INFO; }
    void TearDown() override { log_level = 0; }
    log_capture capture;
};

// Runs one collection per case and checks the record field by field. The binary is asserted to be
// non-null before its name is read, so a failed match ends the case instead of dereferencing null.
TEST_P(Monb, Matching) {
    const MonbCase& c = GetParam();
    // The controller follows from the drive's JSON: a quoted "scsi" puts the drive behind a SAS
    // adapter, and other text gets the in-box NVMe route. The quotes belong to the search, so the
    // word has to stand as a complete JSON string.
    const bool scsi = std::strstr(c.drive, "\"scsi\"") != nullptr;
    fleet::scanned s(fleet::machine("10", scsi ? "sas_hba" : "inbox_nvme", c.drive));
    monb_config m(c.entries, c.images);
    update_options options{};
    update_record r = fleet::record_for(s.device(), &m.config, &options);
    // Starting from an empty name shows that a name found afterwards was written by the
    // collection, and that a device ignored early, as in AllBlankModel, was given none.
    r.display_name[0] = '\0';

    strategy_collect_device_information(&r);

    EXPECT_EQ(r.state, c.state);
    EXPECT_STREQ(r.display_name, c.display);
    if (c.binary != nullptr) {
        ASSERT_NE(r.packed_binary, nullptr);
        EXPECT_STREQ(r.packed_binary->name, c.binary);
        if (c.target != nullptr) {
            EXPECT_STREQ(r.target_firmware, c.target);
        }
        char text[256];
        // The expected text is built from the record's own revisions, so this checks the wording
        // and the order of the two. Which target was picked is checked by c.target above.
        std::snprintf(text, sizeof text,
                      "Update firmware from current revision %s to target revision %s.",
                      r.source_firmware, r.target_firmware);
        EXPECT_STREQ(r.operation_text, text);
    } else {
        EXPECT_EQ(r.packed_binary, nullptr);
    }
    // UPDATE_IGNORED has no such check here, because this text belongs to devices that were
    // identified but matched no row.
    if (c.state == UPDATE_NOT_APPLICABLE) {
        EXPECT_STREQ(r.operation_text, "Update does not apply to device.");
    }
    EXPECT_TRUE(has_line(c.line)) << c.line << "\n" << log_capture::text();
}

const char* const kNvme = R"({"kind": "nvme", "id": "d0", "model": "KORVALE KV-N800 960GB",
    "serial": "KVN1", "firmware": "KN800A12"})";
// The display name joins serial, model and firmware in this fixed order. The tests compare it as a
// whole and also find it inside log lines.
const char* const kNvmeDisplay = "SN: KVN1 - MN: KORVALE KV-N800 960GB - FW: KN800A12";
const char* const kScsi = R"({"kind": "scsi", "id": "d0", "vendor": "KORVALE",
    "model": "KV-X1200 1.2TB", "serial": "KVX1", "firmware": "KX12"})";
// The vendor from the JSON is absent here: for a SCSI drive the model is the product
// identification alone. A table row that starts with "KORVALE " therefore does not match this
// drive, while "KV-X1200 1.2TB" does.
const char* const kScsiDisplay = "SN: KVX1 - MN: KV-X1200 1.2TB - FW: KX12";

// A row matches when its model and source revision both equal the drive's, byte for byte. In
// RevisionEqualsTargetOnly the drive has KN800A12 and the row leads from KN800A11 to KN800A12, so
// it does not match even though the target is already installed. In FirstEntryWithABinaryWins the
// first row names "missing", which is not among the images, so the second row gives KN800A14; the
// order of the images plays no part.
INSTANTIATE_TEST_SUITE_P(
    Cases, Monb,
    ::testing::Values(
        MonbCase{"Match",
                 kNvme,
                 {{"KORVALE KV-N800 960GB", "KN800A12", "KN800A13", "img"}},
                 {"img"},
                 UPDATE_APPLICABLE,
                 "img",
                 "Packed binary found.\n",
                 kNvmeDisplay},
        // Configuration texts are used as stored; the device's are trimmed.
        MonbCase{"TrailingBlankInConfiguration",
                 kNvme,
                 {{"KORVALE KV-N800 960GB ", "KN800A12", "KN800A13", "img"}},
                 {"img"},
                 UPDATE_NOT_APPLICABLE,
                 nullptr,
                 "Could not find match for binary with model KORVALE KV-N800 960GB and firmware "
                 "KN800A12.\n",
                 kNvmeDisplay},
        MonbCase{"CaseMatters",
                 kNvme,
                 {{"korvale kv-n800 960gb", "KN800A12", "KN800A13", "img"}},
                 {"img"},
                 UPDATE_NOT_APPLICABLE,
                 nullptr,
                 "Update does not apply to device SN: KVN1 - MN: KORVALE KV-N800 960GB - FW: "
                 "KN800A12.\n",
                 kNvmeDisplay},
        // The first matching entry whose binary exists wins; later ones are not looked at.
        MonbCase{"FirstEntryWithABinaryWins",
                 kNvme,
                 {{"KORVALE KV-N800 960GB", "KN800A12", "KN800A13", "missing"},
                  {"KORVALE KV-N800 960GB", "KN800A12", "KN800A14", "second"},
                  {"KORVALE KV-N800 960GB", "KN800A12", "KN800A15", "third"}},
                 {"third", "second"},
                 UPDATE_APPLICABLE,
                 "second",
                 "Comparing configuration model KORVALE KV-N800 960GB and firmware KN800A12.\n",
                 kNvmeDisplay,
                 "KN800A14"},
        MonbCase{"RevisionEqualsTargetOnly",
                 kNvme,
                 {{"KORVALE KV-N800 960GB", "KN800A11", "KN800A12", "img"}},
                 {"img"},
                 UPDATE_NOT_APPLICABLE,
                 nullptr,
                 "Searching for match for model KORVALE KV-N800 960GB and firmware KN800A12.\n",
                 kNvmeDisplay},
        MonbCase{"EmptyTable",
                 kNvme,
                 {},
                 {},
                 UPDATE_NOT_APPLICABLE,
                 nullptr,
                 "Could not find match for binary with model KORVALE KV-N800 960GB and firmware "
                 "KN800A12.\n",
                 kNvmeDisplay},
        // A target revision without its terminator is never handed on as a text.
        MonbCase{"UnterminatedTargetIsSkipped",
                 kNvme,
                 {{"KORVALE KV-N800 960GB", "KN800A12", "KN800A13X", "img"},
                  {"KORVALE KV-N800 960GB", "KN800A12", "KN800A13", "img"}},
                 {"img"},
                 UPDATE_APPLICABLE,
                 "img",
                 "Packed binary found.\n",
                 kNvmeDisplay,
                 "KN800A13"},
        MonbCase{"ScsiProductIdentificationAlone",
                 kScsi,
                 {{"KORVALE KV-X1200 1.2TB", "KX12", "KX13", "img"},
                  {"KV-X1200 1.2TB", "KX12", "KX13", "img"}},
                 {"img"},
                 UPDATE_APPLICABLE,
                 "img",
                 "Searching for match for model KV-X1200 1.2TB and firmware KX12.\n",
                 kScsiDisplay},
        MonbCase{"AllBlankModel",
                 R"({"kind": "nvme", "id": "d0", "model": "    ", "firmware": "KN800A12"})",
                 {{"    ", "KN800A12", "KN800A13", "img"}},
                 {"img"},
                 UPDATE_IGNORED,
                 nullptr,
                 "Device disk0 ignored, invalid model number.\n",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each identity field that cannot be read ignores the device with its own message.
TEST(MonbIdentity, EachUnreadableFieldHasItsMessage) {
    log_capture capture;
    log_level = LOG_INFO;
    const char* const lines[] = {"Device disk0 ignored, could not capture model number.\n",
                                 "Device disk0 ignored, could not capture device serial number.\n",
                                 "Device disk0 ignored, could not capture firmware revision.\n"};
    // The collection reads model, serial and firmware in that order, so failing read n must give
    // the message lines[n - 1]. With n = 2 the model is read, the serial is not, and the serial
    // number message appears.
    for (uint32_t n = 1; n <= 3; ++n) {
        fleet::scanned s(fleet::machine("10", "inbox_nvme", kNvme));
        monb_config m({{"KORVALE KV-N800 960GB", "KN800A12", "KN800A13", "img"}}, {"img"});
        update_options options{};
        update_record r = fleet::record_for(s.device(), &m.config, &options);
        r.display_name[0] = '\0';
        // The scan has already sent commands to the drive. Setting the count back to zero makes
        // fail_nth count from the first read of the collection.
        kvsim::find_drive("d0")->faults.commands_seen = 0;
        kvsim::find_drive("d0")->faults.fail_nth = n; // one identify per field
        strategy_collect_device_information(&r);
        EXPECT_EQ(r.state, UPDATE_IGNORED);
        EXPECT_STREQ(r.display_name, "");
        EXPECT_TRUE(has_line(lines[n - 1])) << lines[n - 1];
    }
    log_level = 0;
}

// Shares the log handling of the matching tests, for tests that call the framework's entry points
// directly and often set the record's state themselves.
class Framework : public ::testing::Test {
  protected:
    void SetUp() override { log_level = LOG_INFO; }
    void TearDown() override { log_level = 0; }
    log_capture capture;
};

// The row's source and target are both KN800A12. After the hand-set activation the check reads
// KN800A12 from the drive, finds it equal to the target and reports success, although nothing was
// written.
TEST_F(Framework, TargetEqualToSourceIsUpdatedAndCheckedAtOnce) {
    fleet::scanned s(fleet::machine("10", "inbox_nvme", kNvme));
    monb_config m({{"KORVALE KV-N800 960GB", "KN800A12", "KN800A12", "img"}}, {"img"});
    update_options options{};
    update_record r = fleet::record_for(s.device(), &m.config, &options);
    strategy_collect_device_information(&r);
    ASSERT_EQ(r.state, UPDATE_APPLICABLE);
    // Stands in for the download and activation, since strategy_check_update judges by the state
    // that the earlier step left behind.
    r.state = UPDATE_ACTIVATED;
    strategy_check_update(&r);
    EXPECT_EQ(r.state, UPDATE_SUCCEEDED);
    EXPECT_TRUE(has_line("Successfully updated from firmware KN800A12 to KN800A12 on device SN: "
                         "KVN1 - MN: KORVALE KV-N800 960GB - FW: KN800A12.\n"));
}

// Walks through pairs of strategy and state left by the update step, and checks the final state.
// The simulated drive keeps reporting KN800A12 while the target is KN800A13, which is why an
// activated monb or monmb update ends as needing a reboot.
TEST_F(Framework, CheckDispatch) {
    fleet::scanned s(fleet::machine("10", "inbox_nvme", kNvme));
    monb_config m({}, {});
    update_options options{};
    update_record r = fleet::record_for(s.device(), &m.config, &options);
    // No collection runs in this test and the table is empty, so the texts that the check compares
    // and logs are set by hand.
    r.target_firmware = "KN800A13";
    r.source_firmware = "KN800A12";
    r.target_model = "KORVALE KV-N800 960GB";
    // The strategy id is a plain number, so a row can hold a value with no strategy behind it,
    // such as 7.
    struct Case {
        uint32_t strategy, before, after;
    } cases[] = {
        {STRATEGY_MONB, UPDATE_REBOOT_REQUIRED, UPDATE_REBOOT_REQUIRED},
        {STRATEGY_MONB, UPDATE_DOWNLOAD_FAILED, UPDATE_FAILED},
        {STRATEGY_MONB, UPDATE_ACTIVATION_FAILED, UPDATE_FAILED},
        {STRATEGY_MONB, UPDATE_ACTIVATED, UPDATE_REBOOT_REQUIRED}, // revision unchanged
        {STRATEGY_CLI, UPDATE_ACTIVATED, UPDATE_SUCCEEDED},
        {STRATEGY_CLI, UPDATE_DOWNLOADED, UPDATE_FAILED},
        {7, UPDATE_ACTIVATED, UPDATE_FAILED},
        {STRATEGY_MONMB, UPDATE_ACTIVATED, UPDATE_REBOOT_REQUIRED}, // revision unchanged
        {STRATEGY_MONMB, UPDATE_DOWNLOAD_FAILED, UPDATE_FAILED},
        // Rows without their rules yet never report success.
        {STRATEGY_DFMONMB, UPDATE_ACTIVATED, UPDATE_FAILED},
    };
    for (const Case& c : cases) {
        // The record follows the configuration it was built with, so changing the strategy here
        // redirects the next check. The state is set again too, because the check of the previous
        // row overwrote it.
        m.config.strategy = c.strategy;
        r.state = c.before;
        strategy_check_update(&r);
        EXPECT_EQ(r.state, c.after) << c.strategy << " from " << c.before;
    }
    EXPECT_TRUE(has_line("Device disk0 update strategy was unrecognized. Assume update failed.\n"));
    // The device appears as disk0 and not by serial, model and firmware, as no collection has run
    // on this record.
    EXPECT_TRUE(has_line("Did not successfully update from firmware KN800A12 to KN800A13 on "
                         "device disk0. Current firmware is KN800A12.\n"));
}

TEST_F(Framework, UnreadableRevisionAfterTheUpdateIsAFailure) {
    fleet::scanned s(fleet::machine("10", "inbox_nvme", kNvme));
    monb_config m({}, {});
    update_options options{};
    update_record r = fleet::record_for(s.device(), &m.config, &options);
    // The target is the revision the drive really has, so a check that could read it would report
    // success. The failure expected below can thus come only from the failed read.
    r.target_firmware = "KN800A12";
    r.source_firmware = "KN800A11";
    r.state = UPDATE_ACTIVATED;
    // Set after the scan, so the drive is found normally and only the later identity reads fail.
    kvsim::find_drive("d0")->faults.fail_opcode = 0x06;
    strategy_check_update(&r);
    EXPECT_EQ(r.state, UPDATE_FAILED);
    EXPECT_TRUE(has_line("Assuming update on device disk0 was not successful.\n"));
}

TEST_F(Framework, UnknownStrategiesIgnoreTheDevice) {
    fleet::scanned s(fleet::machine("10", "inbox_nvme", kNvme));
    update_options options{};
    // Every id from 0 to 4 has its row; the ids past them are not strategies.
    for (uint32_t strategy : {5u, 9u}) {
        // The configuration has no table and no binaries; the strategy id alone must be enough to
        // turn the device away.
        update_config config{};
        config.strategy = strategy;
        update_record r = fleet::record_for(s.device(), &config, &options);
        strategy_collect_device_information(&r);
        EXPECT_EQ(r.state, UPDATE_IGNORED) << strategy;
        char line[128];
        std::snprintf(line, sizeof line, "Device disk0 ignored, unrecognized strategy %u.\n",
                      strategy);
        EXPECT_TRUE(has_line(line)) << line;
    }
    // The id is refused before the line that announces the collection, so that line must not
    // appear for it.
    EXPECT_FALSE(has_line("Collect device information for strategy \"5\".\n"));
    EXPECT_FALSE(has_line("Collect device information for strategy \"9\".\n"));
}

// Covers the two smaller dispatches: one reads the device's identity again, the other puts the
// record back into a state from which it can be updated. Both are tried with a strategy that has
// rules for them and then with the command-line one, which has none.
TEST_F(Framework, DataAndOperationStateDispatch) {
    fleet::scanned s(fleet::machine("10", "inbox_nvme", kNvme));
    monb_config m({{"KORVALE KV-N800 960GB", "KN800A12", "KN800A13", "img"}}, {"img"});
    update_options options{};
    update_record r = fleet::record_for(s.device(), &m.config, &options);
    strategy_collect_device_data(&r);
    EXPECT_STREQ(r.display_name, kNvmeDisplay);
    EXPECT_TRUE(has_line("Collect device data for strategy \"monb\".\n"));
    // The state starts away from UPDATE_APPLICABLE so that the change made by the next call is
    // visible.
    r.state = UPDATE_SUCCEEDED;
    strategy_collect_operation_state(&r);
    EXPECT_EQ(r.state, UPDATE_APPLICABLE);
    EXPECT_TRUE(has_line("Collect device operation state for strategy \"monb\".\n"));

    m.config.strategy = STRATEGY_CLI;
    // With no rule for the strategy, the data call must leave this state alone. The
    // operation-state call logs that it ignores the device, yet still returns the record to
    // UPDATE_APPLICABLE.
    r.state = UPDATE_SUCCEEDED;
    strategy_collect_device_data(&r);
    EXPECT_EQ(r.state, UPDATE_SUCCEEDED);
    EXPECT_TRUE(has_line("Device disk0 data collection ignored, unrecognized strategy 0.\n"));
    strategy_collect_operation_state(&r);
    EXPECT_TRUE(
        has_line("Device disk0 operation state collection ignored, unrecognized strategy 0.\n"));
    EXPECT_EQ(r.state, UPDATE_APPLICABLE);

    // An identity that can no longer be read after a step ends ignored.
    m.config.strategy = STRATEGY_MONB;
    kvsim::find_drive("d0")->faults.fail_opcode = 0x06;
    strategy_collect_device_data(&r);
    EXPECT_EQ(r.state, UPDATE_IGNORED);
    EXPECT_TRUE(has_line("Device disk0 ignored, could not capture model number.\n"));
}

// Command-line identification: which device is the target, and its copy of the file.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        log_level = LOG_INFO;
        // The process id keeps test processes that run at the same time out of each other's files.
        // Tests within one process reuse the path in turn, since TearDown removes it.
        dir = fs::temp_directory_path() / ("kv_cli_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        config.strategy = STRATEGY_CLI;
    }
    // Releases what the records hold, then the option texts. Those come from strdup, so they are
    // returned with free, which accepts the null of an option that was not given.
    void TearDown() override {
        for (update_record& r : records)
            strategy_release_record(&r);
        std::free(options.binary);
        std::free(options.target);
        std::free(options.scsi_port);
        std::free(options.sas_address);
        fs::remove_all(dir);
        log_level = 0;
    }
    // Null stays null, so an option left out on the command line can be told apart from an empty
    // one.
    static char* dup(const char* text) { return text ? strdup(text) : nullptr; }
    // Replaces the four pointers without freeing the old ones. Call it once after SetUp; a test
    // that changes a single option afterwards frees and replaces that one itself.
    void set(const char* target, const char* port, const char* address, const char* binary) {
        options.target = dup(target);
        options.scsi_port = dup(port);
        options.sas_address = dup(address);
        options.binary = dup(binary);
    }
    std::string file(const std::string& name, size_t size) {
        const fs::path p = dir / name;
        // The stream is a temporary that is closed at the end of this statement, so the bytes are
        // on disk before the path is returned.
        std::ofstream(p, std::ios::binary) << std::string(size, 'k');
        return p.string();
    }
    // Collects every scanned device; returns the states.
    std::vector<uint32_t> collect(fleet::scanned& s) {
        std::vector<uint32_t> states;
        // Earlier records are dropped here, not released. Releasing is the work of TearDown, which
        // OptionsAndFiles calls before it collects again.
        records.clear();
        for (uint32_t i = 0; i < s.count(); ++i)
            records.push_back(fleet::record_for(s.device(i), &config, &options));
        // The collection starts once all records are in place, because push_back could move a
        // record to other storage after it had been filled.
        for (update_record& r : records) {
            strategy_collect_device_information(&r);
            states.push_back(r.state);
        }
        return states;
    }

    fs::path dir;
    update_config config{};
    update_options options{};
    // Entry i belongs to scanned device i, which in these tests makes 0 disk1 and 1 disk12.
    std::vector<update_record> records;
    log_capture capture;
};

// disk1 and disk12 on one controller.
std::string two_disks() {
    // The numbers are chosen so that one is the beginning of the other: "PhysicalDrive1" is a
    // prefix of "PhysicalDrive12", and a comparison by prefix would pick the wrong disk.
    return R"({"controllers": [{"kind": "inbox_ahci", "disks": [
        {"drive": {"kind": "ata", "id": "a", "model": "KORVALE KV-S500 480GB", "serial": "S1"}, "disk_number": 1},
        {"drive": {"kind": "ata", "id": "b", "model": "", "serial": "S12"}, "disk_number": 12}]}]})";
}

TEST_F(Cli, PhysicalDriveTwelveIsDiskTwelveNotDiskOne) {
    fleet::scanned s(two_disks());
    set("\\\\.\\PhysicalDrive12", nullptr, nullptr, file("fw.bin", 4096).c_str());
    EXPECT_EQ(collect(s), (std::vector<uint32_t>{UPDATE_IGNORED, UPDATE_APPLICABLE}));
    // An empty model is shown and targeted all the same.
    EXPECT_STREQ(records[1].display_name, "S12 ()");
    EXPECT_TRUE(has_line("Detected device disk12 as S12 ().\n"));
    ASSERT_NE(records[1].packed_binary, nullptr);
    EXPECT_EQ(records[1].packed_binary->size, 4096u);
    char text[300];
    // The operation text shows at most the first 31 characters of the path, so a longer temporary
    // path is expected cut off and not in full.
    std::snprintf(text, sizeof text, "Update firmware to %.31s.", options.binary);
    EXPECT_STREQ(records[1].operation_text, text);
    EXPECT_TRUE(has_line("Device disk1 (" + std::string(s.device(0)->handle_path) +
                         ") ignored, does not match CLI target \\\\.\\PhysicalDrive12.\n"));
}

TEST_F(Cli, TargetByTheDevicePath) {
    fleet::scanned s(two_disks());
    set(s.device(0)->handle_path, nullptr, nullptr, file("fw.bin", 512).c_str());
    EXPECT_EQ(collect(s), (std::vector<uint32_t>{UPDATE_APPLICABLE, UPDATE_IGNORED}));
    // Each targeted device reads the file into a copy of its own.
    EXPECT_EQ(records[0].packed_binary->data[0], 'k');
}

TEST_F(Cli, ShortTargetHasNoDriveNumber) {
    fleet::scanned s(two_disks());
    set("disk1", nullptr, nullptr, file("fw.bin", 512).c_str());
    EXPECT_EQ(collect(s), (std::vector<uint32_t>{UPDATE_IGNORED, UPDATE_IGNORED}));
    // Seventeen characters: still no drive number, and not "disk" with anything after it.
    std::free(options.target);
    // Only the target changes, so it is replaced directly and the other options stay as they were;
    // TearDown frees the new text.
    options.target = dup("\\\\.\\PhysicalDrive");
    EXPECT_EQ(collect(s), (std::vector<uint32_t>{UPDATE_IGNORED, UPDATE_IGNORED}));
}

TEST_F(Cli, CsmiPatternAndItsWildcards) {
    fleet::scanned s(two_disks());
    // Hand-built CSMI names on the simulated disks, which answer the identity reads.
    std::snprintf(s.device(0)->name, sizeof s.device(0)->name, "%s", "csmi2.3.1.5000c500a1b2c3d4");
    // Both names carry the same address and differ only in the first number, 2 against 3. The
    // given port 2 must therefore decide, while the two numbers in the middle are not compared.
    std::snprintf(s.device(1)->name, sizeof s.device(1)->name, "%s", "csmi3.3.1.5000c500a1b2c3d4");
    set(nullptr, "2", "5000c500a1b2c3d4", file("fw.bin", 512).c_str());
    EXPECT_EQ(collect(s), (std::vector<uint32_t>{UPDATE_APPLICABLE, UPDATE_IGNORED}));
    // The log joins the port and the address with a dot to show what was asked for.
    EXPECT_TRUE(has_line("Device csmi3.3.1.5000c500a1b2c3d4 (" +
                         std::string(s.device(1)->handle_path) +
                         ") ignored, does not match CLI target 2.5000c500a1b2c3d4.\n"));
}

// A port without an address does not describe a target, and neither does an empty set of options,
// so the device is ignored. A valid target without a file gets further: the device is identified
// and then the update fails.
TEST_F(Cli, OptionsAndFiles) {
    struct Case {
        const char *target, *port, *address;
        bool with_file;
        uint32_t state;
        const char* operation;
        const char* line;
    } cases[] = {
        {nullptr, "2", nullptr, true, UPDATE_IGNORED, "",
         "Device disk1 ignored, invalid CLI detection options.\n"},
        {nullptr, nullptr, nullptr, true, UPDATE_IGNORED, "",
         "Device disk1 ignored, invalid CLI detection options.\n"},
        {"\\\\.\\PhysicalDrive1", nullptr, nullptr, false, UPDATE_FAILED,
         "Binary not specified for update!",
         "Binary not specified for update on device S1 (KORVALE KV-S500 480GB).\n"},
    };
    for (const Case& c : cases) {
        fleet::scanned s(two_disks());
        // Running the fixture's own pair between rows frees the last row's options and records.
        // SetUp has to come before file(), which writes into the directory it creates.
        TearDown();
        SetUp();
        set(c.target, c.port, c.address, c.with_file ? file("fw.bin", 512).c_str() : nullptr);
        collect(s);
        EXPECT_EQ(records[0].state, c.state) << c.line;
        EXPECT_STREQ(records[0].operation_text, c.operation);
        EXPECT_TRUE(has_line(c.line)) << c.line;
    }
}

// The path lies in the test's directory but is never created. The targeted device fails with no
// binary attached, the other is ignored as usual, and the simulator must have seen no firmware
// command.
TEST_F(Cli, MissingFileFailsAndNothingIsSent) {
    fleet::scanned s(two_disks());
    const std::string missing = (dir / "missing.bin").string();
    set("\\\\.\\PhysicalDrive1", nullptr, nullptr, missing.c_str());
    EXPECT_EQ(collect(s), (std::vector<uint32_t>{UPDATE_FAILED, UPDATE_IGNORED}));
    EXPECT_STREQ(records[0].operation_text, "Invalid binary provided for update!");
    EXPECT_EQ(records[0].packed_binary, nullptr);
    EXPECT_TRUE(has_line("Could not operate on binary " + missing +
                         ", device S1 (KORVALE KV-S500 480GB) update not applicable.\n"));
    EXPECT_TRUE(fleet::firmware_events().empty());
}

TEST_F(Cli, UnreadableSerialIsUnreliable) {
    fleet::scanned s(two_disks());
    set("\\\\.\\PhysicalDrive1", nullptr, nullptr, nullptr);
    // Clears the commands counted during the scan, so the second command from here on is the one
    // that fails.
    kvsim::find_drive("a")->faults.commands_seen = 0;
    kvsim::find_drive("a")->faults.fail_nth = 2; // the model's IDENTIFY passes, the serial's not
    collect(s);
    EXPECT_EQ(records[0].state, UPDATE_IGNORED);
    // No binary was given either, yet the text speaks of communication: the identity is read
    // before the file option is looked at.
    EXPECT_STREQ(records[0].operation_text, "Device communication unreliable!");
    EXPECT_TRUE(has_line("Device disk1 detected but failed, could not capture serial number.\n"));
}

TEST_F(Cli, UnreadableIdentityIsUnreliable) {
    fleet::scanned s(two_disks());
    set("\\\\.\\PhysicalDrive1", nullptr, nullptr, nullptr);
    // Here every identity read fails, not just the second, so the collection stops at the first
    // one and the message names the model and not the serial.
    kvsim::find_drive("a")->faults.fail_opcode = 0xEC;
    collect(s);
    EXPECT_EQ(records[0].state, UPDATE_IGNORED);
    EXPECT_STREQ(records[0].operation_text, "Device communication unreliable!");
    EXPECT_TRUE(has_line("Device disk1 detected but failed, could not capture model number.\n"));
}

} // namespace
