#pragma once
// One factory per driver kind. The machine builds each controller's driver through
// the table in drivers.cpp; adding a driver is one factory and one row there.
#include <memory>

#include "sim/drivers/driver.h"
#include "sim/drives/drives.h"

namespace kvsim {

std::unique_ptr<Driver> make_inbox_nvme_driver(Controller& c, const Environment& env);
std::unique_ptr<Driver> make_kv_nvme_port_driver(Controller& c, const Environment& env);
std::unique_ptr<Driver> make_inbox_ahci_driver(Controller& c, const Environment& env);
std::unique_ptr<Driver> make_intel_rst_driver(Controller& c, const Environment& env);
std::unique_ptr<Driver> make_sas_hba_driver(Controller& c, const Environment& env);
std::unique_ptr<Driver> make_usb_bridge_driver(Controller& c, const Environment& env);
std::unique_ptr<Driver> make_intel_rste_driver(Controller& c, const Environment& env);
std::unique_ptr<Driver> make_csmi_sas_driver(Controller& c, const Environment& env);

// The driver for a controller kind; throws MachineError for an unknown kind.
std::unique_ptr<Driver> make_driver(Controller& c, const Environment& env);

} // namespace kvsim
