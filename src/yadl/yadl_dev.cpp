// Above the transports: the discovery passes a flag word runs, cleaning up, copying,
// opening and closing a record whatever reaches it, and the probe chain that chooses a
// record's access interface.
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

namespace {
constexpr const char* kv_source = "yadl/yadl_dev";

void log_no_memory(const char* function) {
    if (log_level >= LOG_DETAIL)
        log_printf("%s: failed to allocate memory", function);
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

void yadl_dev_enumerate_flags(yadl_dev_enumeration* list, uint32_t flags) {
    if (!yadl_dev_enumeration_start(list)) {
        log_no_memory(__func__);
        return;
    }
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

int yadl_dev_get_disk_number(error_record* err, uint32_t* out, const yadl_dev* dev) {
    if (yadl_dev_is_rste(dev) && dev->rste.disk_number != 0xFFFFFFFFu) {
        *out = dev->rste.disk_number;
        return error_clear(err);
    }
    // The name field is fixed-size; read it through a terminated copy.
    char name[sizeof dev->name + 1] = {};
    std::memcpy(name, dev->name, sizeof dev->name);
    if (std::strstr(name, "disk") == nullptr)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0, "invalid device %s - not a disk", name);
    unsigned number = 0;
    if (std::sscanf(name, "disk%u", &number) != 1)
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0,
                         "failed to scan disk number from device name - %s", name);
    *out = number;
    return error_clear(err);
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
