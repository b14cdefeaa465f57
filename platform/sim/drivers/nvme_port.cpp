/*
 * Resolves a handle to the NVMe drive behind it, and builds the activation query and the SCSI
 * translation on that lookup. The constructor refuses a disk that is not an NVMe drive. The lookup
 * still gives null when no controller is attached or the disk index is out of range, and the
 * methods built on it test for that.
 */
#include "sim/drivers/nvme_port.h"

#include "win/base.h"

namespace kvsim {

NvmePortBase::NvmePortBase(Controller& c) {
    attach(&c);
    for (size_t i = 0; i < c.disks.size(); ++i)
        if (!std::dynamic_pointer_cast<NvmeDrive>(c.disks[i].drive))
            throw MachineError("controller \"" + c.kind + "\": disk " + std::to_string(i) +
                               " is not an NVMe drive");
}

std::shared_ptr<NvmeDrive> NvmePortBase::drive_ptr(const OpenTarget& t) const {
    if (!controller_)
        return nullptr;
    int index = t.kind == OpenTarget::Kind::Disk ? t.disk : 0;
    if (index < 0 || static_cast<size_t>(index) >= controller_->disks.size())
        return nullptr;
    return std::dynamic_pointer_cast<NvmeDrive>(controller_->disks[index].drive);
}

bool NvmePortBase::activates_without_reset(const OpenTarget& t) const {
    auto d = drive_ptr(t);
    if (!d)
        return false;
    std::lock_guard<std::mutex> g(d->mutex);
    return d->activation_without_reset();
}

win::DWORD NvmePortBase::driver_fault(int opcode, uint64_t bytes, bool& garbage) {
    // The same counters and lock as the common requests: one set of faults per driver.
    garbage = driver_garbage_lengths();
    return driver_command(opcode, bytes);
}

ScsiTarget* NvmePortBase::scsi_target(const OpenTarget& t) {
    if (t.kind != OpenTarget::Kind::Disk)
        return nullptr;
    auto d = drive_ptr(t);
    if (!d)
        return nullptr;
    std::lock_guard<std::mutex> g(mutex_);
    // The translation is made on first use and then kept, so later requests to the disk share one
    // object. The map owns it; the caller gets a bare pointer.
    auto& slot = translations_[t.disk];
    if (!slot)
        slot = std::make_unique<NvmeScsiTranslation>(d);
    return slot.get();
}

} // namespace kvsim
