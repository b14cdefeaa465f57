// Standard INQUIRY data and the Unit Serial Number VPD page (80h) of any length
// through the parsers the tool reads them with, into text fields of any size.
#include <vector>

#include "fuzz_util.h"
#include "yextscsi/yextscsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::log_everything();
    // The first byte sizes the text field, the rest is the device's data.
    std::vector<char> text(size > 0 ? data[0] % 301 : 0);
    const std::vector<uint8_t> src(size > 0 ? data + 1 : data, data + size);
    const auto len = static_cast<uint32_t>(src.size());
    error_record err{};
    const auto dst_size = static_cast<uint32_t>(text.size());
    yextscsi_inquiry_parse_product_identification(&err, text.data(), dst_size, src.data(), len);
    yextscsi_inquiry_parse_product_revision(&err, text.data(), dst_size, src.data(), len);
    yextscsi_inquiry_vpd80_parse_serial(&err, text.data(), dst_size, src.data(), len);
    return 0;
}
