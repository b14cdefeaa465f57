// The vendor channel's answers of any length: the implementation level in the identify
// data, the vendor identify answer's native firmware and product id, into text fields of
// any size, and a phase status sector of either version (or none) as the drive returns it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "yextvuc/kv/yextvuc_kv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::log_everything();
    // The first byte sizes the text field, the rest is the device's data.
    std::vector<char> text(size > 0 ? data[0] % 65 : 0);
    const std::vector<uint8_t> src(size > 0 ? data + 1 : data, data + size);
    const auto len = static_cast<uint32_t>(src.size());
    error_record err{};
    uint16_t value = 0;
    yextvuc_kv_identify_parse_vsc_implementation_level(&err, &value, src.data(), len);
    yextvuc_kv_vscid_parse_native_firmware(&err, text.data(), static_cast<uint32_t>(text.size()),
                                           src.data(), len);
    yextvuc_kv_vscid_parse_global_product_id(&err, &value, src.data(), len);

    yextvuc_kv_cmd_context ctx{};
    ctx.err = &err;
    if (!src.empty())
        std::memcpy(ctx.phase_status, src.data(),
                    std::min<size_t>(src.size(), sizeof ctx.phase_status));
    _decode_phase_status(&ctx);
    return 0;
}
