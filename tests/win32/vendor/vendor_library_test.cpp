// The tool's Adaptec transport against a real i686 library built beside it, under
// Wine: the safe search finds it in the application folder, every entry point resolves
// by its undecorated name, the calls keep the stack balanced in the KV_WRAPPER_CALL
// convention, the arguments arrive as the contract says, a library writing more sense
// than its room cannot reach the tool's record, and the last clean-up uninitialises it.
#include <gtest/gtest.h>

#include <cstring>

#include "win/base.h"
#include "win/library.h"
#include "yadl/thirdparty/yadl_adaptec.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev.h"

namespace {

typedef void(KV_WRAPPER_CALL* LastCallFn)(uint32_t*, uint8_t*);
typedef void(KV_WRAPPER_CALL* CountsFn)(int32_t*);

template <class F> F entry(win::HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(win::GetProcAddress(m, name)));
}

TEST(VendorLibraryUnderWine, TheToolDrivesARealLibrary) {
    // The test holds the module too, so that its counters outlive the tool's unload.
    win::HMODULE own =
        win::LoadLibraryExA("adaptec_wrapper.DLL", nullptr, win::LOAD_LIBRARY_SEARCH_SAFE);
    ASSERT_NE(own, nullptr) << win::GetLastError();
    auto last_call = entry<LastCallFn>(own, "kvtest_last_call");
    auto counts = entry<CountsFn>(own, "kvtest_counts");
    ASSERT_TRUE(last_call && counts);

    yadl_dev_enumeration list{};
    yadl_dev_enumerate_flags(&list, 0x10000);
    ASSERT_EQ(list.count, 2u);
    EXPECT_STREQ(list.items[0].name, "\\\\.\\AdaptecWine\\Drive0");
    EXPECT_EQ(list.items[0].iface, static_cast<uint32_t>(ADAPTEC_ATA));
    EXPECT_EQ(list.items[1].iface, static_cast<uint32_t>(ADAPTEC_SCSI));
    EXPECT_EQ(yadl_adaptec_reference_count(), 2u);

    // Many calls: a callee that popped the arguments as well would have unbalanced the
    // stack long before the last one.
    for (int i = 0; i < 2000; ++i) {
        yadl_scsi_cmd tur{};
        tur.cdb_len = 6;
        tur.timeout_ms = 3500;
        tur.sense_len = 32;
        error_record err{};
        ASSERT_EQ(yadl_scsi_execute(&err, &list.items[1], &tur), 0) << err.message;
    }
    uint32_t got[6] = {};
    uint8_t cdb[16] = {};
    last_call(got, cdb);
    EXPECT_EQ(got[0], 1u);  // index
    EXPECT_EQ(got[1], 6u);  // CDB length
    EXPECT_EQ(got[2], 0u);  // data length
    EXPECT_EQ(got[3], 0u);  // no data
    EXPECT_EQ(got[4], 4u);  // 3500 ms rounded up
    EXPECT_EQ(got[5], 32u); // sense room

    yadl_scsi_cmd bad{};
    bad.cdb[0] = 0xFF;
    bad.cdb_len = 6;
    bad.sense_len = 18;
    bad.timeout_ms = 777;
    bad.direction = DIR_NONE;
    error_record err{};
    EXPECT_EQ(yadl_scsi_execute(&err, &list.items[1], &bad), 1);
    EXPECT_EQ(err.code, static_cast<uint32_t>(ERROR_CODE_LIBRARY));
    EXPECT_EQ(err.subcode, 10u);
    EXPECT_EQ(bad.sense[0], 0x70);
    for (size_t i = 18; i < sizeof bad.sense; ++i)
        EXPECT_EQ(bad.sense[i], 0) << i;
    EXPECT_EQ(bad.sense_len, 18u);
    EXPECT_EQ(bad.timeout_ms, 777u);

    yadl_dev_release(&list);
    EXPECT_EQ(yadl_adaptec_reference_count(), 0u);
    EXPECT_FALSE(yadl_adaptec_loaded());
    int32_t n[3] = {};
    counts(n);
    EXPECT_EQ(n[0], 1);    // initialised by the discovery
    EXPECT_EQ(n[1], 1);    // uninitialised by the last clean-up
    EXPECT_EQ(n[2], 2001); // every command reached it
    EXPECT_NE(win::FreeLibrary(own), 0);
}

} // namespace
