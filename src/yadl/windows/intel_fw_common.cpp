#include "yadl/windows/intel_fw_common.h"

#include <cinttypes>

#include "common/log.h"
#include "win/win.h"

namespace {
constexpr const char* kv_source = "yadl/windows/intel_fw_common";

// SRB_IO_CONTROL, then the interface's own addressing bytes, then the
// FIRMWARE_REQUEST_BLOCK, then the firmware structure the block points at.
constexpr uint32_t SRB_HEADER_LENGTH = 0;
constexpr uint32_t SRB_SIGNATURE = 4;
constexpr uint32_t SRB_TIMEOUT = 12;
constexpr uint32_t SRB_CONTROL_CODE = 16;
constexpr uint32_t SRB_RETURN_CODE = 20;
constexpr uint32_t SRB_LENGTH = 24;
constexpr uint32_t SRB_SIZE = 28;
constexpr uint32_t REQ_VERSION = 28;
constexpr uint32_t REQ_PATH_ID = 29;
constexpr uint32_t REQ_TGT_ID = 30;
constexpr uint32_t REQ_LUN = 31;
constexpr uint32_t BLOCK_VERSION = 32;
constexpr uint32_t BLOCK_SIZE = 36;
constexpr uint32_t BLOCK_FUNCTION = 40;
constexpr uint32_t BLOCK_FLAGS = 44;
constexpr uint32_t BLOCK_DATA_OFFSET = 48;
constexpr uint32_t BLOCK_DATA_LENGTH = 52;
constexpr uint32_t FW = 56; // the firmware structure

constexpr uint32_t INTEL_FW_CONTROL_CODE = 0xF0000040u;
constexpr uint32_t FUNCTION_GET_INFO = 1;
constexpr uint32_t FUNCTION_DOWNLOAD = 2;
constexpr uint32_t FUNCTION_ACTIVATE = 3;

constexpr uint32_t ACTIVATE_SIZE = FW + 12;
constexpr uint32_t DOWNLOAD_HEADER_SIZE = FW + 32;
constexpr uint32_t INFO_SLOT_ENTRY = FW + 24; // first slot entry, 24 bytes each
constexpr uint32_t INFO_SLOT_ENTRY_SIZE = 24;
constexpr uint32_t INFO_MAX_SLOTS = 32;
constexpr uint32_t INFO_SIZE = INFO_SLOT_ENTRY + INFO_MAX_SLOTS * INFO_SLOT_ENTRY_SIZE;
static_assert(INFO_SIZE == 848);
constexpr uint32_t INFO_TIMEOUT_S = 30;

void fill_header(win_request& r, const yadl_scsi_address* addr, uint32_t timeout_s,
                 uint32_t function, uint32_t flags) {
    r.put32(SRB_HEADER_LENGTH, SRB_SIZE);
    r.put_bytes(SRB_SIGNATURE, "IntelFw ", 8);
    r.put32(SRB_TIMEOUT, timeout_s);
    r.put32(SRB_CONTROL_CODE, INTEL_FW_CONTROL_CODE);
    r.put32(SRB_LENGTH, r.size() - SRB_SIZE);
    r.put8(REQ_VERSION, 1);
    r.put8(REQ_PATH_ID, addr->PathId);
    r.put8(REQ_TGT_ID, addr->TargetId);
    r.put8(REQ_LUN, addr->Lun);
    r.put32(BLOCK_VERSION, 1);
    r.put32(BLOCK_SIZE, 24);
    r.put32(BLOCK_FUNCTION, function);
    r.put32(BLOCK_FLAGS, flags);
    r.put32(BLOCK_DATA_OFFSET, FW);
    r.put32(BLOCK_DATA_LENGTH, r.size() - FW);
}

} // namespace

