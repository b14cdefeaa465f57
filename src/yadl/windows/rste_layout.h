#pragma once
// The Intel RSTe "NvmeRAID" requests (IOCTL_SCSI_MINIPORT) in their 32-bit layout: the
// NVMe pass-through, and the counts and lists of volumes, members, pass-through and
// spare disks that discovery asks. Offsets count from the start of the buffer.
#include <array>
#include <cstdint>

#include "yadl/windows/win_field.h"
#include "yadl/windows/win_srb_layout.h"

// NVMe pass-through.
constexpr uint32_t RSTE_NVME_CMD = 52;   // 16 dwords
constexpr uint32_t RSTE_CPL_ENTRY = 116; // 4 dwords
constexpr uint32_t RSTE_DIRECTION = 132;
constexpr uint32_t RSTE_QUEUE_ID = 136;
constexpr uint32_t RSTE_DATA_BUFFER_LEN = 140;
constexpr uint32_t RSTE_META_DATA_LEN = 144;
constexpr uint32_t RSTE_RETURN_BUFFER_LEN = 148;
constexpr uint32_t RSTE_DATA = 152;
constexpr uint32_t RSTE_PASSTHROUGH_CONTROL_CODE = 0xE0002000u;

constexpr auto RSTE_CMD_OUT_FIELDS = std::to_array<win_field>({
    {"pt_ioctl->SrbIoCtrl.ControlCode:  ", SRB_CONTROL_CODE, 4, win_field::HEX},
    {"pt_ioctl->SrbIoCtrl.HeaderLength: ", SRB_HEADER_LENGTH, 4, win_field::HEX},
    {"pt_ioctl->SrbIoCtrl.Timeout:      ", SRB_TIMEOUT, 4, win_field::HEX},
    {"pt_ioctl->SrbIoCtrl.ReturnCode:   ", SRB_RETURN_CODE, 4, win_field::HEX},
    {"pt_ioctl->SrbIoCtrl.Length:       ", SRB_LENGTH, 4, win_field::HEX},
    {"pt_ioctl->QueueId:                ", RSTE_QUEUE_ID, 4, win_field::HEX},
    {"pt_ioctl->DataBufferLen:          ", RSTE_DATA_BUFFER_LEN, 4, win_field::DEC},
    {"pt_ioctl->Direction:              ", RSTE_DIRECTION, 4, win_field::HEX},
});

// Discovery requests.
constexpr uint32_t RSTE_DISCOVERY_TIMEOUT_S = 40;
constexpr uint32_t RSTE_GET_NUM_RAID_VOLUMES = 0xE0002014u;
constexpr uint32_t RSTE_GET_RAID_INFORMATION = 0xE0002018u;
constexpr uint32_t RSTE_GET_RAID_CONFIG = 0xE000201Cu;
constexpr uint32_t RSTE_GET_SPARE_DISKS = 0xE0002024u;
constexpr uint32_t RSTE_GET_NUM_DISKS = 0xE0002028u; // pass-through and spare counts alike
constexpr uint32_t RSTE_GET_PASSTHROUGH_DISKS = 0xE000202Cu;

constexpr uint32_t RSTE_COUNT = 28;
constexpr uint32_t RSTE_COUNT_SIZE = 32;
constexpr uint32_t RSTE_INFO_VOLUME = 28;
constexpr uint32_t RSTE_INFO_RAID_TYPE = 32; // char[8]
constexpr uint32_t RSTE_INFO_MODEL = 40;     // char[40]
constexpr uint32_t RSTE_INFO_FIRMWARE = 80;  // char[8]
constexpr uint32_t RSTE_INFO_SERIAL = 88;    // char[40]
constexpr uint32_t RSTE_INFO_MEMBERS = 128;
constexpr uint32_t RSTE_INFO_SIZE = 132;
constexpr uint32_t RSTE_CONFIG_VOLUME = 28;
constexpr uint32_t RSTE_CONFIG_RETURN_LEN = 32;
constexpr uint32_t RSTE_CONFIG_ENTRIES = 36;
constexpr uint32_t RSTE_LIST_RETURN_LEN = 28;
constexpr uint32_t RSTE_LIST_ENTRIES = 32;
constexpr uint32_t RSTE_ENTRY_DISK_ID = 0;
constexpr uint32_t RSTE_ENTRY_MODEL = 4;     // char[40]
constexpr uint32_t RSTE_ENTRY_FIRMWARE = 44; // char[8]
constexpr uint32_t RSTE_ENTRY_SERIAL = 52;   // char[40]
constexpr uint32_t RSTE_ENTRY_SIZE = 108;
