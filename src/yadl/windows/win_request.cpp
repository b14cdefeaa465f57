#include "yadl/windows/win_request.h"

#include <cinttypes>

#include "common/log.h"
#include "win/win.h"

uint32_t seconds_up(uint32_t ms) {
    return static_cast<uint32_t>((uint64_t{ms} + 999) / 1000);
}

uint32_t seconds_down(uint32_t ms) {
    return ms / 1000;
}

uint32_t dump_len(uint32_t n, uint32_t max) {
    return n < max ? n : max;
}

int report_no_buffer(error_record* err, const win_site& at, uint64_t size) {
    return error_set(err, ERROR_CODE_GENERAL, 0, at.source, at.function, at.line,
                     "could not allocate a request buffer of %llu bytes",
                     static_cast<unsigned long long>(size));
}

int win_ioctl(error_record* err, const win_site& at, win::HANDLE handle, win::DWORD code, void* in,
              uint32_t in_len, void* out, uint32_t out_len, const char* message,
              win::DWORD* returned) {
    win::DWORD ignored = 0;
    if (win::DeviceIoControl(handle, code, in, in_len, out, out_len, returned ? returned : &ignored,
                             nullptr))
        return error_clear(err);
    return error_set(err, ERROR_CODE_OS, win::GetLastError(), at.source, at.function, at.line, "%s",
                     message);
}

void win_log_fields(const win_request& r, std::span<const win_field> fields, const char* prefix) {
    for (const win_field& f : fields) {
        uint64_t v = 0;
        switch (f.width) {
        case 1:
            v = r.get8(f.offset);
            break;
        case 2:
            v = r.get16(f.offset);
            break;
        case 4:
            v = r.get32(f.offset);
            break;
        case 8:
            v = r.get64(f.offset);
            break;
        default:
            break;
        }
        switch (f.format) {
        case win_field::HEX:
            log_printf("%s%s%" PRIx64 "h\n", prefix, f.label, v);
            break;
        case win_field::DEC:
            log_printf("%s%s%" PRIu64 "\n", prefix, f.label, v);
            break;
        case win_field::TEXT: {
            char text[17] = {};
            r.copy_out(text, f.width < 16 ? f.width : 16, f.offset, f.width);
            log_printf("%s%s%s\n", prefix, f.label, text);
            break;
        }
        case win_field::HEX_BYTES:
            log_printf("%s%s%" PRIx64 "h (bytes)\n", prefix, f.label, v);
            break;
        case win_field::HEX_DWORDS:
            log_printf("%s%s%" PRIx64 "h (dwords)\n", prefix, f.label, v / 4);
            break;
        }
    }
}
