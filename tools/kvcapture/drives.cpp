// Each drive's identity and firmware state, read with the tool's own read-only
// commands: model, serial (or its pseudonym), revision, the INQUIRY vendor of a SCSI
// drive, the Identify Controller fields and the slot log of an NVMe drive, the IDENTIFY
// DEVICE fields, download subcommands and vendor identify of an ATA drive. A drive met
// at two places is described once.
#include <cstdio>
#include <string>
#include <vector>

#include "common/error.h"
#include "kvcapture/capture_model.h"
#include "yadl/yadl_cmd.h"
#include "yextata/yextata.h"
#include "yextbasics/identification.h"
#include "yextfirmware/firmware.h"
#include "yextnvme/yextnvme.h"
#include "yextscsi/yextscsi.h"
#include "yextvuc/kv/yextvuc_kv.h"

namespace kvcapture {

namespace {

// The firmware slot information log (Get Log Page 03h): every slot's revision, the
// active slot and the slot activated at the next reset.
void nvme_slots(yadl_dev* dev, unsigned slot_count, std::string* out,
                std::vector<std::string>* unseen, const std::string& id) {
    uint8_t log[512] = {};
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x02;
    cmd.nsid = 0xFFFFFFFFu;
    cmd.cdw10 = 0x03u | (uint32_t{sizeof log / 4 - 1} << 16);
    cmd.data = log;
    cmd.data_len = sizeof log;
    cmd.direction = DIR_FROM_DEVICE;
    cmd.timeout_ms = YADL_PROBE_TIMEOUT_MS;
    error_record err{};
    if (yadl_nvme_execute(&err, dev, &cmd) != 0 || yextnvme_check_error(&err, &cmd) != 0) {
        unseen->push_back(id + ": firmware slot log unreadable; slots other than the active "
                               "one left empty");
        return;
    }
    const unsigned active = log[0] & 7u, next = (log[0] >> 4) & 7u;
    *out += ", \"slots\": [";
    for (unsigned i = 0; i < slot_count && i < 7; ++i) {
        std::string rev = field(log + 8 + 8 * i, 8);
        if (i)
            *out += ", ";
        *out += rev.empty() ? std::string("null") : "{\"revision\": " + quoted(rev) + "}";
    }
    *out += "]";
    if (active >= 1 && active <= slot_count)
        *out += ", \"active_slot\": " + std::to_string(active);
    if (next >= 1 && next <= slot_count)
        *out += ", \"pending_slot\": " + std::to_string(next);
}

// Identify-controller fields the simulator's NVMe drives hold, read at the published
// offsets, and the slot log.
void nvme_fields(yadl_dev* dev, std::string* out, std::vector<std::string>* unseen,
                 const std::string& id) {
    uint8_t idc[4096] = {};
    error_record err{};
    if (yextnvme_execute_identify_controller(&err, dev, idc, sizeof idc) != 0) {
        unseen->push_back(id + ": identify controller unreadable; its fields left at their "
                               "defaults");
        return;
    }
    unsigned vid = idc[0] | idc[1] << 8, ssvid = idc[2] | idc[3] << 8;
    uint8_t frmw = idc[260];
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  ", \"vendor_id\": %u, \"subsystem_vendor_id\": %u, \"mdts\": %u, \"fwug\": %u, "
                  "\"slot_count\": %u, \"slot1_read_only\": %s, \"activation_without_reset\": %s",
                  vid, ssvid, idc[77], idc[319], (frmw >> 1) & 7u, (frmw & 1) ? "true" : "false",
                  (frmw & 0x10) ? "true" : "false");
    *out += buf;
    std::string component(reinterpret_cast<const char*>(idc + 3126), 8);
    if (component.find_first_not_of('\0') != std::string::npos) {
        component = trim(component.c_str());
        if (!component.empty())
            *out += ", \"component_id\": " + quoted(component);
    }
    if (((frmw >> 1) & 7u) != 0)
        nvme_slots(dev, (frmw >> 1) & 7u, out, unseen, id);
}

// The vendor identify answer of a drive that speaks the maker's channel at
// implementation level 4: its native revisions and global product id. The identify
// switches the drive into vendor mode and back; nothing else is sent.
void vendor_channel_fields(yadl_dev* dev, std::string* out) {
    uint8_t answer[512] = {};
    error_record err{};
    if (yextvuc_kv_vsc_execute_vsc_id(&err, dev, answer, sizeof answer) != 0)
        return;
    uint16_t product = 0;
    if (yextvuc_kv_vscid_parse_global_product_id(&err, &product, answer, sizeof answer) != 0)
        return;
    // Controller, servo and overlay revisions: 8 characters each at bytes 2, 10 and 18.
    *out += ", \"vendor_channel\": {\"controller\": " + quoted(field(answer + 2, 8)) +
            ", \"servo\": " + quoted(field(answer + 10, 8)) +
            ", \"overlay\": " + quoted(field(answer + 18, 8)) +
            ", \"global_product_id\": " + std::to_string(product) + "}";
}

// IDENTIFY DEVICE fields the simulator's ATA drives hold, read at the published word
// offsets, the download subcommands from the IDENTIFY DEVICE data log's Supported
// Capabilities page (as the tool reads them for its download choice), and the vendor
// identify answer.
void ata_fields(yadl_dev* dev, std::string* out, std::vector<std::string>* unseen,
                const std::string& id) {
    uint8_t data[512] = {};
    error_record err{};
    if (yextata_execute_identify(&err, dev, data, sizeof data) != 0) {
        unseen->push_back(id + ": IDENTIFY DEVICE unreadable; its fields left at their defaults");
        return;
    }
    auto word = [&](int w) { return static_cast<unsigned>(data[2 * w] | data[2 * w + 1] << 8); };
    // Strings are byte pairs swapped.
    std::string component;
    for (int w = 137; w <= 140; ++w) {
        component += static_cast<char>(data[2 * w + 1]);
        component += static_cast<char>(data[2 * w]);
    }
    component = trim(component.c_str());
    unsigned long long capacity = 0;
    for (int w = 103; w >= 100; --w)
        capacity = capacity << 16 | word(w);
    const unsigned w119 = word(119);
    const bool offsets_immediate = (w119 & 0xC000u) == 0x4000u && (w119 & 0x10u) != 0;
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  ", \"implementation_level\": %u, \"capacity_sectors\": %llu, "
                  "\"download_microcode\": {\"min_blocks\": %u, \"max_blocks\": %u, "
                  "\"offsets_immediate\": %s, \"dma\": %s",
                  word(142), capacity, word(234), word(235), offsets_immediate ? "true" : "false",
                  (word(69) & 0x100u) ? "true" : "false");
    *out += buf;
    uint8_t page[512] = {};
    uint8_t immediate = 0, deferred = 0;
    const bool log = yextata_execute_read_log_ext(&err, dev, 0, 0x30, 3, page, sizeof page) == 0;
    if (log && yextata_id_data_log_check_dm_immediate(&err, &immediate, page, sizeof page) == 0 &&
        yextata_id_data_log_check_dm_offsets_deferred(&err, &deferred, page, sizeof page) == 0) {
        *out += std::string(", \"immediate\": ") + (immediate ? "true" : "false") +
                ", \"offsets_deferred\": " + (deferred ? "true" : "false") + "}";
    } else {
        // Without the data log the drive offers no more than IDENTIFY tells.
        *out += ", \"immediate\": false, \"offsets_deferred\": false}";
        if (!log)
            *out += ", \"id_data_log\": false";
        else
            unseen->push_back(id + ": download capabilities of the data log not valid");
    }
    if (!component.empty() && component.find('\0') == std::string::npos)
        *out += ", \"component_id\": " + quoted(component);
    if (word(142) == 4)
        vendor_channel_fields(dev, out);
}

