/*
 * Builds the activate and download requests for a drive behind the Intel RST driver, and asks that
 * driver which firmware slot is active. One helper writes the SRB header, the drive's address and
 * the request block; each caller then adds the firmware structure that its function code calls
 * for. The two builders only fill and log a buffer, so sending it and judging the return code stay
 * with their callers. The slot query also sends its request and reads the answer back from the
 * same buffer.
 */
#include "yadl/windows/intel_fw_common.h"

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/intel_fw_layout.h"
#include "yadl/windows/win_fw_common.h"

namespace {
constexpr const char* kv_source = "yadl/windows/intel_fw_common";

constexpr uint32_t DUMP_MAX = 4096;
// Travels inside the SRB header; DeviceIoControl itself is given IOCTL_SCSI_MINIPORT.
constexpr uint32_t INTEL_FW_CONTROL_CODE = 0xF0000040u;
constexpr uint32_t FUNCTION_GET_INFO = 1;
constexpr uint32_t FUNCTION_DOWNLOAD = 2;
constexpr uint32_t FUNCTION_ACTIVATE = 3;

constexpr uint32_t INFO_SLOT_ENTRY = IFW_FW + 24; // first slot entry, 24 bytes each
constexpr uint32_t INFO_SLOT_ENTRY_SIZE = 24;
constexpr uint32_t INFO_MAX_SLOTS = 32;
// Room for the header and 32 slot entries: 56 + 24 + 32 * 24 = 848 bytes. The last entry starts at
// 824 and ends exactly at the buffer's end.
constexpr uint32_t INFO_SIZE = INFO_SLOT_ENTRY + INFO_MAX_SLOTS * INFO_SLOT_ENTRY_SIZE;
static_assert(INFO_SIZE == 848);
constexpr uint32_t INFO_TIMEOUT_S = 30;

// Needs an allocated buffer of at least IFW_FW bytes, because the data length is whatever lies
// beyond offset 56. The 68-byte activate request gives 12, the 848-byte information query 792.
void fill_header(win_request& r, const yadl_scsi_address* addr, uint32_t timeout_s,
                 uint32_t function, uint32_t flags) {
    win_srb_fill_header(r, "IntelFw ", timeout_s, INTEL_FW_CONTROL_CODE);
    r.put8(IFW_REQ_VERSION, 1);
    r.put8(IFW_REQ_PATH_ID, addr->PathId);
    r.put8(IFW_REQ_TGT_ID, addr->TargetId);
    r.put8(IFW_REQ_LUN, addr->Lun);
    r.put32(IFW_BLOCK_VERSION, 1);
    r.put32(IFW_BLOCK_SIZE, 24);
    r.put32(IFW_BLOCK_FUNCTION, function);
    r.put32(IFW_BLOCK_FLAGS, flags);
    r.put32(IFW_BLOCK_DATA_OFFSET, IFW_FW);
    r.put32(IFW_BLOCK_DATA_LENGTH, r.size() - IFW_FW);
}

} // namespace

win_request intel_fw_build_activate(const yadl_scsi_address* addr, uint32_t timeout_s,
                                    uint32_t flags, uint8_t slot) {
    win_request r(IFW_ACTIVATE_SIZE);
    if (!r.ok())
        return r;
    fill_header(r, addr, timeout_s, FUNCTION_ACTIVATE, flags);
    r.put32(IFW_FW_ACT_VERSION, 1);
    r.put32(IFW_FW_ACT_SIZE, 12);
    r.put8(IFW_FW_ACT_SLOT, slot);

    if (log_level >= LOG_DEBUG) {
        log_printf("intel activate command\n");
        win_log_fields(r, IFW_ACTIVATE_FIELDS, "    ");
        log_hex_dump("irst activate command raw", r.data(), r.size());
    }
    return r;
}

