#include "yadl/windows/yadl_nvme_windows.h"

#include <cstring>

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/win_fw_common.h"
#include "yadl/windows/win_fw_miniport_layout.h"
#include "yadl/windows/win_request.h"
#include "yadl/windows/win_storage_protocol_layout.h"
#include "yadl/windows/win_storage_query_layout.h"
#include "yadl/windows/yadl_scsi_windows.h"

namespace {
constexpr const char* kv_source = "yadl/windows/yadl_nvme_windows";

constexpr uint8_t FEATURE_TEMPERATURE_THRESHOLD = 0x04;

// These numbers are part of the Windows storage interface and go into the requests unchanged.
constexpr uint32_t STORAGE_PROTOCOL_TYPE_NVME = 3;
constexpr uint32_t STORAGE_PROTOCOL_STATUS_SUCCESS = 1;
constexpr uint32_t STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST = 0x80000000u;
constexpr uint32_t STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND = 1;

// The property query always leaves at least this much room for the data.
constexpr uint32_t QUERY_DATA_ROOM_MIN = 512;
constexpr uint32_t STORAGE_ADAPTER_PROTOCOL_SPECIFIC_PROPERTY = 49;
constexpr uint32_t STORAGE_DEVICE_PROTOCOL_SPECIFIC_PROPERTY = 50;
constexpr uint32_t NVME_DATA_TYPE_IDENTIFY = 1;
constexpr uint32_t NVME_DATA_TYPE_LOG_PAGE = 2;
constexpr uint32_t NVME_DATA_TYPE_FEATURE = 3;

constexpr uint32_t DUMP_MAX = 4096;

// The opcode is the lowest byte of command dword 0. The bits above it hold other fields, such as
// the command identifier, so they are masked off before any comparison.
uint8_t opcode_of(const yadl_nvme_cmd* cmd) {
    return static_cast<uint8_t>(cmd->cdw0 & 0xFF);
}
int execute_storage_protocol(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    // The sum is made in 64 bits, so a data_len near the 32-bit limit cannot wrap into a small
    // buffer that the later copy would overrun.
    const uint64_t size = uint64_t{SPC_DATA} + cmd->data_len;
    win_request r(size);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, size);
    const bool to_device = cmd->direction == DIR_TO_DEVICE;
    const bool from_device = cmd->direction == DIR_FROM_DEVICE;
    r.put32(SPC_VERSION, 1);
    r.put32(SPC_LENGTH, SPC_STRUCT_LENGTH);
    r.put32(SPC_PROTOCOL_TYPE, STORAGE_PROTOCOL_TYPE_NVME);
    r.put32(SPC_FLAGS, STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST);
    r.put32(SPC_COMMAND_LENGTH, SPC_COMMAND_SIZE);
    r.put32(SPC_ERROR_INFO_LENGTH, SPC_ERROR_INFO_SIZE);
    // Only the side that moves data gets a length and an offset. A 512-byte read has 0 and 0 for
    // the to-device pair, 512 and SPC_DATA for the from-device pair; a command without data has
    // zeros in all four.
    r.put32(SPC_TO_DEVICE_LENGTH, to_device ? cmd->data_len : 0);
    r.put32(SPC_FROM_DEVICE_LENGTH, from_device ? cmd->data_len : 0);
    r.put32(SPC_TIME_OUT_VALUE, seconds_up(cmd->timeout_ms));
    r.put32(SPC_ERROR_INFO_OFFSET, SPC_ERROR_INFO);
    r.put32(SPC_TO_DEVICE_OFFSET, to_device ? SPC_DATA : 0);
    r.put32(SPC_FROM_DEVICE_OFFSET, from_device ? SPC_DATA : 0);
    // Admin commands carry the admin marker; NVM commands go without one.
    r.put32(SPC_COMMAND_SPECIFIC,
            cmd->queue == 0 ? STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND : 0);
    r.put32(SPC_NVME_CDW0, cmd->cdw0);
    r.put32(SPC_NVME_NSID, cmd->nsid);
    const uint32_t cdw[6] = {cmd->cdw10, cmd->cdw11, cmd->cdw12,
                             cmd->cdw13, cmd->cdw14, cmd->cdw15};
    // cdw[0] is command dword 10, so the loop fills dwords 10 to 15 at consecutive 4-byte places.
    for (uint32_t i = 0; i < 6; ++i)
        r.put32(SPC_NVME_CDW10 + 4 * i, cdw[i]);
    if (to_device && cmd->data != nullptr)
        r.put_bytes(SPC_DATA, cmd->data, cmd->data_len);

