/*
 * Fills a caller's list with the drives found and, as a separate step, removes duplicate records
 * from it. Scanning walks a temporary enumeration, drops records that fail the probe or the
 * interface filter, and copies the rest. Elimination takes the rules in table order; each picks
 * keepers, compares their serial numbers with other records and removes matches in place. The scan
 * does not start the elimination, so a caller that wants it calls it afterwards on the filled
 * list.
 */
#include "scan/yextscan.h"

#include <cstring>

#include "common/log.h"
#include "yadl/yadl_cmd.h"
#include "yextbasics/identification.h"

namespace {

constexpr const char* kv_source = "scan/yextscan";
constexpr uint32_t SERIAL_SIZE = 41;

// A serial number for comparing records. An empty one counts as unreadable: two
// different drives that both report none would otherwise be taken for one, and the
// second would silently never be updated.
int read_serial(error_record* err, yadl_dev* dev, char (&serial)[SERIAL_SIZE]) {
    if (yextbasics_get_serial(err, dev, serial, SERIAL_SIZE))
        return 1;
    if (serial[0] == '\0')
        return ERROR_SET(err, ERROR_CODE_GENERAL, 0, "device %s reports no serial number",
                         dev->name);
    return error_clear(err);
}

// A record stays if at least one requested kind fits it. One that fits none of the four is dropped
// even when all flags are set, as they are for yextscan_scan.
bool keep_record(const yadl_dev* dev, uint32_t include_nvme, uint32_t include_scsi,
                 uint32_t include_ata, uint32_t include_usb_hub) {
    return (yadl_dev_is_nvme(dev) && include_nvme) || (yadl_dev_is_scsi(dev) && include_scsi) ||
           (yadl_dev_is_ata(dev) && include_ata) || (yadl_dev_is_usb_hub(dev) && include_usb_hub);
}

// One elimination rule: which records may keep, which may go, and what each says.
struct Rule {
    const char* start_message; // null: none
    bool rste_logging;         // the RSTe rule logs its own way through the loops
    // Null when the record qualifies; otherwise what it is not ("DISK", "SCSI", ...).
    const char* (*keeper_refusal)(const yadl_dev* k);
    // Same convention: null when the record may be removed, otherwise the word for the log.
    const char* (*duplicate_refusal)(const yadl_dev* d);
    bool check_ata_of_scsi; // an ATA duplicate needs an ATA keeper
    bool take_disk_number;  // the keeper inherits the duplicate's disk number
};

const char* not_disk(const yadl_dev* k) {
    return yadl_dev_is_disk(k) ? nullptr : "DISK";
}
const char* not_csmi(const yadl_dev* d) {
    return yadl_dev_is_csmi(d) ? nullptr : "CSMI";
}
const char* not_csmi_raid_member(const yadl_dev* k) {
    if (!yadl_dev_is_csmi(k))
        return "CSMI";
    return yadl_dev_is_raid_member(k) ? nullptr : "RAID member";
}
const char* not_ata(const yadl_dev* k) {
    return yadl_dev_is_ata(k) ? nullptr : "ATA";
}
const char* not_scsi(const yadl_dev* d) {
    return yadl_dev_is_scsi(d) ? nullptr : "SCSI";
}
const char* not_rste_nvme(const yadl_dev* k) {
    return yadl_dev_is_rste(k) && yadl_dev_is_nvme(k) ? nullptr : "Intel RSTe NVMe";
}

// Order matters, since each rule sees the list the one before it left. In the second rule a RAID
// member also passes as a duplicate, so of two CSMI members with the same serial the one earlier
// in the list stays.
const Rule rules[] = {
    {"eliminating duplicate CSMI interfaces of DISK interfaces\n", false, not_disk, not_csmi, true,
     false},
    {"eliminating duplicate CSMI interfaces to prefer RAID members\n", false, not_csmi_raid_member,
     not_csmi, false, false},
    {"eliminating duplicate SCSI interfaces of ATA devices\n", false, not_ata, not_scsi, false,
     false},
    {nullptr, true, not_rste_nvme, not_scsi, false, true},
};

// Tries the records in turn as keeper and, for one that qualifies, searches the whole list for its
// serial. Both loops read the count afresh because removals shrink it.
void run_rule(yextscan_device_list* list, const Rule& rule) {
    if (rule.start_message && log_level >= LOG_DETAIL)
        log_printf("%s", rule.start_message);
    for (uint32_t idx = 0; idx < list->count; ++idx) {
        yadl_dev* k = &list->devices[idx];
        // The keeper test's predicates log their own detail lines, after this one.
        if (!rule.rste_logging && log_level >= LOG_DETAIL)
            log_printf("scanning device %u (%s)\n", idx, k->name);
        const char* refusal = rule.keeper_refusal(k);
        if (rule.rste_logging && !refusal && log_level >= LOG_DETAIL)
            log_printf("check for duplicates of Intel RSTe NVMe device %u (%s)\n", idx, k->name);
        if (refusal) {
            if (log_level >= LOG_DETAIL)
                log_printf("device %u (%s) is not %s\n", idx, k->name, refusal);
            continue;
        }
        error_record err{};
        char serial[SERIAL_SIZE];
        // Without a serial nothing can be matched, so the record is passed over as keeper but
        // stays in the list.
        if (read_serial(&err, k, serial)) {
            if (log_level >= LOG_INFO) {
                log_printf("failed to capture serial of device %u (%s)\n", idx, k->name);
                error_print(&err);
            }
            continue;
        }
        if (rule.rste_logging && log_level >= LOG_DETAIL)
            log_printf("capture serial %s for device %u (%s)\n", serial, idx, k->name);

        // Starts at 0 rather than after the keeper, because a duplicate may stand on either side
        // of it.
        for (uint32_t sidx = 0; sidx < list->count; ++sidx) {
            yadl_dev* d = &list->devices[sidx];
            if (rule.rste_logging && log_level >= LOG_DETAIL)
                log_printf("check sidx %u, other %s\n", sidx, d->name);
            if (sidx == idx) {
                if (rule.rste_logging && log_level >= LOG_DETAIL)
                    log_printf("sidx == idx, skip\n");
                continue;
            }
            // The kind tests come first, so a serial is read only for records that could be
            // removed.
            const char* drefusal = rule.duplicate_refusal(d);
            if (drefusal) {
                if (log_level >= LOG_DETAIL)
                    log_printf("device %u (%s) is not %s\n", sidx, d->name, drefusal);
                continue;
            }
            // With a disk keeper that is not ATA, an ATA record reached through CSMI stays listed
            // even if the serials would match.
            if (rule.check_ata_of_scsi && yadl_dev_is_ata(d) && !yadl_dev_is_ata(k)) {
                if (log_level >= LOG_DETAIL)
                    log_printf("device %u (%s) is ATA, but device %u (%s) is SCSI\n", sidx, d->name,
                               idx, k->name);
                continue;
            }
            char sserial[SERIAL_SIZE];
            if (read_serial(&err, d, sserial)) {
                if (log_level >= LOG_INFO) {
                    log_printf("failed to capture sserial of device %u (%s)\n", sidx, d->name);
                    error_print(&err);
                }
                continue;
            }
            if (log_level >= LOG_DETAIL) {
                log_printf("serial for device %u (%s) - %s\n", idx, k->name, serial);
                log_printf("sserial for device %u (%s) - %s\n", sidx, d->name, sserial);
            }
            if (std::strncmp(serial, sserial, SERIAL_SIZE) != 0)
                continue;
            // Has to happen before the removal, which cleans up the duplicate and reuses its slot.
            // If the number cannot be read, the keeper's stays as it was and the duplicate is
            // still removed.
            if (rule.take_disk_number) {
                uint32_t number = 0;
                if (yadl_dev_get_disk_number(&err, &number, d) == 0) {
                    k->rste.disk_number = number;
                } else if (log_level >= LOG_INFO) {
                    log_printf("Could not capture disk number from to be eliminated device %s\n",
                               d->name);
                    error_print(&err);
                }
            }
            if (log_level >= LOG_DETAIL)
                log_printf("eliminating device %u (%s)\n", sidx, d->name);
            // Taken before the call because eliminate_device steps sidx back. Removing record 0
            // wraps sidx to 0xFFFFFFFF, and a comparison made afterwards would miss that the
            // keeper moved.
            bool before_keeper = sidx < idx;
            eliminate_device(list, &sidx);
            if (before_keeper) {
                // Records behind the removed one moved down a slot. With the keeper at 3 and the
                // duplicate at 1, the keeper is now at 2, so idx and k must both follow it. The
                // outer loop then goes on with the record right after the keeper.
                --idx;
                k = &list->devices[idx];
                if (rule.rste_logging && log_level >= LOG_DETAIL)
                    log_printf("set idx back down to %u, target becomes %s\n", idx, k->name);
            }
        }
    }
}

} // namespace

