// Discovery through the simulated wrapper libraries: the records and log lines of each
// vendor, a library that is missing, incomplete, in the current folder or failing to
// initialise, and the answers a broken library gives (counts, paths, append failures).
#include <cstdlib>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "yadl/yadl_dev_alloc.h"

namespace {

using namespace libtest;

// What a test row expects of one discovered record; the position in the row's list is also the
// expected lib_index.
struct RecordWant {
    const char* name;
    uint32_t iface;
    uint32_t lib_state;
};

// One discovery run: the simulated libraries as JSON, the discovery bits to ask for, and the
// complete outcome. An empty `records` or `log` is itself an expectation, namely that nothing is
// added or logged.
struct DiscoveryCase {
    const char* label;
    std::string libraries;
    uint32_t bits;
    // Selects the vendor whose reference count and library file the test inspects, so it must
    // agree with `bits`.
    uint32_t conn;
    std::vector<RecordWant> records;
    std::vector<std::string> log;
};

// Joins the fixture that simulates the libraries with the table rows; the test body runs once for
// each row.
class Discovery : public LibraryTest, public testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, RecordsAndLogLines) {
    const DiscoveryCase& c = GetParam();
    // The simulated libraries have to be in place before discovery, which looks for them and loads
    // them.
    load(c.libraries);
    log_level = LOG_DETAIL;
    discover(c.bits);
    // Compares the whole log in order, so an extra line fails the test just as a missing one does.
    EXPECT_EQ(lines(), c.log);
    // Has to be an ASSERT: the loop below uses the list's index on c.records and would read past
    // its end if the list were longer.
    ASSERT_EQ(list_.count, c.records.size());
    for (uint32_t i = 0; i < list_.count; ++i) {
        const yadl_dev& d = list_.items[i];
        SCOPED_TRACE(i);
        EXPECT_STREQ(d.name, c.records[i].name);
        EXPECT_EQ(d.iface, c.records[i].iface);
        EXPECT_EQ(d.conn.type, c.conn);
        // Records of a wrapper library carry no open device handle; a drive is addressed by the
        // library and its lib_index.
        EXPECT_EQ(d.handle, win::INVALID_HANDLE_VALUE);
        // Holds because a row asks for a single library; with two, the index starts again at 0 for
        // the second one.
        EXPECT_EQ(d.lib_index, i);
        EXPECT_EQ(d.lib_state, c.records[i].lib_state);
    }
    // Every record holds the library, those without an interface too.
    uint32_t refs =
        c.conn == CONN_ADAPTEC ? yadl_adaptec_reference_count() : yadl_megaraid_reference_count();
    EXPECT_EQ(refs, c.records.size());
    // A library that gave no record stays loaded, as it does for the scan's records,
    // until the process ends.
    auto l = kvsim::find_library(c.conn == CONN_ADAPTEC ? "adaptec_wrapper.DLL"
                                                        : "megaraid_wrapper.DLL");
    // Mirrors the conditions for loading: the file exists, lies outside the current folder and
    // lacks no entry point. A null `l` ends the expression early, so the rows without a library
    // are covered as well.
    bool usable = l && l->folder != kvsim::LibraryFolder::Current && l->missing.empty();
    EXPECT_EQ(l && l->loaded(), usable);
    release();
    // Releasing the last record unloads the library. Where there was no record, nothing triggers
    // that: after adaptec_initialize_fails or a drive count of -1 the library is still loaded
    // here.
    EXPECT_EQ(l && l->loaded(), usable && c.records.empty());
}

// Three drives shared by both vendors' rows: an ATA drive with the default path, a SCSI drive with
// its own path, and a slot with no drive behind it. The raw string keeps the doubled backslashes
// for the JSON parser, which halves them to \\.\Raid0\Lun1. It must stay above the table that uses
// it, because globals in one source file are initialised in order.
const std::string kThree =
    std::string(R"([{"drive": )") + ata_drive("a0") + R"(, "state": 5}, {"drive": )" +
    scsi_drive("s0") +
    R"(, "path": "\\\\.\\Raid0\\Lun1", "state": 10}, {"path": "nvme-slot", "state": 255}])";

