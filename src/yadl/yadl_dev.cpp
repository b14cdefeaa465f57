// The device record, the enumeration list, the classification predicates and the
// probe that chooses a record's access interface.
#include "yadl/yadl_dev.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "win/setupapi.h"
#include "yadl/thirdparty/yadl_adaptec.h"
#include "yadl/thirdparty/yadl_megaraid.h"
#include "yadl/windows/yadl_ata_windows.h"
#include "yadl/windows/yadl_ata_windows_csmi.h"
#include "yadl/windows/yadl_nvme_windows.h"
#include "yadl/windows/yadl_nvme_windows_kv.h"
#include "yadl/windows/yadl_nvme_windows_rst.h"
#include "yadl/windows/yadl_scsi_windows.h"
#include "yadl/windows/yadl_windows_enumerate.h"
#include "yadl/windows/yadl_windows_enumerate_bridge.h"
#include "yadl/windows/yadl_windows_enumerate_controller.h"
#include "yadl/windows/yadl_windows_enumerate_disk.h"
#include "yadl/windows/yadl_windows_enumerate_raid.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev_alloc.h"

// The list arrays are allocated through this pointer but released with std::free, so a replacement
// must return memory that std::free accepts, or null to signal failure.
void* (*yadl_dev_calloc)(size_t count, size_t size) = std::calloc;

namespace {
constexpr const char* kv_source = "yadl/yadl_dev";

constexpr uint32_t INITIAL_CAPACITY = 8;
constexpr uint32_t DISCOVER_DISKS = 0x1;
constexpr uint32_t DISCOVER_IDE_CONTROLLERS = 0x2;
constexpr uint32_t DISCOVER_STORAGE_CONTROLLERS = 0x4;
constexpr uint32_t DISCOVER_CSMI = 0x8;
constexpr uint32_t DISCOVER_RSTE = 0x10;
constexpr uint32_t DISCOVER_SES = 0x20;
constexpr uint32_t DISCOVER_USB = 0x40;
constexpr uint32_t DISCOVER_ADAPTEC = 0x10000;
constexpr uint32_t DISCOVER_MEGARAID = 0x20000;
// Never assigned, but a record carrying it still counts as Intel RST.
constexpr uint32_t IFACE_RESERVED_11 = 11;

void log_no_memory(const char* function) {
    if (log_level >= LOG_DETAIL)
        log_printf("%s: failed to allocate memory", function);
}

// Zero is a valid port number and a valid disk number, so both fields get an all-ones value
// meaning unknown. The zero fill leaves the interface at IFACE_NONE, which yadl_dev_probe later
// tests for.
void init_fresh(yadl_dev* dev) {
    std::memset(dev, 0, sizeof *dev);
    dev->scsi_addr.PortNumber = 0xFF;
    dev->rste.disk_number = 0xFFFFFFFFu;
}

// Either mark is enough: the driver identifies the record before an interface is chosen, and the
// interface does so whatever the driver field says.
bool is_rste_device(const yadl_dev* dev) {
    return dev->iface == WINDOWS_NVME_INTEL_RSTE || dev->conn.driver == INTEL_RSTE;
}

// One row of the probe order: a nonzero answer from probe selects iface and logs line. Two rows
// may share an interface, as the direct and the CSMI ATA paths do, and then only the log tells
// them apart.
struct probe_step {
    int (*probe)(yadl_dev*);
    uint32_t iface;
    const char* line;
};

// The first probe that answers wins, so the order matters: the Intel RST and maker's
// miniport paths must be tried before the in-box NVMe path they would also satisfy,
// and the ATA paths before the SCSI translation every SATA disk also answers.
constexpr probe_step kProbeChain[] = {
    {yadl_nvme_windows_rst_probe, WINDOWS_NVME_INTEL_RST, "detected WINDOWS_NVME_INTEL_RST\n"},
    {yadl_nvme_windows_kv_probe, WINDOWS_NVME_KV_IUO, "detected WINDOWS_NVME_KV_IUO\n"},
    {yadl_nvme_windows_probe, WINDOWS_NVME, "detected WINDOWS_NVME\n"},
    {yadl_ata_windows_probe, WINDOWS_ATA, "detected WINDOWS_ATA\n"},
    {yadl_ata_windows_probe_csmi, WINDOWS_ATA, "detected WINDOWS_ATA (via CSMI)\n"},
    {yadl_scsi_windows_probe_sat, WINDOWS_SCSI_SAT_ATA, "detected WINDOWS_SCSI_SAT_ATA\n"},
    {yadl_scsi_windows_probe, WINDOWS_SCSI, "detected WINDOWS_SCSI\n"},
};

} // namespace

