#pragma once
// SRB_IO_CONTROL, the header in front of every IOCTL_SCSI_MINIPORT request: the
// signature names the request family, ReturnCode carries the driver's verdict.
#include <cstdint>

constexpr uint32_t SRB_HEADER_LENGTH = 0;
constexpr uint32_t SRB_SIGNATURE = 4;
constexpr uint32_t SRB_SIGNATURE_SIZE = 8;
constexpr uint32_t SRB_TIMEOUT = 12;
constexpr uint32_t SRB_CONTROL_CODE = 16;
constexpr uint32_t SRB_RETURN_CODE = 20;
constexpr uint32_t SRB_LENGTH = 24;
constexpr uint32_t SRB_SIZE = 28;