// The states 5, 10 and 255 show up in lib_state just for MegaRAID; Adaptec records keep 0. The
// MegaRAID state line is logged for ATA and SCSI drives, so the slot with state 255 gets its
// record without such a line.
const DiscoveryCase kDiscoveryCases[] = {
    {"adaptec_ata_scsi_and_neither",
     R"([{"vendor": "adaptec", "drives": )" + kThree + "}]",
     kAdaptecBit,
     CONN_ADAPTEC,
     {{"adaptec0-drive0", ADAPTEC_ATA, 0},
      {"\\\\.\\Raid0\\Lun1", ADAPTEC_SCSI, 0},
      {"nvme-slot", IFACE_NONE, 0}},
     {"adaptec_wrapper opened successfully\n", "Adaptec wrapper library found.\n",
      "add device 1 (adaptec0-drive0)\n", "add device 2 (\\\\.\\Raid0\\Lun1)\n",
      "add device 3 (nvme-slot)\n", "3 adaptec devices found\n"}},
    {"megaraid_with_drive_states",
     R"([{"vendor": "megaraid", "folder": "system", "drives": )" + kThree + "}]",
     kMegaraidBit,
     CONN_MEGARAID,
     {{"megaraid0-pd0", MEGARAID_ATA, 5},
      {"\\\\.\\Raid0\\Lun1", MEGARAID_SCSI, 10},
      {"nvme-slot", IFACE_NONE, 255}},
     {"megaraid_wrapper opened successfully\n", "MegaRAID wrapper library found.\n",
      "state = 0x05; ata\n", "add device 1 (megaraid0-pd0)\n", "state = 0x0A; scsi\n",
      "add device 2 (\\\\.\\Raid0\\Lun1)\n", "add device 3 (nvme-slot)\n",
      "3 megaraid devices found\n"}},
    // Adaptec takes any non-zero answer, MegaRAID only answers above 0.
    {"adaptec_negative_answer_is_yes",
     R"([{"vendor": "adaptec", "drives": [{"is_ata": -1}, {"is_scsi": -1}]}])",
     kAdaptecBit,
     CONN_ADAPTEC,
     {{"adaptec0-drive0", ADAPTEC_ATA, 0}, {"adaptec0-drive1", ADAPTEC_SCSI, 0}},
     {"adaptec_wrapper opened successfully\n", "Adaptec wrapper library found.\n",
      "add device 1 (adaptec0-drive0)\n", "add device 2 (adaptec0-drive1)\n",
      "2 adaptec devices found\n"}},
    {"megaraid_negative_answer_is_no",
     R"([{"vendor": "megaraid", "drives": [{"is_ata": -1, "is_scsi": 1}, {"is_ata": -1, "is_scsi": -1}]}])",
     kMegaraidBit,
     CONN_MEGARAID,
     {{"megaraid0-pd0", MEGARAID_SCSI, 0}, {"megaraid0-pd1", IFACE_NONE, 0}},
     {"megaraid_wrapper opened successfully\n", "MegaRAID wrapper library found.\n",
      "state = 0x00; scsi\n", "add device 1 (megaraid0-pd0)\n", "add device 2 (megaraid0-pd1)\n",
      "2 megaraid devices found\n"}},
    // A path that fills the whole buffer is cut at its last byte; an empty one gets a
    // name of the library and index.
    {"adaptec_unterminated_and_empty_paths",
     R"([{"vendor": "adaptec", "drives": [{"unterminated_path": true}, {"path": ""}]}])",
     kAdaptecBit,
     CONN_ADAPTEC,
     {{"PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP", IFACE_NONE, 0},
      {"adaptec1", IFACE_NONE, 0}},
     {"adaptec_wrapper opened successfully\n", "Adaptec wrapper library found.\n",
      "add device 1 (PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP)\n",
      "add device 2 (adaptec1)\n", "2 adaptec devices found\n"}},
    {"megaraid_empty_path",
     R"([{"vendor": "megaraid", "drives": [{}, {"path": ""}]}])",
     kMegaraidBit,
     CONN_MEGARAID,
     {{"megaraid0-pd0", IFACE_NONE, 0}, {"megaraid1", IFACE_NONE, 0}},
     {"megaraid_wrapper opened successfully\n", "MegaRAID wrapper library found.\n",
      "add device 1 (megaraid0-pd0)\n", "add device 2 (megaraid1)\n",
      "2 megaraid devices found\n"}},
    // A count of -1 is "none", not an error.
    {"adaptec_count_minus_one",
     R"([{"vendor": "adaptec", "drive_count": -1, "drives": [{}]}])",
     kAdaptecBit,
     CONN_ADAPTEC,
     {},
     {"adaptec_wrapper opened successfully\n", "Adaptec wrapper library found.\n",
      "0 adaptec devices found\n"}},
    {"megaraid_count_minus_one",
     R"([{"vendor": "megaraid", "drive_count": -1, "drives": [{}]}])",
     kMegaraidBit,
     CONN_MEGARAID,
     {},
     {"megaraid_wrapper opened successfully\n", "MegaRAID wrapper library found.\n",
      "0 megaraid devices found\n"}},
    {"adaptec_initialize_fails",
     R"([{"vendor": "adaptec", "initialize_result": 7, "drives": [{}]}])",
     kAdaptecBit,
     CONN_ADAPTEC,
     {},
     {"adaptec_wrapper opened successfully\n", "Adaptec wrapper library found.\n",
      "_initialize_library returned 7\n"}},
    // MegaRAID's initialisation result is not looked at.
    {"megaraid_initialize_fails",
     R"([{"vendor": "megaraid", "initialize_result": 7, "drives": [{}]}])",
     kMegaraidBit,
     CONN_MEGARAID,
     {{"megaraid0-pd0", IFACE_NONE, 0}},
     {"megaraid_wrapper opened successfully\n", "MegaRAID wrapper library found.\n",
      "add device 1 (megaraid0-pd0)\n", "1 megaraid devices found\n"}},
    // A missing MegaRAID library, incomplete or only in the current folder, is silent.
    {"megaraid_missing", R"([])", kMegaraidBit, CONN_MEGARAID, {}, {}},
    {"megaraid_in_current_folder",
     R"([{"vendor": "megaraid", "folder": "current", "drives": [{}]}])",
     kMegaraidBit,
     CONN_MEGARAID,
     {},
     {}},
    {"megaraid_without_pd_state",
     R"([{"vendor": "megaraid", "missing_entries": ["megaraid_get_mr_pd_state"], "drives": [{}]}])",
     kMegaraidBit,
     CONN_MEGARAID,
     {},
     {}},
};

