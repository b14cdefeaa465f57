// The built-in machine used when KVSIM_MACHINE names no file: a small fleet that
// walks the tool's main paths, plus the awkward nodes discovery must live with.
#include "sim/machine/sim.h"

namespace kvsim {

// Supplies a complete machine description as JSON text, so that a machine can be built without a
// file on disk. The PCI nodes form a small tree; every controller then names one of them as its
// parent by repeating the full instance id, and carries its disks. A disk either defines its drive
// in place or names one from the top-level list by id. Nothing is parsed or checked here.
std::string default_machine_text() {
    // The raw string keeps backslashes as they stand, so each doubled pair reaches the JSON
    // parser, which makes one of it. An id changed under "pci" must change in each "parent" that
    // repeats it. 0x1E4B is quoted because JSON has no hexadecimal numbers; the drive's vendor_id
    // 7755 is the same value in decimal. Two controllers name kv-sata-ahci, so its definition
    // serves both.
    return R"({
  "comment": "The simulator's default machine: Korvale NVMe on the in-box NVMe driver, Korvale SATA on the in-box AHCI driver and behind Intel RST, a Korvale SAS drive behind a SAS HBA, the AHCI SATA drive also behind a USB SAT bridge, a drive of another maker on a controller whose description no driver table knows.",
  "release": "10",
  "pci": [
    {"instance_id": "ACPI\\PNP0A08\\0", "bus": 0},
    {"instance_id": "PCI\\VEN_8086&DEV_A110&SUBSYS_72708086&REV_F0\\3&11583659&0&E0", "bus": 0},
    {"instance_id": "PCI\\VEN_1E4B&DEV_0A01&SUBSYS_00011E4B&REV_01\\4&1C3A2F05&0&00E0", "parent": "PCI\\VEN_8086&DEV_A110&SUBSYS_72708086&REV_F0\\3&11583659&0&E0", "bus": 2, "description": "Korvale PCIe Switch Upstream Port"},
    {"instance_id": "PCI\\VEN_8086&DEV_A111&SUBSYS_72708086&REV_F0\\3&11583659&0&E1", "bus": 0},
    {"instance_id": "PCI\\VEN_8086&DEV_A112&SUBSYS_72708086&REV_F0\\3&11583659&0&E2", "bus": 0}
  ],
  "drives": [
    {"kind": "ata", "id": "kv-sata-ahci", "model": "KORVALE KV-S500 480GB", "serial": "KV2403S50000417", "firmware": "KS500B07"}
  ],
  "controllers": [
    {"kind": "inbox_nvme", "vendor_id": "0x1E4B", "device_id": "0x5016",
     "parent": "PCI\\VEN_1E4B&DEV_0A01&SUBSYS_00011E4B&REV_01\\4&1C3A2F05&0&00E0",
     "disks": [{"drive": {"kind": "nvme", "id": "kv-nvme", "model": "KORVALE KV-N800 960GB", "serial": "KV2412N80000123", "firmware": "KN800A12", "vendor_id": 7755}}]},
    {"kind": "inbox_ahci", "parent": "PCI\\VEN_8086&DEV_A111&SUBSYS_72708086&REV_F0\\3&11583659&0&E1",
     "disks": [{"drive": "kv-sata-ahci"}]},
    {"kind": "intel_rst", "parent": "PCI\\VEN_8086&DEV_A111&SUBSYS_72708086&REV_F0\\3&11583659&0&E1",
     "disks": [{"drive": {"kind": "ata", "id": "kv-sata-rst", "model": "KORVALE KV-S500 960GB", "serial": "KV2403S50000988", "firmware": "KS500B07"}}]},
    {"kind": "sas_hba", "parent": "PCI\\VEN_8086&DEV_A112&SUBSYS_72708086&REV_F0\\3&11583659&0&E2",
     "disks": [{"drive": {"kind": "scsi", "id": "kv-sas", "vendor": "KORVALE", "model": "KV-X1200 1.2TB", "serial": "KVX12000000311", "firmware": "KX12"}}]},
    {"kind": "usb_bridge", "parent": "PCI\\VEN_8086&DEV_A112&SUBSYS_72708086&REV_F0\\3&11583659&0&E2",
     "disks": [{"drive": "kv-sata-ahci"}]},
    {"kind": "inbox_ahci", "vendor_id": "0x1B21", "device_id": "0x0612", "driver_desc": "ASMedia 106x SATA Controller",
     "parent": "PCI\\VEN_8086&DEV_A112&SUBSYS_72708086&REV_F0\\3&11583659&0&E2",
     "disks": [{"drive": {"kind": "ata", "id": "other-sata", "model": "ARDENT AD-S600 512GB", "serial": "AD61C0452219", "firmware": "AD6R0102"}}]}
  ]
}
)";
}

} // namespace kvsim
