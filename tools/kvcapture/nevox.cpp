// The drives behind Marvell NevoX controllers: the controller's vendor commands listed
// them, and its tunnel carries the identity reads to them. Each belongs to its
// controller's drive list by its physical disk id, not to its disks.
#include "kvcapture/capture_model.h"

namespace kvcapture {

void capture_nevox_drive(Capture& cap, yadl_dev* dev) {
    RaidDevice d;
    d.drive_id = cap.drive(dev, true);
    d.disk_id = dev->marvell_pd;
    if (d.drive_id.empty()) {
        cap.unseen.push_back(std::string("NevoX drive ") + dev->name +
                             ": no command of the tool reached it; not captured");
        return;
    }
    auto c = cap.controller_of(dev->parent_id, dev->conn.driver, "nvme");
    c->has_raid = true;
    c->raid.devices.push_back(d);
}

} // namespace kvcapture