// The label becomes part of the test's name, so it must be unique within the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Libraries, Discovery, testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return std::string(info.param.label); });

// An Adaptec library that cannot be used logs the load failure and its error record.
struct LoadFailureCase {
    const char* label;
    std::string libraries;
    // Expected number of loads and equally of unloads: 0 if the file is never opened, 1 if it is
    // opened, found incomplete and let go again.
    uint32_t loads; // of the library file, when there is one
};

class AdaptecLoadFailure : public LibraryTest,
                           public testing::WithParamInterface<LoadFailureCase> {};

// Both libraries are asked for, but no row has a MegaRAID one. Its absence is silent, so the five
// log lines all belong to Adaptec.
TEST_P(AdaptecLoadFailure, LogsTheFailureAndAddsNothing) {
    const LoadFailureCase& c = GetParam();
    load(c.libraries);
    log_level = LOG_DETAIL;
    discover(kAdaptecBit | kMegaraidBit);
    EXPECT_EQ(list_.count, 0u);
    std::vector<std::string> want = {"_load failed\n", "error code:    2\n", "error subcode: 0\n",
                                     "message: failed to load adaptec_wrapper\n"};
    std::vector<std::string> got = lines();
    // Stops here on a wrong count, because the code below removes the last line and reads the one
    // at index 4.
    ASSERT_EQ(got.size(), 5u) << testing::PrintToString(got);
    // The location line ends with a source line number that changes with edits to the library
    // code, so it is taken out of the exact comparison and checked by its beginning.
    got.pop_back();
    EXPECT_EQ(got, want);
    // rfind with position 0 can match at the very start alone, which makes it a "starts with"
    // test.
    EXPECT_EQ(lines()[4].rfind("location: yadl/thirdparty/yadl_adaptec :: _load (line ", 0), 0u)
        << lines()[4];
    // Skipped when the simulation has no file of this name, as with an empty library list.
    if (auto l = kvsim::find_library("adaptec_wrapper.DLL")) {
        EXPECT_EQ(l->load_count(), c.loads);
        // As many frees as loads: a library rejected for a missing entry must not stay in the
        // process.
        EXPECT_EQ(l->free_count(), c.loads);
        // The entry points are checked before anything is called, so a rejected library is never
        // initialised.
        EXPECT_EQ(l->initialize_calls(), 0u);
        EXPECT_TRUE(l->commands(0).empty());
    }
}

// The two incomplete libraries expect one load, since their entries can be looked up just after
// the file is opened; the other rows expect none.
const LoadFailureCase kLoadFailures[] = {
    {"no_library", "[]", 0},
    // The current folder is never searched: a library planted there stays unloaded.
    {"only_in_current_folder", R"([{"vendor": "adaptec", "folder": "current", "drives": [{}]}])",
     0},
    {"other_file_name", R"([{"vendor": "adaptec", "file": "adaptec.DLL", "drives": [{}]}])", 0},
    // is_nvme is never called, yet a library without it is not taken.
    {"without_is_nvme",
     R"([{"vendor": "adaptec", "missing_entries": ["adaptec_is_nvme"], "drives": [{}]}])", 1},
    {"without_execute",
     R"([{"vendor": "adaptec", "missing_entries": ["adaptec_execute_scsi_command"], "drives": [{}]}])",
     1},
};