// Returns a reset record at the end of the list, or null with the list unchanged when memory runs
// out. Growth moves the array, so a pointer from an earlier call must not be used after a later
// one.
yadl_dev* yadl_dev_enumeration_push_back(yadl_dev_enumeration* list) {
    // Growth happens one slot early: with capacity 8, the push that finds 7 records already
    // doubles to 16, so at least one slot past the last record stays free.
    if (list->count + 1 >= list->capacity) {
        // A list whose first allocation failed has no capacity to double; start it
        // afresh rather than hand out a record of a zero-sized array.
        const uint64_t wanted =
            list->capacity == 0 ? INITIAL_CAPACITY : uint64_t{2} * list->capacity;
        yadl_dev* grown = nullptr;
        // The doubling is done in 64 bits because capacity is a 32-bit field: 0x80000000 would
        // double to 0x100000000, which is refused here and takes the same path as a failed
        // allocation.
        if (wanted <= UINT32_MAX)
            grown = static_cast<yadl_dev*>(
                yadl_dev_calloc(static_cast<size_t>(wanted), sizeof(yadl_dev)));
        if (grown == nullptr) {
            log_no_memory(__func__);
            return nullptr;
        }
        if (list->items != nullptr) {
            // Records are moved as plain bytes, handles included. The new array takes over those
            // handles, so the old one is freed without cleaning up its records.
            std::memcpy(grown, list->items, sizeof(yadl_dev) * list->count);
            std::free(list->items);
        }
        list->items = grown;
        list->capacity = static_cast<uint32_t>(wanted);
    }
    yadl_dev* dev = &list->items[list->count];
    ++list->count;
    init_fresh(dev);
    return dev;
}

// Drops the last record without any cleanup, so a handle or library it holds must be released
// beforehand. An empty list is left as it is.
void yadl_dev_enumeration_pop_back(yadl_dev_enumeration* list) {
    if (list->count == 0)
        return;
    --list->count;
    std::memset(&list->items[list->count], 0, sizeof(yadl_dev));
}

// Starts a new list and overwrites the old fields unread, so a list that still owns records must
// go through yadl_dev_release first. Each set bit adds one pass, and the passes append in the
// fixed order below: flags 0x9 lists the disks, then the CSMI devices. Callers see an allocation
// failure only as an empty list.
void yadl_dev_enumerate_flags(yadl_dev_enumeration* list, uint32_t flags) {
    list->count = 0;
    list->items = static_cast<yadl_dev*>(yadl_dev_calloc(INITIAL_CAPACITY, sizeof(yadl_dev)));
    if (list->items == nullptr) {
        list->capacity = 0;
        log_no_memory(__func__);
        return;
    }
    list->capacity = INITIAL_CAPACITY;
    if (flags & DISCOVER_DISKS)
        yadl_windows_enumerate_disk(list);
    if (flags & DISCOVER_IDE_CONTROLLERS)
        yadl_windows_enumerate_controller(&win::GUID_DEVCLASS_HDCCONTROLLER, list);
    if (flags & DISCOVER_STORAGE_CONTROLLERS)
        yadl_windows_enumerate_controller(&win::GUID_DEVCLASS_SCSIADAPTER, list);
    if (flags & DISCOVER_CSMI)
        yadl_windows_enumerate_csmi(list);
    if (flags & DISCOVER_RSTE)
        yadl_windows_enumerate_rste(list);
    if (flags & DISCOVER_SES)
        yadl_windows_enumerate_ses(list);
    if (flags & DISCOVER_USB)
        yadl_windows_enumerate_usb(list);
    if (flags & DISCOVER_ADAPTEC)
        yadl_adaptec_enumerate(list);
    if (flags & DISCOVER_MEGARAID)
        yadl_megaraid_enumerate(list);
}

// Cleans up each record before freeing the array that holds it. The fields are reset at the end,
// so a second release does nothing and push_back can start the list again.
void yadl_dev_release(yadl_dev_enumeration* list) {
    if (list->items != nullptr) {
        for (uint32_t i = 0; i < list->count; ++i) {
            if (log_level >= LOG_DETAIL)
                log_printf("cleaning up device %u/%u from enumeration\n", i, list->count);
            yadl_dev_cleanup(&list->items[i]);
        }
        if (log_level >= LOG_DETAIL)
            log_printf("freeing devices memory allocated from enumeration (%ph)\n",
                       static_cast<void*>(list->items));
        std::free(list->items);
    }
    list->capacity = 0;
    list->count = 0;
    list->items = nullptr;
}

void yadl_dev_cleanup(yadl_dev* dev) {
    if (dev == nullptr) {
        if (log_level >= LOG_ERROR)
            log_printf("invalid device - skip cleanup\n");
        return;
    }
    // Adaptec and MegaRAID records hold no handle of their own, only their library.
    if (dev->conn.type == CONN_ADAPTEC) {
        yadl_adaptec_dev_cleanup(dev);
        return;
    }
    if (dev->conn.type == CONN_MEGARAID) {
        yadl_megaraid_dev_cleanup(dev);
        return;
    }
    yadl_windows_dev_cleanup(dev);
}

