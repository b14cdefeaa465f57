// Identify Controller data of any length through every parser the tool reads it with,
// into text fields of any size.
#include <vector>

#include "fuzz_util.h"
#include "yextnvme/yextnvme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::log_everything();
    // The first byte sizes the text field, the rest is the device's data.
    std::vector<char> text(size > 0 ? data[0] % 65 : 0);
    const std::vector<uint8_t> src(size > 0 ? data + 1 : data, data + size);
    const auto len = static_cast<uint32_t>(src.size());
    error_record err{};
    const auto dst_size = static_cast<uint32_t>(text.size());
    yextnvme_identify_controller_parse_serial(&err, text.data(), dst_size, src.data(), len);
    yextnvme_identify_controller_parse_model(&err, text.data(), dst_size, src.data(), len);
    yextnvme_identify_controller_parse_firmware_revision(&err, text.data(), dst_size, src.data(),
                                                         len);
    uint8_t value = 0;
    yextnvme_identify_controller_parse_firmware_update_granularity(&err, &value, src.data(), len);
    yextnvme_identify_controller_parse_apst_support(&err, &value, src.data(), len);
    yextnvme_identify_controller_parse_slot1_read_only(&err, &value, src.data(), len);
    yextnvme_identify_controller_parse_slot_count(&err, &value, src.data(), len);
    return 0;
}
