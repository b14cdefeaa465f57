#pragma once
// The request buffers the Windows transports build, and the few helpers every
// transport shares: time-out rounding, dump lengths, error reports, the
// DeviceIoControl call and the debug field lines. Driver requests are laid out byte
// by byte at their 32-bit offsets, so a buffer is plain bytes with little-endian field
// accessors; a native structure would have the 64-bit layout on the Linux build.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "common/error.h"
#include "win/types.h"
#include "yadl/windows/win_field.h"
#include "yadl/yadl_command.h"

class win_request {
  public:
    win_request() = default;
    // Zero-filled. Stays empty when the size does not fit a DeviceIoControl length or
    // the memory is not there; the caller reports that.
    explicit win_request(uint64_t size) {
        if (size == 0 || size > UINT32_MAX)
            return;
        bytes_.reset(new (std::nothrow) uint8_t[size]());
        if (bytes_)
            size_ = static_cast<uint32_t>(size);
    }

    bool ok() const { return bytes_ != nullptr; }
    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    uint32_t size() const { return size_; }

    // Field writes at offsets the builders fix; a write outside the buffer is dropped.
    void put8(uint32_t off, uint8_t v) {
        if (fits(off, 1))
            bytes_[off] = v;
    }
    void put16(uint32_t off, uint16_t v) { put_n(off, v, 2); }
    void put32(uint32_t off, uint32_t v) { put_n(off, v, 4); }
    void put64(uint32_t off, uint64_t v) { put_n(off, v, 8); }
    void put_bytes(uint32_t off, const void* src, uint32_t len) {
        if (len != 0 && fits(off, len))
            std::memcpy(bytes_.get() + off, src, len);
    }

    // Field reads; bytes outside the buffer read as 0.
    uint8_t get8(uint32_t off) const { return fits(off, 1) ? bytes_[off] : 0; }
    uint16_t get16(uint32_t off) const { return static_cast<uint16_t>(get_n(off, 2)); }
    uint32_t get32(uint32_t off) const { return static_cast<uint32_t>(get_n(off, 4)); }
    uint64_t get64(uint32_t off) const { return get_n(off, 8); }

    // Copies at most `len` bytes from `off` into dst (room `dst_len`), never reading
    // past the buffer: offsets and lengths that come back from a driver are not trusted.
    // Returns the bytes copied.
    uint32_t copy_out(void* dst, uint32_t dst_len, uint64_t off, uint64_t len) const {
        if (dst == nullptr || off >= size_)
            return 0;
        uint64_t n = len;
        if (n > size_ - off)
            n = size_ - off;
        if (n > dst_len)
            n = dst_len;
        if (n != 0)
            std::memcpy(dst, bytes_.get() + off, static_cast<size_t>(n));
        return static_cast<uint32_t>(n);
    }

    bool fits(uint64_t off, uint64_t len) const { return off <= size_ && len <= size_ - off; }

  private:
    void put_n(uint32_t off, uint64_t v, unsigned n) {
        if (!fits(off, n))
            return;
        for (unsigned i = 0; i < n; ++i)
            bytes_[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint64_t get_n(uint32_t off, unsigned n) const {
        if (!fits(off, n))
            return 0;
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(bytes_[off + i]) << (8 * i);
        return v;
    }

    std::unique_ptr<uint8_t[]> bytes_;
    uint32_t size_ = 0;
};

// Where a transport reports from: its module, function and line, so an error record
// filled by a shared helper still points at the request that failed.
struct win_site {
    const char* source;
    const char* function;
    uint32_t line;
};
#define WIN_SITE (win_site{kv_source, __func__, __LINE__})

// Command records carry milliseconds, driver requests whole seconds: every request
// rounds up, so a short time-out (a 500 ms probe) never becomes 0, which a port driver
// takes as "expire at once".
uint32_t seconds_up(uint32_t ms);

// How much of a buffer of n bytes a debug dump shows.
uint32_t dump_len(uint32_t n, uint32_t max);

// A request buffer that could not be allocated: family 1, the size in the message.
int report_no_buffer(error_record* err, const win_site& at, uint64_t size);

// One synchronous DeviceIoControl. On failure fills the record with family 4, the
// system's last error (read right after the call) and `message`, and returns 1; the
// caller may still read back what the driver left in the buffers before returning it.
int win_ioctl(error_record* err, const win_site& at, win::HANDLE handle, win::DWORD code, void* in,
              uint32_t in_len, void* out, uint32_t out_len, const char* message,
              win::DWORD* returned = nullptr);

// Where a driver's reply holds what an NVMe command record takes back. Each transport
// names its own, since the drivers differ: some return completion dword 0 alone and
// some the whole entry; some say where the data landed or how much came, others leave
// the data at a fixed place. Offsets and lengths read from the reply go in as they are:
// the copy is kept inside the reply and the caller's buffer whatever they say.
struct nvme_reply {
    uint32_t completion;        // completion dword 0
    uint32_t completion_dwords; // 1: cpl_dw0 alone; 4: cpl_dw0 to cpl_dw3
    uint64_t data;              // where the data start
    uint64_t data_len;          // how many data bytes the reply holds
    // false: data only for DIR_FROM_DEVICE; true: whatever the direction (a reply
    // whose data area the driver always hands back).
    bool data_any_direction;
};

// Takes the completion and the data out of `reply` into `cmd`, whatever the request's
// outcome: a failed request leaves what the buffer holds (zeros for one that never
// ran), and the caller reports the failure after. Completion dwords the driver does not
// return keep the caller's values.
void nvme_reply_take(const win_request& reply, yadl_nvme_cmd* cmd, const nvme_reply& at);

// The identify test of an NVMe probe: Identify Controller (4096 bytes, the probe
// time-out) through the transport's `execute`. 1 when it was carried and the data are
// not all zeroes; otherwise logs the transport's own line (with the error record after
// `failed_line`) at LOG_DETAIL and answers 0.
int nvme_identify_probe(yadl_dev* dev, int (*execute)(error_record*, yadl_dev*, yadl_nvme_cmd*),
                        const char* failed_line, const char* zeroes_line);

// Logs one line a field, in table order, each behind `prefix`.
void win_log_fields(const win_request& r, std::span<const win_field> fields,
                    const char* prefix = "");
