// Handles, files, device requests, synchronisation, threads and the process's own
// file name over kernel32.
#include <new>

#include "win32/native.h"

namespace win {

using kvwin32::native;
using kvwin32::out_word;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    return ::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode,
                         native<::LPSECURITY_ATTRIBUTES>(lpSecurityAttributes),
                         dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL CloseHandle(HANDLE hObject) {
    return ::CloseHandle(hObject);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
    out_word<DWORD> returned(lpBytesReturned);
    return ::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                             nOutBufferSize, returned.get(), native<::LPOVERLAPPED>(lpOverlapped));
}

DWORD GetLastError() {
    return ::GetLastError();
}

void SetLastError(DWORD dwErrCode) {
    ::SetLastError(dwErrCode);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    DWORD length = ::GetModuleFileNameA(native<::HMODULE>(hModule), lpFilename, nSize);
    // A cut name is terminated from Vista on, not before (nor under Wine); the
    // surface promises the terminated form everywhere.
    if (length == nSize && nSize > 0)
        lpFilename[nSize - 1] = '\0';
    return length;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
    return ::CreateMutexA(native<::LPSECURITY_ATTRIBUTES>(lpMutexAttributes), bInitialOwner,
                          lpName);
}

BOOL ReleaseMutex(HANDLE hMutex) {
    return ::ReleaseMutex(hMutex);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return ::WaitForSingleObject(hHandle, dwMilliseconds);
}

void Sleep(DWORD dwMilliseconds) {
    ::Sleep(dwMilliseconds);
}

namespace {

// The surface's thread routine has the C++ calling convention, Windows calls its
// routines as WINAPI (stdcall on i686): a small start block carries the routine and
// its parameter to a native routine that calls it.
struct thread_start {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

::DWORD WINAPI thread_trampoline(::LPVOID block) {
    thread_start start = *static_cast<thread_start*>(block);
    delete static_cast<thread_start*>(block);
    return start.routine(start.parameter);
}

} // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* start = new (std::nothrow) thread_start{lpStartAddress, lpParameter};
    if (start == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    out_word<DWORD> id(lpThreadId);
    HANDLE thread = ::CreateThread(native<::LPSECURITY_ATTRIBUTES>(lpThreadAttributes), dwStackSize,
                                   thread_trampoline, start, dwCreationFlags, id.get());
    if (thread == nullptr) {
        // The routine never runs, so the block is still ours; the error stays Windows'.
        ::DWORD error = ::GetLastError();
        delete start;
        ::SetLastError(error);
    }
    return thread;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    out_word<DWORD> code(lpExitCode);
    return ::GetExitCodeThread(hThread, code.get());
}

} // namespace win