int yextscan_scan(yextscan_device_list* list, uint32_t should_probe) {
    return __scan(list, should_probe, 1, 1, 1, 1, 0xFFFFFFFFu);
}

// Returns 0 in all cases, even when no drive is found or some are dropped; the outcome is in
// list->count. Flags go unchanged to the enumeration.
int __scan(yextscan_device_list* list, uint32_t should_probe, uint32_t include_nvme,
           uint32_t include_scsi, uint32_t include_ata, uint32_t include_usb_hub, uint32_t flags) {
    if (log_level >= LOG_DETAIL) {
        log_printf("yadlext __scan\n");
        log_printf("    should_probe:    %u\n", should_probe);
        log_printf("    include_nvme:    %u\n", include_nvme);
        log_printf("    include_scsi:    %u\n", include_scsi);
        log_printf("    include_ata:     %u\n", include_ata);
        log_printf("    include_usb_hub: %u\n", include_usb_hub);
        log_printf("    flags:           %xh\n", flags);
    }
    // Also sets the count to 0. Earlier records are overwritten without a clean-up, so a list in
    // use needs its records cleaned up before it is scanned into again.
    std::memset(list, 0, sizeof(*list));

    yadl_dev_enumeration enumeration{};
    yadl_dev_enumerate_flags(&enumeration, flags);
    for (uint32_t i = 0; i < enumeration.count; ++i) {
        yadl_dev* dev = &enumeration.items[i];
        if (log_level >= LOG_DETAIL)
            log_printf("enumerating device %u/%u\n", i, enumeration.count);
        // Probing comes before the interface filter, so records of unwanted kinds are probed too.
        if (should_probe) {
            error_record err{};
            if (yadl_dev_probe(&err, dev)) {
                // A discarded drive is a decision the run reports with its reason.
                if (log_level >= LOG_INFO) {
                    log_printf("device %s failed probe - discard\n", dev->name);
                    error_print(&err);
                }
                continue;
            }
        }
        if (!keep_record(dev, include_nvme, include_scsi, include_ata, include_usb_hub))
            continue;
        if (log_level >= LOG_DETAIL)
            log_printf("device %s detected\n", dev->name);
        // The list has a fixed size: a further device is dropped, never written past it.
        if (list->count >= YEXTSCAN_MAX_DEVICES) {
            if (log_level >= LOG_ERROR)
                log_printf("device %s discarded - the device list holds at most %u devices\n",
                           dev->name, YEXTSCAN_MAX_DEVICES);
            continue;
        }
        // The copy goes into the first slot past the list, and the count rises only once it
        // succeeds. After a failed copy the next device reuses the same slot.
        if (yadl_dev_copy(&list->devices[list->count], dev)) {
            if (log_level >= LOG_DETAIL)
                log_printf("device %s failed copy - discard\n", dev->name);
            continue;
        }
        if (log_level >= LOG_DETAIL)
            log_printf("device after copy %s\n", list->devices[list->count].name);
        ++list->count;
        if (log_level >= LOG_DETAIL)
            log_printf("added device %u\n", list->count);
    }
    if (log_level >= LOG_DETAIL)
        log_printf("releasing devices from yadl device enumeration\n");
    yadl_dev_release(&enumeration);
    return 0;
}

// Needs *index below list->count; otherwise the length passed to memmove would wrap.
void eliminate_device(yextscan_device_list* list, uint32_t* index) {
    uint32_t i = *index;
    yadl_dev* d = &list->devices[i];
    if (log_level >= LOG_DETAIL)
        log_printf("discarding device %s, extra device node\n", d->name);
    yadl_dev_cleanup(d);
    // With 5 records and index 1, records 2 to 4 move down, 3 in all. For the last record the
    // length is 0 and nothing moves.
    std::memmove(&list->devices[i], &list->devices[i + 1],
                 sizeof(yadl_dev) * (list->count - i - 1));
    --list->count;
    // The move leaves the old last record in two slots; clearing the second keeps its handle from
    // being held twice.
    std::memset(&list->devices[list->count], 0, sizeof(yadl_dev));
    // Unsigned wrap at 0 is intended: the caller's loop increment brings it back to 0.
    --*index;
}

// A list with no record or just one comes out unchanged, since a record is not compared with
// itself.
void yextscan_eliminate_extra_device_nodes(yextscan_device_list* list) {
    for (const Rule& rule : rules)
        run_rule(list, rule);
}
