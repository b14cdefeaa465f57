// kvcapture: writes the storage of the machine it runs on as a machine file. The tree
// comes from the device information the operating system keeps, the drives from the
// tool's own scan and its read-only identity commands; nothing is sent that changes a
// drive's state.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "kvcapture/capture.h"
#include "scan/yextscan.h"
#include "win/library.h"
#include "win/setupapi.h"
#include "win/win.h"
#include "yadl/windows/csmi_layout.h"
#include "yadl/windows/rste_layout.h"
#include "yadl/windows/usb_layout.h"
#include "yadl/windows/win_fw_common.h"
#include "yadl/windows/win_request.h"
#include "yadl/windows/yadl_windows_enumerate_disk.h"
#include "yadl/windows/yadl_windows_enumerate_raid.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev.h"
#include "yadl/yadl_environment.h"
#include "yextata/yextata.h"
#include "yextbasics/identification.h"
#include "yextfirmware/firmware.h"
#include "yextnvme/yextnvme.h"
#include "yextscsi/yextscsi.h"
#include "yextvuc/kv/yextvuc_kv.h"

namespace {

const char kUsage[] = "usage: kvcapture OUTPUT.json [--keep-serials]\n"
                      "\n"
                      "Writes this machine's storage (device tree, controllers, disks and\n"
                      "each drive's identity and firmware state) as a machine file.\n"
                      "Drive serial numbers are replaced by pseudonyms unless\n"
                      "--keep-serials is given. Nothing is written to any drive.\n";

// JSON text of a string: the escapes a machine file's parser needs.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex16(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
    return quoted(buf);
}

struct Node {
    std::string id, parent, cls, driver_desc;
    bool has_driver = false;
    bool has_bus = false;
    uint32_t bus = 0;
    size_t order = 0;
};

bool text_property(win::HDEVINFO set, win::SP_DEVINFO_DATA* info, const win::DEVPROPKEY& key,
                   std::string* out) {
    uint8_t buffer[2048] = {};
    win::DEVPROPTYPE type = 0;
    win::DWORD size = 0;
    if (!win::SetupDiGetDevicePropertyW(set, info, &key, &type, buffer, sizeof buffer, &size, 0))
        return false;
    // The reply's own size is not trusted beyond the buffer it was written to.
    size = std::min<win::DWORD>(size, sizeof buffer);
    out->clear();
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(buffer[i] | buffer[i + 1] << 8);
        if (c == 0)
            break;
        out->push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return true;
}

bool dword_property(win::HDEVINFO set, win::SP_DEVINFO_DATA* info, const win::DEVPROPKEY& key,
                    uint32_t* out) {
    uint8_t buffer[4] = {};
    win::DEVPROPTYPE type = 0;
    win::DWORD size = 0;
    if (!win::SetupDiGetDevicePropertyW(set, info, &key, &type, buffer, sizeof buffer, &size, 0) ||
        size < 4)
        return false;
    *out = uint32_t{buffer[0]} | uint32_t{buffer[1]} << 8 | uint32_t{buffer[2]} << 16 |
           uint32_t{buffer[3]} << 24;
    return true;
}

// Every present device node, by instance id, in the order the system lists them.
std::map<std::string, Node> read_tree() {
    std::map<std::string, Node> nodes;
    win::HDEVINFO set = win::SetupDiGetClassDevsA(nullptr, nullptr, nullptr,
                                                  win::DIGCF_ALLCLASSES | win::DIGCF_PRESENT);
    if (set == win::INVALID_HANDLE_VALUE)
        return nodes;
    for (win::DWORD i = 0;; ++i) {
        win::SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (!win::SetupDiEnumDeviceInfo(set, i, &info))
            break;
        Node n;
        if (!text_property(set, &info, win::DEVPKEY_Device_InstanceId, &n.id) || n.id.empty())
            continue;
        text_property(set, &info, win::DEVPKEY_Device_Parent, &n.parent);
        text_property(set, &info, win::DEVPKEY_Device_Class, &n.cls);
        n.has_driver = text_property(set, &info, win::DEVPKEY_Device_DriverDesc, &n.driver_desc);
        n.has_bus = dword_property(set, &info, win::DEVPKEY_Device_BusNumber, &n.bus);
        n.order = i;
        nodes[n.id] = n;
    }
    win::SetupDiDestroyDeviceInfoList(set);
    return nodes;
}

bool starts_with_no_case(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    return true;
}

// The machine file's controller kind for a driver the tool recognises. The in-box AHCI
// driver is also what recognition falls back to for a description no table knows, so
// there the command set its disks speak decides.
std::string controller_kind(uint32_t driver, const std::string& drive_kind) {
    switch (driver) {
    case WINDOWS_INBOX_NVME:
        return "inbox_nvme";
    case KV_NVME:
        return "kv_nvme";
    case INTEL_RST:
        return "intel_rst";
    case INTEL_RSTE:
        return "intel_rste";
    case INBOX_USB_MASS_STORAGE:
    case INBOX_UAS_MASS_STORAGE:
        return "usb_bridge";
    default:
        break;
    }
    if (drive_kind == "ata")
        return "inbox_ahci";
    if (drive_kind == "nvme")
        return "inbox_nvme";
    return "sas_hba";
}

struct Disk {
    std::string drive_id;
    uint32_t disk_number = 0xFFFFFFFFu;
    uint8_t path = 0, target = 0, lun = 0;
};

struct Enclosure {
    std::string vendor, product, revision, instance_id;
    uint8_t path = 0, target = 0, lun = 0;
};

// One device of a RAID controller's `raid` section: a drive (by id) or an expander.
struct RaidDevice {
    std::string drive_id; // empty for an expander
    std::string expander; // "edge" or "fanout"
    bool on_phy = true;
    uint8_t phy = 0, port = 0;
    bool has_address = false; // path, target and lun are known
    uint8_t path = 0, target = 0, lun = 0;
    uint8_t sas[8] = {};
    bool has_sas = false;
    uint32_t disk_id = 0;
};

struct RaidSet {
    std::string name; // empty: the driver does not tell it
    int raid_type = -1;
    std::vector<size_t> members;
};

struct Raid {
    std::vector<RaidDevice> devices;
    std::vector<RaidSet> sets;
    std::vector<size_t> passthrough, spares;
    int64_t max_drives_per_set = -1;
};

struct Controller {
    std::string id;
    std::string kind;
    uint32_t port = 0xFFFFFFFFu;
    uint32_t driver = DRIVER_NONE;
    std::vector<Disk> disks;
    std::vector<Enclosure> enclosures;
    bool has_raid = false;
    Raid raid;
};

// One drive of a vendor wrapper library, by the library's index.
struct LibraryDrive {
    uint32_t index = 0;
    std::string drive_id; // empty: none of the tool's reads reached it
    std::string path;
    bool has_state = false;
    uint32_t state = 0;
};

struct Library {
    std::string vendor; // "adaptec", "megaraid"
    const char* file = "";
    std::string folder; // empty: the loader no longer finds it
    std::vector<LibraryDrive> drives;
};

struct DriveRecord {
    std::string id, kind, json;
};

std::string trim(const char* s) {
    std::string t(s);
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    size_t b = t.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : t.substr(b);
}

// A fixed-width text field of an answer: up to its first zero byte, blanks trimmed.
std::string field(const uint8_t* p, size_t width) {
    std::string s;
    for (size_t i = 0; i < width && p[i] != 0; ++i)
        s += static_cast<char>(p[i]);
    return trim(s.c_str());
}