    if (log_level >= LOG_DEBUG) {
        log_printf("data_buffer_sz: %u\n", cmd->data_len);
        log_printf("wcmd_sz: %u\n", r.size());
        win_log_fields(r, SPC_FIELDS);
        log_hex_dump("beginning of storage protocol cmd", r.data(), dump_len(r.size(), DUMP_MAX));
    }

    // One buffer is both input and output, so after the call r holds the driver's answer. The data
    // offset below must therefore be read after the ioctl, not before.
    const int failed =
        win_ioctl(err, WIN_SITE, dev->handle, win::IOCTL_STORAGE_PROTOCOL_COMMAND, r.data(),
                  r.size(), r.data(), r.size(), "error executing storage protocol DeviceIoControl");
    // Completion dword 0 only; the driver says where the data landed.
    nvme_reply_take(r, cmd,
                    {.completion = SPC_FIXED_RETURN_DATA,
                     .completion_dwords = 1,
                     .data = r.get32(SPC_FROM_DEVICE_OFFSET),
                     .data_len = cmd->data_len,
                     .data_any_direction = false});
    if (failed)
        return 1;
    // An ioctl that succeeds can still carry a bad ReturnStatus. It is looked at only once the
    // call itself has succeeded, and it becomes the number in the error record.
    const uint32_t status = r.get32(SPC_RETURN_STATUS);
    if (status != STORAGE_PROTOCOL_STATUS_SUCCESS)
        return ERROR_SET(err, ERROR_CODE_OS, status, "storage protocol command ReturnStatus %xh",
                         status);
    return error_clear(err);
}

int execute_storage_query_property(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    const uint8_t opcode = opcode_of(cmd);
    const uint32_t room = cmd->data_len > QUERY_DATA_ROOM_MIN ? cmd->data_len : QUERY_DATA_ROOM_MIN;
    const uint64_t output_size = uint64_t{SPQ_DESCRIPTOR_DATA} + room;
    win_request query(SPQ_SIZE);
    win_request output(output_size);
    if (!query.ok() || !output.ok())
        return report_no_buffer(err, WIN_SITE, output_size);

    const uint32_t value = cmd->cdw10 & 0xFF;
    uint32_t property = STORAGE_DEVICE_PROTOCOL_SPECIFIC_PROPERTY;
    uint32_t data_type = NVME_DATA_TYPE_FEATURE;
    uint32_t sub_value = 0, sub_value2 = 0, sub_value3 = 0, sub_value4 = 0;
    if (opcode == NVME_ADMIN_IDENTIFY) {
        // The controller structure belongs to the adapter, the others to the device.
        property = value == 1 ? STORAGE_ADAPTER_PROTOCOL_SPECIFIC_PROPERTY
                              : STORAGE_DEVICE_PROTOCOL_SPECIFIC_PROPERTY;
        data_type = NVME_DATA_TYPE_IDENTIFY;
    } else if (opcode == NVME_ADMIN_GET_LOG_PAGE) {
        property = STORAGE_ADAPTER_PROTOCOL_SPECIFIC_PROPERTY;
        data_type = NVME_DATA_TYPE_LOG_PAGE;
        sub_value = cmd->cdw12;
        sub_value2 = cmd->cdw13;
        sub_value3 = cmd->cdw11;
        sub_value4 = cmd->cdw10;
    } else {
        sub_value = cmd->cdw11;
    }
    query.put32(SPQ_PROPERTY_ID, property);
    query.put32(SPQ_QUERY_TYPE, 0); // PropertyStandardQuery
    query.put32(SPQ_PROTOCOL_TYPE, STORAGE_PROTOCOL_TYPE_NVME);
    query.put32(SPQ_DATA_TYPE, data_type);
    query.put32(SPQ_REQUEST_VALUE, value);
    query.put32(SPQ_REQUEST_SUB_VALUE, sub_value);
    // The data follows the protocol-specific data, and the offset counts from there.
    query.put32(SPQ_DATA_OFFSET, SPQ_SPECIFIC_SIZE);
    query.put32(SPQ_DATA_LENGTH, room);
    query.put32(SPQ_REQUEST_SUB_VALUE2, sub_value2);
    query.put32(SPQ_REQUEST_SUB_VALUE3, sub_value3);
    query.put32(SPQ_REQUEST_SUB_VALUE4, sub_value4);

    if (log_level >= LOG_DEBUG) {
        log_printf("query_sz: %u\n", query.size());
        log_printf("output_sz: %u\n", output.size());
        win_log_fields(query, SPQ_FIELDS);
        log_hex_dump("beginning of query buffer", query.data(), query.size());
    }

    const int failed = win_ioctl(err, WIN_SITE, dev->handle, win::IOCTL_STORAGE_QUERY_PROPERTY,
                                 query.data(), query.size(), output.data(), output.size(),
                                 "error executing storage query property DeviceIoControl");
    // The descriptor has fixed places; every query reads data, whatever the direction.
    nvme_reply_take(output, cmd,
                    {.completion = SPQ_DESCRIPTOR_FIXED_RETURN_DATA,
                     .completion_dwords = 1,
                     .data = SPQ_DESCRIPTOR_DATA,
                     .data_len = cmd->data_len,
                     .data_any_direction = true});
    if (log_level >= LOG_DEBUG) {
        log_printf("fixed protocol return data: %xh\n", cmd->cpl_dw0);
        log_hex_dump("protocol data descriptor", output.data(), SPQ_DESCRIPTOR_DATA);
        log_hex_dump("beginning of return data", output.data() + SPQ_DESCRIPTOR_DATA,
                     dump_len(cmd->data_len, DUMP_MAX));
    }
    if (failed)
        return 1;
    return error_clear(err);
}

