// The Windows side of the device record: the handles a record owns.
#include "yadl/windows/yadl_windows_enumerate.h"

#include "common/log.h"
#include "win/win.h"

namespace {
constexpr const char* kv_source = "yadl/windows/yadl_windows_enumerate";

bool has_rst_handle(const yadl_dev* dev) {
    return dev->conn.type == CONN_DISK && dev->conn.driver == INTEL_RST;
}

bool is_usb_hub(const yadl_dev* dev) {
    return dev->iface == WINDOWS_USB_HUB && dev->conn.type == CONN_USB;
}

// Records that reach their device through something other than a handle of their own.
bool needs_no_handle(const yadl_dev* dev) {
    return is_usb_hub(dev) || dev->conn.type == CONN_ADAPTEC || dev->conn.type == CONN_MEGARAID;
}

void close_handle(win::HANDLE* h) {
    if (yadl_windows_handle_valid(*h))
        win::CloseHandle(*h);
    *h = win::INVALID_HANDLE_VALUE;
}

} // namespace

win::HANDLE yadl_windows_open_shared(const char* path) {
    return win::CreateFileA(path, win::GENERIC_READ | win::GENERIC_WRITE,
                            win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                            win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool yadl_windows_handle_valid(win::HANDLE h) {
    return h != win::INVALID_HANDLE_VALUE && h != nullptr;
}

void yadl_windows_dev_cleanup(yadl_dev* dev) {
    const bool rst = has_rst_handle(dev);
    if (log_level >= LOG_DETAIL) {
        log_printf("cleaning up device %s\n", dev->name);
        log_printf("    handle path: %s\n", dev->handle_path);
        log_printf("    handle: %p\n", dev->handle);
        if (rst) {
            log_printf("    rst path: %s\n", dev->rst_path);
            log_printf("    rst handle: %p\n", dev->rst_handle);
        }
    }
    if (yadl_windows_handle_valid(dev->handle)) {
        if (log_level >= LOG_DETAIL)
            log_printf("closing handle %p\n", dev->handle);
        win::CloseHandle(dev->handle);
    }
    dev->handle = win::INVALID_HANDLE_VALUE;
    if (rst) {
        if (yadl_windows_handle_valid(dev->rst_handle)) {
            if (log_level >= LOG_DETAIL)
                log_printf("closing rst handle %p\n", dev->rst_handle);
            win::CloseHandle(dev->rst_handle);
        }
        dev->rst_handle = win::INVALID_HANDLE_VALUE;
    }
}

int yadl_windows_dev_copy(yadl_dev* dst, const yadl_dev* src) {
    if (log_level >= LOG_DETAIL) {
        log_printf("device being copied:\n");
        log_printf("    name: %s\n", dst->name);
        log_printf("    handle: %s\n", dst->handle_path);
    }
    // The byte copy handed the destination the source's handle values. They stay the
    // source's: a copy that fails must not hold them, or releasing it would close
    // handles the source still uses.
    dst->handle = win::INVALID_HANDLE_VALUE;
    dst->rst_handle = win::INVALID_HANDLE_VALUE;
    // A CSMI RAID drive's RST port handle is opened once by discovery and stays open for
    // the whole run; no clean-up closes it, so every copy carries the same handle.
    if (src->conn.type == CONN_CSMI)
        dst->rst_handle = src->rst_handle;

    if (yadl_windows_handle_valid(src->handle)) {
        dst->handle = yadl_windows_open_shared(dst->handle_path);
        if (!yadl_windows_handle_valid(dst->handle)) {
            dst->handle = win::INVALID_HANDLE_VALUE;
            if (log_level >= LOG_ERROR)
                log_printf("copy failed - could not open handle %s\n", dst->handle_path);
            return 1;
        }
        if (log_level >= LOG_DETAIL)
            log_printf("opened new handle handle %ph from %ph\n", dst->handle, src->handle);
    }
    if (has_rst_handle(dst)) {
        dst->rst_handle = yadl_windows_open_shared(dst->rst_path);
        if (!yadl_windows_handle_valid(dst->rst_handle)) {
            dst->rst_handle = win::INVALID_HANDLE_VALUE;
            // Half a copy cannot carry commands; give back what was opened for it.
            close_handle(&dst->handle);
            if (log_level >= LOG_ERROR)
                log_printf("copy failed - could not open handle %s\n", dst->rst_path);
            return 1;
        }
        if (log_level >= LOG_DETAIL)
            log_printf("opened new rst handle %ph from %ph\n", dst->rst_handle, src->rst_handle);
    }
    return 0;
}

int yadl_windows_dev_open(error_record* err, yadl_dev* dev) {
    if (needs_no_handle(dev))
        return error_clear(err);
    // An Intel RST disk can be half open; opening its handle again would lose the one
    // it holds.
    if (!yadl_windows_handle_valid(dev->handle)) {
        dev->handle = yadl_windows_open_shared(dev->handle_path);
        if (!yadl_windows_handle_valid(dev->handle)) {
            const win::DWORD code = win::GetLastError();
            dev->handle = win::INVALID_HANDLE_VALUE;
            return ERROR_SET(err, ERROR_CODE_OS, code, "windows dev open failed, could not open %s",
                             dev->handle_path);
        }
    }
    if (has_rst_handle(dev) && !yadl_windows_handle_valid(dev->rst_handle)) {
        dev->rst_handle = yadl_windows_open_shared(dev->rst_path);
        if (!yadl_windows_handle_valid(dev->rst_handle)) {
            const win::DWORD code = win::GetLastError();
            dev->rst_handle = win::INVALID_HANDLE_VALUE;
            close_handle(&dev->handle);
            return ERROR_SET(err, ERROR_CODE_OS, code, "windows dev open failed, could not open %s",
                             dev->rst_path);
        }
    }
    return error_clear(err);
}

int yadl_windows_dev_close(error_record* err, yadl_dev* dev) {
    if (is_usb_hub(dev))
        return error_clear(err);
    close_handle(&dev->handle);
    if (has_rst_handle(dev))
        close_handle(&dev->rst_handle);
    return error_clear(err);
}

bool yadl_windows_dev_is_open(const yadl_dev* dev) {
    if (needs_no_handle(dev))
        return true;
    if (!yadl_windows_handle_valid(dev->handle))
        return false;
    return !has_rst_handle(dev) || yadl_windows_handle_valid(dev->rst_handle);
}
