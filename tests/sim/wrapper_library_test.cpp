// The simulated vendor wrapper libraries as a program sees them through the win
// surface: where LoadLibraryExA finds them, what GetProcAddress hands out, what the
// entry points answer, how FreeLibrary unloads them, and the machine file's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "sim/drivers/wrapper_library.h"
#include "sim/machine/sim.h"
#include "win/base.h"
#include "win/library.h"

namespace {

using namespace win;

// GetProcAddress returns an untyped pointer, so the compiler cannot check these signatures. They
// must match the library's entry points in parameters and calling convention.
typedef int32_t(KV_WRAPPER_CALL* VoidFn)(void);
typedef int32_t(KV_WRAPPER_CALL* PathFn)(uint32_t, char*, uint32_t);
// The arguments are drive index, command bytes and their length, data and its length, direction,
// timeout in seconds, then sense buffer and its length.
typedef int32_t(KV_WRAPPER_CALL* ExecFn)(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t,
                                         uint32_t, uint32_t, uint8_t*, uint32_t);
// The step through void (*)() keeps compilers from warning about a cast between unrelated function
// types. A null stays null, so callers can still test the result.
template <class F> F as(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

// The first library names no folder and is found in the application folder. The second sits in the
// current folder, which the search must pass over.
const char* kMachine = R"({"libraries": [
  {"vendor": "adaptec", "missing_entries": ["adaptec_is_nvme"], "initialize_result": 3,
   "drives": [{"drive": {"kind": "scsi", "id": "s0"}, "path": "A0"}]},
  {"vendor": "megaraid", "folder": "current", "drives": [{}]}]})";

// The error is compared only when loads is false; rows that load carry 0 there.
struct LoadCase {
    const char* name;
    DWORD flags;
    bool loads;
    DWORD error;
};