// Translates Set Features for the temperature threshold into the 16-byte Windows request. Dword 11
// holds the temperature in bits 0-15, the sensor in bits 16-19 and the threshold type in bits
// 20-21. For 0x00100157 that is 343 K, or 70 degrees Celsius, sensor 0, type 1.
int execute_storage_temperature_threshold(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    win_request r(16);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE, 16);
    // The NVMe threshold is in kelvin, the Windows one in degrees Celsius.
    const int16_t threshold = static_cast<int16_t>(static_cast<int32_t>(cmd->cdw11 & 0xFFFF) - 273);
    r.put32(0, 16);                                               // Version
    r.put32(4, 16);                                               // Size
    r.put16(8, 1);                                                // Flags: adapter request
    r.put16(10, static_cast<uint16_t>((cmd->cdw11 >> 16) & 0xF)); // Index
    // The field is a signed 16-bit number, so a threshold below freezing is stored in two's
    // complement: 263 K becomes -10 and is written as 0xFFF6.
    r.put16(12, static_cast<uint16_t>(threshold));
    // Type 0 is the over-temperature threshold and sets the flag to 1; type 1, under temperature,
    // sets it to 0.
    r.put8(14, ((cmd->cdw11 >> 20) & 0x3) == 0 ? 1 : 0); // OverThreshold
    if (log_level >= LOG_DEBUG) {
        log_printf("stt->Version: %xh\n", r.get32(0));
        log_printf("stt->Size: %xh\n", r.get32(4));
        log_printf("stt->Flags: %xh\n", r.get16(8));
        log_printf("stt->Index: %xh\n", r.get16(10));
        log_printf("stt->Threshold: %u\n", static_cast<unsigned>(static_cast<int>(threshold)));
        log_printf("stt->OverThreshold: %xh\n", r.get8(14));
        log_hex_dump("stt buffer", r.data(), r.size());
    }
    // The request has no output buffer, so there is no reply to take and the command's completion
    // fields are left as they were.
    if (win_ioctl(err, WIN_SITE, dev->handle, win::IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD,
                  r.data(), r.size(), nullptr, 0,
                  "error executing storage temperature threshold DeviceIoControl"))
        return 1;
    return error_clear(err);
}

