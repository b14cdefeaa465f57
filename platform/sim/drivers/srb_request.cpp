#include "sim/drivers/srb_request.h"

#include <algorithm>

#include "sim/layouts/srb.h"
#include "win/base.h"

namespace kvsim {
namespace {

std::vector<uint8_t>& spare_buffer() {
    thread_local std::vector<uint8_t> spare;
    return spare;
}

} // namespace

// The spare is always empty: a request clears its buffer before giving it back.
SrbRequest::SrbRequest() {
    buf.swap(spare_buffer());
}

SrbRequest::~SrbRequest() {
    buf.clear();
    buf.swap(spare_buffer());
}

uint32_t SrbRequest::u32(uint32_t off) const {
    if (!fits(off, 4))
        return 0;
    uint32_t v;
    std::memcpy(&v, buf.data() + off, 4);
    return v;
}

void SrbRequest::put32(uint32_t off, uint32_t v) {
    if (fits(off, 4))
        std::memcpy(buf.data() + off, &v, 4);
}

win::DWORD srb_check(const IoRequest& r, layout::SrbIoControl& h) {
    constexpr uint32_t hdr = sizeof(layout::SrbIoControl);
    if (r.in == nullptr || r.in_len < hdr)
        return win::ERROR_INVALID_PARAMETER;
    std::memcpy(&h, r.in, hdr);
    // The port's checks: the header is the one it knows (its length is the structure's,
    // not merely at least that), its time-out is not 0 (which would expire the request
    // before the miniport sees it), the length it announces fits the buffer it came in,
    // and the answer fits where it is written back.
    uint32_t buflen = std::max(r.in_len, r.out_len);
    if (h.HeaderLength != hdr || h.Timeout == 0 || h.Length > buflen - h.HeaderLength)
        return win::ERROR_INVALID_PARAMETER;
    uint32_t total = h.HeaderLength + h.Length;
    if (r.out == nullptr || r.out_len < total || r.in_len < total)
        return win::ERROR_INVALID_PARAMETER;
    return win::ERROR_SUCCESS;
}

win::DWORD srb_read(const IoRequest& r, SrbRequest& q) {
    layout::SrbIoControl h;
    if (win::DWORD e = srb_check(r, h))
        return e;
    uint32_t total = h.HeaderLength + h.Length;
    q.buf.assign(r.in, r.in + total);
    q.control_code = h.ControlCode;
    q.return_code_in = h.ReturnCode;
    std::memcpy(q.signature, h.Signature, sizeof q.signature);
    return win::ERROR_SUCCESS;
}

void srb_finish(IoRequest& r, SrbRequest& q, uint32_t return_code, bool short_answer) {
    q.put32(offsetof(layout::SrbIoControl, ReturnCode), return_code);
    uint32_t n = short_answer ? static_cast<uint32_t>(sizeof(layout::SrbIoControl)) : q.size();
    std::memcpy(r.out, q.buf.data(), n);
    r.returned = n;
}

} // namespace kvsim
