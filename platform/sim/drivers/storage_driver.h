#pragma once
// The requests every disk answers, whatever driver owns it: the storage device
// number, the storage device descriptor, the SCSI address, and SCSI pass-through
// decoded into a ScsiIo for the target behind the disk. Drivers derive from this and
// handle their own requests first.
//
// Locking: the driver-wide fault counters (Controller::driver_faults) are taken under
// driver_mutex_. Drive::identity() is called with the drive's mutex held; the target's
// scsi() is called without it (the target takes the drive's mutex itself).
#include <mutex>

#include "sim/drivers/driver.h"

namespace kvsim {

class StorageDriverBase : public Driver {
  public:
    win::DWORD ioctl(const OpenTarget& t, IoRequest& r) override;

  protected:
    // The driver's own requests. Return true when the request was handled (and set
    // `error`), false to fall through to the common requests.
    virtual bool ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) = 0;
    // What a SCSI pass-through on this disk reaches; null refuses pass-through.
    virtual ScsiTarget* scsi_target(const OpenTarget& t) = 0;
    // The bus type the descriptor reports for a disk; the drive's own by default.
    virtual uint8_t descriptor_bus_type(const Attachment& a, uint8_t drive_bus) const;
    // The controller this driver serves (set by the factory).
    Controller* controller_ = nullptr;
    // Driver-wide state of derived drivers may take this lock too.
    std::mutex driver_mutex_;

    // The attachment a disk handle refers to, or null.
    Attachment* attachment(const OpenTarget& t) const;
    // Counts one command against the driver's faults: ERROR_SUCCESS to carry it on,
    // or the error DeviceIoControl reports (the faults' error_status when set,
    // ERROR_IO_DEVICE otherwise; ERROR_DEVICE_NOT_CONNECTED once the driver is gone).
    win::DWORD driver_command(int opcode, uint64_t bytes);
    bool driver_garbage_lengths() const;

    // The common requests, for drivers that answer them on other handles too.
    win::DWORD get_device_number(const OpenTarget& t, IoRequest& r);
    win::DWORD query_property(const OpenTarget& t, IoRequest& r);
    win::DWORD enclosure_ioctl(const OpenTarget& t, IoRequest& r);
    win::DWORD get_scsi_address(const OpenTarget& t, IoRequest& r);
    win::DWORD scsi_pass_through(const OpenTarget& t, IoRequest& r);

  public:
    void attach(Controller* c) { controller_ = c; }
};

} // namespace kvsim
