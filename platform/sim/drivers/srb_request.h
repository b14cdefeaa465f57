#pragma once
// A miniport request (SRB_IO_CONTROL and its body) as the RAID drivers take it apart:
// the header is checked against the buffers it came in, the body copied, and the
// answer written back with its ReturnCode.
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/drivers/driver.h"
#include "sim/layouts/srb.h"

namespace kvsim {

struct SrbRequest {
    // A request takes its thread's spare buffer and gives it back when it goes: the
    // RAID passes send the same large requests again and again (a CSMI RAID
    // configuration is 35 KB), and each would otherwise cost an allocation of its own.
    SrbRequest();
    ~SrbRequest();
    SrbRequest(const SrbRequest&) = delete;
    SrbRequest& operator=(const SrbRequest&) = delete;

    std::vector<uint8_t> buf; // header and body
    uint32_t control_code = 0;
    uint32_t return_code_in = 0;
    uint8_t signature[8] = {};

    uint32_t size() const { return static_cast<uint32_t>(buf.size()); }
    bool signature_is(const char (&sig)[8]) const {
        return std::memcmp(signature, sig, sizeof signature) == 0;
    }
    // Field access inside the request; reads outside it give 0, writes are dropped.
    uint8_t u8(uint32_t off) const { return off < buf.size() ? buf[off] : 0; }
    uint32_t u32(uint32_t off) const;
    void put8(uint32_t off, uint8_t v) {
        if (off < buf.size())
            buf[off] = v;
    }
    void put32(uint32_t off, uint32_t v);
    bool fits(uint64_t off, uint64_t len) const {
        return off <= buf.size() && len <= buf.size() - off;
    }
};

// ERROR_SUCCESS with the header read into `h`, or the error a port driver gives for a
// header it does not take (wrong length, time-out 0) or that does not fit the buffers
// it came in.
win::DWORD srb_check(const IoRequest& r, layout::SrbIoControl& h);
// ERROR_SUCCESS with the request copied, or the error a port driver gives for a
// header that does not fit the buffers it came in.
win::DWORD srb_read(const IoRequest& r, SrbRequest& q);
// Writes the request back with `return_code`: all of it, or only the header for a
// short answer.
void srb_finish(IoRequest& r, SrbRequest& q, uint32_t return_code, bool short_answer = false);

} // namespace kvsim
