// Kernel services of the simulated machine: device handles and requests, the
// last-error value, mutexes, threads, sleeping and the process's own file name.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "sim/machine/machine.h"
#include "sim/os/handles.h"
#include "sim/window/window_system.h"
#include "win/base.h"

namespace win {
namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

// A mutex with recursion, timeouts and an owner check. `m` is held only briefly to guard owner and
// count; the simulated mutex is free exactly when count is 0.
struct MutexObject : kvsim::KernelObject {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    uint32_t count = 0; // recursion depth of the owner
    std::string name;
};

// Kept apart from ThreadObject because the running thread shares it and must still be able to
// store its result after the last handle is closed.
struct ThreadState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    DWORD exit_code = 0;
};

struct ThreadObject : kvsim::KernelObject {
    std::shared_ptr<ThreadState> state;
    std::thread thread;
    ~ThreadObject() override {
        // The last handle is gone; the thread runs on by itself, as on Windows.
        if (thread.joinable())
            thread.detach();
    }
};

// Named mutexes of this process, by name. Weak: the object goes with its last handle.
std::mutex named_lock;
// Entries are not erased when their mutex goes; CreateMutexA finds the weak pointer expired and
// fills the slot again.
std::map<std::string, std::weak_ptr<MutexObject>> named_mutexes;

std::atomic<DWORD> next_thread_id{0x1000};

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000u;

// The owner passes at once and goes one level deeper: after two waits count is 2, and two releases
// are needed. A timeout of 0 only tries.
DWORD wait_mutex(MutexObject& mo, DWORD ms) {
    std::unique_lock<std::mutex> lk(mo.m);
    auto me = std::this_thread::get_id();
    auto free_or_mine = [&] { return mo.count == 0 || mo.owner == me; };
    if (ms == INFINITE)
        mo.cv.wait(lk, free_or_mine);
    else if (!mo.cv.wait_for(lk, std::chrono::milliseconds(ms), free_or_mine))
        return WAIT_TIMEOUT;
    mo.owner = me;
    ++mo.count;
    return WAIT_OBJECT_0;
}

// `done` is never reset, so any number of waiters, early or late, get through.
DWORD wait_thread(ThreadState& ts, DWORD ms) {
    std::unique_lock<std::mutex> lk(ts.m);
    auto done = [&] { return ts.done; };
    if (ms == INFINITE)
        ts.cv.wait(lk, done);
    else if (!ts.cv.wait_for(lk, std::chrono::milliseconds(ms), done))
        return WAIT_TIMEOUT;
    return WAIT_OBJECT_0;
}

} // namespace

DWORD GetLastError() {
    return last_error;
}
void SetLastError(DWORD dwErrCode) {
    last_error = dwErrCode;
}

// Resolves the path, checks for a configured refusal, then asks the driver. The handle is made
// last, so a failure on the way leaves nothing in the table. The unnamed parameters have no
// effect.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    if (lpFileName == nullptr || *lpFileName == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto m = kvsim::current_machine();
    auto target = m->resolve_path(lpFileName);
    if (!target) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Another process holding the device for itself, as a machine file's os_faults say.
    if (m->open_refused(*target)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    kvsim::Driver& driver = m->driver_for(*target);
    // The driver sees access and share here, and CloseHandle passes the same values to close_open,
    // which is why the FileObject keeps them.
    if (DWORD e = driver.open(*target, dwDesiredAccess, dwShareMode); e != ERROR_SUCCESS) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    auto f = std::make_shared<kvsim::FileObject>();
    // The handle owns a reference to its machine, so later requests reach this one even after
    // another has been loaded.
    f->machine = std::move(m);
    f->target = *target;
    f->path = lpFileName;
    f->access = dwDesiredAccess;
    f->share = dwShareMode;
    return kvsim::handle_add(std::move(f));
}

