/*
 * Carries vendor requests to a drive over ATA or SCSI behind one table of step functions, so the
 * code that gathers an answer need not know the transport. yextvuc_kv_vsc_initialize_cmd comes
 * first, since it picks the table; the caller then enables the mode, fills the request sector,
 * runs the data-in command, releases the buffer and disables the mode. The steps share state
 * through the context: sending a request leaves the answer's size in block_count, and the chunk
 * loop then moves data, data_len and buffer_offset along for each transfer.
 */
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/parse.h"
#include "yadl/yadl_cmd.h"
#include "yextata/yextata.h"
#include "yextscsi/yextscsi.h"
#include "yextvuc/kv/unlock.h"
#include "yextvuc/kv/yextvuc_kv.h"

// The cleanup function releases the buffer with std::free, so a replacement must return memory
// that std::free accepts, or null.
void* (*yextvuc_kv_calloc)(size_t count, size_t size) = std::calloc;

namespace {
constexpr const char* kv_source = "yextvuc/kv/fill_and_execute";

constexpr uint32_t ATA_IDENTIFY_SIZE = 512;
// Fills only the first half of the context's phase_status array. That is enough for
// _decode_phase_status, which reads no further than byte 13.
constexpr uint32_t ATA_PHASE_STATUS_SIZE = 512;
// Where a level-4 drive without the phase status log keeps the block count of the
// answer in its response sector.
constexpr uint32_t RESPONSE_BLOCK_COUNT_OFFSET = 26;
// READ BUFFER and WRITE BUFFER carry their offset in 24 bits.
constexpr uint32_t MAX_BUFFER_OFFSET = 0xFFFFFF;

uint16_t request_action_code(const yextvuc_kv_cmd_context* ctx) {
    return get_le16(ctx->request);
}

uint16_t request_function_code(const yextvuc_kv_cmd_context* ctx) {
    return get_le16(ctx->request + 2);
}

// Clears the whole sector first, so nothing of the previous request is sent again, such as the key
// words that vsc5_enable puts at byte 258.
void fill_request(yextvuc_kv_cmd_context* ctx, uint16_t action_code, uint16_t function_code) {
    std::memset(ctx->request, 0, sizeof ctx->request);
    put_le16(ctx->request, action_code);
    put_le16(ctx->request + 2, function_code);
}

// ---- ATA, both levels --------------------------------------------------------------

// The chunk loop never asks for more than the chunk size, which fits the SMART
// count register; a caller that sets its own block count is held to the same, and
// to the buffer it handed over.
int check_ata_transfer(yextvuc_kv_cmd_context* ctx) {
    // This test comes first so that the product below cannot wrap: at most 255 * 512 = 130560
    // bytes. It also keeps the later cast to uint8_t from cutting the count, as 256 would become
    // 0.
    if (ctx->block_count > 0xFF)
        return ERROR_SET(ctx->err, ERROR_CODE_GENERAL, ctx->block_count,
                         "vsc data transfer of %u blocks beyond the count register",
                         ctx->block_count);
    if (ctx->data_len < ctx->block_count * YEXTVUC_KV_SECTOR)
        return ERROR_SET(ctx->err, ERROR_CODE_GENERAL, ctx->block_count,
                         "vsc data transfer of %u blocks does not fit %u bytes", ctx->block_count,
                         ctx->data_len);
    return 0;
}

int ata_read_phase_status(yextvuc_kv_cmd_context* ctx) {
    return yextata_execute_smart_read_log(ctx->err, ctx->dev, 1, YEXTVUC_KV_LOG_PHASE_STATUS,
                                          ctx->phase_status, ATA_PHASE_STATUS_SIZE);
}

int ata_data_in_chunk(yextvuc_kv_cmd_context* ctx) {
    if (check_ata_transfer(ctx))
        return 1;
    return yextata_execute_smart_read_log(ctx->err, ctx->dev,
                                          static_cast<uint8_t>(ctx->block_count),
                                          YEXTVUC_KV_LOG_DATA, ctx->data, ctx->data_len);
}

// Two checks are needed: yadl_ata_execute reports whether the command could be issued, and
// yextata_check_error then looks at what the drive returned in cmd.
int ata_write_request(yextvuc_kv_cmd_context* ctx) {
    yadl_ata_cmd cmd;
    yextata_fill_smart_write_log(&cmd, 1, YEXTVUC_KV_LOG_REQUEST, ctx->request, YEXTVUC_KV_SECTOR);
    if (yadl_ata_execute(ctx->err, ctx->dev, &cmd))
        return 1;
    return yextata_check_error(ctx->err, &cmd);
}

int vsc4_mode_switch(yextvuc_kv_cmd_context* ctx, uint16_t feature, uint64_t lba) {
    yadl_ata_cmd cmd{};
    cmd.protocol = 3; // non-data
    cmd.command = YEXTVUC_KV_VSC4_MODE_SWITCH_COMMAND;
    cmd.feature = feature;
    cmd.lba = lba;
    cmd.direction = DIR_NONE;
    cmd.timeout_ms = YEXTVUC_KV_MODE_SWITCH_TIMEOUT_MS;
    if (yadl_ata_execute(ctx->err, ctx->dev, &cmd))
        return 1;
    return yextata_check_error(ctx->err, &cmd);
}

int vsc4_enable(yextvuc_kv_cmd_context* ctx) {
    return vsc4_mode_switch(ctx, YEXTVUC_KV_VSC4_ENABLE_FEATURE, YEXTVUC_KV_VSC4_ENABLE_LBA);
}

int vsc4_disable(yextvuc_kv_cmd_context* ctx) {
    return vsc4_mode_switch(ctx, YEXTVUC_KV_VSC4_DISABLE_FEATURE, YEXTVUC_KV_VSC4_DISABLE_LBA);
}

// The answer comes from the same log address that the request was written to, so it has to be read
// before another request is sent. Just one sector is read, even into a larger buffer.
int vsc4_read_response(yextvuc_kv_cmd_context* ctx) {
    if (ctx->data_len < YEXTVUC_KV_SECTOR)
        return ERROR_SET(ctx->err, ERROR_CODE_GENERAL, ctx->data_len,
                         "vsc response needs %u bytes, buffer holds %u", YEXTVUC_KV_SECTOR,
                         ctx->data_len);
    return yextata_execute_smart_read_log(ctx->err, ctx->dev, 1, YEXTVUC_KV_LOG_REQUEST, ctx->data,
                                          YEXTVUC_KV_SECTOR);
}

// Level 4 has no data-out transfer. A slot that read instead would overwrite the
// caller's outgoing data and report success, so it refuses.
int vsc4_data_out_chunk(yextvuc_kv_cmd_context* ctx) {
    return ERROR_SET(ctx->err, ERROR_CODE_NOT_SUPPORTED, ctx->implementation_level,
                     "vsc data out not supported at level %u", ctx->implementation_level);
}

void log_block_count(const yextvuc_kv_cmd_context* ctx) {
    if (log_level >= LOG_DETAIL)
        log_printf("block count:     0x%04x\n", ctx->block_count);
}

// Sends the request and learns how many blocks the answer has, leaving that in block_count for the
// data-in loop. Unlike the level 5 senders it does not test principal_status.
int _vsc4_execute_send_key(yextvuc_kv_cmd_context* ctx) {
    if (ata_write_request(ctx))
        return 1;
    // Only a failed read leads to the fallback. A status that was read but has an unknown version
    // is an error, because the log clearly exists.
    if (ctx->ops.read_phase_status(ctx) == 0) {
        if (_decode_phase_status(ctx))
            return 1;
    } else {
        // Early level-4 drives have no phase status log; their response sector
        // says how long the answer is.
        uint8_t response[YEXTVUC_KV_SECTOR] = {};
        // read_response writes to ctx->data, so the context is pointed at the local sector for
        // this one call. The caller's pointer goes back before rc is tested; otherwise a failure
        // would leave ctx->data on a dead stack frame, and the cleanup function would pass that
        // address to std::free.
        uint8_t* data = ctx->data;
        uint32_t data_len = ctx->data_len;
        ctx->data = response;
        ctx->data_len = sizeof response;
        int rc = ctx->ops.read_response(ctx);
        ctx->data = data;
        ctx->data_len = data_len;
        if (rc)
            return 1;
        // The count is a 16-bit little-endian word: bytes 26 and 27 holding 02 00 give 2 blocks,
        // an answer of 1024 bytes.
        ctx->block_count = get_le16(response + RESPONSE_BLOCK_COUNT_OFFSET);
    }
    log_block_count(ctx);
    return 0;
}

// Turns a status reported by the drive into an error, naming the request by the codes still in its
// sector. A version 2 phase status carries no such code, so principal_status then keeps its
// earlier value, which is zero after initialization.
int vsc5_check_principal_status(yextvuc_kv_cmd_context* ctx) {
    if (ctx->principal_status != 0)
        return ERROR_SET(ctx->err, ERROR_CODE_GENERAL, ctx->principal_status,
                         "VSC send key (ac %u/fc %u) failed: %xh/%xh", request_action_code(ctx),
                         request_function_code(ctx), ctx->principal_status,
                         ctx->supplemental_status);
    return error_clear(ctx->err);
}

int _vsc5_ata_execute_send_key(yextvuc_kv_cmd_context* ctx) {
    if (ata_write_request(ctx))
        return 1;
    // The order matters: decoding runs only if the read succeeded, and principal_status is not
    // current until decoding is done.
    if (ctx->ops.read_phase_status(ctx) || _decode_phase_status(ctx))
        return 1;
    return vsc5_check_principal_status(ctx);
}

int vsc5_ata_data_out_chunk(yextvuc_kv_cmd_context* ctx) {
    if (check_ata_transfer(ctx))
        return 1;
    return yextata_execute_smart_write_log(ctx->err, ctx->dev,
                                           static_cast<uint8_t>(ctx->block_count),
                                           YEXTVUC_KV_LOG_DATA, ctx->data, ctx->data_len);
}

int vsc5_ata_read_response(yextvuc_kv_cmd_context* ctx) {
    if (ctx->data_len < YEXTVUC_KV_SECTOR)
        return ERROR_SET(ctx->err, ERROR_CODE_GENERAL, ctx->data_len,
                         "vsc response needs %u bytes, buffer holds %u", YEXTVUC_KV_SECTOR,
                         ctx->data_len);
    return yextata_execute_smart_read_log(ctx->err, ctx->dev, 1, YEXTVUC_KV_LOG_REQUEST, ctx->data,
                                          ctx->data_len);
}

// ---- Level 5 mode switch, shared by ATA and SCSI ------------------------------------

int vsc5_enable(yextvuc_kv_cmd_context* ctx) {
    fill_request(ctx, YEXTVUC_KV_VSC5_MODE_ACTION_CODE, YEXTVUC_KV_VSC5_ENABLE_FUNCTION_CODE);
    // The key words go in after fill_request, which would wipe them. They land at bytes 258, 260
    // and 262.
    for (uint32_t i = 0; i < 3; ++i)
        put_le16(ctx->request + YEXTVUC_KV_VSC5_KEY_OFFSET + 2 * i, YEXTVUC_KV_VSC5_KEY_WORDS[i]);
    return ctx->ops.send_request(ctx);
}

// Replaces the request sector and block_count too, so whatever is needed from the last answer must
// be taken before this call.
int vsc5_disable(yextvuc_kv_cmd_context* ctx) {
    fill_request(ctx, YEXTVUC_KV_VSC5_MODE_ACTION_CODE, YEXTVUC_KV_VSC5_DISABLE_FUNCTION_CODE);
    return ctx->ops.send_request(ctx);
}

// ---- SCSI ---------------------------------------------------------------------------

int scsi_read_phase_status(yextvuc_kv_cmd_context* ctx) {
    return yextscsi_execute_receive_diagnostic_results(ctx->err, ctx->dev, 1, YEXTVUC_KV_DIAG_PAGE,
                                                       ctx->phase_status,
                                                       YEXTVUC_KV_PHASE_STATUS_SIZE);
}

// All five flag arguments are zero, so no self-test is asked for and the command merely carries
// the request sector to the drive as its parameter list.
int _vsc5_scsi_execute_send_key(yextvuc_kv_cmd_context* ctx) {
    if (yextscsi_execute_send_diagnostic(ctx->err, ctx->dev, 0, 0, 0, 0, 0, ctx->request,
                                         YEXTVUC_KV_SECTOR))
        return 1;
    if (ctx->ops.read_phase_status(ctx) || _decode_phase_status(ctx))
        return 1;
    return vsc5_check_principal_status(ctx);
}

// The limit is 16777215. With the default chunks of 65536 bytes, the chunk starting at block 32768
// has offset 16777216 and is refused, so a longer answer fails partway through the loop.
int scsi_check_offset(yextvuc_kv_cmd_context* ctx) {
    if (ctx->buffer_offset > MAX_BUFFER_OFFSET)
        return ERROR_SET(ctx->err, ERROR_CODE_GENERAL, ctx->buffer_offset,
                         "vsc buffer offset %u beyond the buffer commands' reach",
                         ctx->buffer_offset);
    return 0;
}

// The transfer size comes from data_len alone; block_count matters only to the ATA variants. The
// offset is needed because each READ BUFFER names its own starting point.
int scsi_data_in_chunk(yextvuc_kv_cmd_context* ctx) {
    if (scsi_check_offset(ctx))
        return 1;
    return yextscsi_execute_read_buffer(ctx->err, ctx->dev, 0, YEXTVUC_KV_BUFFER_MODE,
                                        YEXTVUC_KV_BUFFER_ID, ctx->buffer_offset, ctx->data,
                                        ctx->data_len);
}

int scsi_data_out_chunk(yextvuc_kv_cmd_context* ctx) {
    if (scsi_check_offset(ctx))
        return 1;
    return yextscsi_execute_write_buffer(ctx->err, ctx->dev, YEXTVUC_KV_BUFFER_MODE, ctx->data_len,
                                         ctx->buffer_offset, ctx->data, ctx->data_len);
}

int scsi_read_response(yextvuc_kv_cmd_context* ctx) {
    // The allocation length has 16 bits. Without this test the cast below would turn 65536 into 0
    // and ask the drive for nothing.
    if (ctx->data_len > 0xFFFF)
        return ERROR_SET(ctx->err, ERROR_CODE_GENERAL, ctx->data_len,
                         "vsc response of %u bytes beyond the diagnostic page's reach",
                         ctx->data_len);
    return yextscsi_execute_receive_diagnostic_results(ctx->err, ctx->dev, 1, YEXTVUC_KV_DIAG_PAGE,
                                                       ctx->data,
                                                       static_cast<uint16_t>(ctx->data_len));
}

// Entries are matched by position to enable, disable, send_request, read_phase_status,
// data_in_chunk, data_out_chunk and read_response. They all have the same type, so the compiler
// accepts two swapped entries without a word.
constexpr yextvuc_kv_ops ATA_LEVEL4_OPS = {
    vsc4_enable,       vsc4_disable,        _vsc4_execute_send_key, ata_read_phase_status,
    ata_data_in_chunk, vsc4_data_out_chunk, vsc4_read_response,
};
constexpr yextvuc_kv_ops ATA_LEVEL5_OPS = {
    vsc5_enable,
    vsc5_disable,
    _vsc5_ata_execute_send_key,
    ata_read_phase_status,
    ata_data_in_chunk,
    vsc5_ata_data_out_chunk,
    vsc5_ata_read_response,
};
constexpr yextvuc_kv_ops SCSI_OPS = {
    vsc5_enable,        vsc5_disable,        _vsc5_scsi_execute_send_key, scsi_read_phase_status,
    scsi_data_in_chunk, scsi_data_out_chunk, scsi_read_response,
};

} // namespace

