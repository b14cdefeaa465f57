#include "sim/drivers/srb_request.h"

#include <algorithm>

#include "sim/layouts/srb.h"
#include "win/base.h"

namespace kvsim {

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

win::DWORD srb_read(const IoRequest& r, SrbRequest& q) {
    constexpr uint32_t hdr = sizeof(layout::SrbIoControl);
    if (r.in == nullptr || r.in_len < hdr)
        return win::ERROR_INVALID_PARAMETER;
    layout::SrbIoControl h;
    std::memcpy(&h, r.in, hdr);
    // The port's checks: the header and the length it announces fit the buffer it
    // came in, and the answer fits where it is written back.
    uint32_t buflen = std::max(r.in_len, r.out_len);
    if (h.HeaderLength < hdr || h.HeaderLength > buflen || h.Length > buflen - h.HeaderLength)
        return win::ERROR_INVALID_PARAMETER;
    uint32_t total = h.HeaderLength + h.Length;
    if (r.out == nullptr || r.out_len < total || r.in_len < total)
        return win::ERROR_INVALID_PARAMETER;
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