// Closes device, mutex and thread handles. Other kinds, such as registry keys, are refused and
// stay open.
BOOL CloseHandle(HANDLE hObject) {
    auto obj = kvsim::handle_remove_if(hObject, [](const kvsim::KernelObject& o) {
        return dynamic_cast<const kvsim::FileObject*>(&o) || dynamic_cast<const MutexObject*>(&o) ||
               dynamic_cast<const ThreadObject*>(&o);
    });
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only a device has more to do than drop its reference. Closing a mutex handle does not
    // release a mutex the thread still owns.
    if (auto f = std::dynamic_pointer_cast<kvsim::FileObject>(obj))
        f->machine->driver_for(f->target).close_open(f->target, f->access, f->share);
    return TRUE;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED) {
    // This reference keeps the object and its machine alive through the request, even if another
    // thread closes the handle meanwhile.
    auto f = kvsim::handle_get_as<kvsim::FileObject>(hDevice);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A synchronous call must say where the byte count goes; the I/O manager
    // refuses buffers it cannot reach before any driver sees the request.
    if (lpBytesReturned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpBytesReturned = 0;
    if ((lpInBuffer == nullptr && nInBufferSize != 0) ||
        (lpOutBuffer == nullptr && nOutBufferSize != 0)) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    kvsim::IoRequest r;
    r.code = dwIoControlCode;
    r.in = static_cast<const uint8_t*>(lpInBuffer);
    r.in_len = nInBufferSize;
    r.out = static_cast<uint8_t*>(lpOutBuffer);
    r.out_len = nOutBufferSize;
    kvsim::Driver& driver = f->machine->driver_for(f->target);
    // Read once, so the copy of the input and the record after the request go by the same answer.
    const bool recording = kvsim::Driver::recording();
    std::vector<uint8_t> input;
    // Copied before the request because a caller may pass one buffer for input and output, and the
    // reply would overwrite the input.
    if (recording)
        input.assign(r.in, r.in + r.in_len);
    DWORD e = driver.ioctl(f->target, r);
    if (recording)
        driver.record(f->target, r, std::move(input), e);
    *lpBytesReturned = r.returned;
    // The byte count has been stored by now, for a failed request as well.
    if (e != ERROR_SUCCESS) {
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    // Only the program itself (a null module) has a name here.
    if (hModule != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminator and cuts silently, so a completely filled buffer is treated as a
    // name that was cut.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    if (nSize == 0 || lpFilename == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Windows cuts the name to nSize - 1 characters, terminates it and reports nSize
    // with ERROR_INSUFFICIENT_BUFFER when it did not fit.
    DWORD len = static_cast<DWORD>(n);
    // The terminator needs room too: a name of 10 characters with nSize 10 is cut to 9 and returns
    // 10, while with nSize 11 it fits and also returns 10. Only the last error tells the two
    // apart.
    if (len >= nSize) {
        std::memcpy(lpFilename, buf, nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, buf, len);
    lpFilename[len] = '\0';
    return len;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
    std::shared_ptr<MutexObject> mo;
    bool existed = false;
    if (lpName != nullptr && *lpName != '\0') {
        // Held over both lookup and creation, so two threads asking for the same new name end up
        // with one mutex.
        std::lock_guard<std::mutex> g(named_lock);
        auto& slot = named_mutexes[lpName];
        mo = slot.lock();
        existed = mo != nullptr;
        if (!mo) {
            mo = std::make_shared<MutexObject>();
            mo->name = lpName;
            slot = mo;
        }
    } else {
        mo = std::make_shared<MutexObject>();
    }
    // Initial ownership is granted only to the creator of a new mutex.
    if (bInitialOwner && !existed)
        wait_mutex(*mo, INFINITE);
    HANDLE h = kvsim::handle_add(mo);
    // Set on success as well, since this is how the caller learns whether the named mutex was
    // already there. It comes last so that no earlier step can change it.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL ReleaseMutex(HANDLE hMutex) {
    auto mo = kvsim::handle_get_as<MutexObject>(hMutex);
    if (!mo) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(mo->m);
        // Only the owning thread may release, and a free mutex has no owner.
        if (mo->count == 0 || mo->owner != std::this_thread::get_id()) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        // Only the release that matches the first wait frees the mutex; inner ones just lower the
        // depth.
        if (--mo->count == 0)
            mo->owner = std::thread::id();
    }
    // One waiter is enough, as only one can become the owner. After an inner release it finds the
    // count above 0 and sleeps on.
    mo->cv.notify_one();
    return TRUE;
}

// Waits on mutexes and threads only; a device handle or an unknown value fails. `obj` keeps the
// object alive if its handle is closed during the wait.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    auto obj = kvsim::handle_get(hHandle);
    if (auto mo = std::dynamic_pointer_cast<MutexObject>(obj))
        return wait_mutex(*mo, dwMilliseconds);
    if (auto to = std::dynamic_pointer_cast<ThreadObject>(obj))
        return wait_thread(*to->state, dwMilliseconds);
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    // Suspended creation needs ResumeThread, which this surface does not offer.
    if (lpStartAddress == nullptr || (dwCreationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A process out of resources for another thread, as a machine file's os_faults say.
    if (kvsim::current_machine()->create_thread_refused()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto to = std::make_shared<ThreadObject>();
    to->state = std::make_shared<ThreadState>();
    // Ids go 0x1000, 0x1004 and so on, and are separate from handle values.
    DWORD id = next_thread_id.fetch_add(4);
    try {
        // Counted before the thread exists, so its thread_ended cannot come first. If the start
        // fails, the catch below takes the count back.
        kvsim::window::thread_started();
        // Captures the state and not the ThreadObject, which would otherwise be kept alive by its
        // own thread and not go with its last handle.
        to->thread = std::thread([state = to->state, lpStartAddress, lpParameter] {
            DWORD code = lpStartAddress(lpParameter);
            kvsim::window::thread_ended();
            {
                // The exit code is stored with `done` under the lock, so whoever sees `done` sees
                // the code. thread_ended has run by then, so a waiter that returns finds the
                // window side already told.
                std::lock_guard<std::mutex> g(state->m);
                state->exit_code = code;
                state->done = true;
            }
            state->cv.notify_all();
        });
    } catch (const std::system_error&) {
        kvsim::window::thread_ended();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId)
        *lpThreadId = id;
    return kvsim::handle_add(std::move(to));
}

// A running thread reports 259; a thread that itself returns 259 looks the same, so waiting on the
// handle is the sure test for its end.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto to = kvsim::handle_get_as<ThreadObject>(hThread);
    if (!to || lpExitCode == nullptr) {
        SetLastError(to ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(to->state->m);
    *lpExitCode = to->state->done ? to->state->exit_code : STILL_ACTIVE;
    return TRUE;
}

} // namespace win
