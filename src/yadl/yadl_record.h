#pragma once
// The device record, the enumeration list that discovery fills and the predicates that
// classify a record. The bottom of yadl: the transports and discovery passes build on it,
// so it calls nothing above it.
#include <cstdint>

#include "win/types.h"

enum : uint32_t {
    IFACE_NONE = 0,
    WINDOWS_NVME = 5,
    WINDOWS_NVME_INTEL_RST = 6,
    WINDOWS_NVME_INTEL_RSTE = 7,
    WINDOWS_NVME_KV_IUO = 8,
    WINDOWS_SCSI = 9,
    WINDOWS_SCSI_SAT_ATA = 10,
    WINDOWS_ATA = 12,
    ADAPTEC_SCSI = 13,
    ADAPTEC_ATA = 14,
    MEGARAID_SCSI = 15,
    MEGARAID_ATA = 16,
    MARVELL_NEVOX = 17,
    WINDOWS_USB_HUB = 18,
};

enum : uint32_t {
    CONN_CSMI = 1,
    CONN_DISK = 2,
    CONN_RSTE = 3,
    CONN_SES = 4,
    CONN_ADAPTEC = 5,
    CONN_MEGARAID = 6,
    CONN_USB = 7,
};

enum : uint32_t {
    DRIVER_NONE = 0,
    WINDOWS_INBOX_AHCI = 1,
    WINDOWS_INBOX_NVME = 2,
    INBOX_USB_MASS_STORAGE = 3,
    INBOX_UAS_MASS_STORAGE = 4,
    INTEL_RST = 5,
    INTEL_RSTE = 6,
    ADAPTEC_RAID = 7,
    KV_NVME = 8,
};

// SCSI_ADDRESS as the driver returns it (8 bytes).
struct yadl_scsi_address {
    uint32_t Length;
    uint8_t PortNumber; // 0xFF: no SCSI address known
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
};

struct yadl_usb_device {
    uint16_t product_id;
    uint16_t vendor_id;
    char serial[16];
};

struct yadl_dev {
    char name[256];
    uint32_t iface;
    struct {
        uint32_t type;
        uint32_t driver;
    } conn;
    win::HANDLE handle;
    char handle_path[1024];
    yadl_scsi_address scsi_addr;
    char parent_id[1024];
    uint32_t pci_bus;
    struct {
        uint8_t raid_member;
        uint8_t phy_id;
        uint8_t port_id;
        uint8_t sas_addr[8];
        uint8_t conn_rate;
    } csmi;
    uint8_t storage_desc[40];
    uint32_t disk_number;
    win::HANDLE rst_handle;
    char rst_path[256];
    struct {
        uint32_t raid_member;
        uint32_t disk_id;
        uint32_t disk_number;
    } rste;
    uint32_t lib_index;
    uint32_t lib_state;
    uint16_t marvell_pd;
    struct {
        uint32_t count;
        yadl_usb_device devices[32];
    } usb;
};

struct yadl_dev_enumeration {
    uint32_t capacity;
    uint32_t count;
    yadl_dev* items;
};

// Empties the list and gives it its first records' room; false (and no room) when that
// allocation fails.
bool yadl_dev_enumeration_start(yadl_dev_enumeration* list);
// A fresh record at the end of the list, growing it as needed; null when it cannot grow.
yadl_dev* yadl_dev_enumeration_push_back(yadl_dev_enumeration* list);
void yadl_dev_enumeration_pop_back(yadl_dev_enumeration* list);

bool yadl_dev_is_ata(const yadl_dev* dev);
bool yadl_dev_is_scsi(const yadl_dev* dev);
bool yadl_dev_is_nvme(const yadl_dev* dev);
bool yadl_dev_is_usb_hub(const yadl_dev* dev);
bool yadl_dev_is_csmi(const yadl_dev* dev);
bool yadl_dev_is_disk(const yadl_dev* dev);
bool yadl_dev_is_adaptec(const yadl_dev* dev);
bool yadl_dev_is_megaraid(const yadl_dev* dev);
bool yadl_dev_is_intel_rst(const yadl_dev* dev);
bool yadl_dev_is_rste(const yadl_dev* dev);
bool yadl_dev_is_raid_member(const yadl_dev* dev);
bool yadl_dev_is_adaptec_raid_driver(const yadl_dev* dev);
bool yadl_dev_is_inbox_nvme_driver(const yadl_dev* dev);

// The command set a device is spoken to in, for the callers that read one identity or
// firmware field by whichever set reaches the drive. The predicates are asked in this
// order and the first that answers wins: NVMe, then ATA, then SCSI. A SAT record
// (WINDOWS_SCSI_SAT_ATA) is both ATA and SCSI and is spoken to as ATA, whose IDENTIFY
// DEVICE carries the drive's own texts. Each predicate logs its own detail line, so only
// the predicates asked log, in this order.
enum yadl_command_set : uint32_t {
    YADL_COMMAND_SET_NONE,
    YADL_COMMAND_SET_NVME,
    YADL_COMMAND_SET_ATA,
    YADL_COMMAND_SET_SCSI,
};
yadl_command_set yadl_dev_command_set(const yadl_dev* dev);