int execute_scsi_miniport(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    const bool activate = opcode_of(cmd) == NVME_ADMIN_FIRMWARE_COMMIT;
    const uint32_t timeout_s = seconds_up(cmd->timeout_ms);
    // Only the slot goes to the driver; it chooses the commit action itself.
    win_request r = activate ? win_fw_build_miniport_activate(timeout_s, cmd->cdw10 & 0x7)
                             : win_fw_build_miniport_download(timeout_s, uint32_t{cmd->cdw11 * 4u},
                                                              cmd->data, cmd->data_len);
    if (!r.ok())
        return report_no_buffer(err, WIN_SITE,
                                activate ? FWM_ACTIVATE_SIZE
                                         : uint64_t{FWM_DOWNLOAD_HEADER_SIZE} + cmd->data_len);
    return win_fw_send_miniport(err, WIN_SITE, dev->handle, r, activate);
}

int execute_scsi_ex(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    yadl_scsi_cmd scsi;
    std::memset(&scsi, 0, sizeof scsi);
    const uint8_t opcode = opcode_of(cmd);
    if (cmd->queue != 0 && opcode == NVME_NVM_FLUSH) {
        scsi.cdb[0] = 0x35; // SYNCHRONIZE CACHE (10)
        scsi.cdb_len = 10;
    } else {
        scsi.cdb[0] =
            opcode == NVME_ADMIN_SECURITY_RECEIVE ? 0xA2 : 0xB5; // SECURITY PROTOCOL IN / OUT
        scsi.cdb[1] = static_cast<uint8_t>(cmd->cdw10 >> 24);
        scsi.cdb[2] = static_cast<uint8_t>(cmd->cdw10 >> 16);
        scsi.cdb[3] = static_cast<uint8_t>(cmd->cdw10 >> 8);
        scsi.cdb[6] = static_cast<uint8_t>(cmd->cdw11 >> 24);
        scsi.cdb[7] = static_cast<uint8_t>(cmd->cdw11 >> 16);
        scsi.cdb[8] = static_cast<uint8_t>(cmd->cdw11 >> 8);
        scsi.cdb[9] = static_cast<uint8_t>(cmd->cdw11);
        scsi.cdb_len = 12;
    }
    scsi.data = cmd->data;
    scsi.data_len = cmd->data_len;
    scsi.timeout_ms = cmd->timeout_ms;
    scsi.direction = cmd->direction;
    scsi.sense_len = 32;
    return yadl_scsi_windows_execute(err, dev, &scsi);
}

} // namespace

int yadl_nvme_windows_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    const uint8_t opcode = opcode_of(cmd);
    const bool admin = cmd->queue == 0;
    if ((admin && (opcode == NVME_ADMIN_SECURITY_SEND || opcode == NVME_ADMIN_SECURITY_RECEIVE)) ||
        (!admin && opcode == NVME_NVM_FLUSH))
        return execute_scsi_ex(err, dev, cmd);
    if (admin &&
        (opcode == NVME_ADMIN_FIRMWARE_COMMIT || opcode == NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD))
        return execute_scsi_miniport(err, dev, cmd);
    if (admin && opcode == NVME_ADMIN_SET_FEATURES &&
        (cmd->cdw10 & 0xFF) == FEATURE_TEMPERATURE_THRESHOLD)
        return execute_storage_temperature_threshold(err, dev, cmd);
    if (admin && (opcode == NVME_ADMIN_GET_LOG_PAGE || opcode == NVME_ADMIN_IDENTIFY ||
                  opcode == NVME_ADMIN_GET_FEATURES))
        return execute_storage_query_property(err, dev, cmd);
    return execute_storage_protocol(err, dev, cmd);
}

// Returns 0 for the Adaptec RAID driver before any command is sent to the device.
int yadl_nvme_windows_probe(yadl_dev* dev) {
    if (dev->conn.driver == ADAPTEC_RAID) {
        if (log_level >= LOG_DETAIL)
            log_printf("skip nvme windows probe on adaptec raid driver\n");
        return 0;
    }
    return nvme_identify_probe(dev, yadl_nvme_windows_execute, "nvme windows identify failed\n",
                               "nvme windows identify buffer all zeroes\n");
}
