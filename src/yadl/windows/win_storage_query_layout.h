/*
 * Byte offsets for building a storage property query field by field in a raw buffer, so that the
 * layout stays the 32-bit one whatever the build. The protocol-specific block starts at byte 8 and
 * the other request offsets are counted from it. The same offsets feed a table of labelled fields
 * that describes the request.
 */
#pragma once
// STORAGE_PROPERTY_QUERY with STORAGE_PROTOCOL_SPECIFIC_DATA behind it
// (IOCTL_STORAGE_QUERY_PROPERTY for the protocol-specific properties), in its 32-bit
// layout, and the STORAGE_PROTOCOL_DATA_DESCRIPTOR that comes back in front of the data.
#include <array>
#include <cstdint>

#include "yadl/windows/win_field.h"

constexpr uint32_t SPQ_PROPERTY_ID = 0;
constexpr uint32_t SPQ_QUERY_TYPE = 4;
constexpr uint32_t SPQ_SPECIFIC = 8; // STORAGE_PROTOCOL_SPECIFIC_DATA
constexpr uint32_t SPQ_PROTOCOL_TYPE = SPQ_SPECIFIC + 0;
constexpr uint32_t SPQ_DATA_TYPE = SPQ_SPECIFIC + 4;
constexpr uint32_t SPQ_REQUEST_VALUE = SPQ_SPECIFIC + 8;
constexpr uint32_t SPQ_REQUEST_SUB_VALUE = SPQ_SPECIFIC + 12;
constexpr uint32_t SPQ_DATA_OFFSET = SPQ_SPECIFIC + 16;
constexpr uint32_t SPQ_DATA_LENGTH = SPQ_SPECIFIC + 20;
// Bytes 24 to 27 of the block have no request constant: they hold FixedProtocolReturnData, which
// the device side fills in and which the descriptor shows at 8 + 24 = 32.
constexpr uint32_t SPQ_REQUEST_SUB_VALUE2 = SPQ_SPECIFIC + 28;
constexpr uint32_t SPQ_REQUEST_SUB_VALUE3 = SPQ_SPECIFIC + 32;
constexpr uint32_t SPQ_REQUEST_SUB_VALUE4 = SPQ_SPECIFIC + 36;
constexpr uint32_t SPQ_SPECIFIC_SIZE = 40;
constexpr uint32_t SPQ_SIZE = SPQ_SPECIFIC + SPQ_SPECIFIC_SIZE;
static_assert(SPQ_SIZE == 48);

// The descriptor: Version, Size, then the protocol-specific data again.
constexpr uint32_t SPQ_DESCRIPTOR_FIXED_RETURN_DATA = 32;
// Version and Size take 8 bytes and the repeated block 40, so the returned data can start at 48.
constexpr uint32_t SPQ_DESCRIPTOR_DATA = 48;

// Each row gives label, offset, width in bytes and print format; a new field needs its own row
// here.
constexpr auto SPQ_FIELDS = std::to_array<win_field>({
    {"query->PropertyId: ", SPQ_PROPERTY_ID, 4, win_field::HEX},
    {"query->QueryType: ", SPQ_QUERY_TYPE, 4, win_field::HEX},
    {"additional->ProtocolType: ", SPQ_PROTOCOL_TYPE, 4, win_field::HEX},
    {"additional->DataType: ", SPQ_DATA_TYPE, 4, win_field::HEX},
    {"additional->ProtocolDataRequestValue: ", SPQ_REQUEST_VALUE, 4, win_field::HEX},
    {"additional->ProtocolDataRequestSubValue: ", SPQ_REQUEST_SUB_VALUE, 4, win_field::HEX},
    {"additional->ProtocolDataOffset: ", SPQ_DATA_OFFSET, 4, win_field::HEX},
    {"additional->ProtocolDataLength: ", SPQ_DATA_LENGTH, 4, win_field::HEX},
    {"additional->ProtocolDataRequestSubValue2: ", SPQ_REQUEST_SUB_VALUE2, 4, win_field::HEX},
    {"additional->ProtocolDataRequestSubValue3: ", SPQ_REQUEST_SUB_VALUE3, 4, win_field::HEX},
    {"additional->ProtocolDataRequestSubValue4: ", SPQ_REQUEST_SUB_VALUE4, 4, win_field::HEX},
});