TEST(WrapperLibrary, FoundOnlyByTheSafeSearch) {
    kvsim::load_machine_text(kMachine);
    const std::string app = std::string(kvsim::kApplicationFolder) + "\\adaptec_wrapper.DLL";
    const std::string cur = std::string(kvsim::kCurrentFolder) + "\\megaraid_wrapper.DLL";
    const LoadCase cases[] = {
        {"adaptec_wrapper.DLL", LOAD_LIBRARY_SEARCH_SAFE, true, 0},
        {"ADAPTEC_WRAPPER.dll", LOAD_LIBRARY_SEARCH_APPLICATION_DIR, true, 0},
        {"adaptec_wrapper.DLL", LOAD_LIBRARY_SEARCH_SYSTEM32, false, ERROR_MOD_NOT_FOUND},
        {app.c_str(), LOAD_LIBRARY_SEARCH_SAFE, true, 0},
        // Drive-relative: the current directory of drive C.
        {"C:adaptec_wrapper.DLL", LOAD_LIBRARY_SEARCH_SAFE, false, ERROR_INVALID_PARAMETER},
        {"C:..\\adaptec_wrapper.DLL", LOAD_LIBRARY_SEARCH_SAFE, false, ERROR_INVALID_PARAMETER},
        // The current folder is never searched; only its full path names the file there.
        {"megaraid_wrapper.DLL", LOAD_LIBRARY_SEARCH_SAFE, false, ERROR_MOD_NOT_FOUND},
        {cur.c_str(), LOAD_LIBRARY_SEARCH_SAFE, true, 0},
    };
    for (const LoadCase& c : cases) {
        // Cleared for each row, so an error left by an earlier row cannot satisfy a later one.
        SetLastError(0);
        HMODULE h = LoadLibraryExA(c.name, nullptr, c.flags);
        EXPECT_EQ(h != nullptr, c.loads) << c.name;
        if (h != nullptr)
            EXPECT_TRUE(FreeLibrary(h));
        else
            EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    auto a = kvsim::find_library("adaptec_wrapper.dll");
    ASSERT_NE(a, nullptr);
    // Three rows load this library: the bare name, the name in other case and the full path.
    // Refused loads are not counted, and the megaraid row counts on its own library.
    EXPECT_EQ(a->load_count(), 3u);
    EXPECT_EQ(a->free_count(), 3u);
    EXPECT_FALSE(a->loaded());
}

TEST(WrapperLibrary, EntryPointsReachTheLoadedLibraryUntilTheLastFree) {
    kvsim::load_machine_text(kMachine);
    // Looked up before any load: this object stands for the library in the machine, so its
    // counters can still be read after the module is unloaded.
    auto a = kvsim::find_library("adaptec_wrapper.DLL");
    HMODULE h1 = LoadLibraryExA("adaptec_wrapper.DLL", nullptr, LOAD_LIBRARY_SEARCH_SAFE);
    HMODULE h2 = LoadLibraryExA("adaptec_wrapper.DLL", nullptr, LOAD_LIBRARY_SEARCH_SAFE);
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(h1, h2); // one module, counted twice
    SetLastError(0);
    // This entry exists for the vendor but is listed under missing_entries, so it is refused like
    // a name the library never had.
    EXPECT_EQ(GetProcAddress(h1, "adaptec_is_nvme"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(h1, "adaptec_get_mr_pd_state"), nullptr); // MegaRAID's only
    EXPECT_EQ(GetProcAddress(h1, "megaraid_is_ata"), nullptr);
    // These pointers are taken while the module is loaded; count is kept and called again after
    // the last free.
    auto init = as<VoidFn>(GetProcAddress(h1, "adaptec_initialize_library"));
    auto count = as<VoidFn>(GetProcAddress(h1, "adaptec_enumerate_hard_drives"));
    auto path = as<PathFn>(GetProcAddress(h1, "adaptec_get_device_path"));
    auto exec = as<ExecFn>(GetProcAddress(h1, "adaptec_execute_scsi_command"));
    ASSERT_TRUE(init && count && path && exec);
    // The machine file's initialize_result comes back unchanged.
    EXPECT_EQ(init(), 3);
    EXPECT_EQ(count(), 1);
    char buf[64];
    // Filled with a letter, so the comparison with "A0" holds only if the call writes the
    // terminating zero itself.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(path(0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "A0");
    // A SCSI INQUIRY asking for 36 bytes. The vendor name starts at byte 8 of the answer, hence
    // the offset in the check below.
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36] = {}, sense[32] = {};
    EXPECT_EQ(exec(0, inquiry, 6, data, 36, 2, 7, sense, 32), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 8, 7), "KORVALE");
    const uint8_t bad[6] = {0xFF, 0, 0, 0, 0, 0};
    EXPECT_EQ(exec(0, bad, 6, nullptr, 0, 0, 1, sense, 18), 10); // CHECK CONDITION
    // In fixed format sense data the low four bits of byte 2 are the sense key; 5 is ILLEGAL
    // REQUEST, the answer to an unknown command.
    EXPECT_EQ(sense[2] & 0x0F, 0x05);
    EXPECT_EQ(exec(1, bad, 6, nullptr, 0, 0, 1, sense, 18), 2); // no such drive
    auto cmds = a->commands(0);
    // The command sent to index 1 reached no drive and is not in drive 0's record, so two remain:
    // the INQUIRY and the refused one.
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].direction, 2u);
    EXPECT_EQ(cmds[0].timeout_s, 7u);
    EXPECT_EQ(cmds[1].result, 10);

    // Two loads need two frees: the first leaves the module loaded, the second unloads it.
    EXPECT_TRUE(FreeLibrary(h1));
    EXPECT_TRUE(a->loaded());
    EXPECT_TRUE(FreeLibrary(h2));
    EXPECT_FALSE(a->loaded());
    uint32_t before = a->calls_while_unloaded();
    // A simulated entry point can still be called after the unload. It answers -1 and counts the
    // call, so a test can notice a program that uses a stale pointer.
    EXPECT_EQ(count(), -1);
    EXPECT_EQ(a->calls_while_unloaded(), before + 1);
    // A free too many fails and is not counted, so loads and frees stay equal at 2.
    EXPECT_FALSE(FreeLibrary(h1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(a->load_count(), 2u);
    EXPECT_EQ(a->free_count(), 2u);
}

// The first field is the JSON value put after "libraries":, the second a part of the text the
// exception must carry.
struct BadMachine {
    const char* libraries;
    const char* message;
};

TEST(WrapperLibrary, MachineFileRefusals) {
    // Each message begins with the path of the offending field, so a duplicate vendor is reported
    // at libraries[1], the second entry. The drive_count of 4294967296 is 2^32, which would become
    // 0 if cut to 32 bits; it must be refused instead.
    const BadMachine cases[] = {
        {R"([{"vendor": "hba"}])", "libraries[0].vendor: expected \"adaptec\" or \"megaraid\""},
        {R"([{"vendor": "adaptec"}, {"vendor": "adaptec"}])",
         "libraries[1].vendor: only one adaptec library per machine"},
        {R"([{"vendor": "adaptec", "file": "x\\adaptec_wrapper.DLL"}])",
         "libraries[0].file: expected a file name without a folder"},
        {R"([{"vendor": "adaptec", "folder": "temp"}])",
         "libraries[0].folder: expected \"application\", \"system\" or \"current\""},
        {R"([{"vendor": "adaptec", "drives": [{"colour": 1}]}])",
         "libraries[0].drives[0]: unknown field \"colour\""},
        {R"([{"vendor": "adaptec", "drives": [{"drive": "nobody"}]}])",
         "libraries[0].drives[0].drive: no drive \"nobody\" is described before this library"},
        {R"([{"vendor": "megaraid", "drive_count": 4294967296}])",
         "libraries[0].drive_count: must be from -2147483648 to 2147483647"},
        {R"({"vendor": "adaptec"})", "libraries: expected a list of libraries"},
    };
    for (const BadMachine& c : cases) {
        try {
            kvsim::load_machine_text(std::string(R"({"libraries": )") + c.libraries + "}");
            // Reached only when the load did not throw. An exception of another type is not caught
            // here and fails the test.
            ADD_FAILURE() << c.libraries << " was accepted";
        } catch (const kvsim::MachineError& e) {
            // A substring search, so the exception may say more around the expected text.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

} // namespace

namespace {

// Update threads of different drives call one library at once; each drive's commands
// stay its own.
TEST(WrapperLibraryConcurrent, DrivesOfOneLibraryRunInParallel) {
    // A drive's place in the list is its index: 0 is the SCSI drive, 1 the ATA one.
    kvsim::load_machine_text(R"({"libraries": [{"vendor": "megaraid", "drives": [
      {"drive": {"kind": "scsi", "id": "s0"}},
      {"drive": {"kind": "ata", "id": "a0"}}]}]})");
    HMODULE h = LoadLibraryExA("megaraid_wrapper.DLL", nullptr, LOAD_LIBRARY_SEARCH_SAFE);
    ASSERT_NE(h, nullptr);
    auto exec = as<ExecFn>(GetProcAddress(h, "megaraid_execute_scsi_command"));
    ASSERT_NE(exec, nullptr);
    constexpr int kRounds = 200;
    // Each thread gets its own counter and buffers, so the library is the only thing both use at
    // once.
    auto worker = [&](uint32_t index, int* good) {
        const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
        for (int i = 0; i < kRounds; ++i) {
            // Zeroed anew in each round, so a non-zero data[8] proves that this round's command
            // filled the buffer.
            uint8_t data[36] = {}, sense[32] = {};
            *good += exec(index, inquiry, 6, data, 36, 2, 1, sense, 32) == 0 && data[8] != 0;
        }
    };
    int good0 = 0, good1 = 0;
    std::thread t0(worker, 0, &good0), t1(worker, 1, &good1);
    // The counters are read and the library freed only after both joins, when no thread can still
    // be calling into it.
    t0.join();
    t1.join();
    EXPECT_EQ(good0, kRounds);
    EXPECT_EQ(good1, kRounds);
    auto lib = kvsim::find_library("megaraid_wrapper.DLL");
    // Exactly 200 commands per drive shows that none was lost and none landed in the other drive's
    // record.
    EXPECT_EQ(lib->commands(0).size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(lib->commands(1).size(), static_cast<size_t>(kRounds));
    EXPECT_TRUE(FreeLibrary(h));
}

} // namespace
