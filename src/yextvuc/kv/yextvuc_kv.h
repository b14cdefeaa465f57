#pragma once
// The maker's vendor-unique command channel: requests carried inside SMART log
// transfers (ATA) or the diagnostic and buffer commands (SCSI), and the vendor
// identify request that reads the drive's native revisions and global product id.
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_dev.h"

constexpr uint8_t YEXTVUC_KV_LOG_PHASE_STATUS = 0xBD;
constexpr uint8_t YEXTVUC_KV_LOG_REQUEST = 0xBE;
constexpr uint8_t YEXTVUC_KV_LOG_DATA = 0xBF;
constexpr uint8_t YEXTVUC_KV_DIAG_PAGE = 0xF2;
constexpr uint8_t YEXTVUC_KV_BUFFER_MODE = 0x01;
constexpr uint8_t YEXTVUC_KV_BUFFER_ID = 0;

constexpr uint32_t YEXTVUC_KV_SECTOR = 512;
constexpr uint32_t YEXTVUC_KV_PHASE_STATUS_SIZE = 1024;
constexpr uint32_t YEXTVUC_KV_CHUNK_BLOCKS = 128;
constexpr uint32_t YEXTVUC_KV_MODE_SWITCH_TIMEOUT_MS = 30000;

// The longest answer the channel can describe: the level-4 response sector counts
// blocks in a 16-bit word, and no request of the family answers with more. A drive
// that announces more is not believed, so a bad phase status can never size a buffer.
constexpr uint32_t YEXTVUC_KV_MAX_BLOCK_COUNT = 0xFFFF;
static_assert(static_cast<uint64_t>(YEXTVUC_KV_MAX_BLOCK_COUNT) * YEXTVUC_KV_SECTOR <= UINT32_MAX,
              "the answer length must fit the context's 32-bit data length");

constexpr uint16_t YEXTVUC_KV_PHASE_STATUS_V1 = 0x0100;
constexpr uint16_t YEXTVUC_KV_PHASE_STATUS_V2 = 0x0200;

constexpr uint16_t YEXTVUC_KV_VSCID_ACTION_CODE = 13;
constexpr uint16_t YEXTVUC_KV_VSCID_FUNCTION_CODE = 1;
// The vendor identify answer is read as far as the global product id.
constexpr uint32_t YEXTVUC_KV_VSCID_MIN_ANSWER = 368;
constexpr uint32_t YEXTVUC_KV_NATIVE_FIRMWARE_SIZE = 20;

struct yextvuc_kv_cmd_context;
using yextvuc_kv_op = int (*)(yextvuc_kv_cmd_context* ctx);

// What a variant of the channel (ATA level 4, ATA level 5, SCSI) does in each step.
struct yextvuc_kv_ops {
    yextvuc_kv_op enable;
    yextvuc_kv_op disable;
    yextvuc_kv_op send_request;
    yextvuc_kv_op read_phase_status;
    yextvuc_kv_op data_in_chunk;
    yextvuc_kv_op data_out_chunk;
    yextvuc_kv_op read_response;
};

struct yextvuc_kv_cmd_context {
    error_record* err;
    yadl_dev* dev;
    uint16_t implementation_level;
    // Starts with the action code and the function code, 16-bit little-endian each.
    uint8_t request[YEXTVUC_KV_SECTOR];
    // ATA drives answer 512 bytes, SCSI drives 1024.
    uint8_t phase_status[YEXTVUC_KV_PHASE_STATUS_SIZE];
    uint8_t* data;
    uint32_t data_len;
    uint32_t chunk_size;
    // Blocks the request answers with; during a transfer, those of the current chunk.
    uint32_t block_count;
    uint32_t buffer_offset;
    uint32_t principal_status;
    uint32_t supplemental_status;
    yextvuc_kv_ops ops;
};

// The answer buffer of a data-in request comes from here (std::calloc); tests
// replace it to reach the out-of-memory path.
extern void* (*yextvuc_kv_calloc)(size_t count, size_t size);

int yextvuc_kv_vsc_execute_vsc_id(error_record* err, yadl_dev* dev, uint8_t* dst,
                                  uint32_t dst_size);
int yextvuc_kv_vsc_initialize_cmd(error_record* err, yadl_dev* dev, uint16_t level,
                                  yextvuc_kv_cmd_context* ctx);
int yextvuc_kv_vsc_execute_data_in_command(yextvuc_kv_cmd_context* ctx);
void yextvuc_kv_vsc_cleanup_data_in_command(yextvuc_kv_cmd_context* ctx);
int _decode_phase_status(yextvuc_kv_cmd_context* ctx);

int yextvuc_kv_identify_parse_vsc_implementation_level(error_record* err, uint16_t* dst,
                                                       const uint8_t* src, uint32_t src_len);
int yextvuc_kv_vscid_parse_native_firmware(error_record* err, char* dst, uint32_t dst_size,
                                           const uint8_t* src, uint32_t src_len);
int yextvuc_kv_vscid_parse_global_product_id(error_record* err, uint16_t* dst, const uint8_t* src,
                                             uint32_t src_len);