std::string sas_text(const uint8_t* sas) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%02x%02x%02x%02x%02x%02x%02x%02x", sas[0], sas[1], sas[2],
                  sas[3], sas[4], sas[5], sas[6], sas[7]);
    return buf;
}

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
// The release as the version checks tell it. They are version-or-greater checks of
// major and minor, so Windows 11 reads as 10 and Server 2019 as Server 2016, and an
// older release than 7 as Vista.
std::string windows_release() {
    yadl_environment_init();
    yadl_environment e = yadl_environment_snapshot();
    if (e.server2016 == 1)
        return "Server 2016";
    if (e.windows10 == 1)
        return "10";
    if (e.server2012r2 == 1)
        return "Server 2012 R2";
    if (e.windows81 == 1)
        return "8.1";
    if (e.server2012 == 1)
        return "Server 2012";
    if (e.windows8 == 1)
        return "8";
    if (e.server2008r2 == 1)
        return "Server 2008 R2";
    if (e.windows7 == 1)
        return "7";
    return "Vista";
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

win::HANDLE open_shared(const char* path) {
    return win::CreateFileA(path, win::GENERIC_READ | win::GENERIC_WRITE,
                            win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                            win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool handle_valid(win::HANDLE h) {
    return h != win::INVALID_HANDLE_VALUE && h != nullptr;
}

bool miniport(win::HANDLE h, win_request& r) {
    win::DWORD n = 0;
    return win::DeviceIoControl(h, win::IOCTL_SCSI_MINIPORT, r.data(), r.size(), r.data(), r.size(),
                                &n, nullptr) != 0 &&
           win_srb_return_code(r) == 0;
}

// CSMI driver information: whether the port's driver speaks CSMI.
bool csmi_answers(win::HANDLE h) {
    win_request r(CSMI_DRIVER_INFO_SIZE);
    if (!r.ok())
        return false;
    win_srb_fill_header(r, "CSMIALL\0", CSMI_DISCOVERY_TIMEOUT_S, CC_CSMI_SAS_GET_DRIVER_INFO);
    return miniport(h, r);
}

// The Intel RSTe volume count: whether the port's driver speaks "NvmeRAID".
bool rste_count(win::HANDLE h, uint32_t code, uint32_t* count) {
    win_request r(RSTE_COUNT_SIZE);
    if (!r.ok())
        return false;
    intel_rste_populate_srb(r, code, RSTE_COUNT_SIZE, 0);
    if (!miniport(h, r))
        return false;
    *count = r.get32(RSTE_COUNT);
    return true;
}

// What a RAID port's driver answers about itself and what sits behind it (CSMI driver
// and phy information, or the RSTe volume and disk counts), to tell which controller's
// own storage port reaches the same driver. Empty when it answers none of it.
std::string raid_answers(win::HANDLE h, bool csmi) {
    std::string out;
    if (csmi) {
        win_request r(CSMI_DRIVER_INFO_SIZE);
        win_request phys;
        if (!r.ok())
            return out;
        win_srb_fill_header(r, "CSMIALL\0", CSMI_DISCOVERY_TIMEOUT_S, CC_CSMI_SAS_GET_DRIVER_INFO);
        if (!miniport(h, r))
            return out;
        out.assign(reinterpret_cast<const char*>(r.data()) + SRB_SIZE, r.size() - SRB_SIZE);
        if (csmi_get_phy_info(h, &phys) == 0)
            out.append(reinterpret_cast<const char*>(phys.data()) + SRB_SIZE,
                       phys.size() - SRB_SIZE);
        return out;
    }
    uint32_t volumes = 0, disks = 0;
    if (!rste_count(h, RSTE_GET_NUM_RAID_VOLUMES, &volumes))
        return out;
    const bool counted = rste_count(h, RSTE_GET_NUM_DISKS, &disks);
    return "volumes " + std::to_string(volumes) + " disks " +
           (counted ? std::to_string(disks) : std::string("?"));
}

struct Capture {
    bool keep_serials = false;
    std::vector<std::string> unseen;
    std::vector<DriveRecord> drives;
    std::map<std::string, std::string> serial_pseudonym; // serial -> pseudonym
    std::map<std::string, std::string> drive_by_key;     // kind+model+serial -> drive id

    // The drive a probed record reaches, described once; its id. With `reached`, a drive
    // that answered none of the identity reads is not described and the id is empty.
    std::string drive(yadl_dev* dev, bool reached = false);
    // A record of our own for a drive behind a RAID port, probed and read; its drive id,
    // or empty when no command reached it.
    std::string raid_drive(yadl_dev* dev, const std::string& what);
    void csmi_port(win::HANDLE h, const char* path, uint32_t port, bool intel, Raid* raid);
    void rste_port(win::HANDLE h, const char* path, uint32_t port, Raid* raid);
};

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
    std::string shown = trim(serial);
    if (!keep_serials && !shown.empty()) {
        auto p = serial_pseudonym.find(shown);
        if (p == serial_pseudonym.end()) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "KVCAP%04zu", serial_pseudonym.size() + 1);
            p = serial_pseudonym.emplace(shown, buf).first;
        }
        shown = p->second;
    }
    DriveRecord d;
    d.id = drive_id;
    d.kind = kind;
    d.json = "{\"kind\": " + quoted(kind) + ", \"id\": " + quoted(drive_id);
    std::string m = trim(model);
    if (kind == "scsi") {
        // The vendor identification of the standard INQUIRY data (bytes 8-15).
        uint8_t inquiry[96] = {};
        std::string vendor;
        if (yextscsi_execute_inquiry(&err, dev, 0, 0, inquiry, sizeof inquiry) == 0)
            vendor = field(inquiry + 8, 8);
        else
            unseen.push_back(drive_id + ": vendor identification unreadable");
        if (!vendor.empty())
            d.json += ", \"vendor\": " + quoted(vendor);
    }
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

std::string Capture::raid_drive(yadl_dev* dev, const std::string& what) {
    error_record err{};
    std::string id;
    // RSTe records take their interface from discovery, so a drive the probe passes may
    // still answer nothing.
    if (yadl_dev_probe(&err, dev) == 0)
        id = drive(dev, true);
    if (id.empty())
        unseen.push_back(what + ": no command of the tool reached its drive; not captured");
    if (handle_valid(dev->rst_handle))
        win::CloseHandle(dev->rst_handle);
    dev->rst_handle = win::INVALID_HANDLE_VALUE;
    yadl_dev_cleanup(dev);
    return id;
}

// A CSMI port: the phys and what is attached to them, then the RAID sets and their
// drives, each drive read through the tool's own transports (STP pass-through; on
// Intel RST also its NVMe pass-through at the address the SAS address carries).
void Capture::csmi_port(win::HANDLE h, const char* path, uint32_t port, bool intel, Raid* raid) {
    // A record for the drive at this SAS address on this port. Intel's drivers build a
    // drive's SAS address from where it sits (path, target and lun in bytes 2 to 4),
    // which their own requests name it by.
    auto record = [&](const uint8_t* sas, uint8_t phy, uint8_t port_id) {
        yadl_dev dev;
        std::memset(&dev, 0, sizeof dev);
        dev.scsi_addr.PortNumber = static_cast<uint8_t>(port);
        dev.rste.disk_number = 0xFFFFFFFFu;
        dev.conn.type = CONN_CSMI;
        std::snprintf(dev.handle_path, sizeof dev.handle_path, "%s", path);
        std::snprintf(dev.rst_path, sizeof dev.rst_path, "%s", path);
        std::snprintf(dev.name, sizeof dev.name, "csmi%u.%u.%u.%s", static_cast<unsigned>(port),
                      port_id, phy, sas_text(sas).c_str() + 2);
        dev.handle = win::INVALID_HANDLE_VALUE;
        dev.rst_handle = win::INVALID_HANDLE_VALUE;
        if (intel) {
            dev.scsi_addr.PathId = sas[2];
            dev.scsi_addr.TargetId = sas[3];
            dev.scsi_addr.Lun = sas[4];
            dev.rst_handle = open_shared(path);
        }
        dev.csmi.phy_id = phy;
        dev.csmi.port_id = port_id;
        std::memcpy(dev.csmi.sas_addr, sas, 8);
        return dev;
    };
    auto fill_address = [&](RaidDevice& d) {
        if (!intel)
            return;
        for (const RaidDevice& o : raid->devices)
            if (o.has_address && o.path == d.sas[2] && o.target == d.sas[3] && o.lun == d.sas[4]) {
                // Two drives cannot sit at one place: this address is no Intel one.
                unseen.push_back(std::string("the path of RAID drive ") + sas_text(d.sas) + " of " +
                                 path + ", which its SAS address does not tell");
                return;
            }
        d.has_address = true;
        d.path = d.sas[2];
        d.target = d.sas[3];
        d.lun = d.sas[4];
    };

    win_request info;
    if (csmi_get_phy_info(h, &info) == 0) {
        const uint32_t n = std::min<uint32_t>(info.get8(CSMI_PHY_COUNT), CSMI_MAX_PHYS);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t e = CSMI_PHY_ENTRIES + i * CSMI_PHY_ENTRY_SIZE;
            RaidDevice d;
            d.phy = info.get8(e + CSMI_PHY_IDENTIFY + CSMI_ID_PHY_ID);
            d.port = info.get8(e + CSMI_PHY_PORT_ID);
            info.copy_out(d.sas, sizeof d.sas, e + CSMI_PHY_ATTACHED + CSMI_ID_SAS_ADDRESS, 8);
            d.has_sas = true;
            const uint8_t type = info.get8(e + CSMI_PHY_ATTACHED + CSMI_ID_DEVICE_TYPE);
            const std::string what = std::string("phy ") + std::to_string(d.phy) + " of " + path;
            if (type == 0x20 || type == 0x30) {
                // SAS edge and fanout expanders.
                d.expander = type == 0x20 ? "edge" : "fanout";
            } else if (type == CSMI_SAS_END_DEVICE) {
                yadl_dev dev = record(d.sas, d.phy, d.port);
                d.drive_id = raid_drive(&dev, what);
                if (d.drive_id.empty())
                    continue;
                fill_address(d);
            } else {
                if (type != 0)
                    unseen.push_back(what + ": attached device type " + std::to_string(type) +
                                     " not captured");
                continue;
            }
            raid->devices.push_back(d);
        }
    } else {
        unseen.push_back(std::string("CSMI phy information of ") + path + " unreadable");
    }

    win_request ri(CSMI_RAID_INFO_SIZE);
    if (!ri.ok())
        return;
    win_srb_fill_header(ri, "CSMIARY\0", CSMI_DISCOVERY_TIMEOUT_S, CC_CSMI_SAS_GET_RAID_INFO);
    if (!miniport(h, ri)) {
        unseen.push_back(std::string("CSMI RAID information of ") + path + " unreadable");
        return;
    }
    const uint32_t max_drives = ri.get32(CSMI_RAID_INFO_MAX_DRIVES);
    const uint32_t sets = std::min(ri.get32(CSMI_RAID_INFO_NUM_SETS), CSMI_MAX_RAID_SETS);
    raid->max_drives_per_set = max_drives;
    const uint32_t room = std::min(max_drives, CSMI_MAX_DRIVES_PER_SET);
    win_request cfg(uint64_t{room} * CSMI_DRIVE_SIZE + CSMI_RAID_CONFIG_FIXED);
    if (!cfg.ok())
        return;
    for (uint32_t set = 0; set < sets && room > 0; ++set) {
        std::memset(cfg.data(), 0, cfg.size());
        win_srb_fill_header(cfg, "CSMIARY\0", CSMI_DISCOVERY_TIMEOUT_S,
                            CC_CSMI_SAS_GET_RAID_CONFIG);
        cfg.put32(CSMI_CFG_INDEX, set);
        if (!miniport(h, cfg)) {
            unseen.push_back(std::string("CSMI RAID set ") + std::to_string(set) + " of " + path +
                             " unreadable");
            continue;
        }
        RaidSet s;
        s.raid_type = cfg.get8(CSMI_CFG_RAID_TYPE);
        const uint32_t count = std::min<uint32_t>(cfg.get8(CSMI_CFG_DRIVE_COUNT), room);
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t at = CSMI_CFG_DRIVES + k * CSMI_DRIVE_SIZE;
            uint8_t sas[8] = {};
            cfg.copy_out(sas, sizeof sas, at + CSMI_DRIVE_SAS_ADDRESS, sizeof sas);
            // A RAID drive's address matches its phy record in the first three bytes, as
            // discovery matches them.
            size_t index = raid->devices.size();
            for (size_t i = 0; i < raid->devices.size(); ++i)
                if (raid->devices[i].expander.empty() &&
                    std::memcmp(raid->devices[i].sas, sas, raid->devices[i].on_phy ? 3 : 8) == 0)
                    index = i;
            if (index == raid->devices.size()) {
                RaidDevice d;
                d.on_phy = false;
                std::memcpy(d.sas, sas, 8);
                d.has_sas = true;
                yadl_dev dev = record(sas, 0, sas[2]);
                d.drive_id =
                    raid_drive(&dev, std::string("RAID drive ") + sas_text(sas) + " of " + path);
                if (d.drive_id.empty())
                    continue;
                fill_address(d);
                raid->devices.push_back(d);
            }
            s.members.push_back(index);
        }
        raid->sets.push_back(s);
    }
}