// Reads the version word first, since it decides what the following bytes mean. Version 1 holds
// two status codes and a block count at bytes 2, 6 and 10; version 2 holds a byte count at byte 2.
// The block count is not limited here: the data-in command does that before it allocates.
int _decode_phase_status(yextvuc_kv_cmd_context* ctx) {
    uint16_t version = get_le16(ctx->phase_status);
    switch (version) {
    case YEXTVUC_KV_PHASE_STATUS_V1:
        ctx->principal_status = get_le32(ctx->phase_status + 2);
        ctx->supplemental_status = get_le32(ctx->phase_status + 6);
        ctx->block_count = get_le32(ctx->phase_status + 10);
        if (log_level >= LOG_DETAIL) {
            log_printf("principalGEC:    0x%08x\n", ctx->principal_status);
            log_printf("supplementalGEC: 0x%08x\n", ctx->supplemental_status);
        }
        break;
    case YEXTVUC_KV_PHASE_STATUS_V2: {
        // For example, 1024 bytes give 2 blocks, while 1025 give 2 plus 1 for the remainder, so 3.
        uint32_t byte_count = get_le32(ctx->phase_status + 2);
        // Rounded up without adding first, so a byte count near 4 GiB cannot wrap.
        ctx->block_count = byte_count / YEXTVUC_KV_SECTOR + (byte_count % YEXTVUC_KV_SECTOR != 0);
        break;
    }
    default:
        return ERROR_SET(ctx->err, ERROR_CODE_NOT_SUPPORTED, version,
                         "version 0x%04x not supported", version);
    }
    log_block_count(ctx);
    return error_clear(ctx->err);
}

