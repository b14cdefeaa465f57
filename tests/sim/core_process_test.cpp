// Process-level kernel services of the simulated machine: handles, last error,
// mutexes, threads and the process's own file name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "sim/machine/sim.h"
#include "sim/window/window_system.h"
#include "win/win.h"

namespace {

using namespace win;

// The machine is loaded from an empty object, so even the well-formed names PhysicalDrive0 and
// Scsi0: must be refused, just as the malformed names are. The empty path is the one row with a
// different error, ERROR_PATH_NOT_FOUND.
TEST(CoreHandles, UnknownPathsAndBadHandlesGiveWindowsErrors) {
    kvsim::load_machine_text("{}");
    // Taken after the load and compared as a difference at the end, so handles that were open
    // before the test do not matter.
    const size_t handles_before = kvsim::open_handle_count();
    struct Case {
        const char* path;
        DWORD error;
    } cases[] = {
        {"\\\\.\\PhysicalDrive0", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\Scsi0:", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PhysicalDriveX", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PhysicalDrive00", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\Scsi0", ERROR_FILE_NOT_FOUND},
        {"\\\\?\\scsi#disk&ven_nvme#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
         ERROR_FILE_NOT_FOUND},
        {"", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Six of the seven rows expect the same error, so the last error is cleared first.
        // Otherwise the value left by one row would satisfy the next.
        SetLastError(0);
        HANDLE h =
            CreateFileA(c.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }

    // A value that no call here returned. It must be refused in the same way as the two special
    // values, INVALID_HANDLE_VALUE and null.
    HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t{0x4444});
    for (HANDLE h : {bogus, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        DWORD n = 7;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, nullptr, 0, &n,
                                     nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        // The zero timeout keeps the test from hanging if a bad handle were accepted. Failure
        // shows as WAIT_FAILED here, not as FALSE.
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(kvsim::open_handle_count(), handles_before); // failed opens leave nothing open
}

// No handle is created between the first close and the later calls, so the test leaves open
// whether a closed value may be issued again.
TEST(CoreHandles, AClosedHandleStaysInvalid) {
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(CloseHandle(m));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(m));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Writes through p, so the DWORD must outlive the thread, and the caller has to wait for the
// thread before reading it.
DWORD set_error_in_thread(LPVOID p) {
    auto* seen = static_cast<DWORD*>(p);
    *seen = GetLastError(); // a new thread starts with no error
    SetLastError(ERROR_ACCESS_DENIED);
    return 42;
}

TEST(CoreThreads, LastErrorIsPerThreadAndExitCodeIsKept) {
    // Set before the thread exists and checked after it ends. The thread's own ERROR_ACCESS_DENIED
    // must not reach this thread, and the successful calls in between must leave the value alone.
    SetLastError(ERROR_SHARING_VIOLATION);
    // Starts at a value other than ERROR_SUCCESS, so the later check proves that the thread ran
    // and wrote to it.
    DWORD seen = 0xFFFF;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, set_error_in_thread, &seen, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(CloseHandle(t));
}

// Shared by the ownership test and contend(). Stage goes from 0 to 1 when the worker has stored
// its two results, and to 2 when the main thread has given up the mutex. The results are plain
// fields, so they may be read only after stage 1 is seen, and the mutex must be set before the
// thread starts.
struct Gate {
    HANDLE mutex;
    std::atomic<int> stage{0};
    DWORD wait_result = 0xFFFF;
    DWORD release_error = 0;
};

DWORD contend(LPVOID p) {
    auto* g = static_cast<Gate*>(p);
    // Owned by the main thread: a zero wait is a poll and must not get it.
    g->wait_result = WaitForSingleObject(g->mutex, 0);
    if (!ReleaseMutex(g->mutex))
        g->release_error = GetLastError();
    g->stage = 1;
    while (g->stage != 2)
        Sleep(0);
    // Released by the main thread now: an unbounded wait gets it.
    DWORD r = WaitForSingleObject(g->mutex, INFINITE);
    // The wait above took the mutex once, so one release gives it back before the thread ends.
    ReleaseMutex(g->mutex);
    return r;
}

// Initial ownership counts as one and the wait adds a second, so exactly two releases succeed and
// the third fails with ERROR_NOT_OWNER.
TEST(CoreThreads, MutexOwnershipIsPerThreadAndRecursive) {
    Gate g;
    g.mutex = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(g.mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(g.mutex, 0), WAIT_OBJECT_0); // recursive: count 2
    HANDLE t = CreateThread(nullptr, 0, contend, &g, 0, nullptr);
    ASSERT_NE(t, nullptr);
    while (g.stage != 1)
        Sleep(0);
    EXPECT_EQ(g.wait_result, WAIT_TIMEOUT);
    EXPECT_EQ(g.release_error, ERROR_NOT_OWNER);
    EXPECT_TRUE(ReleaseMutex(g.mutex));
    EXPECT_TRUE(ReleaseMutex(g.mutex));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(g.mutex)); // no longer owned
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // Lets the worker go on to its unbounded wait. Both counts must be released by now, or the
    // worker would block and the wait for the thread would not return.
    g.stage = 2;
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0xFFFF;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(g.mutex);
}

TEST(CoreThreads, NamedMutexIsSharedAndReportsExisting) {
    // Creating a named mutex yields a handle whether or not the name exists, so the last error
    // tells the two apart. It is not cleared beforehand, so the call has to set ERROR_SUCCESS
    // itself.
    HANDLE a = CreateMutexA(nullptr, FALSE, "kvsim-test-mutex");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateMutexA(nullptr, TRUE, "kvsim-test-mutex");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_NE(a, b);
    // Initial ownership is not granted on an existing mutex.
    EXPECT_FALSE(ReleaseMutex(b));
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(b)); // same object through the other handle
    CloseHandle(a);
    CloseHandle(b);
}

TEST(CoreThreads, CreateThreadRefusesWhatItCannotDo) {
    const DWORD CREATE_SUSPENDED = 4;
    SetLastError(0);
    // The null argument would be dereferenced by the thread function, which does no harm because
    // no thread may start.
    EXPECT_EQ(CreateThread(nullptr, 0, set_error_in_thread, nullptr, CREATE_SUSPENDED, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(reinterpret_cast<HANDLE>(uintptr_t{0x4444}), &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The machine's os_faults refuse one CreateThread, the n-th since the machine was
// loaded, as a process out of resources would; the threads before and after it start.
// A refused thread never counts as running for the window system's user.
TEST(CoreThreads, TheNthCreateThreadFailsAsTheMachineSays) {
    kvsim::load_machine_text(R"({"os_faults": {"fail_create_thread_nth": 2}})");
    // The first thread has been waited for before this value is compared again, so a difference
    // would come from the refused thread.
    const int running_before = kvsim::window::live_threads();
    DWORD seen = 0;
    HANDLE first = CreateThread(nullptr, 0, set_error_in_thread, &seen, 0, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
    CloseHandle(first);
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, set_error_in_thread, &seen, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(kvsim::window::live_threads(), running_before);
    HANDLE third = CreateThread(nullptr, 0, set_error_in_thread, &seen, 0, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(WaitForSingleObject(third, INFINITE), WAIT_OBJECT_0);
    CloseHandle(third);
    // Drops the fault, so it cannot refuse a thread in a later test.
    kvsim::load_machine_text("{}");
}

TEST(CoreProcess, ModuleFileNameIsTheExecutableAndIsCutAsWindowsCutsIt) {
    char real[4096];
    // readlink does not add a NUL, so one byte is kept back for it. More than three characters are
    // needed for the comparison with the small buffer.
    ssize_t n = readlink("/proc/self/exe", real, sizeof real - 1);
    ASSERT_GT(n, 3);
    real[n] = '\0';

    char buf[4096];
    EXPECT_EQ(GetModuleFileNameA(nullptr, buf, sizeof buf), static_cast<DWORD>(n));
    EXPECT_STREQ(buf, real);

    char small[4];
    SetLastError(0);
    // A cut name returns the buffer size, 4, and leaves three characters and a NUL. A name that
    // fits returns its length without the NUL.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 4u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(small), std::string(real, 3));

    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(uintptr_t{0x10}), buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

struct Held {
    HANDLE mutex;
    std::atomic<int> stage{0};
};

// Stage 1 says that the thread has started, not that it is already blocked. The mutex keeps it
// from returning 7 until the test releases it.
DWORD wait_for_release(LPVOID p) {
    auto* h = static_cast<Held*>(p);
    h->stage = 1;
    WaitForSingleObject(h->mutex, INFINITE);
    ReleaseMutex(h->mutex);
    return 7;
}

TEST(CoreThreads, ARunningThreadIsStillActive) {
    Held held;
    held.mutex = CreateMutexA(nullptr, TRUE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, wait_for_release, &held, 0, nullptr);
    ASSERT_NE(t, nullptr);
    while (held.stage != 1)
        Sleep(0);
    // The thread cannot end while the mutex is held here.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 259u); // STILL_ACTIVE
    EXPECT_TRUE(ReleaseMutex(held.mutex));
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_FALSE(GetExitCodeThread(t, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(t);
    CloseHandle(held.mutex);
    // The name of a closed mutex is free again.
    HANDLE a = CreateMutexA(nullptr, FALSE, "kvsim-test-once");
    CloseHandle(a);
    HANDLE b = CreateMutexA(nullptr, FALSE, "kvsim-test-once");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(b);
}

TEST(CoreProcess, ModuleFileNameWithoutABuffer) {
    char buf[8];
    SetLastError(0);
    // With a size of 0 there is no room even for the NUL, so nothing is returned although the
    // pointer is valid.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buf, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

} // namespace
