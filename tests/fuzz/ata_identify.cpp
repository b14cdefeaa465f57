// IDENTIFY DEVICE data and the IDENTIFY DEVICE DATA log pages, of any length, through
// every parser the tool reads them with, into text fields of any size.
#include <vector>

#include "fuzz_util.h"
#include "yextata/yextata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::log_everything();
    // The first byte sizes the text field, the rest is the device's data.
    std::vector<char> text(size > 0 ? data[0] % 65 : 0);
    const std::vector<uint8_t> src(size > 0 ? data + 1 : data, data + size);
    const auto len = static_cast<uint32_t>(src.size());
    error_record err{};
    const auto dst_size = static_cast<uint32_t>(text.size());
    yextata_identify_parse_serial(&err, text.data(), dst_size, src.data(), len);
    yextata_identify_parse_firmware(&err, text.data(), dst_size, src.data(), len);
    yextata_identify_parse_model(&err, text.data(), dst_size, src.data(), len);
    uint16_t blocks = 0;
    uint8_t bit = 0;
    yextata_identify_parse_dlmc_min_blocks(&err, &blocks, src.data(), len);
    yextata_identify_parse_dlmc_max_blocks(&err, &blocks, src.data(), len);
    yextata_id_data_log_parse_dm_min_blocks(&err, &blocks, src.data(), len);
    yextata_id_data_log_parse_dm_max_blocks(&err, &blocks, src.data(), len);
    yextata_id_data_log_check_dm_offsets_immediate(&err, &bit, src.data(), len);
    yextata_id_data_log_check_dm_immediate(&err, &bit, src.data(), len);
    yextata_id_data_log_check_dm_offsets_deferred(&err, &bit, src.data(), len);
    return 0;
}