// The vendor identification of the standard INQUIRY data (bytes 8-15).
void scsi_vendor(yadl_dev* dev, std::string* out, std::vector<std::string>* unseen,
                 const std::string& id) {
    uint8_t inquiry[96] = {};
    error_record err{};
    std::string vendor;
    if (yextscsi_execute_inquiry(&err, dev, 0, 0, inquiry, sizeof inquiry) == 0)
        vendor = field(inquiry + 8, 8);
    else
        unseen->push_back(id + ": vendor identification unreadable");
    if (!vendor.empty())
        *out += ", \"vendor\": " + quoted(vendor);
}

} // namespace

// A pseudonym is derived from nothing but the order the serials are met in.
std::string Capture::shown_serial(const std::string& serial) {
    if (keep_serials || serial.empty())
        return serial;
    auto p = serial_pseudonym.find(serial);
    if (p == serial_pseudonym.end()) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "KVCAP%04zu", serial_pseudonym.size() + 1);
        p = serial_pseudonym.emplace(serial, buf).first;
    }
    return p->second;
}

std::string Capture::drive(yadl_dev* dev, bool reached) {
    error_record err{};
    char model[64] = {}, serial[64] = {}, revision[16] = {};
    yextbasics_get_model(&err, dev, model, sizeof model);
    yextbasics_get_serial(&err, dev, serial, sizeof serial);
    yextfirmware_get_current_firmware_revision(&err, dev, revision, sizeof revision);
    if (reached && model[0] == '\0' && serial[0] == '\0' && revision[0] == '\0')
        return "";
    std::string kind = yadl_dev_is_nvme(dev) ? "nvme" : yadl_dev_is_ata(dev) ? "ata" : "scsi";
    std::string key = kind + '\n' + trim(model) + '\n' + trim(serial);
    auto known = drive_by_key.find(key);
    if (known != drive_by_key.end() && serial[0] != '\0')
        return known->second;
    std::string drive_id = "drive" + std::to_string(drives.size());
    drive_by_key[key] = drive_id;
    const std::string shown = shown_serial(trim(serial));
    DriveRecord d;
    d.id = drive_id;
    d.kind = kind;
    d.json = "{\"kind\": " + quoted(kind) + ", \"id\": " + quoted(drive_id);
    std::string m = trim(model);
    if (kind == "scsi")
        scsi_vendor(dev, &d.json, &unseen, drive_id);
    if (!m.empty())
        d.json += ", \"model\": " + quoted(m);
    else
        unseen.push_back(drive_id + ": model unreadable");
    // What could not be read stays out of the file, so the machine's default takes its
    // place, and the comment names it.
    if (!shown.empty())
        d.json += ", \"serial\": " + quoted(shown);
    else
        unseen.push_back(drive_id + ": serial number unreadable");
    if (revision[0] != '\0')
        d.json += ", \"firmware\": " + quoted(trim(revision));
    else
        unseen.push_back(drive_id + ": firmware revision unreadable");
    if (kind == "nvme")
        nvme_fields(dev, &d.json, &unseen, drive_id);
    if (kind == "ata")
        ata_fields(dev, &d.json, &unseen, drive_id);
    d.json += "}";
    drives.push_back(d);
    return drive_id;
}

} // namespace kvcapture