INSTANTIATE_TEST_SUITE_P(Libraries, AdaptecLoadFailure, testing::ValuesIn(kLoadFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// With both vendors present, the Adaptec record comes first in the list and the two MegaRAID
// records follow.
TEST_F(LibraryTest, SystemFolderLibraryLoadsAndApplicationFolderComesFirst) {
    load(R"([{"vendor": "adaptec", "folder": "system", "drives": [{}]},
             {"vendor": "megaraid", "drives": [{}, {}]}])");
    discover(kAdaptecBit | kMegaraidBit);
    ASSERT_EQ(list_.count, 3u);
    EXPECT_EQ(list_.items[0].conn.type, CONN_ADAPTEC);
    EXPECT_EQ(list_.items[1].conn.type, CONN_MEGARAID);
    // The third record is the second MegaRAID drive, so its index is 1: numbering is per library
    // and not per list.
    EXPECT_EQ(list_.items[2].lib_index, 1u);
    EXPECT_TRUE(lib("adaptec_wrapper.DLL")->loaded());
    EXPECT_TRUE(lib("megaraid_wrapper.DLL")->loaded());
}

TEST_F(LibraryTest, ADiscoveryWhileLoadedInitialisesAgainWithoutLoading) {
    load(R"([{"vendor": "adaptec", "drives": [{}]}])");
    discover(kAdaptecBit);
    // The copy takes a reference of its own, which is what stops the library from being unloaded
    // when the list is replaced.
    yadl_dev& held = keep(list_.items[0]);
    discover(kAdaptecBit); // releases the first enumeration; `held` keeps the library
    // No "opened successfully" line comes before this one, since the library was already loaded.
    EXPECT_EQ(lines().front(), "Adaptec wrapper library found.\n");
    EXPECT_EQ(list_.count, 1u);
    // One reference for `held` and one for the record of the second discovery; the first list has
    // given its own back.
    EXPECT_EQ(yadl_adaptec_reference_count(), 2u);
    auto l = lib("adaptec_wrapper.DLL");
    EXPECT_EQ(l->load_count(), 1u);
    EXPECT_EQ(l->initialize_calls(), 2u);
    // The copy must stay readable although the list it was made from is gone.
    EXPECT_STREQ(held.name, "adaptec0-drive0");
}

TEST_F(LibraryTest, AnAbsurdDriveCountIsCutToWhatTheScanCanKeep) {
    // 2147483647 is the largest 32-bit signed count, so trusting it would mean a practically
    // endless loop over drives. The simulation describes just one.
    load(R"([{"vendor": "megaraid", "drive_count": 2147483647, "drives": [{}]}])");
    log_level = LOG_DETAIL;
    discover(kMegaraidBit);
    EXPECT_EQ(list_.count, 128u);
    // The references match the 128 records kept, not the count that the library claimed.
    EXPECT_EQ(yadl_megaraid_reference_count(), 128u);
    auto has = [&](const std::string& line) {
        for (const std::string& l : lines())
            if (l == line)
                return true;
        return false;
    };
    EXPECT_TRUE(has("megaraid_wrapper lists 2147483647 drives; only the first 128 are taken\n"));
    EXPECT_TRUE(has("128 megaraid devices found\n"));
    // Indexes the library does not know leave the path empty.
    EXPECT_STREQ(list_.items[127].name, "megaraid127");
}

// The enumeration's array grows when its eighth record is appended; when that fails,
// the remaining drives are skipped one by one with their line.
void* (*real_calloc)(size_t, size_t) = std::calloc;
// Lives as long as the process, so a test has to set it to 0 before installing first_calloc_only.
int calloc_calls = 0;
// Lets the enumeration get its first array and refuses all later requests, so every attempt to
// grow fails, not just the first.
void* first_calloc_only(size_t n, size_t size) {
    return ++calloc_calls == 1 ? real_calloc(n, size) : nullptr;
}

TEST_F(LibraryTest, AppendFailureSkipsEachDriveWithItsLine) {
    // Nine drives against room for seven: the eighth and the ninth each need a larger array and
    // are skipped, which gives the 2 expected below.
    load(R"([{"vendor": "adaptec", "drive_count": 9, "drives": [{}]}])");
    log_level = LOG_DETAIL;
    calloc_calls = 0;
    yadl_dev_calloc = first_calloc_only;
    discover(kAdaptecBit);
    // Put back before the checks, so that neither they nor later tests run with the failing
    // allocator.
    yadl_dev_calloc = std::calloc;
    EXPECT_EQ(list_.count, 7u);
    // A skipped drive must not leave a reference behind, or the library could never be unloaded.
    EXPECT_EQ(yadl_adaptec_reference_count(), 7u);
    int skipped = 0;
    for (const std::string& l : lines())
        skipped += l == "device skipped due to enumeration push_back failure";
    EXPECT_EQ(skipped, 2);
    // The closing line counts the records kept, not the nine drives that the library reported.
    EXPECT_EQ(lines().back(), "7 adaptec devices found\n");
}

} // namespace