// Overwrites dst without cleaning it up, so dst must not own anything beforehand. The bytes are
// copied first and the helpers then work on the copied record; when the Windows step fails, dst
// has already been changed.
int yadl_dev_copy(yadl_dev* dst, const yadl_dev* src) {
    if (dst == nullptr || src == nullptr) {
        if (log_level >= LOG_ERROR)
            log_printf("invalid dest (%p) or src (%p) pointer for device copy\n",
                       static_cast<void*>(dst), static_cast<const void*>(src));
        return 1;
    }
    std::memmove(dst, src, sizeof *dst);
    if (yadl_windows_dev_copy(dst, src) != 0)
        return 1;
    // The copy keeps its vendor library loaded after the source list is released.
    if (dst->conn.type == CONN_ADAPTEC)
        yadl_adaptec_dev_copy(dst);
    else if (dst->conn.type == CONN_MEGARAID)
        yadl_megaraid_dev_copy(dst);
    return 0;
}

// Opening an already open device succeeds without a second open, so callers need not track the
// state.
int yadl_dev_open(error_record* err, yadl_dev* dev) {
    if (yadl_windows_dev_is_open(dev))
        return error_clear(err);
    return yadl_windows_dev_open(err, dev);
}

// The outcome of the close itself is not passed on: err is cleared afterwards, and closing a
// device that is not open succeeds too.
int yadl_dev_close(error_record* err, yadl_dev* dev) {
    if (yadl_windows_dev_is_open(dev))
        yadl_windows_dev_close(err, dev);
    return error_clear(err);
}

// An RSTe record with a known disk number uses that number; otherwise it is parsed from the name,
// so "disk12" gives 12. The output is written only on success.
int yadl_dev_get_disk_number(error_record* err, uint32_t* out, const yadl_dev* dev) {
    if (is_rste_device(dev) && dev->rste.disk_number != 0xFFFFFFFFu) {
        *out = dev->rste.disk_number;
        return error_clear(err);
    }
    // The name field is fixed-size; read it through a terminated copy.
    char name[sizeof dev->name + 1] = {};
    std::memcpy(name, dev->name, sizeof dev->name);
    if (std::strstr(name, "disk") == nullptr)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0, "invalid device %s - not a disk", name);
    // The earlier search accepts "disk" anywhere in the name, but this scan needs it at the start
    // with digits after it, so a name such as "xdisk3" passes the first test and fails here.
    unsigned number = 0;
    if (std::sscanf(name, "disk%u", &number) != 1)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "failed to scan disk number from device name - %s", name);
    *out = number;
    return error_clear(err);
}

// Decided by interface alone, so the answer is false until probing or discovery has set one. SAT
// drives count as ATA here and as SCSI in yadl_dev_is_scsi.
bool yadl_dev_is_ata(const yadl_dev* dev) {
    if (log_level >= LOG_DETAIL)
        log_printf("%s: Interface %d    Connection %d\n", dev->name, static_cast<int>(dev->iface),
                   static_cast<int>(dev->conn.type));
    switch (dev->iface) {
    case WINDOWS_SCSI_SAT_ATA:
    case WINDOWS_ATA:
    case ADAPTEC_ATA:
    case MEGARAID_ATA:
        return true;
    default:
        return false;
    }
}

bool yadl_dev_is_scsi(const yadl_dev* dev) {
    switch (dev->iface) {
    case WINDOWS_SCSI:
    case WINDOWS_SCSI_SAT_ATA:
    case ADAPTEC_SCSI:
    case MEGARAID_SCSI:
        return true;
    default:
        return false;
    }
}

bool yadl_dev_is_nvme(const yadl_dev* dev) {
    switch (dev->iface) {
    case WINDOWS_NVME:
    case WINDOWS_NVME_INTEL_RST:
    case WINDOWS_NVME_INTEL_RSTE:
    case WINDOWS_NVME_KV_IUO:
    case MARVELL_NEVOX:
        return true;
    default:
        return false;
    }
}

bool yadl_dev_is_usb_hub(const yadl_dev* dev) {
    return dev->iface == WINDOWS_USB_HUB;
}
// Tests the connection rather than the interface, so a drive probed as WINDOWS_ATA through CSMI is
// true both here and in yadl_dev_is_ata.
bool yadl_dev_is_csmi(const yadl_dev* dev) {
    return dev->conn.type == CONN_CSMI;
}
bool yadl_dev_is_disk(const yadl_dev* dev) {
    return dev->conn.type == CONN_DISK;
}
bool yadl_dev_is_adaptec(const yadl_dev* dev) {
    return dev->conn.type == CONN_ADAPTEC;
}
bool yadl_dev_is_megaraid(const yadl_dev* dev) {
    return dev->conn.type == CONN_MEGARAID;
}