// Clears the whole context, so the caller may pass it uninitialized, but must not pass one that
// still owns an answer buffer, as its pointer would be lost. The level decides only for ATA; a
// SCSI drive gets level 5 whatever was passed. After a failure the ops are null and must not be
// called.
int yextvuc_kv_vsc_initialize_cmd(error_record* err, yadl_dev* dev, uint16_t level,
                                  yextvuc_kv_cmd_context* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->err = err;
    ctx->dev = dev;
    ctx->chunk_size = YEXTVUC_KV_CHUNK_BLOCKS;
    if (yadl_dev_is_ata(dev)) {
        if (log_level >= LOG_DETAIL)
            log_printf("initializing ATA VSC (%d)\n", static_cast<int>(level));
        if (level == 4)
            ctx->ops = ATA_LEVEL4_OPS;
        else if (level == 5)
            ctx->ops = ATA_LEVEL5_OPS;
        else
            return ERROR_SET(err, ERROR_CODE_NOT_SUPPORTED, level, "device is not supported");
        ctx->implementation_level = level;
        return error_clear(err);
    }
    if (yadl_dev_is_scsi(dev)) {
        if (log_level >= LOG_DETAIL)
            log_printf("initializing SCSI VSC\n");
        ctx->implementation_level = 5;
        ctx->ops = SCSI_OPS;
        return error_clear(err);
    }
    return ERROR_SET(err, ERROR_CODE_NOT_SUPPORTED, 0, "device is not supported");
}

