// The component-id strategy against simulated drives, and the drive-model strategy's
// matching against hand-made identities. The drive-model strategy's reads through
// the vendor-unique channel are tested against simulated drives beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/strategy.h"
#include "sim/machine/sim.h"
#include "support/log_capture.h"
#include "support/probed_disk.h"
#include "win/win.h"
#include "yadl/yadl_cmd.h"
#include "yextbrem/yextbrem.h"

namespace {

using sim_device = test_support::probed_disk;

// Taking the array by reference lets N be deduced, so a bare pointer does not compile here. The
// field is zeroed first, which leaves no old bytes behind the terminator, and snprintf cuts the
// text to N - 1 characters: a field of 9 takes at most 8. The text is passed as an argument and
// not as the format, so a percent sign in it stays as it is.
template <size_t N> void put_text(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    std::snprintf(field, N, "%s", text);
}

// A configuration over entries of one strategy, each naming an image the package
// carries unless `binary` says otherwise.
template <class Record> struct package {
    // The two vectors own the storage that config points into. Adding an entry or a binary after
    // build() may move that storage and leave config with stale pointers and counts.
    std::vector<Record> entries;
    std::vector<packed_binary> binaries;
    update_config config{};

    // Call this last, once entries and binaries are filled. The returned pointer is to the member
    // config, so the package has to outlive each record that uses it.
    update_config* build(uint32_t strategy) {
        config.strategy = strategy;
        // Counts entries, not bytes, although the data itself is handed over as a plain byte
        // pointer on the next lines. An empty list becomes a count of 0 with a null pointer.
        config.strategy_data_count = static_cast<uint32_t>(entries.size());
        config.strategy_data =
            entries.empty() ? nullptr : reinterpret_cast<uint8_t*>(entries.data());
        config.binary_count = static_cast<uint32_t>(binaries.size());
        config.binaries = binaries.empty() ? nullptr : binaries.data();
        return &config;
    }
    // Only the name is filled in and the rest of the binary stays zero. That is enough here,
    // because the tests look an image up by name and stop before one would be sent to a drive.
    void add_binary(const char* name) {
        packed_binary b{};
        std::snprintf(b.name, sizeof b.name, "%s", name);
        binaries.push_back(b);
    }
};

// ---- bremcidonb ---------------------------------------------------------------------

bremcidonb_record brem_entry(const char* cid, const char* old_fw, const char* new_fw,
                             const char* image) {
    // Starts from an all-zero record, so whatever the four texts do not cover has a known value.
    bremcidonb_record r{};
    put_text(r.component_id, cid);
    put_text(r.old_firmware, old_fw);
    put_text(r.new_firmware, new_fw);
    put_text(r.binary_name, image);
    return r;
}

// One drive, at most one configuration entry, and what the record and the log must hold
// afterwards. The entry's firmware is the same in each case, so the component id decides whether
// the entry fits.
struct BremCase {
    const char* name;
    const char* controller;
    uint32_t driver;
    // A std::string and not a pointer, because ata_brem returns a buffer that its next call
    // overwrites; the copy keeps each case's own text.
    std::string drive;
    const char* entry_cid; // nullptr: no entries at all
    uint32_t state;
    const char* component_id;
    const char* display_name;
    const char* operation_text;
    // An empty list means that the log is not looked at for this case.
    std::vector<std::string> lines; // expected in this order among the logged lines
};

// The name of the case, given by the lambda at the end of the instantiation, becomes part of the
// test name. GoogleTest accepts letters, digits and underscores there, and the names must be
// unique.
class BremStrategy : public ::testing::TestWithParam<BremCase> {};

// A single call to strategy_collect_device_information has to do the whole job for this strategy:
// read the id, write the display name, match the entry and choose the image. The test then calls
// the data collection on the same record to show that nothing is left for it to do.
TEST_P(BremStrategy, IdentifiesAndMatchesByComponentId) {
    const BremCase& c = GetParam();
    sim_device d;
    d.load(c.controller, c.drive, c.driver);
    package<bremcidonb_record> pkg;
    // The entry's old firmware is the one the ATA and NVMe drives below report, so a mismatch can
    // come from the component id alone. With a null entry_cid both lists stay empty and build()
    // hands over null pointers.
    if (c.entry_cid != nullptr) {
        pkg.entries.push_back(brem_entry(c.entry_cid, "KN800A12", "KN800A13", "img"));
        pkg.add_binary("img");
    }
    // Zero-initialised, so the empty texts expected for an ignored device are what a record holds
    // when nothing has been written to it.
    update_record record{};
    record.device = &d.dev;
    record.configuration = pkg.build(STRATEGY_BREMCIDONB);

    log_capture capture;
    // The expected lines include informational ones, so the level has to be set before the call
    // that logs them.
    log_level = LOG_INFO;
    strategy_collect_device_information(&record);

    EXPECT_EQ(record.state, c.state);
    EXPECT_STREQ(record.identity.bremcidonb.component_id, c.component_id);
    EXPECT_STREQ(record.display_name, c.display_name);
    EXPECT_STREQ(record.operation_text, c.operation_text);
    if (c.state == UPDATE_APPLICABLE) {
        EXPECT_STREQ(record.source_firmware, "KN800A12");
        EXPECT_STREQ(record.target_firmware, "KN800A13");
        // Compares addresses: the record has to point at the package's own binary and not at a
        // copy.
        EXPECT_EQ(record.packed_binary, &pkg.binaries[0]);
    }
    const std::vector<std::string>& logged = log_capture::lines();
    // Walks the log once from front to back. Other lines may stand between the expected ones, but
    // an expected line that appears only before the current position is not found. After one miss
    // the position is at the end of the log, so the lines that follow are reported as well.
    size_t at = 0;
    for (const std::string& want : c.lines) {
        while (at < logged.size() && logged[at] != want)
            ++at;
        EXPECT_LT(at, logged.size()) << "missing or out of order: " << want;
    }
    // Identification happens once: no separate data or operation state collection.
    log_capture::lines().clear();
    // The record still carries the bremcidonb configuration, whose strategy number is the 3 in the
    // message. The whole log is compared, so one extra line, such as a second search for a match,
    // would fail the test.
    strategy_collect_device_data(&record);
    EXPECT_EQ(log_capture::lines(),
              std::vector<std::string>{
                  "Device disk0 data collection ignored, unrecognized strategy 3.\n"});
}

// Returns a pointer into one static string, valid until the next call; callers copy it into a
// std::string at once. A null cid leaves the key out of the JSON altogether, which is how the
// blank id is made, and is different from passing an empty text.
const char* ata_brem(const char* cid) {
    static std::string s;
    // The comma belongs to the optional part, so the object is valid JSON with and without the
    // component id.
    s = std::string(
            R"({"kind": "ata", "id": "d0", "serial": "KVS500000007", "firmware": "KN800A12")") +
        (cid ? std::string(R"(, "component_id": ")") + cid + "\"" : "") + "}";
    return s.c_str();
}

// The cases cover ids of six and eight characters, an absent id on ATA and on NVMe, a foreign id,
// a drive kind that has none, and a package without entries. An absent id is still a successful
// read: it ends as applicable or not applicable, depending on the entry. Only the SAS drive, where
// the read is refused, ends as ignored.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, BremStrategy,
    ::testing::Values(
        // The drive stores its words 137 to 140 with each byte pair exchanged; the id
        // reads in order.
        BremCase{"AtaSwappedPairs",
                 "inbox_ahci",
                 WINDOWS_INBOX_AHCI,
                 ata_brem("KVBR01"),
                 "KVBR01",
                 UPDATE_APPLICABLE,
                 "KVBR01",
                 "SN: KVS500000007 - CID: KVBR01",
                 "Update firmware from current revision KN800A12 to target revision KN800A13.",
                 {"Collect device information for strategy \"bremcidonb\".\n",
                  "Searching for match for Brem component id KVBR01 and firmware KN800A12.\n",
                  "Comparing configuration component id KVBR01 and firmware KN800A12.\n",
                  "Configuration match found, now search for appropriate packed binary.\n",
                  "Packed binary found.\n"}},
        BremCase{"AtaEightCharactersWhole",
                 "inbox_ahci",
                 WINDOWS_INBOX_AHCI,
                 ata_brem("KVBR0001"),
                 "KVBR0001",
                 UPDATE_APPLICABLE,
                 "KVBR0001",
                 "SN: KVS500000007 - CID: KVBR0001",
                 "Update firmware from current revision KN800A12 to target revision KN800A13.",
                 {}},
        // All blanks: an empty id, shown as UNKNOWN, which still matches an empty entry.
        BremCase{"AtaBlankMatchesEmptyEntry",
                 "inbox_ahci",
                 WINDOWS_INBOX_AHCI,
                 ata_brem(nullptr),
                 "",
                 UPDATE_APPLICABLE,
                 "",
                 "SN: KVS500000007 - CID: UNKNOWN",
                 "Update firmware from current revision KN800A12 to target revision KN800A13.",
                 {"Searching for match for Brem component id  and firmware KN800A12.\n"}},
        BremCase{"AtaOtherIdNotApplicable",
                 "inbox_ahci",
                 WINDOWS_INBOX_AHCI,
                 ata_brem("KVBR0002"),
                 "KVBR0001",
                 UPDATE_NOT_APPLICABLE,
                 "KVBR0002",
                 "SN: KVS500000007 - CID: KVBR0002",
                 "Update does not apply to device.",
                 {"Could not find match for binary with Brem component id KVBR0002 and firmware "
                  "KN800A12.\n",
                  "Update does not apply to device SN: KVS500000007 - CID: KVBR0002.\n"}},
        BremCase{"NvmeById",
                 "inbox_nvme",
                 WINDOWS_INBOX_NVME,
                 R"({"kind": "nvme", "id": "d0", "serial": "KVN800000042", "firmware": "KN800A12",
                     "component_id": "KVBR0001"})",
                 "KVBR0001",
                 UPDATE_APPLICABLE,
                 "KVBR0001",
                 "SN: KVN800000042 - CID: KVBR0001",
                 "Update firmware from current revision KN800A12 to target revision KN800A13.",
                 {}},
        // Zeros in the vendor-specific area: an empty id.
        BremCase{
            "NvmeZeros",
            "inbox_nvme",
            WINDOWS_INBOX_NVME,
            R"({"kind": "nvme", "id": "d0", "serial": "KVN800000042", "firmware": "KN800A12"})",
            "KVBR0001",
            UPDATE_NOT_APPLICABLE,
            "",
            "SN: KVN800000042 - CID: UNKNOWN",
            "Update does not apply to device.",
            {}},
        // A SAS drive has no component id: ignored, never not applicable.
        BremCase{"SasIgnored",
                 "sas_hba",
                 WINDOWS_INBOX_AHCI,
                 R"({"kind": "scsi", "id": "d0", "serial": "KVSAS0000000031", "firmware": "KS10"})",
                 "",
                 UPDATE_IGNORED,
                 "",
                 "",
                 "",
                 {"Device disk0 ignored, could not capture Brem component id.\n"}},
        BremCase{"NoEntries",
                 "inbox_ahci",
                 WINDOWS_INBOX_AHCI,
                 ata_brem("KVBR0001"),
                 nullptr,
                 UPDATE_NOT_APPLICABLE,
                 "KVBR0001",
                 "SN: KVS500000007 - CID: KVBR0001",
                 "Update does not apply to device.",
                 {"Could not find match for binary with Brem component id KVBR0001 and firmware "
                  "KN800A12.\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The field is copied as far as the destination holds and then swapped, so an odd
// copy loses its last character behind the terminator, as every ATA text does.
TEST(BremComponentId, ThirteenBytesNeverHoldMoreThanTwelveAndSmallerOnesAreCut) {
    sim_device d;
    d.load("inbox_ahci", ata_brem("KVBR0001"), WINDOWS_INBOX_AHCI);
    // Sizes 13 and 9 both hold the eight characters and a terminator. With 8, seven characters are
    // copied in stored order, "VKRB001"; swapping the last pair exchanges the 1 with the
    // terminator, so the text reads "KVBR00". With 5, four characters make two full pairs and
    // nothing is lost. With 1 there is room for the terminator alone.
    struct Case {
        uint32_t size;
        const char* id;
    } cases[] = {{13, "KVBR0001"}, {9, "KVBR0001"}, {8, "KVBR00"}, {5, "KVBR"}, {1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char out[16];
        // The buffer is larger than the largest size tried and has no zero in it. The terminator
        // therefore has to come from the call, and the loop below can see a write past the stated
        // size.
        std::memset(out, 'x', sizeof out);
        ASSERT_EQ(yextbrem_get_component_id(&d.err, &d.dev, out, c.size), 0) << d.err.message;
        EXPECT_STREQ(out, c.id);
        for (uint32_t i = c.size; i < sizeof out; ++i)
            EXPECT_EQ(out[i], 'x') << "written past the destination at " << i;
    }
    // A size of 0 leaves no room even for a terminator, so the call is refused with 1 and the
    // buffer must keep its text.
    char out[4] = "abc";
    EXPECT_EQ(yextbrem_get_component_id(&d.err, &d.dev, out, 0), 1);
    EXPECT_STREQ(d.err.message, "component id destination is empty");
    EXPECT_STREQ(out, "abc");
}

TEST(BremComponentId, RefusalsAndFailedReads) {
    {
        sim_device d;
        d.load("sas_hba", R"({"kind": "scsi", "id": "d0"})", WINDOWS_INBOX_AHCI);
        char out[13] = "stale";
        // A refusal by device kind has a fixed error record, so code, message, function and file
        // are all compared. For the failed reads further down only a non-zero code is asked for.
        EXPECT_EQ(yextbrem_get_component_id(&d.err, &d.dev, out, sizeof out), 1);
        EXPECT_EQ(d.err.code, 1u);
        EXPECT_STREQ(d.err.message, "device is not supported");
        EXPECT_STREQ(d.err.function, "yextbrem_get_component_id");
        EXPECT_STREQ(d.err.file, "yextbrem/ops");
    }
    // One case for each way the id is read, ATA and NVMe, each with the opcode of the command that
    // is made to fail.
    struct Case {
        const char* controller;
        uint32_t driver;
        const char* drive;
        int opcode; // IDENTIFY DEVICE, Identify
    } cases[] = {
        {"inbox_ahci", WINDOWS_INBOX_AHCI, R"({"kind": "ata", "id": "d0"})", 0xEC},
        {"inbox_nvme", WINDOWS_INBOX_NVME, R"({"kind": "nvme", "id": "d0"})", 0x06},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.controller);
        // A new device in each round: its destructor drops the machine, and the injected fault
        // with it, before the next case loads its own.
        sim_device d;
        d.load(c.controller, c.drive, c.driver);
        // Set after load on purpose. The probe has to succeed first, so that the failure is met by
        // the read inside yextbrem_get_component_id.
        kvsim::find_drive("d0")->faults.fail_opcode = c.opcode;
        char out[13] = "stale";
        EXPECT_EQ(yextbrem_get_component_id(&d.err, &d.dev, out, sizeof out), 1);
        EXPECT_NE(d.err.code, 0u);
    }
}

// ---- dfmonmb matching ----------------------------------------------------------------

dfmonmb_record df_entry(uint32_t product_id, const char* model, const char* old_fw,
                        const char* new_fw, const char* image) {
    dfmonmb_record r{};
    // Stores the product id lowest byte first, whatever the byte order of the host: 0x00011234
    // becomes 34 12 01 00.
    for (int b = 0; b < 4; ++b)
        r.global_product_id[b] = static_cast<uint8_t>(product_id >> (8 * b));
    put_text(r.model, model);
    put_text(r.old_firmware, old_fw);
    put_text(r.new_firmware, new_fw);
    // The same for each entry; the matching tests do not look at the new model.
    put_text(r.new_model, "KORVALE NEW");
    put_text(r.binary_name, image);
    return r;
}

// Shared by the record under test and by the entry of ExactModelOfOtherLength, so that in that
// case the firmware fits and the model alone can prevent the match.
constexpr const char* NATIVE = "KC2SV4OV 2A710B1234";

// The image names are listed apart from the entries, so a case can have an entry whose image is
// not in the package.
struct DfCase {
    const char* name;
    std::vector<dfmonmb_record> entries;
    std::vector<const char*> binaries;
    int matched_entry; // -1: not applicable
};

class DfmonmbMatch : public ::testing::TestWithParam<DfCase> {};

// No simulated drive takes part: the identity is written into the record by hand and only the
// matching runs. Product id, model and firmware are the same in each case, so the entries alone
// make the difference.
TEST_P(DfmonmbMatch, ProductIdModelAndNativeFirmware) {
    const DfCase& c = GetParam();
    package<dfmonmb_record> pkg;
    pkg.entries = c.entries;
    for (const char* b : c.binaries)
        pkg.add_binary(b);
    yadl_dev dev{};
    std::strcpy(dev.name, "disk0");
    update_record record{};
    record.device = &dev;
    record.configuration = pkg.build(STRATEGY_DFMONMB);
    record.identity.dfmonmb.global_product_id = 0x1234;
    std::strcpy(record.identity.dfmonmb.model, "KORVALE KV-S500 480GB");
    std::strcpy(record.identity.dfmonmb.native_firmware, NATIVE);
    std::strcpy(record.display_name, "SN: KVS1 - MN: KORVALE KV-S500 480GB");
    // Neither of the two expected results, so the call has to write the state itself in both
    // branches.
    record.state = UPDATE_IN_PROGRESS;

    log_capture capture;
    log_level = LOG_INFO;
    strategy_collect_operation_state(&record);

    std::vector<std::string> expected = {
        "Collect device operation state for strategy \"dfmonmb\".\n",
        "Searching for match for drive model and firmware.\n"};
    // Without a match each entry is compared and logged once, including those whose product id
    // already differs, so the number of comparing lines equals the number of entries. An empty
    // list gives none.
    if (c.matched_entry < 0) {
        for (size_t i = 0; i < c.entries.size(); ++i)
            expected.push_back("Comparing configuration drive model and firmware.\n");
        expected.push_back("Could not find match for binary with drive model and firmware.\n");
        expected.push_back(
            "Update does not apply to device SN: KVS1 - MN: KORVALE KV-S500 480GB.\n");
        EXPECT_EQ(record.state, UPDATE_NOT_APPLICABLE);
        EXPECT_STREQ(record.operation_text, "Update does not apply to device.");
        EXPECT_EQ(record.packed_binary, nullptr);
    } else {
        EXPECT_EQ(record.state, UPDATE_APPLICABLE);
        EXPECT_STREQ(record.operation_text, "Update firmware.");
        // Taken from pkg.entries and not from the case, because the next two checks compare
        // pointers: the record points into the configuration's own entry, and the case holds a
        // separate copy. The source firmware is therefore the entry's pattern, for instance "*",
        // and not the revision read from the drive.
        const dfmonmb_record& e = pkg.entries[static_cast<size_t>(c.matched_entry)];
        EXPECT_EQ(record.source_firmware, e.old_firmware);
        EXPECT_EQ(record.target_firmware, e.new_firmware);
        // Fatal, because the next line reads through the pointer.
        ASSERT_NE(record.packed_binary, nullptr);
        EXPECT_STREQ(record.packed_binary->name, e.binary_name);
        // The display name carries no revision.
        EXPECT_STREQ(record.display_name, "SN: KVS1 - MN: KORVALE KV-S500 480GB");
    }
    // In the matching cases the expected list holds only the two opening lines, so the full
    // comparison is made only where no entry fits.
    if (c.matched_entry < 0) {
        EXPECT_EQ(log_capture::lines(), expected);
    }
}

// In QuestionMarksInBothPatterns the model's mark takes the 5 of S500, and the firmware's marks
// take the 4 of SV4OV and the final 34. The entry with 0x00011234 agrees with the drive in its low
// 16 bits, so comparing those alone would wrongly match it. In MatchWithoutItsImageContinues the
// first entry fits but its image is not in the package, so the search goes on to the second.
INSTANTIATE_TEST_SUITE_P(
    Entries, DfmonmbMatch,
    ::testing::Values(
        DfCase{"EmptyModelAndAsteriskMatchAnyDriveOfTheProduct",
               {df_entry(0x1234, "", "*", "NEW", "img")},
               {"img"},
               0},
        // The entry's 32 bits against the drive's 16: the upper half must be 0.
        DfCase{"ProductIdAboveBit15NeverMatches",
               {df_entry(0x00011234, "", "*", "NEW", "img")},
               {"img"},
               -1},
        DfCase{"OtherProductId", {df_entry(0x1235, "", "*", "NEW", "img")}, {"img"}, -1},
        DfCase{"ModelPatternWithAsterisk",
               {df_entry(0x1234, "KORVALE KV-S5*", "KC2SV4OV*", "NEW", "img")},
               {"img"},
               0},
        DfCase{"QuestionMarksInBothPatterns",
               {df_entry(0x1234, "KORVALE KV-S?00 480GB", "KC2SV?OV 2A710B12??", "NEW", "img")},
               {"img"},
               0},
        DfCase{"ExactModelOfOtherLength",
               {df_entry(0x1234, "KORVALE KV-S500", NATIVE, "NEW", "img")},
               {"img"},
               -1},
        DfCase{"NativeFirmwareDiffers",
               {df_entry(0x1234, "", "KC2SV4OV 2A710B1235", "NEW", "img")},
               {"img"},
               -1},
        DfCase{"FirstEntryModelDoesNotFitSecondIsUsed",
               {df_entry(0x1234, "KORVALE KV-X*", "*", "NEW1", "img1"),
                df_entry(0x1234, "KORVALE KV-S*", "*", "NEW2", "img2")},
               {"img1", "img2"},
               1},
        DfCase{
            "FirstMatchWins",
            {df_entry(0x1234, "", "*", "NEW1", "img1"), df_entry(0x1234, "", "*", "NEW2", "img2")},
            {"img1", "img2"},
            0},
        DfCase{"MatchWithoutItsImageContinues",
               {df_entry(0x1234, "", "*", "NEW1", "missing"),
                df_entry(0x1234, "", "*", "NEW2", "img2")},
               {"img2"},
               1},
        DfCase{"NoEntries", {}, {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The entry would fit this product id with its empty model and asterisk, so the ignored state is
// the only thing that keeps the record unmatched. The log has to end after the opening line, with
// no search and no comparison.
TEST(DfmonmbMatch, AnIgnoredDeviceIsNotMatched) {
    package<dfmonmb_record> pkg;
    pkg.entries.push_back(df_entry(0x1234, "", "*", "NEW", "img"));
    pkg.add_binary("img");
    yadl_dev dev{};
    update_record record{};
    record.device = &dev;
    record.configuration = pkg.build(STRATEGY_DFMONMB);
    record.identity.dfmonmb.global_product_id = 0x1234;
    record.state = UPDATE_IGNORED;
    log_capture capture;
    log_level = LOG_INFO;
    strategy_collect_operation_state(&record);
    EXPECT_EQ(record.state, UPDATE_IGNORED);
    EXPECT_EQ(record.packed_binary, nullptr);
    EXPECT_EQ(
        log_capture::lines(),
        std::vector<std::string>{"Collect device operation state for strategy \"dfmonmb\".\n"});
}

} // namespace