// An Intel RSTe port: its volumes with their members, its pass-through and spare
// disks, each drive read through the tool's RSTe NVMe pass-through by its disk id.
void Capture::rste_port(win::HANDLE h, const char* path, uint32_t port, Raid* raid) {
    auto device = [&](uint32_t disk_id, const std::string& what) -> int64_t {
        if (disk_id == 0) {
            unseen.push_back(what + ": disk id 0, which the driver never answers; not captured");
            return -1;
        }
        for (size_t i = 0; i < raid->devices.size(); ++i)
            if (raid->devices[i].disk_id == disk_id)
                return static_cast<int64_t>(i);
        yadl_dev dev;
        std::memset(&dev, 0, sizeof dev);
        dev.scsi_addr.PortNumber = 0xFF;
        dev.rste.disk_number = 0xFFFFFFFFu;
        dev.iface = WINDOWS_NVME_INTEL_RSTE;
        dev.conn.type = CONN_RSTE;
        dev.rste.disk_id = disk_id;
        dev.handle = win::INVALID_HANDLE_VALUE;
        dev.rst_handle = win::INVALID_HANDLE_VALUE;
        std::snprintf(dev.handle_path, sizeof dev.handle_path, "%s", path);
        std::snprintf(dev.name, sizeof dev.name, "rste%u.%u", static_cast<unsigned>(port),
                      static_cast<unsigned>(disk_id));
        RaidDevice d;
        d.disk_id = disk_id;
        d.drive_id = raid_drive(&dev, what);
        if (d.drive_id.empty())
            return -1;
        raid->devices.push_back(d);
        return static_cast<int64_t>(raid->devices.size() - 1);
    };
    // The entries of a member, pass-through or spare list, as device indexes.
    auto entries = [&](const win_request& r, uint32_t at, uint32_t n, const std::string& what) {
        std::vector<size_t> out;
        for (uint32_t k = 0; k < n; ++k) {
            const int64_t i = device(r.get32(at + k * RSTE_ENTRY_SIZE + RSTE_ENTRY_DISK_ID),
                                     what + " entry " + std::to_string(k));
            if (i >= 0 && std::find(out.begin(), out.end(), size_t(i)) == out.end())
                out.push_back(static_cast<size_t>(i));
        }
        return out;
    };
    uint32_t volumes = 0;
    if (!rste_count(h, RSTE_GET_NUM_RAID_VOLUMES, &volumes))
        unseen.push_back(std::string("Intel RSTe volume count of ") + path + " unreadable");
    for (uint32_t v = 1; v <= std::min(volumes, RSTE_MAX_VOLUMES); ++v) {
        const std::string what =
            std::string("Intel RSTe volume ") + std::to_string(v) + " of " + path;
        win_request info(RSTE_INFO_SIZE);
        intel_rste_populate_srb(info, RSTE_GET_RAID_INFORMATION, RSTE_INFO_SIZE, 0);
        info.put32(RSTE_INFO_VOLUME, v);
        if (!info.ok() || !miniport(h, info)) {
            unseen.push_back(what + " unreadable");
            continue;
        }
        RaidSet s;
        s.name = field(info.data() + RSTE_INFO_MODEL, 40);
        unsigned type = 0;
        if (std::sscanf(field(info.data() + RSTE_INFO_RAID_TYPE, 8).c_str(), "RAID%u", &type) == 1)
            s.raid_type = static_cast<int>(type);
        const uint32_t m = std::min(info.get32(RSTE_INFO_MEMBERS), RSTE_MAX_DISKS);
        const uint32_t size = m * RSTE_ENTRY_SIZE + 144;
        win_request cfg(size);
        intel_rste_populate_srb(cfg, RSTE_GET_RAID_CONFIG, size, 0);
        cfg.put32(RSTE_CONFIG_VOLUME, v);
        cfg.put32(RSTE_CONFIG_RETURN_LEN, m * RSTE_ENTRY_SIZE + 108);
        if (!cfg.ok() || !miniport(h, cfg)) {
            unseen.push_back(what + ": members unreadable");
            continue;
        }
        s.members = entries(cfg, RSTE_CONFIG_ENTRIES, m, what);
        raid->sets.push_back(s);
    }
    uint32_t disks = 0;
    if (!rste_count(h, RSTE_GET_NUM_DISKS, &disks)) {
        unseen.push_back(std::string("Intel RSTe disk count of ") + path + " unreadable");
        return;
    }
    // The driver counts pass-through and spare disks with one request.
    const uint32_t n = std::min(disks, RSTE_MAX_DISKS);
    const uint32_t size = n * RSTE_ENTRY_SIZE + 140;
    for (uint32_t code : {RSTE_GET_PASSTHROUGH_DISKS, RSTE_GET_SPARE_DISKS}) {
        const bool spare = code == RSTE_GET_SPARE_DISKS;
        const std::string what = std::string(spare ? "Intel RSTe spare disk list of "
                                                   : "Intel RSTe pass-through disk list of ") +
                                 path;
        win_request r(size);
        intel_rste_populate_srb(r, code, size, 0);
        r.put32(RSTE_LIST_RETURN_LEN, n * RSTE_ENTRY_SIZE + 108);
        if (!r.ok() || !miniport(h, r)) {
            unseen.push_back(what + " unreadable");
            continue;
        }
        // The count covers both lists, so a list shorter than it ends in zeroed entries:
        // an entry without disk id and serial. One with a serial is a disk the driver
        // lists but never answers.
        uint32_t listed = 0;
        while (
            listed < n &&
            (r.get32(RSTE_LIST_ENTRIES + listed * RSTE_ENTRY_SIZE + RSTE_ENTRY_DISK_ID) != 0 ||
             !field(r.data() + RSTE_LIST_ENTRIES + listed * RSTE_ENTRY_SIZE + RSTE_ENTRY_SERIAL, 40)
                  .empty()))
            ++listed;
        (spare ? raid->spares : raid->passthrough) = entries(r, RSTE_LIST_ENTRIES, listed, what);
    }
}

