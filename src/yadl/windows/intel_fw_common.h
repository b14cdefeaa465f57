#pragma once
// The Intel RST driver's firmware interface: "IntelFw " SRB_IO_CONTROL requests sent
// with IOCTL_SCSI_MINIPORT to the RST port handle and addressed to one drive by its
// SCSI path, target and LUN. The callers send the requests and judge the answers.
#include <cstdint>

#include "common/error.h"
#include "win/types.h"
#include "yadl/windows/win_request.h"
#include "yadl/yadl_record.h"

// A 68-byte activate request. Empty when it cannot be allocated.
win_request intel_fw_build_activate(const yadl_scsi_address* addr, uint32_t timeout_s,
                                    uint32_t flags, uint8_t slot);
// A download request of 88 + chunk length bytes with the chunk copied in. Empty when
// it cannot be allocated.
win_request intel_fw_build_download(const yadl_scsi_address* addr, uint32_t timeout_s,
                                    uint32_t flags, const void* chunk, uint32_t chunk_len,
                                    uint64_t offset);
// Reads the firmware information of the drive: 0 with the active slot, 1 with error
// family 1 otherwise (so a failed query reads apart from a failed transfer).
int intel_fw_get_active_slot(error_record* err, win::HANDLE rst_handle,
                             const yadl_scsi_address* addr, uint8_t* slot);
