// The kernel services of the Windows backend against the real API (Wine's): what
// goes in arrives, and what Windows writes comes back through the surface's own
// widths and calling conventions.
#include "win/win.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "native_helpers.h"

namespace fs = std::filesystem;

namespace {

struct thread_data {
    win::DWORD value;
    win::DWORD seen;
};

// A surface thread routine, in the C++ calling convention (Windows calls its own
// routines as stdcall). Its exit code uses all 32 bits.
win::DWORD echo_routine(win::LPVOID parameter) {
    auto* data = static_cast<thread_data*>(parameter);
    data->seen = data->value;
    return 0x80000000u | data->value;
}

TEST(Threads, EachRoutineGetsItsParameterAndItsExitCodeComesBack) {
    constexpr int count = 8;
    std::vector<thread_data> data(count);
    std::vector<win::HANDLE> threads(count);
    for (int i = 0; i < count; ++i) {
        data[i] = {static_cast<win::DWORD>(0x1000 + i), 0};
        win::DWORD id = 0;
        threads[i] = win::CreateThread(nullptr, 0, echo_routine, &data[i], 0, &id);
        ASSERT_NE(threads[i], nullptr) << "error " << win::GetLastError();
        EXPECT_NE(id, 0u);
    }
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(win::WaitForSingleObject(threads[i], win::INFINITE), win::WAIT_OBJECT_0);
        win::DWORD code = 0;
        EXPECT_NE(win::GetExitCodeThread(threads[i], &code), win::FALSE);
        EXPECT_EQ(code, 0x80000000u | data[i].value);
        EXPECT_EQ(data[i].seen, data[i].value);
        EXPECT_NE(win::CloseHandle(threads[i]), win::FALSE);
    }
}

TEST(Threads, AThreadWindowsCannotStartLeavesWindowsError) {
    // 2 GiB of stack cannot be reserved in a 32-bit process: Windows refuses, the
    // routine never runs, the error is Windows'.
    thread_data data{1, 0};
    win::SetLastError(0);
    EXPECT_EQ(win::CreateThread(nullptr, 0x80000000u, echo_routine, &data, 0x00010000u, nullptr),
              nullptr); // STACK_SIZE_PARAM_IS_A_RESERVATION
    EXPECT_NE(win::GetLastError(), 0u);
    EXPECT_EQ(data.seen, 0u);
}