// Needs a filled request and, on success, leaves a buffer in ctx->data that the caller must
// release with the cleanup function. An earlier answer has to be released first, because its
// pointer is overwritten here. An empty answer still succeeds, with a non-null pointer and
// data_len 0.
int yextvuc_kv_vsc_execute_data_in_command(yextvuc_kv_cmd_context* ctx) {
    if (ctx->ops.send_request(ctx))
        return 1;
    const uint32_t total = ctx->block_count;
    // The drive's own word sizes the buffer: a count beyond what the channel can
    // answer is a broken phase status, refused before anything is allocated.
    if (total > YEXTVUC_KV_MAX_BLOCK_COUNT)
        return ERROR_SET(ctx->err, ERROR_CODE_GENERAL, total,
                         "vsc answer of %u blocks exceeds the channel's %u", total,
                         YEXTVUC_KV_MAX_BLOCK_COUNT);
    const uint32_t total_len = total * YEXTVUC_KV_SECTOR;
    // One extra byte keeps an empty answer from asking the allocator for nothing.
    auto* buffer = static_cast<uint8_t*>(yextvuc_kv_calloc(total_len + 1, 1));
    if (buffer == nullptr) {
        ctx->data = nullptr;
        ctx->data_len = 0;
        return ERROR_SET(ctx->err, ERROR_CODE_GENERAL, 0, "out of memory");
    }
    if (log_level >= LOG_DETAIL)
        log_printf("allocated %u bytes at %p\n", total_len, static_cast<void*>(buffer));
    ctx->data = buffer;
    ctx->data_len = total_len;

    const uint32_t chunk_size = ctx->chunk_size == 0 ? YEXTVUC_KV_CHUNK_BLOCKS : ctx->chunk_size;
    // With 300 blocks and a chunk size of 128, the passes move 128, 128 and 44 blocks at byte
    // offsets 0, 65536 and 131072. chunk is never 0 inside the loop, so b always advances.
    for (uint32_t b = 0; b < total;) {
        uint32_t chunk = min_u32(chunk_size, total - b);
        ctx->data = buffer + static_cast<size_t>(b) * YEXTVUC_KV_SECTOR;
        ctx->data_len = chunk * YEXTVUC_KV_SECTOR;
        ctx->block_count = chunk;
        // A buffer read resumes where the last chunk ended; SMART logs ignore it and
        // stream the answer on their own.
        ctx->buffer_offset = b * YEXTVUC_KV_SECTOR;
        if (ctx->ops.data_in_chunk(ctx)) {
            // ctx->data may point into the middle of the buffer by now, and std::free accepts only
            // the address the allocator returned.
            ctx->data = buffer;
            ctx->data_len = total_len;
            ctx->buffer_offset = 0;
            yextvuc_kv_vsc_cleanup_data_in_command(ctx);
            return 1;
        }
        b += chunk;
    }
    // The loop left the context describing its last chunk. Callers expect the whole answer, and
    // the cleanup function needs the start of the buffer.
    ctx->data = buffer;
    ctx->data_len = total_len;
    ctx->block_count = total;
    ctx->buffer_offset = 0;
    return error_clear(ctx->err);
}

