#pragma once
// The requests every disk answers, whatever driver owns it: the storage device
// number, the storage device descriptor, the SCSI address, and SCSI pass-through
// decoded into a ScsiIo for the target behind the disk. Drivers derive from this and
// handle their own requests first.
#include "sim/core.h"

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
    // The controller this driver serves (set by the factory).
    Controller* controller_ = nullptr;

public:
    void attach(Controller* c) { controller_ = c; }
};

} // namespace kvsim