win_request intel_fw_build_activate(const yadl_scsi_address* addr, uint32_t timeout_s,
                                    uint32_t flags, uint8_t slot) {
    win_request r(ACTIVATE_SIZE);
    if (!r.ok())
        return r;
    fill_header(r, addr, timeout_s, FUNCTION_ACTIVATE, flags);
    r.put32(FW + 0, 1);  // STORAGE_FIRMWARE_ACTIVATE.Version
    r.put32(FW + 4, 12); // .Size
    r.put8(FW + 8, slot);

    if (log_level >= LOG_DEBUG) {
        log_printf("intel activate command\n");
        log_printf("    srb->HeaderLength:             %xh\n", r.get32(SRB_HEADER_LENGTH));
        log_printf("    srb->ControlCode:              %xh\n", r.get32(SRB_CONTROL_CODE));
        log_printf("    srb->Timeout:                  %xh\n", r.get32(SRB_TIMEOUT));
        log_printf("    srb->Length:                   %xh\n", r.get32(SRB_LENGTH));
        log_printf("    fwreq->version:                %xh\n", r.get8(REQ_VERSION));
        log_printf("    fwreq->block.Version:          %xh\n", r.get32(BLOCK_VERSION));
        log_printf("    fwreq->block.Size:             %xh\n", r.get32(BLOCK_SIZE));
        log_printf("    fwreq->block.Function:         %xh\n", r.get32(BLOCK_FUNCTION));
        log_printf("    fwreq->block.Flags:            %xh\n", r.get32(BLOCK_FLAGS));
        log_printf("    fwreq->block.DataBufferOffset: %xh\n", r.get32(BLOCK_DATA_OFFSET));
        log_printf("    fwreq->block.DataBufferLength: %xh\n", r.get32(BLOCK_DATA_LENGTH));
        log_printf("    fwreq->path_id:                %xh\n", r.get8(REQ_PATH_ID));
        log_printf("    fwreq->tgt_id:                 %xh\n", r.get8(REQ_TGT_ID));
        log_printf("    fwreq->lun:                    %xh\n", r.get8(REQ_LUN));
        log_printf("    fwact->Version:                %xh\n", r.get32(FW + 0));
        log_printf("    fwact->Size:                   %xh\n", r.get32(FW + 4));
        log_printf("    fwact->SlotToActivate:         %xh\n", r.get8(FW + 8));
        log_hex_dump("irst activate command raw", r.data(), r.size());
    }
    return r;
}

win_request intel_fw_build_download(const yadl_scsi_address* addr, uint32_t timeout_s,
                                    uint32_t flags, const void* chunk, uint32_t chunk_len,
                                    uint64_t offset) {
    win_request r(uint64_t{DOWNLOAD_HEADER_SIZE} + chunk_len);
    if (!r.ok())
        return r;
    fill_header(r, addr, timeout_s, FUNCTION_DOWNLOAD, flags);
    // STORAGE_FIRMWARE_DOWNLOAD in its version-2 form; the driver picks the slot.
    r.put32(FW + 0, 2);
    r.put32(FW + 4, 32);
    r.put64(FW + 8, offset);
    r.put64(FW + 16, chunk_len);
    r.put8(FW + 24, 0xFF);
    r.put32(FW + 28, 0); // ImageSize
    if (chunk != nullptr)
        r.put_bytes(DOWNLOAD_HEADER_SIZE, chunk, chunk_len);

    if (log_level >= LOG_DEBUG) {
        log_printf("irst download command\n");
        log_printf("    fwbuf->srb_io_ctrl.HeaderLength:     %xh\n", r.get32(SRB_HEADER_LENGTH));
        log_printf("    fwbuf->srb_io_ctrl.ControlCode:      %xh\n", r.get32(SRB_CONTROL_CODE));
        log_printf("    fwbuf->srb_io_ctrl.Timeout:          %xh\n", r.get32(SRB_TIMEOUT));
        log_printf("    fwbuf->srb_io_ctrl.Length:           %xh\n", r.get32(SRB_LENGTH));
        log_printf("    fwbuf->block.version:                %xh\n", r.get8(REQ_VERSION));
        log_printf("    fwbuf->block.block.Version:          %xh\n", r.get32(BLOCK_VERSION));
        log_printf("    fwbuf->block.block.Size:             %xh\n", r.get32(BLOCK_SIZE));
        log_printf("    fwbuf->block.block.Function:         %xh\n", r.get32(BLOCK_FUNCTION));
        log_printf("    fwbuf->block.block.Flags:            %xh\n", r.get32(BLOCK_FLAGS));
        log_printf("    fwbuf->block.block.DataBufferOffset: %xh\n", r.get32(BLOCK_DATA_OFFSET));
        log_printf("    fwbuf->block.block.DataBufferLength: %xh\n", r.get32(BLOCK_DATA_LENGTH));
        log_printf("    fwbuf->block.path_id:                %xh\n", r.get8(REQ_PATH_ID));
        log_printf("    fwbuf->block.tgt_id:                 %xh\n", r.get8(REQ_TGT_ID));
        log_printf("    fwbuf->block.lun:                    %xh\n", r.get8(REQ_LUN));
        log_printf("    fwbuf->download.Version:             %xh\n", r.get32(FW + 0));
        log_printf("    fwbuf->download.Size:                %xh\n", r.get32(FW + 4));
        log_printf("    fwbuf->download.Offset:              %" PRIx64 "h\n", r.get64(FW + 8));
        log_printf("    fwbuf->download.BufferSize:          %" PRIx64 "h\n", r.get64(FW + 16));
        log_printf("    fwbuf->download.Slot:                %xh\n", r.get8(FW + 24));
        log_hex_dump("beginning of irst download command raw", r.data(),
                     r.size() < 4096 ? r.size() : 4096);
    }
    return r;
}

