// A SAS/RAID controller whose driver speaks CSMI on its SCSI port: its disks answer as
// a SAS HBA's do, and the port answers driver, phy and RAID information and carries
// ATA commands to the SATA drives on its phys by STP pass-through.
#include "sim/drivers/csmi.h"
#include "sim/drivers/drivers.h"
#include "sim/drivers/scsi_port_driver.h"
#include "sim/layouts/scsi.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {
namespace {

class CsmiSasDriver : public ScsiPortDriver {
  public:
    explicit CsmiSasDriver(Controller& c)
        : ScsiPortDriver(c, "csmi_sas", layout::kBusTypeSas, true),
          model_(c.raid ? c.raid : std::make_shared<RaidModel>()) {
        who_.name = "lsi_sas3";
        who_.description = "Korvale test SAS3 RAID controller (CSMI)";
        who_.sas_address = {0x50, 0x0A, 0x09, 0x80, 0x00, 0x00, 0x00, 0x01};
    }

  protected:
    bool ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) override {
        if (t.kind == OpenTarget::Kind::StoragePort && r.code == win::IOCTL_SCSI_MINIPORT) {
            SrbRequest q;
            error = srb_read(r, q);
            if (error == win::ERROR_SUCCESS && !csmi_request(*model_, who_, r, q, error))
                error = win::ERROR_INVALID_FUNCTION;
            return true;
        }
        return ScsiPortDriver::ioctl_own(t, r, error);
    }

  private:
    std::shared_ptr<RaidModel> model_;
    CsmiIdentity who_;
};

} // namespace

std::unique_ptr<Driver> make_csmi_sas_driver(Controller& c, const Environment&) {
    return std::make_unique<CsmiSasDriver>(c);
}

} // namespace kvsim