win_request intel_fw_build_download(const yadl_scsi_address* addr, uint32_t timeout_s,
                                    uint32_t flags, const void* chunk, uint32_t chunk_len,
                                    uint64_t offset) {
    // The sum is made in 64 bits: in 32 bits a chunk length of 0xFFFFFFF0 plus 88 would wrap to
    // 72.
    win_request r(uint64_t{IFW_DOWNLOAD_HEADER_SIZE} + chunk_len);
    if (!r.ok())
        return r;
    fill_header(r, addr, timeout_s, FUNCTION_DOWNLOAD, flags);
    // STORAGE_FIRMWARE_DOWNLOAD in its version-2 form; the driver picks the slot.
    r.put32(IFW_FW_DL_VERSION, 2);
    r.put32(IFW_FW_DL_SIZE, 32);
    r.put64(IFW_FW_DL_OFFSET, offset);
    // Counts the chunk alone, while the block's data length also covers the 32-byte structure: a
    // 4096-byte chunk gives 4096 here and 4128 there, in a request of 4184 bytes.
    r.put64(IFW_FW_DL_BUFFER_SIZE, chunk_len);
    r.put8(IFW_FW_DL_SLOT, 0xFF);
    r.put32(IFW_FW_DL_IMAGE_SIZE, 0);
    if (chunk != nullptr)
        r.put_bytes(IFW_DOWNLOAD_HEADER_SIZE, chunk, chunk_len);

    if (log_level >= LOG_DEBUG) {
        log_printf("irst download command\n");
        win_log_fields(r, IFW_DOWNLOAD_FIELDS, "    ");
        log_hex_dump("beginning of irst download command raw", r.data(),
                     dump_len(r.size(), DUMP_MAX));
    }
    return r;
}

// Writes the caller's slot only on success; on each error path it keeps its old value.
int intel_fw_get_active_slot(error_record* err, win::HANDLE rst_handle,
                             const yadl_scsi_address* addr, uint8_t* slot) {
    win_request r(INFO_SIZE);
    if (!r.ok())
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "could not alloc %u bytes to capture active slot", INFO_SIZE);
    fill_header(r, addr, INFO_TIMEOUT_S, FUNCTION_GET_INFO, 0);
    r.put32(IFW_FW + 0, 2);  // STORAGE_FIRMWARE_INFO version-2 form
    r.put32(IFW_FW + 4, 24); // its header size

    win::DWORD returned = 0;
    if (!win::DeviceIoControl(rst_handle, win::IOCTL_SCSI_MINIPORT, r.data(), r.size(), r.data(),
                              r.size(), &returned, nullptr))
        return ERROR_SET(err, ERROR_CODE_GENERAL, win::GetLastError(),
                         "failed to capture firmware info structure v2");
    // A successful call only shows that the driver took the request. Its own verdict is in the SRB
    // header, so both are tested before the answer is read.
    const uint32_t rc = win_srb_return_code(r);
    if (rc != 0)
        return ERROR_SET(err, ERROR_CODE_GENERAL, rc,
                         "failed to capture firmware info structure v2 - srb failed");

    const uint8_t slot_count = r.get8(IFW_FW + 9);
    const uint8_t active = r.get8(IFW_FW + 10);
    if (log_level >= LOG_DETAIL) {
        log_printf("shared fw: %u\n", r.get8(IFW_FW + 12));
        log_printf("active slot: %u\n", active);
        log_printf("pending active slot: %u\n", r.get8(IFW_FW + 11));
        log_printf("alignment: %u\n", r.get32(IFW_FW + 16));
        log_printf("max: %u\n", r.get32(IFW_FW + 20));
        // The driver's count is not trusted beyond the entries the buffer holds.
        const uint32_t shown = slot_count < INFO_MAX_SLOTS ? slot_count : INFO_MAX_SLOTS;
        for (uint32_t i = 0; i < shown; ++i) {
            const uint32_t e = INFO_SLOT_ENTRY + i * INFO_SLOT_ENTRY_SIZE;
            // The revision fills the last 16 bytes of the 24-byte entry and may have no
            // terminator, so the precision stops the print at the entry's end.
            log_printf("slot %u (%d): rev %.16s, ro %u\n", r.get8(e), static_cast<int>(i),
                       reinterpret_cast<const char*>(r.data() + e + 8), r.get8(e + 1));
        }
    }
    // With no slots reported, the active slot number means nothing, so the query fails instead of
    // returning it.
    if (slot_count == 0)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0, "unable to find active firmware slot");
    *slot = active;
    if (log_level >= LOG_DETAIL)
        log_printf("active slot %u\n", active);
    return error_clear(err);
}