uint32_t intel_fw_srb_return_code(const win_request& request) {
    return request.get32(SRB_RETURN_CODE);
}

int intel_fw_get_active_slot(error_record* err, win::HANDLE rst_handle,
                             const yadl_scsi_address* addr, uint8_t* slot) {
    win_request r(INFO_SIZE);
    if (!r.ok())
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "could not alloc %u bytes to capture active slot", INFO_SIZE);
    fill_header(r, addr, INFO_TIMEOUT_S, FUNCTION_GET_INFO, 0);
    r.put32(FW + 0, 2);  // STORAGE_FIRMWARE_INFO version-2 form
    r.put32(FW + 4, 24); // its header size

    win::DWORD returned = 0;
    if (!win::DeviceIoControl(rst_handle, win::IOCTL_SCSI_MINIPORT, r.data(), r.size(), r.data(),
                              r.size(), &returned, nullptr))
        return ERROR_SET(err, ERROR_CODE_GENERAL, win::GetLastError(),
                         "failed to capture firmware info structure v2");
    const uint32_t rc = intel_fw_srb_return_code(r);
    if (rc != 0)
        return ERROR_SET(err, ERROR_CODE_GENERAL, rc,
                         "failed to capture firmware info structure v2 - srb failed");

    const uint8_t slot_count = r.get8(FW + 9);
    const uint8_t active = r.get8(FW + 10);
    if (log_level >= LOG_DETAIL) {
        log_printf("shared fw: %u\n", r.get8(FW + 12));
        log_printf("active slot: %u\n", active);
        log_printf("pending active slot: %u\n", r.get8(FW + 11));
        log_printf("alignment: %u\n", r.get32(FW + 16));
        log_printf("max: %u\n", r.get32(FW + 20));
        // The driver's count is not trusted beyond the entries the buffer holds.
        const uint32_t shown = slot_count < INFO_MAX_SLOTS ? slot_count : INFO_MAX_SLOTS;
        for (uint32_t i = 0; i < shown; ++i) {
            const uint32_t e = INFO_SLOT_ENTRY + i * INFO_SLOT_ENTRY_SIZE;
            log_printf("slot %u (%d): rev %.16s, ro %u\n", r.get8(e), static_cast<int>(i),
                       reinterpret_cast<const char*>(r.data() + e + 8), r.get8(e + 1));
        }
    }
    if (slot_count == 0)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0, "unable to find active firmware slot");
    *slot = active;
    if (log_level >= LOG_DETAIL)
        log_printf("active slot %u\n", active);
    return error_clear(err);
}
