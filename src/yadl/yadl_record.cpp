// The device record, the enumeration list and the classification predicates.
#include "yadl/yadl_record.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "yadl/yadl_dev_alloc.h"

void* (*yadl_dev_calloc)(size_t count, size_t size) = std::calloc;

namespace {

constexpr uint32_t INITIAL_CAPACITY = 8;
// Never assigned, but a record carrying it still counts as Intel RST.
constexpr uint32_t IFACE_RESERVED_11 = 11;

void log_no_memory(const char* function) {
    if (log_level >= LOG_DETAIL)
        log_printf("%s: failed to allocate memory", function);
}

void init_fresh(yadl_dev* dev) {
    std::memset(dev, 0, sizeof *dev);
    dev->scsi_addr.PortNumber = 0xFF;
    dev->rste.disk_number = 0xFFFFFFFFu;
}

} // namespace

bool yadl_dev_enumeration_start(yadl_dev_enumeration* list) {
    list->count = 0;
    list->items = static_cast<yadl_dev*>(yadl_dev_calloc(INITIAL_CAPACITY, sizeof(yadl_dev)));
    if (list->items == nullptr) {
        list->capacity = 0;
        return false;
    }
    list->capacity = INITIAL_CAPACITY;
    return true;
}

yadl_dev* yadl_dev_enumeration_push_back(yadl_dev_enumeration* list) {
    if (list->count + 1 >= list->capacity) {
        // A list whose first allocation failed has no capacity to double; start it
        // afresh rather than hand out a record of a zero-sized array.
        const uint64_t wanted =
            list->capacity == 0 ? INITIAL_CAPACITY : uint64_t{2} * list->capacity;
        yadl_dev* grown = nullptr;
        if (wanted <= UINT32_MAX)
            grown = static_cast<yadl_dev*>(
                yadl_dev_calloc(static_cast<size_t>(wanted), sizeof(yadl_dev)));
        if (grown == nullptr) {
            log_no_memory(__func__);
            return nullptr;
        }
        if (list->items != nullptr) {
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

void yadl_dev_enumeration_pop_back(yadl_dev_enumeration* list) {
    if (list->count == 0)
        return;
    --list->count;
    std::memset(&list->items[list->count], 0, sizeof(yadl_dev));
}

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
    return dev->iface == WINDOWS_NVME_INTEL_RST || dev->iface == IFACE_RESERVED_11 ||
           dev->conn.driver == INTEL_RST;
}

bool yadl_dev_is_rste(const yadl_dev* dev) {
    return dev->iface == WINDOWS_NVME_INTEL_RSTE || dev->conn.driver == INTEL_RSTE;
}

bool yadl_dev_is_raid_member(const yadl_dev* dev) {
    if (dev->conn.driver == ADAPTEC_RAID)
        return true;
    if (dev->conn.type == CONN_CSMI)
        return dev->csmi.raid_member != 0;
    if (yadl_dev_is_rste(dev))
        return dev->rste.raid_member != 0;
    return dev->iface == MARVELL_NEVOX;
}

bool yadl_dev_is_adaptec_raid_driver(const yadl_dev* dev) {
    return dev->conn.driver == ADAPTEC_RAID;
}

bool yadl_dev_is_inbox_nvme_driver(const yadl_dev* dev) {
    return dev->conn.driver == WINDOWS_INBOX_NVME;
}

yadl_command_set yadl_dev_command_set(const yadl_dev* dev) {
    if (yadl_dev_is_nvme(dev))
        return YADL_COMMAND_SET_NVME;
    if (yadl_dev_is_ata(dev))
        return YADL_COMMAND_SET_ATA;
    if (yadl_dev_is_scsi(dev))
        return YADL_COMMAND_SET_SCSI;
    return YADL_COMMAND_SET_NONE;
}
