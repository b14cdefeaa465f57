#include "yadl/windows/win_request.h"

#include <cinttypes>
#include <cstring>

#include "common/log.h"
#include "win/win.h"

// 1 ms gives 1, 1500 ms gives 2 and 0 stays 0. The sum is widened because adding 999 near the
// 32-bit limit would wrap to a tiny time-out.
uint32_t seconds_up(uint32_t ms) {
    return static_cast<uint32_t>((uint64_t{ms} + 999) / 1000);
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
    // Stands in when the caller does not want the byte count, as DeviceIoControl needs a target
    // for it.
    win::DWORD ignored = 0;
    if (win::DeviceIoControl(handle, code, in, in_len, out, out_len, returned ? returned : &ignored,
                             nullptr))
        return error_clear(err);
    return error_set(err, ERROR_CODE_OS, win::GetLastError(), at.source, at.function, at.line, "%s",
                     message);
}

void nvme_reply_take(const win_request& reply, yadl_nvme_cmd* cmd, const nvme_reply& at) {
    uint32_t* const completion[4] = {&cmd->cpl_dw0, &cmd->cpl_dw1, &cmd->cpl_dw2, &cmd->cpl_dw3};
    // The second bound keeps a larger count from running past the four completion fields of the
    // command.
    for (uint32_t i = 0; i < at.completion_dwords && i < 4; ++i)
        *completion[i] = reply.get32(at.completion + 4 * i);
    // For other directions the caller's buffer stays untouched, unless the transport asks for the
    // data regardless.
    if (at.data_any_direction || cmd->direction == DIR_FROM_DEVICE)
        reply.copy_out(cmd->data, cmd->data_len, at.data, at.data_len);
}

int nvme_identify_probe(yadl_dev* dev, int (*execute)(error_record*, yadl_dev*, yadl_nvme_cmd*),
                        const char* failed_line, const char* zeroes_line) {
    static constexpr uint32_t IDENTIFY_SIZE = 4096;
    // Must start zeroed: the test below takes a buffer without a nonzero byte as a sign that no
    // data arrived, even though the call succeeded.
    uint8_t identify[IDENTIFY_SIZE] = {};
    yadl_nvme_cmd cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.cdw0 = 0x06; // Identify
    cmd.cdw10 = 1;   // controller
    cmd.data = identify;
    cmd.data_len = IDENTIFY_SIZE;
    cmd.direction = DIR_FROM_DEVICE;
    cmd.timeout_ms = YADL_PROBE_TIMEOUT_MS;
    error_record err{};
    if (execute(&err, dev, &cmd) != 0) {
        if (log_level >= LOG_DETAIL) {
            log_printf("%s", failed_line);
            error_print(&err);
        }
        return 0;
    }
    for (uint8_t b : identify)
        if (b != 0)
            return 1;
    if (log_level >= LOG_DETAIL)
        log_printf("%s", zeroes_line);
    return 0;
}

// Does not look at log_level itself, so callers test it first.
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
        // A TEXT field may have another width; its bytes are copied separately below and v is not
        // used.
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
            // Room for 16 characters and a terminator, which the field in the request does not
            // have: the 8-byte signature fills its place completely.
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
