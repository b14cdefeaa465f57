#pragma once
// STORAGE_HW_FIRMWARE_DOWNLOAD and STORAGE_HW_FIRMWARE_ACTIVATE
// (IOCTL_STORAGE_FIRMWARE_DOWNLOAD / _ACTIVATE) in their 32-bit layout.
#include <cstdint>

constexpr uint32_t HWFW_VERSION = 0;
constexpr uint32_t HWFW_SIZE = 4;
constexpr uint32_t HWFW_FLAGS = 8;
constexpr uint32_t HWFW_SLOT = 12;
// STORAGE_HW_FIRMWARE_DOWNLOAD: the chunk's offset and length, then the chunk.
constexpr uint32_t HWFW_DL_OFFSET = 16;
constexpr uint32_t HWFW_DL_BUFFER_SIZE = 24;
constexpr uint32_t HWFW_DL_IMAGE = 32;
// The structure's size, padded to its 8-byte alignment: the Version field holds it,
// and the request is that much plus the chunk.
constexpr uint32_t HWFW_DL_STRUCT_SIZE = 40;
constexpr uint32_t HWFW_ACT_SIZE = 16;