// Every device interface of one class: its path (lower case) by the instance id of its
// node.
std::map<std::string, std::string> interface_paths(const win::GUID& guid) {
    std::map<std::string, std::string> out;
    win::HDEVINFO set = win::SetupDiGetClassDevsA(&guid, nullptr, nullptr,
                                                  win::DIGCF_PRESENT | win::DIGCF_DEVICEINTERFACE);
    if (set == win::INVALID_HANDLE_VALUE)
        return out;
    for (win::DWORD index = 0;; ++index) {
        win::SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        if (!win::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &iface))
            break;
        win::DWORD required = 0;
        win::SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &required, nullptr);
        constexpr win::DWORD kDetail = 1024;
        if (required == 0 || required > kDetail)
            continue;
        alignas(4) uint8_t buffer[kDetail] = {};
        auto* detail = reinterpret_cast<win::SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        detail->cbSize = sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        win::SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (!win::SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, kDetail, nullptr, &info))
            continue;
        // The path ends inside the buffer whatever the reply says.
        buffer[kDetail - 1] = 0;
        std::string id;
        if (!text_property(set, &info, win::DEVPKEY_Device_InstanceId, &id) || id.empty())
            continue;
        std::string path(detail->DevicePath);
        for (char& c : path)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out[id] = path;
    }
    win::SetupDiDestroyDeviceInfoList(set);
    return out;
}

// An enclosure's identity: the storage device descriptor with its strings.
bool enclosure_identity(yadl_dev* dev, Enclosure* e) {
    uint8_t query[12] = {}; // StorageDeviceProperty, PropertyStandardQuery
    uint8_t desc[512] = {};
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(dev->handle, win::IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query,
                              desc, sizeof desc, &returned, nullptr) ||
        returned < 40)
        return false;
    const uint32_t got = std::min<uint32_t>(returned, sizeof desc);
    // The strings' offsets come from the driver: each is read only inside the reply.
    auto text = [&](uint32_t at) {
        uint32_t off = desc[at] | desc[at + 1] << 8 | desc[at + 2] << 16 |
                       static_cast<uint32_t>(desc[at + 3]) << 24;
        if (off == 0 || off >= got)
            return std::string();
        return field(desc + off, got - off);
    };
    // VendorIdOffset, ProductIdOffset, ProductRevisionOffset of STORAGE_DEVICE_DESCRIPTOR.
    e->vendor = text(12);
    e->product = text(16);
    e->revision = text(20);
    return true;
}

// One port of a USB hub that holds something: a hub (by its index in the tree), a
// bridge (a controller of the capture, by instance id) or another USB device.
struct UsbPortRec {
    uint32_t port = 0;
    uint16_t vendor_id = 0, product_id = 0;
    std::string serial; // as the tool's USB records keep it: at most 16 characters
    int hub = -1;
    std::string bridge;
};

struct UsbHubRec {
    std::string path, instance_id; // the interface path in lower case, the node's id
    uint32_t ports = 0;
    int parent = -1; // index of the hub above in the tree
    uint32_t parent_port = 0;
    std::vector<UsbPortRec> devices;
};

using UsbTreeRec = std::vector<UsbHubRec>; // [0] the root hub

// A USB host controller addresses at most 127 devices, hubs included.
constexpr size_t kUsbMaxHubs = 127;

// The USB hub requests the tool's root hub discovery sends, with the same bounds on
// every length the hub reports.
struct UsbWalk {
    const std::map<std::string, std::string>& hub_paths; // instance id -> interface path

    static bool hub_information(win::HANDLE hub, uint32_t* type, uint32_t* ports) {
        win_request r(USB_HUB_INFO_SIZE);
        win::DWORD returned = 0;
        if (!r.ok() || !win::DeviceIoControl(hub, win::IOCTL_USB_GET_HUB_INFORMATION_EX, r.data(),
                                             r.size(), r.data(), r.size(), &returned, nullptr))
            return false;
        *type = r.get32(USB_HUB_INFO_HUB_TYPE);
        *ports = r.get16(USB_HUB_INFO_HIGHEST_PORT);
        return true;
    }