// Nulling the pointer lets this run again after a failed command has already released its buffer,
// as yextvuc_kv_vsc_execute_vsc_id does.
void yextvuc_kv_vsc_cleanup_data_in_command(yextvuc_kv_cmd_context* ctx) {
    if (ctx->data != nullptr) {
        if (log_level >= LOG_DETAIL)
            log_printf("free %u bytes at %p\n", ctx->data_len, static_cast<void*>(ctx->data));
        std::free(ctx->data);
    }
    ctx->data = nullptr;
    ctx->data_len = 0;
}

int yextvuc_kv_vsc_execute_vsc_id(error_record* err, yadl_dev* dev, uint8_t* dst,
                                  uint32_t dst_size) {
    if (!yadl_dev_is_ata(dev))
        return ERROR_SET(err, ERROR_CODE_NOT_SUPPORTED, 0, "not supported on this interface");

    uint8_t identify[ATA_IDENTIFY_SIZE] = {};
    if (yextata_execute_identify(err, dev, identify, sizeof identify))
        return 1;
    uint16_t level = 0;
    if (yextvuc_kv_identify_parse_vsc_implementation_level(err, &level, identify, sizeof identify))
        return 1;
    // Levels below 4 pass this test but are turned down by yextvuc_kv_vsc_initialize_cmd, so only
    // level 4 goes on.
    if (level > 4)
        return ERROR_SET(err, ERROR_CODE_NOT_SUPPORTED, level,
                         "vsc implementation level (%d) must be <= 4", static_cast<int>(level));

    yextvuc_kv_cmd_context ctx;
    if (yextvuc_kv_vsc_initialize_cmd(err, dev, level, &ctx))
        return 1;
    if (ctx.ops.enable(&ctx)) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to enable vsc\n");
        return 1;
    }

    std::memset(ctx.phase_status, 0, sizeof ctx.phase_status);
    fill_request(&ctx, YEXTVUC_KV_VSCID_ACTION_CODE, YEXTVUC_KV_VSCID_FUNCTION_CODE);

    int rc = yextvuc_kv_vsc_execute_data_in_command(&ctx);
    // Saved now because the cleanup sets ctx.data_len to 0, and the length test comes after it.
    uint32_t answer_len = ctx.data_len;
    // The copy happens before the length test, so dst may be changed even when the call fails. A
    // dst longer than the answer ends in zeros, and a shorter one gets only the beginning. Answers
    // are whole sectors, so an empty one fails the 368-byte minimum and a single block of 512
    // bytes meets it.
    if (rc == 0 && dst_size > 0) {
        std::memset(dst, 0, dst_size);
        std::memcpy(dst, ctx.data, min_u32(dst_size, answer_len));
    }
    yextvuc_kv_vsc_cleanup_data_in_command(&ctx);
    // The parsers read the answer as far as the global product id; a drive that
    // answered less would leave zeros there that look like a real identity.
    if (rc == 0 && answer_len < YEXTVUC_KV_VSCID_MIN_ANSWER)
        rc = ERROR_SET(err, ERROR_CODE_GENERAL, answer_len,
                       "vsc identify answer of %u bytes is shorter than %u", answer_len,
                       YEXTVUC_KV_VSCID_MIN_ANSWER);

    if (rc != 0) {
        // The drive must leave vendor mode whatever happened, but the failure the
        // caller sees is the first one.
        error_record scratch{};
        // ctx.err is redirected so that disable, which reports through it, cannot replace the
        // first error in err.
        ctx.err = &scratch;
        ctx.ops.disable(&ctx);
        return 1;
    }
    // A drive left in vendor mode counts as a failure, even though dst already holds the full
    // answer.
    if (ctx.ops.disable(&ctx)) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to disable vsc\n");
        return 1;
    }
    return error_clear(err);
}