TEST(Threads, WithoutARoutineNothingStarts) {
    win::SetLastError(0);
    EXPECT_EQ(win::CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

win::DWORD try_mutex(win::LPVOID mutex) {
    // Another thread's mutex: not free, and not ours to release.
    win::DWORD wait = win::WaitForSingleObject(mutex, 0);
    win::BOOL released = win::ReleaseMutex(mutex);
    win::DWORD error = win::GetLastError();
    return wait == win::WAIT_TIMEOUT && released == win::FALSE && error == win::ERROR_NOT_OWNER;
}

TEST(Mutexes, OwnedByTheWaiterAndReleasedOnlyByIt) {
    win::HANDLE mutex = win::CreateMutexA(nullptr, win::FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(win::WaitForSingleObject(mutex, win::INFINITE), win::WAIT_OBJECT_0);
    win::HANDLE other = win::CreateThread(nullptr, 0, try_mutex, mutex, 0, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(win::WaitForSingleObject(other, win::INFINITE), win::WAIT_OBJECT_0);
    win::DWORD verdict = 0;
    EXPECT_NE(win::GetExitCodeThread(other, &verdict), win::FALSE);
    EXPECT_EQ(verdict, 1u);
    EXPECT_NE(win::ReleaseMutex(mutex), win::FALSE);
    EXPECT_EQ(win::ReleaseMutex(mutex), win::FALSE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_OWNER);
    EXPECT_NE(win::CloseHandle(other), win::FALSE);
    EXPECT_NE(win::CloseHandle(mutex), win::FALSE);
}

TEST(Files, OpenFailuresReportWindowsErrors) {
    fs::path dir = fs::temp_directory_path() / "kvwin32-files-test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const struct {
        std::string path;
        win::DWORD error;
    } cases[] = {
        {(dir / "absent.bin").string(), win::ERROR_FILE_NOT_FOUND},
        {(dir / "absent" / "file.bin").string(), win::ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        win::HANDLE h =
            win::CreateFileA(c.path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                             win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h, win::INVALID_HANDLE_VALUE);
        EXPECT_EQ(win::GetLastError(), c.error);
    }
    win::HANDLE created =
        win::CreateFileA((dir / "new.bin").string().c_str(), win::GENERIC_WRITE, 0, nullptr,
                         win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(created, win::INVALID_HANDLE_VALUE);
    EXPECT_NE(win::CloseHandle(created), win::FALSE);
    EXPECT_EQ(win::CreateFileA((dir / "new.bin").string().c_str(), win::GENERIC_WRITE, 0, nullptr,
                               win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, nullptr),
              win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), 80u); // ERROR_FILE_EXISTS
    EXPECT_TRUE(fs::exists(dir / "new.bin"));
    fs::remove_all(dir);
}

// FSCTL_PIPE_PEEK: a request every Windows (and Wine) answers without a device, so the
// request's way through the surface can be seen: the output buffer and the count of
// bytes returned come back, a short buffer and a bad handle fail with their errors.
TEST(DeviceRequests, TheAnswerAndItsLengthComeBack) {
    constexpr win::DWORD FSCTL_PIPE_PEEK = 0x0011400Cu;
    constexpr win::DWORD peek_header = 16; // FILE_PIPE_PEEK_BUFFER up to its data
    win::HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(kvwin32_test::make_pipe_holding("hello", &reader, &writer));

    win::BYTE answer[64] = {};
    win::DWORD returned = 0xFFFFFFFFu;
    ASSERT_NE(win::DeviceIoControl(reader, FSCTL_PIPE_PEEK, nullptr, 0, answer, sizeof answer,
                                   &returned, nullptr),
              win::FALSE)
        << "error " << win::GetLastError();
    EXPECT_EQ(returned, peek_header + 5);
    EXPECT_EQ(answer[4], 5); // ReadDataAvailable
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer + peek_header), 5), "hello");

    EXPECT_EQ(win::DeviceIoControl(reader, FSCTL_PIPE_PEEK, nullptr, 0, answer, peek_header - 1,
                                   &returned, nullptr),
              win::FALSE);
    // Windows says the buffer is too small, Wine that its length is wrong.
    win::DWORD short_error = win::GetLastError();
    EXPECT_TRUE(short_error == win::ERROR_INSUFFICIENT_BUFFER ||
                short_error == win::ERROR_BAD_LENGTH)
        << short_error;

    EXPECT_NE(win::CloseHandle(reader), win::FALSE);
    EXPECT_NE(win::CloseHandle(writer), win::FALSE);
    EXPECT_EQ(win::DeviceIoControl(reader, FSCTL_PIPE_PEEK, nullptr, 0, answer, sizeof answer,
                                   &returned, nullptr),
              win::FALSE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST(Errors, TheLastErrorKeepsAll32Bits) {
    for (win::DWORD code : {0u, win::ERROR_NO_SUCH_DEVICE_INTERFACE, 0xFFFFFFFFu}) {
        win::SetLastError(code);
        EXPECT_EQ(win::GetLastError(), code);
    }
}

TEST(ModuleName, WholeOrCutWithTheError) {
    char path[260] = {};
    win::DWORD length = win::GetModuleFileNameA(nullptr, path, sizeof path);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof path);
    std::string name(path, length);
    EXPECT_EQ(fs::path(name).filename().string(), "kvwin32_test.exe");
    EXPECT_TRUE(fs::exists(name));

    // Cut to the buffer less one, terminated, with ERROR_INSUFFICIENT_BUFFER: the check
    // in the tool's package loader relies on the full count coming back. (Wine, like
    // Windows before Vista, leaves the cut name unterminated; the surface terminates it.)
    char small[8];
    std::memset(small, 'x', sizeof small);
    win::SetLastError(0);
    EXPECT_EQ(win::GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(small), name.substr(0, sizeof small - 1));
}

} // namespace