    // The serial number string descriptor, narrowed and cut at 16 characters.
    static bool serial(win::HANDLE hub, uint32_t port, uint8_t index, std::string* out) {
        win_request r(USB_DESC_BUFFER);
        if (!r.ok())
            return false;
        r.put32(USB_DESC_CONNECTION_INDEX, port);
        r.put16(USB_DESC_W_VALUE, static_cast<uint16_t>(USB_STRING_DESCRIPTOR + index));
        r.put16(USB_DESC_W_LENGTH, static_cast<uint16_t>(USB_DESC_BUFFER - USB_DESC_DATA));
        win::DWORD returned = 0;
        if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, r.data(),
                                  r.size(), r.data(), r.size(), &returned, nullptr))
            return false;
        uint64_t bytes = r.get8(USB_DESC_DATA);
        bytes = std::min<uint64_t>(bytes, returned > USB_DESC_DATA ? returned - USB_DESC_DATA : 0);
        bytes = std::min<uint64_t>(bytes, r.size() - USB_DESC_DATA);
        const uint64_t units = bytes > USB_STRING_UNITS ? (bytes - USB_STRING_UNITS) / 2 : 0;
        out->clear();
        for (uint64_t i = 0; i < units && i < 16; ++i) {
            const uint8_t c =
                r.get8(static_cast<uint32_t>(USB_DESC_DATA + USB_STRING_UNITS + 2 * i));
            if (c == 0)
                break;
            *out += static_cast<char>(c);
        }
        return true;
    }

    // The interface path of the hub on `port`, in lower case with "\\?\" in front, as
    // the interface list has it.
    static bool hub_name(win::HANDLE hub, uint32_t port, std::string* out) {
        uint8_t first[USB_NAME_SIZE] = {};
        std::memcpy(first + USB_NAME_CONNECTION_INDEX, &port, 4);
        win::DWORD returned = 0;
        if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_NODE_CONNECTION_NAME, first, sizeof first,
                                  first, sizeof first, &returned, nullptr))
            return false;
        uint32_t actual = 0;
        std::memcpy(&actual, first + USB_NAME_ACTUAL_LENGTH, 4);
        if (actual < USB_NAME_SIZE || actual > 1024)
            return false;
        win_request r(actual);
        if (!r.ok())
            return false;
        r.put32(USB_NAME_CONNECTION_INDEX, port);
        if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_NODE_CONNECTION_NAME, r.data(), r.size(),
                                  r.data(), r.size(), &returned, nullptr))
            return false;
        uint64_t end = std::min<uint64_t>({r.get32(USB_NAME_ACTUAL_LENGTH), returned, r.size()});
        *out = "\\\\?\\";
        for (uint64_t at = USB_NAME_NODE_NAME; at + 1 < end; at += 2) {
            const uint8_t c = r.get8(static_cast<uint32_t>(at));
            if (c == 0)
                break;
            *out += static_cast<char>(std::tolower(c));
        }
        return true;
    }

    std::string instance_of(const std::string& path) const {
        for (const auto& [id, p] : hub_paths)
            if (p == path)
                return id;
        return "";
    }

    // The ports of hub `index` of `tree` (open as `h`) and the hubs below them.
    void ports(UsbTreeRec& tree, size_t index, win::HANDLE h, std::vector<std::string>* unseen) {
        for (uint32_t port = 1; port <= tree[index].ports; ++port) {
            win_request info(USB_CONN_BUFFER);
            if (!info.ok())
                continue;
            info.put32(USB_CONN_INDEX, port);
            win::DWORD returned = 0;
            const std::string where =
                "port " + std::to_string(port) + " of USB hub " +
                (tree[index].instance_id.empty() ? tree[index].path : tree[index].instance_id);
            if (!win::DeviceIoControl(h, win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION,
                                      info.data(), info.size(), info.data(), info.size(), &returned,
                                      nullptr)) {
                unseen->push_back(where + ": its connection information is unreadable");
                continue;
            }
            if (info.get32(USB_CONN_STATUS) == 0)
                continue;
            UsbPortRec d;
            d.port = port;
            d.vendor_id = info.get16(USB_CONN_ID_VENDOR);
            d.product_id = info.get16(USB_CONN_ID_PRODUCT);
            const uint8_t serial_index = info.get8(USB_CONN_SERIAL_INDEX);
            if (serial_index != 0 && !serial(h, port, serial_index, &d.serial))
                unseen->push_back(where + ": its serial number is unreadable");
            if (info.get8(USB_CONN_DEVICE_IS_HUB) != 0) {
                UsbHubRec lower;
                win::HANDLE lh = win::INVALID_HANDLE_VALUE;
                uint32_t type = 0;
                const bool named = hub_name(h, port, &lower.path);
                // A hub that names a hub already walked (or more hubs than a USB tree
                // can hold) is a hub answering garbage: walking it would never end.
                const bool seen = std::any_of(tree.begin(), tree.end(), [&](const UsbHubRec& x) {
                    return !lower.path.empty() && x.path == lower.path;
                });
                if (seen || tree.size() >= kUsbMaxHubs) {
                    unseen->push_back(where + ": names a hub already walked or one too many; "
                                              "not captured");
                    continue;
                }
                if (named)
                    lh = open_shared(lower.path.c_str());
                if (!handle_valid(lh) || !hub_information(lh, &type, &lower.ports)) {
                    unseen->push_back(where + ": the hub on it could not be opened or asked "
                                              "for its ports; not captured");
                    if (handle_valid(lh))
                        win::CloseHandle(lh);
                    continue;
                }
                lower.instance_id = instance_of(lower.path);
                lower.parent = static_cast<int>(index);
                lower.parent_port = port;
                d.hub = static_cast<int>(tree.size());
                tree.push_back(lower);
                tree[index].devices.push_back(d);
                ports(tree, static_cast<size_t>(d.hub), lh, unseen);
                win::CloseHandle(lh);
                continue;
            }
            tree[index].devices.push_back(d);
        }
    }
};

} // namespace

