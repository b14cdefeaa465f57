#pragma once
// Discovery of the drives behind RAID drivers on the SCSI ports \\.\Scsi0: to
// \\.\Scsi15:: CSMI end devices on phys and CSMI RAID drives, and the Intel RSTe
// volume members, pass-through and spare disks.
#include <cstdint>

#include "win/types.h"
#include "yadl/windows/win_request.h"
#include "yadl/windows/win_srb_layout.h"
#include "yadl/yadl_record.h"

void yadl_windows_enumerate_csmi(yadl_dev_enumeration* list);
void yadl_windows_enumerate_rste(yadl_dev_enumeration* list);

// The phy information of a CSMI port (the whole 2080-byte answer): 0, or 1 when the
// driver refused it.
int csmi_get_phy_info(win::HANDLE handle, win_request* phy_info);
void csmi_add_phy_devices(win::HANDLE handle, const char* port_path, uint32_t port,
                          yadl_dev_enumeration* list);
void csmi_add_raid_devices(win::HANDLE handle, const char* port_path, uint32_t port,
                           yadl_dev_enumeration* list);

void intel_rste_capture_rste_raid_volumes(win::HANDLE handle, const char* port_path, uint32_t port,
                                          yadl_dev_enumeration* list);
void intel_rste_capture_rste_passthrough_disks(win::HANDLE handle, const char* port_path,
                                               uint32_t port, yadl_dev_enumeration* list);
void intel_rste_capture_rste_spare_disks(win::HANDLE handle, const char* port_path, uint32_t port,
                                         yadl_dev_enumeration* list);
// One IOCTL_SCSI_MINIPORT request on a port, answered in its own buffer: whether
// DeviceIoControl succeeded. ReturnCode, the driver's verdict, is the caller's to read.
bool yadl_windows_miniport(win::HANDLE handle, win_request& r, win::DWORD* returned = nullptr);
// Fills the header of a CSMI request of fixed size: its signature (seven characters and
// a zero byte), the discovery time-out, the control code, ReturnCode cleared.
void csmi_fill_header(win_request& r, const char (&signature)[SRB_SIGNATURE_SIZE + 1],
                      uint32_t code);
// Fills the "NvmeRAID" header of a request of `size` bytes.
void intel_rste_populate_srb(win_request& buffer, uint32_t control_code, uint32_t size,
                             uint32_t return_code);

// Counts the drivers report that size the request buffers are capped at these before
// any multiplication, so a garbage count can neither wrap the size nor ask for
// gigabytes: a CSMI set lists at most 255 drives (its drive count is one byte), and
// no RSTe port has more disks than that either.
constexpr uint32_t CSMI_MAX_DRIVES_PER_SET = 255;
constexpr uint32_t RSTE_MAX_DISKS = 255;
// The counts that only drive a loop of requests are capped too, so a garbage count
// cannot keep the pass sending billions of requests: no controller of either kind
// holds more RAID sets or volumes than a set holds drives.
constexpr uint32_t CSMI_MAX_RAID_SETS = 255;
constexpr uint32_t RSTE_MAX_VOLUMES = 255;
// Each of those caps alone still lets sets times drives reach 65,025 records on one
// port, each with its open handles, and the CSMI match over them is quadratic. The
// scan keeps at most 128 devices in all, so one port's RAID walk has nothing to gain
// from more: it stops after the drives of this many set members (CSMI) or volume
// members (RSTe), matched or added.
constexpr uint32_t RAID_WALK_MAX_DRIVES = 128;