bool yadl_dev_is_intel_rst(const yadl_dev* dev) {
    if (log_level >= LOG_DETAIL) {
        log_printf("yadl_dev_is_intel_rst\n");
        log_printf("    iface: %xh\n", dev->iface);
        log_printf("    conn.driver: %xh\n", dev->conn.driver);
    }
    // The driver alone is enough, so a drive behind the Intel RST driver still counts when the
    // probe settled on another interface.
    return dev->iface == WINDOWS_NVME_INTEL_RST || dev->iface == IFACE_RESERVED_11 ||
           dev->conn.driver == INTEL_RST;
}

bool yadl_dev_is_rste(const yadl_dev* dev) {
    return is_rste_device(dev);
}

// The first matching test decides. The Adaptec RAID driver makes every record a member; a CSMI
// connection is judged by its own flag even if the driver is INTEL_RSTE; RSTe records use theirs.
bool yadl_dev_is_raid_member(const yadl_dev* dev) {
    if (dev->conn.driver == ADAPTEC_RAID)
        return true;
    if (dev->conn.type == CONN_CSMI)
        return dev->csmi.raid_member != 0;
    if (is_rste_device(dev))
        return dev->rste.raid_member != 0;
    return dev->iface == MARVELL_NEVOX;
}

bool yadl_dev_is_adaptec_raid_driver(const yadl_dev* dev) {
    return dev->conn.driver == ADAPTEC_RAID;
}

bool yadl_dev_is_inbox_nvme_driver(const yadl_dev* dev) {
    return dev->conn.driver == WINDOWS_INBOX_NVME;
}

// Interfaces outside all three groups, such as IFACE_NONE and WINDOWS_USB_HUB, give
// YADL_COMMAND_SET_NONE.
yadl_command_set yadl_dev_command_set(const yadl_dev* dev) {
    if (yadl_dev_is_nvme(dev))
        return YADL_COMMAND_SET_NVME;
    if (yadl_dev_is_ata(dev))
        return YADL_COMMAND_SET_ATA;
    if (yadl_dev_is_scsi(dev))
        return YADL_COMMAND_SET_SCSI;
    return YADL_COMMAND_SET_NONE;
}

// Opens the device if needed and leaves it open on return, even when no interface is found, so
// closing it is up to the caller.
int yadl_dev_probe(error_record* err, yadl_dev* dev) {
    if (log_level >= LOG_DETAIL)
        log_printf("probe device %s\n", dev->name);
    if (yadl_dev_open(err, dev) != 0)
        return 1;

    // Discovery sets these interfaces from what it found; no command decides them.
    if (dev->iface == MARVELL_NEVOX) {
        if (log_level >= LOG_DETAIL)
            log_printf("detected MARVELL_NEVOX\n");
        return error_clear(err);
    }
    if (dev->iface == WINDOWS_NVME_INTEL_RSTE) {
        if (log_level >= LOG_DETAIL)
            log_printf("detected WINDOWS_NVME_INTEL_RSTE\n");
        return error_clear(err);
    }

    // When no step answers, iface keeps the value it had on entry, so a record that arrived with
    // an interface is not rejected by the final check.
    for (const probe_step& step : kProbeChain) {
        if (step.probe(dev)) {
            dev->iface = step.iface;
            if (log_level >= LOG_DETAIL)
                log_printf("%s", step.line);
            break;
        }
    }

    // The vendor probe sets iface itself, possibly replacing the choice made by the chain. The log
    // level is tested last on purpose: placed before the probe, it would skip the probe whenever
    // detail logging is off.
    if (dev->conn.type == CONN_ADAPTEC && yadl_adaptec_probe(dev) && log_level >= LOG_DETAIL) {
        if (dev->iface == ADAPTEC_ATA)
            log_printf("detected ADAPTEC_ATA\n");
        else if (dev->iface == ADAPTEC_SCSI)
            log_printf("detected ADAPTEC_SCSI\n");
    }
    if (dev->conn.type == CONN_MEGARAID && yadl_megaraid_probe(dev) && log_level >= LOG_DETAIL) {
        if (dev->iface == MEGARAID_ATA)
            log_printf("detected MEGARAID_ATA\n");
        else if (dev->iface == MEGARAID_SCSI)
            log_printf("detected MEGARAID_SCSI\n");
    }

    // This check comes after the vendor probes because an Adaptec or MegaRAID record may get its
    // interface only there.
    if (dev->iface == IFACE_NONE)
        return ERROR_SET(err, ERROR_CODE_NO_INTERFACE, 0,
                         "unable to find a supported interface for device %s", dev->name);
    return error_clear(err);
}