int kvcapture_main(const char* command_line) {
    std::string output;
    Capture cap;
    {
        std::string line(command_line);
        size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && line[at] == ' ')
                ++at;
            // Double quotes keep the blanks of a path together (as a Windows command line
            // quotes them) and are not part of the argument.
            std::string arg;
            for (bool quoted = false; at < line.size() && (quoted || line[at] != ' '); ++at) {
                if (line[at] == '"')
                    quoted = !quoted;
                else
                    arg += line[at];
            }
            if (arg.empty())
                continue;
            if (arg == "--keep-serials")
                cap.keep_serials = true;
            else if (arg == "--help" || arg == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (arg[0] == '-' || !output.empty()) {
                std::fprintf(stderr, "kvcapture: unknown argument %s\n%s", arg.c_str(), kUsage);
                return 2;
            } else
                output = arg;
        }
    }
    if (output.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const bool keep_serials = cap.keep_serials;
    std::vector<std::string>& unseen = cap.unseen;

    std::map<std::string, Node> nodes = read_tree();
    const std::map<std::string, std::string> port_interfaces =
        interface_paths(win::GUID_DEVINTERFACE_STORAGEPORT);
    const std::map<std::string, std::string> ses_interfaces =
        interface_paths(win::GUID_DEVINTERFACE_SES);

    // A list of 128 records of several KiB each: kept off the stack.
    static yextscan_device_list list;
    yextscan_scan(&list, 1);

    std::vector<Controller> controllers;
    auto controller_of = [&](const std::string& id, uint32_t driver, const std::string& kind) {
        auto c = std::find_if(controllers.begin(), controllers.end(),
                              [&](const Controller& x) { return x.id == id; });
        if (c != controllers.end())
            return c;
        Controller nc;
        nc.id = id;
        nc.driver = driver;
        nc.kind = controller_kind(driver, kind);
        controllers.push_back(nc);
        return controllers.end() - 1;
    };
    // In the order the scan's passes meet them (discovery flag bits 16 and 17).
    Library libraries[2];
    libraries[0].vendor = "adaptec";
    libraries[0].file = "adaptec_wrapper.DLL";
    libraries[1].vendor = "megaraid";
    libraries[1].file = "megaraid_wrapper.DLL";
    std::vector<yadl_dev*> enclosures;
    for (uint32_t i = 0; i < list.count; ++i) {
        yadl_dev* dev = &list.devices[i];
        if (yadl_dev_is_usb_hub(dev))
            continue;
        if (dev->conn.type == CONN_SES) {
            enclosures.push_back(dev);
            continue;
        }
        // Drives behind RAID ports are read port by port below.
        if (dev->conn.type == CONN_CSMI || dev->conn.type == CONN_RSTE)
            continue;
        // A drive behind a vendor library: its index, the path the library gave it, the
        // MegaRAID drive state, and its identity read through the library's execute.
        if (dev->conn.type == CONN_ADAPTEC || dev->conn.type == CONN_MEGARAID) {
            Library& lib = libraries[dev->conn.type == CONN_ADAPTEC ? 0 : 1];
            LibraryDrive d;
            d.index = dev->lib_index;
            d.path = dev->name;
            d.has_state = dev->conn.type == CONN_MEGARAID;
            d.state = dev->lib_state;
            d.drive_id = cap.drive(dev, true);
            if (d.drive_id.empty())
                unseen.push_back(lib.vendor + " library drive " + std::to_string(d.index) +
                                 ": no command of the tool reached it; not captured");
            lib.drives.push_back(d);
            continue;
        }
        if (dev->conn.type != CONN_DISK) {
            unseen.push_back(std::string("device ") + dev->name + " (" + dev->handle_path +
                             "): its connection is not one a machine file describes; not "
                             "captured");
            continue;
        }
        // A drive behind a Marvell NevoX controller: the controller's vendor commands
        // listed it, and its tunnel carries the identity reads to it. It belongs to the
        // controller's drive list by its physical disk id, not to its disks.
        if (dev->iface == MARVELL_NEVOX && dev->parent_id[0] != '\0') {
            RaidDevice d;
            d.drive_id = cap.drive(dev, true);
            d.disk_id = dev->marvell_pd;
            if (d.drive_id.empty()) {
                unseen.push_back(std::string("NevoX drive ") + dev->name +
                                 ": no command of the tool reached it; not captured");
                continue;
            }
            auto c = controller_of(dev->parent_id, dev->conn.driver, "nvme");
            c->has_raid = true;
            c->raid.devices.push_back(d);
            continue;
        }
        if (dev->parent_id[0] == '\0') {
            unseen.push_back(std::string("device ") + dev->name + " (" + dev->handle_path +
                             "): its controller is not known; not captured");
            continue;
        }
        std::string drive_id = cap.drive(dev);
        auto drive = std::find_if(cap.drives.begin(), cap.drives.end(),
                                  [&](const DriveRecord& d) { return d.id == drive_id; });
        auto c = controller_of(dev->parent_id, dev->conn.driver, drive->kind);
        if (c->port == 0xFFFFFFFFu && dev->scsi_addr.PortNumber != 0xFF)
            c->port = dev->scsi_addr.PortNumber;
        Disk disk;
        disk.drive_id = drive_id;
        disk.disk_number = dev->disk_number;
        disk.path = dev->scsi_addr.PathId;
        disk.target = dev->scsi_addr.TargetId;
        disk.lun = dev->scsi_addr.Lun;
        c->disks.push_back(disk);
    }

    // The RAID ports: each SCSI port whose driver answers CSMI or "NvmeRAID". A port no
    // disk tied to a controller is matched to a controller node whose own storage port
    // answers the same, in the order the system lists them.
    for (uint32_t port = 0; port < 16; ++port) {
        char path[32];
        std::snprintf(path, sizeof path, "\\\\.\\Scsi%u:", static_cast<unsigned>(port));
        win::HANDLE h = open_shared(path);
        if (!handle_valid(h))
            continue;
        uint32_t volumes = 0;
        const bool csmi = csmi_answers(h);
        const bool rste = !csmi && rste_count(h, RSTE_GET_NUM_RAID_VOLUMES, &volumes);
        if (!csmi && !rste) {
            win::CloseHandle(h);
            continue;
        }
        auto c = std::find_if(controllers.begin(), controllers.end(),
                              [&](const Controller& x) { return x.port == port; });
        if (c == controllers.end()) {
            // No request tells a port's number on its controller's own handle: the
            // controller is the first (in the order the system lists them) whose own
            // storage port gets the same answers. Twin controllers with the same drives
            // would be told apart by that order only.
            const std::string answers = raid_answers(h, csmi);
            std::vector<const Node*> candidates;
            for (const auto& [id, n] : nodes)
                if (port_interfaces.count(id) &&
                    std::none_of(controllers.begin(), controllers.end(),
                                 [&](const Controller& x) { return x.id == id; }))
                    candidates.push_back(&n);
            std::sort(candidates.begin(), candidates.end(),
                      [](const Node* a, const Node* b) { return a->order < b->order; });
            for (const Node* n : candidates) {
                const uint32_t driver =
                    yadl_windows_recognize_driver(n->has_driver ? n->driver_desc.c_str() : "");
                if (rste && driver != INTEL_RSTE)
                    continue;
                win::HANDLE own = open_shared(port_interfaces.at(n->id).c_str());
                const bool same = handle_valid(own) && raid_answers(own, csmi) == answers;
                if (handle_valid(own))
                    win::CloseHandle(own);
                if (!same)
                    continue;
                c = controller_of(n->id, driver, "");
                c->port = port;
                break;
            }
        }
        if (c == controllers.end()) {
            unseen.push_back(std::string("RAID port ") + path +
                             ": its controller could not be told; not captured");
            win::CloseHandle(h);
            continue;
        }
        const size_t at = static_cast<size_t>(c - controllers.begin());
        Raid raid;
        if (csmi)
            cap.csmi_port(h, path, port, controllers[at].driver == INTEL_RST, &raid);
        else
            cap.rste_port(h, path, port, &raid);
        win::CloseHandle(h);
        Controller& ctl = controllers[at];
        ctl.has_raid = true;
        ctl.raid = raid;
        if (csmi && ctl.driver != INTEL_RST)
            ctl.kind = "csmi_sas";
        if (rste)
            ctl.kind = "intel_rste";
    }

    // Enclosure services devices, on the controller whose port their SCSI address names.
    for (yadl_dev* dev : enclosures) {
        Enclosure e;
        e.path = dev->scsi_addr.PathId;
        e.target = dev->scsi_addr.TargetId;
        e.lun = dev->scsi_addr.Lun;
        for (const auto& [id, p] : ses_interfaces)
            if (p == dev->handle_path)
                e.instance_id = id;
        auto c = std::find_if(controllers.begin(), controllers.end(), [&](const Controller& x) {
            return x.port == dev->scsi_addr.PortNumber;
        });
        if (c == controllers.end() && !e.instance_id.empty() && nodes.count(e.instance_id)) {
            const std::string parent = nodes.at(e.instance_id).parent;
            const Node* pn = nodes.count(parent) ? &nodes.at(parent) : nullptr;
            if (pn != nullptr) {
                c = controller_of(
                    parent,
                    yadl_windows_recognize_driver(pn->has_driver ? pn->driver_desc.c_str() : ""),
                    "scsi");
                c->port = dev->scsi_addr.PortNumber;
            }
        }
        if (c == controllers.end() || !enclosure_identity(dev, &e)) {
            unseen.push_back(std::string("enclosure ") + dev->name + ": not captured");
            continue;
        }
        c->enclosures.push_back(e);
    }

    // The scan's handles are closed before anything is written. A CSMI RAID drive's
    // second handle to its port is held for a whole kvupdate run and belongs to no
    // record's clean-up: the capture closes it itself.
    for (uint32_t i = 0; i < list.count; ++i) {
        yadl_dev* dev = &list.devices[i];
        if (dev->conn.type == CONN_CSMI && handle_valid(dev->rst_handle))
            win::CloseHandle(dev->rst_handle);
        dev->rst_handle = dev->conn.type == CONN_CSMI ? win::INVALID_HANDLE_VALUE : dev->rst_handle;
        yadl_dev_cleanup(dev);
    }

    // Which folder a library lies in: the loader is asked for it in one folder of the
    // safe search at a time, in the order the tool's own load searches them, once the
    // records have let go of it (so the answer is the file, not a module already
    // loaded). A library the tool's discovery passes over (missing entry points, an
    // initialisation it refuses) is still one the loader finds; one in any other folder
    // the tool never loads.
    for (Library& lib : libraries) {
        const std::pair<const char*, win::DWORD> folders[] = {
            {"application", win::LOAD_LIBRARY_SEARCH_APPLICATION_DIR},
            {"system", win::LOAD_LIBRARY_SEARCH_SYSTEM32},
        };
        for (const auto& [name, flag] : folders) {
            win::HMODULE module = win::LoadLibraryExA(lib.file, nullptr, flag);
            if (module == nullptr)
                continue;
            win::FreeLibrary(module);
            lib.folder = name;
            break;
        }
        if (lib.folder.empty() && !lib.drives.empty()) {
            // Its drives were listed, so it was loaded: the folder is not known.
            unseen.push_back("the folder of " + std::string(lib.file) +
                             ", which the loader no longer finds");
            lib.folder = "application";
        }
        std::set<uint32_t> listed;
        for (const LibraryDrive& d : lib.drives)
            listed.insert(d.index);
        for (uint32_t k = 0; !listed.empty() && k < *listed.rbegin(); ++k)
            if (!listed.count(k))
                unseen.push_back(lib.vendor + " library drive " + std::to_string(k) +
                                 ": its probe failed, so the scan kept no record of it; a slot "
                                 "without a drive stands in");
        if (!lib.folder.empty() && lib.drives.empty())
            unseen.push_back(std::string(lib.file) +
                             ": found, but its discovery listed no drive the tool reached");
    }

    // Disks the tree shows that no scanned device stands for: the tool cannot speak to
    // their drives (a driver it does not reach, a fault), so the file leaves them out.
    {
        std::map<std::string, size_t> shown, captured;
        for (const auto& [id, n] : nodes)
            if (n.cls == "DiskDrive")
                ++shown[n.parent];
        for (const Controller& c : controllers)
            captured[c.id] = c.disks.size();
        for (const auto& [parent, count] : shown) {
            size_t have = captured.count(parent) ? captured[parent] : 0;
            if (have < count)
                unseen.push_back("controller " + parent + ": " + std::to_string(count - have) +
                                 " of its " + std::to_string(count) +
                                 " disks answered no command of the tool; not captured");
        }
    }

    // The USB hub trees as the tool's root hub discovery walks them: every root hub, the
    // hubs below it through any depth, and what each port holds. A bridge is the port's
    // device whose node hangs below that hub, named after the ids and serial number the
    // port reports.
    std::vector<UsbTreeRec> usb_trees;
    std::map<std::string, std::pair<std::string, uint32_t>> bridge_place; // id -> hub, port
    {
        const std::map<std::string, std::string> hub_paths =
            interface_paths(win::GUID_DEVINTERFACE_USB_HUB);
        UsbWalk walk{hub_paths};
        std::vector<std::pair<size_t, std::string>> roots; // by the order the system lists
        for (const auto& [id, path] : hub_paths)
            roots.emplace_back(nodes.count(id) ? nodes.at(id).order : SIZE_MAX, id);
        std::sort(roots.begin(), roots.end());
        for (const auto& [order, id] : roots) {
            win::HANDLE h = open_shared(hub_paths.at(id).c_str());
            if (!handle_valid(h)) {
                unseen.push_back("USB hub " + id + ": could not be opened; not captured");
                continue;
            }
            uint32_t type = 0, ports = 0;
            if (!UsbWalk::hub_information(h, &type, &ports)) {
                unseen.push_back("USB hub " + id +
                                 ": its hub information is unreadable; not "
                                 "captured");
                win::CloseHandle(h);
                continue;
            }
            if (type != USB_HUB_TYPE_ROOT) {
                win::CloseHandle(h);
                continue;
            }
            UsbTreeRec tree(1);
            tree[0].path = hub_paths.at(id);
            tree[0].instance_id = id;
            tree[0].ports = ports;
            walk.ports(tree, 0, h, &unseen);
            win::CloseHandle(h);
            usb_trees.push_back(tree);
        }
        // Each bridge on the port whose device it is: below that hub in the tree, and
        // named USB\VID_v&PID_p\<serial> (a bridge without a serial by its ids alone).
        std::set<std::string> placed;
        for (size_t t = 0; t < usb_trees.size(); ++t)
            for (UsbHubRec& hub : usb_trees[t])
                for (UsbPortRec& d : hub.devices) {
                    if (d.hub >= 0)
                        continue;
                    char ids[40];
                    std::snprintf(ids, sizeof ids, "USB\\VID_%04X&PID_%04X\\", d.vendor_id,
                                  d.product_id);
                    const Controller* found = nullptr;
                    for (const Controller& c : controllers) {
                        auto n = nodes.find(c.id);
                        if (c.kind != "usb_bridge" || placed.count(c.id) || n == nodes.end() ||
                            n->second.parent != hub.instance_id || !starts_with_no_case(c.id, ids))
                            continue;
                        const std::string last = c.id.substr(std::strlen(ids));
                        if (d.serial.empty() || last.compare(0, d.serial.size(), d.serial) == 0) {
                            found = &c;
                            break;
                        }
                    }
                    if (found == nullptr)
                        continue;
                    placed.insert(found->id);
                    d.bridge = found->id;
                }
    }

    // The PCI nodes: System-class functions and root complexes, parents first.
    std::vector<const Node*> pci;
    for (const auto& [id, n] : nodes)
        if ((starts_with_no_case(id, "PCI\\") || starts_with_no_case(id, "ACPI\\")) &&
            n.cls == "System")
            pci.push_back(&n);
    std::sort(pci.begin(), pci.end(),
              [](const Node* a, const Node* b) { return a->order < b->order; });

    // The first PCI node of a controller's ancestors (a USB bridge hangs below its root hub
    // and host controller, which the machine file builds itself).
    auto pci_parent = [&](const std::string& id) -> std::string {
        std::string at = id;
        for (int depth = 0; depth < 16; ++depth) {
            auto n = nodes.find(at);
            if (n == nodes.end())
                return "";
            at = n->second.parent;
            auto p = nodes.find(at);
            if (p != nodes.end() && p->second.cls == "System")
                return at;
        }
        return "";
    };

    // Controllers in the order the system lists them, as a machine numbers them.
    std::stable_sort(controllers.begin(), controllers.end(),
                     [&](const Controller& a, const Controller& b) {
                         auto na = nodes.find(a.id), nb = nodes.find(b.id);
                         size_t oa = na == nodes.end() ? SIZE_MAX : na->second.order;
                         size_t ob = nb == nodes.end() ? SIZE_MAX : nb->second.order;
                         return oa < ob;
                     });

    std::string text = "{\n  \"comment\": ";
    std::string release = windows_release();
    std::string comment = "Captured by kvcapture.";
    if (!keep_serials)
        comment += " Serial numbers are pseudonyms.";
    for (const std::string& u : unseen)
        comment += " Not seen: " + u + ".";
    comment += " Left at their defaults: drive faults and driver quirks, the activation kinds, "
               "staged and pending images beyond the slot the next reset activates, the models "
               "slot images bring, SCSI download limits, the vendor-unique channel of SCSI "
               "drives and level-5 ATA drives, the names of CSMI RAID sets, whether a RAID "
               "driver resets a drive after a firmware commit, the phys of RAID drives on no "
               "phy, the addresses of drives behind CSMI SAS and Intel RSTe controllers, a vendor "
               "library's faults (missing entry points, initialize and uninitialize results, "
               "its drive count beyond the drives it listed, execute faults and the result of "
               "a CHECK CONDITION) and the case of its file name, the string descriptors of USB "
               "devices other than the serial number, serial numbers beyond 16 characters, "
               "the faults of USB hubs and their ports, and the ids of USB host controllers.";
    text += quoted(comment) + ",\n";
    text += "  \"release\": " + quoted(release) + ",\n";
    if (yadl_environment_snapshot().winpe == 1)
        text += "  \"winpe\": true,\n";
    text += "  \"pci\": [";
    for (size_t i = 0; i < pci.size(); ++i) {
        const Node& n = *pci[i];
        text += i ? ",\n    " : "\n    ";
        text += "{\"instance_id\": " + quoted(n.id);
        if (i > 0 && nodes.count(n.parent))
            text += ", \"parent\": " + quoted(n.parent);
        text += ", \"bus\": " + std::to_string(n.bus);
        if (n.has_driver && !n.driver_desc.empty())
            text += ", \"description\": " + quoted(n.driver_desc);
        text += "}";
    }
    text += pci.empty() ? "],\n" : "\n  ],\n";
    text += "  \"drives\": [";
    for (size_t i = 0; i < cap.drives.size(); ++i)
        text += (i ? ",\n    " : "\n    ") + cap.drives[i].json;
    text += cap.drives.empty() ? "],\n" : "\n  ],\n";
    size_t usb_pseudonyms = 0;
    // USB serial numbers are the devices' own, like a drive's: without --keep-serials
    // they become pseudonyms as well.
    auto usb_serial = [&](const std::string& serial) {
        if (keep_serials)
            return serial;
        char buf[24];
        std::snprintf(buf, sizeof buf, "KVCAPUSB%04zu", ++usb_pseudonyms);
        return std::string(buf);
    };
    if (!usb_trees.empty()) {
        text += "  \"usb_hubs\": [";
        size_t hubs = 0;
        for (size_t t = 0; t < usb_trees.size(); ++t) {
            const UsbTreeRec& tree = usb_trees[t];
            const size_t first = hubs;
            for (size_t k = 0; k < tree.size(); ++k) {
                const UsbHubRec& hub = tree[k];
                const std::string id = "usb" + std::to_string(hubs++);
                text += id == "usb0" ? "\n    " : ",\n    ";
                text += "{\"id\": " + quoted(id) + ", \"ports\": " + std::to_string(hub.ports);
                if (hub.parent < 0) {
                    // The root hub's host controller has the PCI place.
                    text += ", \"instance_id\": " + quoted(hub.instance_id);
                    auto rh = nodes.find(hub.instance_id);
                    auto host = rh == nodes.end() ? nodes.end() : nodes.find(rh->second.parent);
                    if (host != nodes.end()) {
                        auto pci = nodes.find(host->second.parent);
                        if (pci != nodes.end() && pci->second.cls == "System")
                            text += ", \"parent\": " + quoted(pci->first);
                        if (host->second.has_bus)
                            text += ", \"bus\": " + std::to_string(host->second.bus);
                    }
                } else {
                    const UsbHubRec& above = tree[static_cast<size_t>(hub.parent)];
                    const UsbPortRec* me = nullptr;
                    for (const UsbPortRec& d : above.devices)
                        if (d.hub == static_cast<int>(k))
                            me = &d;
                    text +=
                        ", \"hub\": " +
                        quoted("usb" + std::to_string(first + static_cast<size_t>(hub.parent))) +
                        ", \"port\": " + std::to_string(hub.parent_port);
                    if (me != nullptr) {
                        text += ", \"vendor_id\": " + hex16(me->vendor_id) +
                                ", \"product_id\": " + hex16(me->product_id);
                        if (!me->serial.empty())
                            text += ", \"serial\": " + quoted(usb_serial(me->serial));
                    }
                }
                std::string devices;
                for (const UsbPortRec& d : hub.devices) {
                    if (!d.bridge.empty()) {
                        bridge_place[d.bridge] = {id, d.port};
                        continue;
                    }
                    if (d.hub >= 0)
                        continue;
                    devices += devices.empty() ? "" : ", ";
                    devices += "{\"port\": " + std::to_string(d.port) +
                               ", \"vendor_id\": " + hex16(d.vendor_id) +
                               ", \"product_id\": " + hex16(d.product_id);
                    if (!d.serial.empty())
                        devices += ", \"serial\": " + quoted(usb_serial(d.serial));
                    devices += "}";
                }
                if (!devices.empty())
                    text += ",\n     \"devices\": [" + devices + "]";
                text += "}";
            }
        }
        text += "\n  ],\n";
    }
    text += "  \"controllers\": [";
    for (size_t i = 0; i < controllers.size(); ++i) {
        const Controller& c = controllers[i];
        auto node = nodes.find(c.id);
        text += i ? ",\n    " : "\n    ";
        // Windows names a USB device after its serial number, which a bridge may take
        // from the drive behind it: without --keep-serials that part is a pseudonym too.
        std::string instance_id = c.id;
        size_t cut = instance_id.rfind('\\');
        if (!keep_serials && starts_with_no_case(instance_id, "USB\\") &&
            cut != std::string::npos) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "KVCAPUSB%04zu", ++usb_pseudonyms);
            instance_id = instance_id.substr(0, cut + 1) + buf;
        }
        text += "{\"kind\": " + quoted(c.kind) + ", \"instance_id\": " + quoted(instance_id);
        unsigned vendor = 0, device = 0;
        if (std::sscanf(c.id.c_str(), "PCI\\VEN_%4x&DEV_%4x", &vendor, &device) == 2 ||
            std::sscanf(c.id.c_str(), "USB\\VID_%4x&PID_%4x", &vendor, &device) == 2)
            text += ", \"vendor_id\": " + hex16(vendor) + ", \"device_id\": " + hex16(device);
        if (node != nodes.end()) {
            const Node& n = node->second;
            text += n.has_driver ? ", \"driver_desc\": " + quoted(n.driver_desc)
                                 : std::string(", \"driver_desc\": null");
            if (!n.cls.empty())
                text += ", \"class\": " + quoted(n.cls);
            // A bridge on a hub takes its PCI place from the root hub's host controller.
            if (n.has_bus && !bridge_place.count(c.id))
                text += ", \"bus\": " + std::to_string(n.bus);
        }
        if (c.driver == INBOX_UAS_MASS_STORAGE)
            text += ", \"settings\": {\"uas\": true}";
        std::string parent = pci_parent(c.id);
        if (auto placed = bridge_place.find(c.id); placed != bridge_place.end())
            text += ", \"usb\": {\"hub\": " + quoted(placed->second.first) +
                    ", \"port\": " + std::to_string(placed->second.second) + "}";
        else if (!parent.empty())
            text += ", \"parent\": " + quoted(parent);
        if (c.port != 0xFFFFFFFFu)
            text += ", \"port\": " + std::to_string(c.port);
        text += ",\n     \"disks\": [";
        for (size_t k = 0; k < c.disks.size(); ++k) {
            const Disk& d = c.disks[k];
            text += k ? ",\n       " : "\n       ";
            text += "{\"drive\": " + quoted(d.drive_id);
            if (d.disk_number != 0xFFFFFFFFu)
                text += ", \"disk_number\": " + std::to_string(d.disk_number);
            text += ", \"path\": " + std::to_string(d.path) +
                    ", \"target\": " + std::to_string(d.target) +
                    ", \"lun\": " + std::to_string(d.lun) + "}";
        }
        text += c.disks.empty() ? "]" : "\n     ]";
        if (!c.enclosures.empty()) {
            text += ",\n     \"enclosures\": [";
            for (size_t k = 0; k < c.enclosures.size(); ++k) {
                const Enclosure& e = c.enclosures[k];
                text += k ? ",\n       " : "\n       ";
                text += "{\"vendor\": " + quoted(e.vendor) + ", \"product\": " + quoted(e.product) +
                        ", \"revision\": " + quoted(e.revision) +
                        ", \"path\": " + std::to_string(e.path) +
                        ", \"target\": " + std::to_string(e.target) +
                        ", \"lun\": " + std::to_string(e.lun);
                if (!e.instance_id.empty())
                    text += ", \"instance_id\": " + quoted(e.instance_id);
                text += "}";
            }
            text += "\n     ]";
        }
        if (c.has_raid) {
            const Raid& r = c.raid;
            text += ",\n     \"raid\": {\"devices\": [";
            for (size_t k = 0; k < r.devices.size(); ++k) {
                const RaidDevice& d = r.devices[k];
                text += k ? ",\n         " : "\n         ";
                text += d.expander.empty() ? "{\"drive\": " + quoted(d.drive_id)
                                           : "{\"expander\": " + quoted(d.expander);
                if (!d.on_phy)
                    text += ", \"on_phy\": false";
                else if (d.has_sas)
                    text += ", \"phy\": " + std::to_string(d.phy) +
                            ", \"port\": " + std::to_string(d.port);
                if (d.has_address && d.expander.empty())
                    text += ", \"path\": " + std::to_string(d.path) +
                            ", \"target\": " + std::to_string(d.target) +
                            ", \"lun\": " + std::to_string(d.lun);
                if (d.has_sas)
                    text += ", \"sas_address\": " + quoted(sas_text(d.sas));
                if (d.disk_id != 0)
                    text += ", \"disk_id\": " + std::to_string(d.disk_id);
                text += "}";
            }
            text += r.devices.empty() ? "]" : "\n       ]";
            auto indexes = [](const std::vector<size_t>& v) {
                std::string s = "[";
                for (size_t k = 0; k < v.size(); ++k)
                    s += (k ? ", " : "") + std::to_string(v[k]);
                return s + "]";
            };
            if (!r.sets.empty()) {
                text += ",\n       \"sets\": [";
                for (size_t k = 0; k < r.sets.size(); ++k) {
                    const RaidSet& s = r.sets[k];
                    text += k ? ", " : "";
                    text += "{";
                    if (!s.name.empty())
                        text += "\"name\": " + quoted(s.name) + ", ";
                    if (s.raid_type >= 0)
                        text += "\"raid_type\": " + std::to_string(s.raid_type) + ", ";
                    text += "\"members\": " + indexes(s.members) + "}";
                }
                text += "]";
            }
            if (!r.passthrough.empty())
                text += ",\n       \"passthrough\": " + indexes(r.passthrough);
            if (!r.spares.empty())
                text += ",\n       \"spares\": " + indexes(r.spares);
            if (r.max_drives_per_set >= 0)
                text += ",\n       \"max_drives_per_set\": " + std::to_string(r.max_drives_per_set);
            text += "}";
        }
        text += "}";
    }
    text += controllers.empty() ? "]" : "\n  ]";
    bool any_library = false;
    for (const Library& lib : libraries) {
        if (lib.folder.empty())
            continue;
        text += any_library ? ",\n    " : ",\n  \"libraries\": [\n    ";
        any_library = true;
        text += "{\"vendor\": " + quoted(lib.vendor) + ", \"folder\": " + quoted(lib.folder) +
                ", \"drives\": [";
        // By index: a slot the scan kept no record for (its probe failed) stays a slot
        // without a drive, so the indexes after it keep their drives.
        std::vector<const LibraryDrive*> by_index;
        for (const LibraryDrive& d : lib.drives) {
            if (d.index >= by_index.size())
                by_index.resize(d.index + 1, nullptr);
            by_index[d.index] = &d;
        }
        for (size_t k = 0; k < by_index.size(); ++k) {
            text += k ? ",\n       " : "\n       ";
            const LibraryDrive* d = by_index[k];
            if (d == nullptr) {
                text += "{}";
                continue;
            }
            text += "{";
            if (!d->drive_id.empty())
                text += "\"drive\": " + quoted(d->drive_id) + ", ";
            text += "\"path\": " + quoted(d->path);
            if (d->has_state)
                text += ", \"state\": " + std::to_string(d->state);
            text += "}";
        }
        text += by_index.empty() ? "]}" : "\n     ]}";
    }
    if (any_library)
        text += "\n  ]";
    text += "\n}\n";

    std::FILE* f = std::fopen(output.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "kvcapture: cannot write %s\n", output.c_str());
        return 1;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "kvcapture: cannot write %s\n", output.c_str());
        return 1;
    }
    std::printf("kvcapture: wrote %s: %zu controller%s, %zu drive%s\n", output.c_str(),
                controllers.size(), controllers.size() == 1 ? "" : "s", cap.drives.size(),
                cap.drives.size() == 1 ? "" : "s");
    return 0;
}
