#include "yadl/windows/yadl_windows_enumerate_raid.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/csmi_layout.h"
#include "yadl/windows/rste_layout.h"
#include "yadl/windows/win_fw_common.h"
#include "yadl/windows/yadl_windows_enumerate.h"

namespace {

// Bounds the walk to \\.\Scsi0: through \\.\Scsi15:; a controller on a higher port number is not
// found by either pass.
constexpr uint32_t PORT_COUNT = 16;

// Opens each SCSI port in turn and hands its handle, path and index to `visit`; the
// handle is closed again after it. A port that does not open is passed over.
template <class Visit> void for_each_scsi_port(Visit&& visit) {
    for (uint32_t port = 0; port < PORT_COUNT; ++port) {
        char path[32];
        // Port 3 gives \\.\Scsi3: here. The longest path, for port 15, takes 11 characters and the
        // terminator, so 32 bytes are ample.
        std::snprintf(path, sizeof path, "\\\\.\\Scsi%d:", static_cast<int>(port));
        win::HANDLE h = yadl_windows_open_shared(path);
        if (!yadl_windows_handle_valid(h)) {
            if (log_level >= LOG_DETAIL)
                log_printf("failed to open handle %s\n", path);
            continue;
        }
        // Both the handle and the path end with this iteration: the handle is closed on the next
        // line and the path is a local buffer. A visitor that needs either later must open or copy
        // its own, as add_port_record does.
        visit(h, static_cast<const char*>(path), port);
        win::CloseHandle(h);
    }
}

// Sends a request and receives the answer in the same buffer, so the request is overwritten and
// has to be rebuilt before it is sent again. True means only that DeviceIoControl succeeded; the
// driver's own verdict is in the return code of the SRB header. On false, the caller must fetch
// GetLastError before making another system call.
bool miniport(win::HANDLE h, win_request& r, win::DWORD* returned = nullptr) {
    win::DWORD n = 0;
    const bool ok = win::DeviceIoControl(h, win::IOCTL_SCSI_MINIPORT, r.data(), r.size(), r.data(),
                                         r.size(), &n, nullptr) != 0;
    if (returned)
        *returned = n;
    return ok;
}

// A fixed-width text field of a driver answer, terminated here: the driver need not.
template <uint32_t N> struct field_text {
    // The array is one byte longer than the field and starts zeroed, while the copy takes N bytes.
    // For N = 8, s[8] stays zero and ends the text even when the driver fills all eight bytes.
    char s[N + 1] = {};
    field_text(const win_request& r, uint32_t off) { r.copy_out(s, N, off, N); }
};

// CSMI signatures are seven characters and a zero byte.
void csmi_header(win_request& r, const char (&signature)[SRB_SIGNATURE_SIZE + 1], uint32_t code) {
    // The array reference in the parameter fixes the literal's length at compile time: "CSMISAS\0"
    // is seven characters, the written zero and the implicit terminator. A signature without the
    // written zero would not compile.
    win_srb_fill_header(r, signature, CSMI_DISCOVERY_TIMEOUT_S, code);
    // Cleared before sending, so that a code left in a reused buffer, such as the one the RAID
    // sets share, is not taken for the answer to this request.
    r.put32(SRB_RETURN_CODE, 0);
}

// A record for a drive on `port_path`: appended, its handle opened and its path set;
// its index, or -1 when it could not be completed (the record is removed again).
// RSTe records log their refusals in words of their own.
int64_t add_port_record(yadl_dev_enumeration* list, const char* port_path, const char* name,
                        bool rste) {
    // The record is pushed first and filled in place. From here on, a failing exit has to pop it
    // again, and close the handle if it is already open, or the list would keep a half-built
    // entry.
    yadl_dev* dev = yadl_dev_enumeration_push_back(list);
    if (dev == nullptr) {
        if (log_level >= LOG_DETAIL)
            log_printf("device skipped due to enumeration push_back failure");
        return -1;
    }
    // A neutral start value. CSMI records leave discovery with it, while add_rste_record replaces
    // it with the RSTe interface.
    dev->iface = IFACE_NONE;
    std::snprintf(dev->name, sizeof dev->name, "%s", name);
    // A fresh handle for this record alone. The one the port walk holds cannot be stored, because
    // it is closed when the visitor returns.
    dev->handle = yadl_windows_open_shared(port_path);
    if (!yadl_windows_handle_valid(dev->handle)) {
        if (log_level >= LOG_DETAIL) {
            if (rste)
                log_printf("failed to open unique handle at %s - skipping device\n", port_path);
            else
                log_printf("handle %s could not be opened, skip device\n", port_path);
        }
        yadl_dev_enumeration_pop_back(list);
        return -1;
    }
    // The comparison is >= because the terminator needs a byte too: a path exactly as long as the
    // field would lose its last character in the copy below.
    if (std::strlen(port_path) >= sizeof dev->handle_path) {
        if (log_level >= LOG_DETAIL) {
            if (rste)
                log_printf("handle %s too long to store, skip device", port_path);
            else
                log_printf("handle %s too long to store, skip device\n", port_path);
        }
        // The handle is closed before the pop, while the record that holds it is still part of the
        // list.
        win::CloseHandle(dev->handle);
        yadl_dev_enumeration_pop_back(list);
        return -1;
    }
    std::snprintf(dev->handle_path, sizeof dev->handle_path, "%s", port_path);
    // The new record is the last one, so its index is count - 1: with three records already
    // present, the fourth gets index 3. The signed 64-bit type leaves room for -1 beside any
    // 32-bit index.
    return list->count - 1;
}

// `at` is the offset of an identify block within the answer. A phy entry holds two blocks of this
// layout, one for the phy itself and one for what is attached to it, and both are printed through
// here.
void log_identify(const win_request& r, uint32_t at) {
    const uint8_t* a = r.data() + at + CSMI_ID_SAS_ADDRESS;
    log_printf("      type: %xh\n", r.get8(at + CSMI_ID_DEVICE_TYPE));
    log_printf("      initiator_proto: %xh\n", r.get8(at + CSMI_ID_INITIATOR_PROTO));
    log_printf("      tgt_proto: %xh\n", r.get8(at + CSMI_ID_TARGET_PROTO));
    log_printf("      sas_addr: %02x %02x %02x %02x %02x %02x %02x %02x\n", a[0], a[1], a[2], a[3],
               a[4], a[5], a[6], a[7]);
    log_printf("      phy_id: %02xh\n", r.get8(at + CSMI_ID_PHY_ID));
    log_printf("      signal_class: %02xh\n", r.get8(at + CSMI_ID_SIGNAL_CLASS));
}

// The number of phy entries to read: the driver's count, never more than the array.
uint32_t phy_count(const win_request& phy_info) {
    // The count comes from the driver and is used to compute offsets into the buffer, so the
    // logger and the record builder both take it from here and not from the raw byte.
    const uint32_t n = phy_info.get8(CSMI_PHY_COUNT);
    return n < CSMI_MAX_PHYS ? n : CSMI_MAX_PHYS;
}

void log_phy_info(const win_request& r) {
    log_printf("csmi_phy_info\n");
    // Prints the raw count, which can be larger than the number of entries listed below it, since
    // the loop uses the limited one.
    log_printf("  nr_phy: %u\n", static_cast<unsigned>(r.get8(CSMI_PHY_COUNT)));
    for (uint32_t i = 0; i < phy_count(r); ++i) {
        const uint32_t e = CSMI_PHY_ENTRIES + i * CSMI_PHY_ENTRY_SIZE;
        log_printf("  phy obj %u\n", static_cast<unsigned>(i));
        log_printf("    ident\n");
        log_identify(r, e + CSMI_PHY_IDENTIFY);
        log_printf("    port_id: %02xh\n", r.get8(e + CSMI_PHY_PORT_ID));
        log_printf("    link_rate: %02xh\n", r.get8(e + CSMI_PHY_LINK_RATE));
        log_printf("    min_link_rate: %02xh\n", r.get8(e + CSMI_PHY_MIN_LINK_RATE));
        log_printf("    max_link_rate: %02xh\n", r.get8(e + CSMI_PHY_MAX_LINK_RATE));
        log_printf("    nr_phy_chg: %02xh\n", r.get8(e + CSMI_PHY_CHANGE_COUNT));
        log_printf("    auto_disc: %02xh\n", r.get8(e + CSMI_PHY_AUTO_DISCOVER));
        log_printf("    ident_attached\n");
        log_identify(r, e + CSMI_PHY_ATTACHED);
    }
}

// The drive count is printed as the driver gave it. The caller limits it to the buffer's room only
// afterwards, so the log can announce more drives than are then looked at.
void log_raid_config(const win_request& r) {
    log_printf("raid config info\n");
    log_printf("    idx: %u", static_cast<unsigned>(r.get32(CSMI_CFG_INDEX)));
    log_printf("    cap: %u", static_cast<unsigned>(r.get32(CSMI_CFG_CAPACITY)));
    log_printf("    stripe_sz: %u\n", static_cast<unsigned>(r.get32(CSMI_CFG_STRIPE)));
    log_printf("    raid_type: %xh\n", r.get8(CSMI_CFG_RAID_TYPE));
    log_printf("    status: %xh\n", r.get8(CSMI_CFG_STATUS));
    log_printf("    info: %xh\n", r.get8(CSMI_CFG_INFORMATION));
    log_printf("    nr_drives: %u\n", r.get8(CSMI_CFG_DRIVE_COUNT));
    log_printf("    data_type: %xh\n", r.get8(CSMI_CFG_DATA_TYPE));
    log_printf("    failure_code: %xh\n", static_cast<unsigned>(r.get32(CSMI_CFG_FAILURE_CODE)));
    log_printf("    nr_chg: %xh\n", static_cast<unsigned>(r.get32(CSMI_CFG_CHANGE_COUNT)));
    log_printf("investigating %d drives from this raid set\n", r.get8(CSMI_CFG_DRIVE_COUNT));
}

void log_walk_stopped(const char* port_path) {
    if (log_level >= LOG_DETAIL)
        log_printf("port %s lists more than %u raid drives; the rest are not walked\n", port_path,
                   static_cast<unsigned>(RAID_WALK_MAX_DRIVES));
}

// One drive of a RAID set: marks the CSMI records that share the start of its SAS
// address as RAID members, or adds it when there is none.
void csmi_raid_drive(const win_request& r, uint32_t at, const char* port_path, uint32_t port,
                     yadl_dev_enumeration* list) {
    uint8_t sas[8];
    r.copy_out(sas, sizeof sas, at + CSMI_DRIVE_SAS_ADDRESS, sizeof sas);
    if (log_level >= LOG_DETAIL) {
        const field_text<40> model(r, at + CSMI_DRIVE_MODEL);
        const field_text<8> fw(r, at + CSMI_DRIVE_FIRMWARE);
        const field_text<40> serial(r, at + CSMI_DRIVE_SERIAL);
        const uint8_t* lun = r.data() + at + CSMI_DRIVE_SAS_LUN;
        log_printf("csmi raid drive detected\n");
        log_printf("    model: %s\n", model.s);
        log_printf("    fw: %s\n", fw.s);
        log_printf("    serial: %s\n", serial.s);
        log_printf("    sas addr: %02x%02x%02x%02x%02x%02x%02x%02x\n", sas[0], sas[1], sas[2],
                   sas[3], sas[4], sas[5], sas[6], sas[7]);
        log_printf("    lun: %02x%02x%02x%02x%02x%02x%02x%02x\n", lun[0], lun[1], lun[2], lun[3],
                   lun[4], lun[5], lun[6], lun[7]);
    }
    bool matched = false;
    // Counts down from the last record; the test reads i before the decrement, so the body sees
    // count - 1 down to 0 and an empty list is skipped without wrapping. There is no early exit,
    // since more than one record can match and each match is marked.
    for (uint32_t i = list->count; i-- > 0;) {
        if (log_level >= LOG_DETAIL)
            log_printf("inspecting dev idx %u to find a match\n", static_cast<unsigned>(i));
        yadl_dev* d = &list->items[i];
        // The drive's SAS address as the RAID configuration reports it matches its phy
        // record in the first three bytes only.
        if (d->conn.type == CONN_CSMI && std::memcmp(d->csmi.sas_addr, sas, 3) == 0) {
            d->csmi.raid_member = 1;
            matched = true;
            if (log_level >= LOG_DETAIL)
                log_printf("found a matching sas addr - marking existing drive as RAID\n");
        }
    }
    if (matched)
        return;
    if (log_level >= LOG_DETAIL)
        log_printf("adding new device found from raid cfg\n");
    char name[256];
    // No port or phy number is read from a RAID configuration entry, so the name has X.X where a
    // phy record has those two numbers. On port 2 it begins with csmi2.X.X. followed by the eight
    // address bytes in hex.
    std::snprintf(name, sizeof name, "csmi%u.X.X.%02x%02x%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(port), sas[0], sas[1], sas[2], sas[3], sas[4], sas[5],
                  sas[6], sas[7]);
    const int64_t index = add_port_record(list, port_path, name, false);
    if (index < 0)
        return;
    yadl_dev* dev = &list->items[index];
    dev->conn.type = CONN_CSMI;
    dev->scsi_addr.PortNumber = static_cast<uint8_t>(port);
    // With no phy entry to draw on, the third address byte fills both the path id and the port id,
    // and the phy id is set to 0. Records made by csmi_add_phy_devices carry the driver's numbers
    // in these fields.
    dev->scsi_addr.PathId = sas[2];
    dev->csmi.port_id = sas[2];
    dev->csmi.phy_id = 0;
    std::memcpy(dev->csmi.sas_addr, sas, sizeof sas);
    // Set at once, because this drive is known only from a RAID set. Records that came from a phy
    // get the flag in the matching loop above.
    dev->csmi.raid_member = 1;
    // The Intel RST transport reaches a RAID member through this second handle; it
    // stays open for the whole run, and the scan's copy of the record shares it.
    dev->rst_handle = yadl_windows_open_shared(port_path);
    std::snprintf(dev->rst_path, sizeof dev->rst_path, "%s", port_path);
    if (log_level >= LOG_DETAIL)
        log_printf("opened new rst handle %ph from %s\n", dev->rst_handle, port_path);
}

} // namespace

bool yadl_windows_miniport(win::HANDLE handle, win_request& r, win::DWORD* returned) {
    return miniport(handle, r, returned);
}

void csmi_fill_header(win_request& r, const char (&signature)[SRB_SIGNATURE_SIZE + 1],
                      uint32_t code) {
    csmi_header(r, signature, code);
}

// Asks the driver behind `handle` for its phy table. Returns 0 and hands the buffer over through
// `phy_info` on success; returns 1 and leaves `phy_info` untouched when the allocation, the call
// or the driver itself fails.
int csmi_get_phy_info(win::HANDLE handle, win_request* phy_info) {
    win_request r(CSMI_PHY_INFO_SIZE);
    if (!r.ok())
        return 1;
    csmi_header(r, "CSMISAS\0", CC_CSMI_SAS_GET_PHY_INFO);
    win::DWORD returned = 0;
    const bool ok = miniport(handle, r, &returned);
    // Saved before any logging, because the log calls that follow may change the thread's last
    // error.
    const win::DWORD error = ok ? 0 : win::GetLastError();
    // Dumped ahead of the checks, so the answer to a failed request can be inspected as well.
    if (log_level >= LOG_DEBUG) {
        log_printf("csmi get_phy_info dmp (%u bytes written)", static_cast<unsigned>(returned));
        log_hex_dump("csmi get_phy_info", r.data(), r.size());
    }
    if (!ok) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to get_phy_info %d\n", static_cast<int>(error));
        return 1;
    }
    // The call can succeed while the driver refuses the request, so its return code is tested
    // separately from the DeviceIoControl result.
    if (const uint32_t rc = win_srb_return_code(r); rc != 0) {
        if (log_level >= LOG_DETAIL)
            log_printf("ReturnCode %d for get_phy_info\n", static_cast<int>(rc));
        return 1;
    }
    if (log_level >= LOG_DETAIL)
        log_phy_info(r);
    *phy_info = std::move(r);
    return 0;
}

// Adds one record for each phy that has an end device attached. It does not search the list for an
// existing record of the same drive, which is why it has to run before csmi_add_raid_devices.
void csmi_add_phy_devices(win::HANDLE handle, const char* port_path, uint32_t port,
                          yadl_dev_enumeration* list) {
    win_request info;
    if (csmi_get_phy_info(handle, &info) != 0) {
        if (log_level >= LOG_DETAIL)
            log_printf("port %s, failed to capture phy into\n", port_path);
        return;
    }
    for (uint32_t i = 0; i < phy_count(info); ++i) {
        const uint32_t e = CSMI_PHY_ENTRIES + i * CSMI_PHY_ENTRY_SIZE;
        // Phys whose attached device is of another type are passed over; they give no drive to
        // open.
        if (info.get8(e + CSMI_PHY_ATTACHED + CSMI_ID_DEVICE_TYPE) != CSMI_SAS_END_DEVICE)
            continue;
        uint8_t sas[8];
        // The address comes from the attached block, so it is the drive's. The phy id below comes
        // from the phy's own identify block and tells where on the controller the drive sits.
        info.copy_out(sas, sizeof sas, e + CSMI_PHY_ATTACHED + CSMI_ID_SAS_ADDRESS, sizeof sas);
        const uint8_t port_id = info.get8(e + CSMI_PHY_PORT_ID);
        const uint8_t phy_id = info.get8(e + CSMI_PHY_IDENTIFY + CSMI_ID_PHY_ID);
        char name[256];
        // Port 2, port id 0 and phy 3 give a name starting with csmi2.0.3. and ending in the 16
        // hex digits of the drive's address.
        std::snprintf(name, sizeof name, "csmi%u.%u.%u.%02x%02x%02x%02x%02x%02x%02x%02x",
                      static_cast<unsigned>(port), port_id, phy_id, sas[0], sas[1], sas[2], sas[3],
                      sas[4], sas[5], sas[6], sas[7]);
        const int64_t index = add_port_record(list, port_path, name, false);
        // One record that cannot be completed does not stop the remaining phys.
        if (index < 0)
            continue;
        yadl_dev* dev = &list->items[index];
        dev->conn.type = CONN_CSMI;
        dev->scsi_addr.PortNumber = static_cast<uint8_t>(port);
        dev->scsi_addr.PathId = phy_id;
        dev->csmi.phy_id = phy_id;
        dev->csmi.port_id = port_id;
        std::memcpy(dev->csmi.sas_addr, sas, sizeof sas);
        dev->csmi.conn_rate = 0;
    }
}

void csmi_add_raid_devices(win::HANDLE handle, const char* port_path, uint32_t port,
                           yadl_dev_enumeration* list) {
    win_request info(CSMI_RAID_INFO_SIZE);
    if (!info.ok())
        return;
    csmi_header(info, "CSMIARY\0", CC_CSMI_SAS_GET_RAID_INFO);
    if (log_level >= LOG_DETAIL) {
        log_printf("sizeof csmi_raid_info_cmd: %d\n", static_cast<int>(CSMI_RAID_INFO_SIZE));
        log_printf("sizeof csmi_raid_info: %d\n", static_cast<int>(CSMI_RAID_INFO_SIZE - 28));
        log_printf("sizeof SRB_IO_CONTROL: %d\n", static_cast<int>(SRB_SIZE));
    }
    if (log_level >= LOG_DEBUG)
        log_hex_dump("raid info cmd sent", info.data(), info.size());
    win::DWORD returned = 0;
    const bool ok = miniport(handle, info, &returned);
    const win::DWORD error = ok ? 0 : win::GetLastError();
    if (log_level >= LOG_DETAIL)
        log_printf("got %d bytes back from raid info cmd\n", static_cast<int>(returned));
    if (log_level >= LOG_DEBUG)
        log_hex_dump("raid info cmd response", info.data(), info.size());
    if (!ok) {
        if (log_level >= LOG_DETAIL) {
            log_printf("DeviceIoControl failed to collect raid info %d\n", static_cast<int>(error));
            log_printf("failed to capture raid info on port %s\n", port_path);
        }
        return;
    }
    if (const uint32_t rc = win_srb_return_code(info); rc != 0) {
        if (log_level >= LOG_DETAIL) {
            log_printf("raid info srb io ctrl return code %d", static_cast<int>(rc));
            log_printf("failed to capture raid info on port %s\n", port_path);
        }
        return;
    }
    const uint32_t max_drives = info.get32(CSMI_RAID_INFO_MAX_DRIVES);
    const uint32_t sets = info.get32(CSMI_RAID_INFO_NUM_SETS);
    if (max_drives == 0 || sets == 0) {
        if (log_level >= LOG_DETAIL)
            log_printf("port %s max drives per set %d, number raid sets %d, no devices", port_path,
                       static_cast<int>(max_drives), static_cast<int>(sets));
        return;
    }
    const uint32_t room =
        max_drives < CSMI_MAX_DRIVES_PER_SET ? max_drives : CSMI_MAX_DRIVES_PER_SET;
    win_request cfg(uint64_t{room} * CSMI_DRIVE_SIZE + CSMI_RAID_CONFIG_FIXED);
    if (!cfg.ok())
        return;
    const uint32_t set_count = sets < CSMI_MAX_RAID_SETS ? sets : CSMI_MAX_RAID_SETS;
    uint32_t walked = 0;
    for (uint32_t set = 0; set < set_count; ++set) {
        if (log_level >= LOG_DETAIL)
            log_printf("investigating port %s raid set %d\n", port_path, static_cast<int>(set));
        csmi_header(cfg, "CSMIARY\0", CC_CSMI_SAS_GET_RAID_CONFIG);
        cfg.put32(CSMI_CFG_INDEX, set);
        if (log_level >= LOG_DEBUG)
            log_hex_dump("raid config command out", cfg.data(), cfg.size());
        const bool sent = miniport(handle, cfg, &returned);
        const win::DWORD cfg_error = sent ? 0 : win::GetLastError();
        if (log_level >= LOG_DETAIL)
            log_printf("read %d bytes of raid config", static_cast<int>(returned));
        if (log_level >= LOG_DEBUG)
            log_hex_dump("raid config command in", cfg.data(), cfg.size());
        const uint32_t rc = win_srb_return_code(cfg);
        if (!sent || rc != 0) {
            if (log_level >= LOG_DETAIL) {
                if (!sent)
                    log_printf("DeviceIoControl failed for raid config %d\n",
                               static_cast<int>(cfg_error));
                else
                    log_printf("srb_io_ctrl ReturnCode bad for raid config %d\n",
                               static_cast<int>(rc));
                log_printf("failed to capture raid config info\n");
            }
            continue;
        }
        if (log_level >= LOG_DETAIL)
            log_raid_config(cfg);
        // The driver's drive count, never more than the buffer has entries for.
        uint32_t drives = cfg.get8(CSMI_CFG_DRIVE_COUNT);
        if (drives > room)
            drives = room;
        for (uint32_t k = 0; k < drives; ++k) {
            if (walked == RAID_WALK_MAX_DRIVES) {
                log_walk_stopped(port_path);
                return;
            }
            ++walked;
            csmi_raid_drive(cfg, CSMI_CFG_DRIVES + k * CSMI_DRIVE_SIZE, port_path, port, list);
        }
    }
}

// Walks the ports and runs the CSMI steps on those that accept a driver information request. A
// `return` in the lambda leaves the current port only; the walk closes its handle and moves on.
void yadl_windows_enumerate_csmi(yadl_dev_enumeration* list) {
    for_each_scsi_port([list](win::HANDLE h, const char* path, uint32_t port) {
        if (log_level >= LOG_DETAIL)
            log_printf("opened port str %s handle %ph for csmi\n", path, h);
        win_request info(CSMI_DRIVER_INFO_SIZE);
        if (!info.ok())
            return;
        csmi_header(info, "CSMIALL\0", CC_CSMI_SAS_GET_DRIVER_INFO);
        // Serves as a test for CSMI support: success of the call is what counts, and no field of
        // the answer is read.
        if (!miniport(h, info)) {
            if (log_level >= LOG_DETAIL)
                log_printf("port %s does not support csmi\n", path);
            return;
        }
        // Phys first, RAID sets second. In the reverse order the RAID step would find no phy
        // records to mark and would add its own, and the phy step would then add the same drives
        // again.
        csmi_add_phy_devices(h, path, port, list);
        csmi_add_raid_devices(h, path, port, list);
    });
}

// ---------------------------------------------------------------------------
// Intel RSTe

// The buffer knows its size; Length is filled from it.
void intel_rste_populate_srb(win_request& buffer, uint32_t control_code, uint32_t /*size*/,
                             uint32_t return_code) {
    // This signature is eight characters long and fills the whole signature field, so unlike the
    // CSMI ones it has no zero byte at its end.
    win_srb_fill_header(buffer, "NvmeRAID", RSTE_DISCOVERY_TIMEOUT_S, control_code);
    buffer.put32(SRB_RETURN_CODE, return_code);
}

namespace {

// One RSTe request: 0 when DeviceIoControl succeeded, else the system error (logged).
win::DWORD rste_send(win::HANDLE h, win_request& r, win::DWORD* returned = nullptr) {
    // A failed allocation is reported as an error here, which lets the callers fill in a request
    // and send it without testing the buffer themselves.
    if (!r.ok())
        return win::ERROR_NOT_ENOUGH_MEMORY;
    if (miniport(h, r, returned))
        return 0;
    const win::DWORD error = win::GetLastError();
    if (log_level >= LOG_DETAIL)
        log_printf("DeviceIoControl failed with %d\n", static_cast<int>(error));
    // Zero means success to the callers, so a failure for which the system reports no error is
    // turned into a general one.
    return error ? error : win::ERROR_GEN_FAILURE;
}

// A count request; 1 when it failed.
int rste_count(win::HANDLE h, uint32_t code, uint32_t* count) {
    // `count` is written only on success, so a caller must test the result before using it.
    win_request r(RSTE_COUNT_SIZE);
    intel_rste_populate_srb(r, code, RSTE_COUNT_SIZE, 0);
    if (rste_send(h, r) != 0)
        return 1;
    *count = r.get32(RSTE_COUNT);
    return 0;
}

// The limited number is used for the size of the request and for the loop over its entries alike.
// Keep it that way: a loop over the raw count could run past the buffer.
uint32_t capped(uint32_t n) {
    return n < RSTE_MAX_DISKS ? n : RSTE_MAX_DISKS;
}

// A record for the RSTe disk `disk_id`; RSTe records take their interface from
// discovery, no probe decides it.
void add_rste_record(yadl_dev_enumeration* list, const char* port_path, const char* name,
                     uint32_t disk_id, uint32_t raid_member) {
    const int64_t index = add_port_record(list, port_path, name, true);
    if (index < 0)
        return;
    yadl_dev* dev = &list->items[index];
    // Replaces the IFACE_NONE that add_port_record stored.
    dev->iface = WINDOWS_NVME_INTEL_RSTE;
    dev->conn.type = CONN_RSTE;
    dev->rste.raid_member = raid_member;
    dev->rste.disk_id = disk_id;
    dev->rste.disk_number = 0xFFFFFFFFu;
    if (log_level >= LOG_DETAIL)
        log_printf("added %s\n", dev->name);
}

// The entries of a pass-through or spare disk list.
void add_list_records(const win_request& r, uint32_t n, const char* port_path, uint32_t port,
                      bool spare, yadl_dev_enumeration* list) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t disk_id = r.get32(RSTE_LIST_ENTRIES + i * RSTE_ENTRY_SIZE);
        // A zero disk id marks a slot with no disk to record. The slot still counts in the index,
        // so with ids 5, 0 and 9 the records end in 5.0 and 9.2.
        if (disk_id == 0) {
            if (log_level >= LOG_DETAIL && spare)
                log_printf("skipping spare disk %u, disk id 0\n", static_cast<unsigned>(i));
            else if (log_level >= LOG_DETAIL)
                log_printf("skipping passthrough disk %u, disk id 0\n", static_cast<unsigned>(i));
            continue;
        }
        char name[256];
        // The prefix tells the lists apart, rstes for spare disks and rstep for pass-through ones;
        // RAID members use rster. Disk 7 in slot 1 of the pass-through list on port 2 becomes
        // rstep2.7.1.
        std::snprintf(name, sizeof name, "%s%u.%u.%u", spare ? "rstes" : "rstep",
                      static_cast<unsigned>(port), static_cast<unsigned>(disk_id),
                      static_cast<unsigned>(i));
        add_rste_record(list, port_path, name, disk_id, 0);
    }
}

} // namespace

void intel_rste_capture_rste_raid_volumes(win::HANDLE handle, const char* port_path, uint32_t port,
                                          yadl_dev_enumeration* list) {
    uint32_t volumes = 0;
    if (rste_count(handle, RSTE_GET_NUM_RAID_VOLUMES, &volumes) != 0)
        return;
    if (log_level >= LOG_DETAIL)
        log_printf("number of raid volumes: %u\n", static_cast<unsigned>(volumes));
    // Volume indexes start at 1.
    const uint32_t volume_count = volumes < RSTE_MAX_VOLUMES ? volumes : RSTE_MAX_VOLUMES;
    uint32_t walked = 0;
    for (uint32_t v = 1; v <= volume_count; ++v) {
        if (walked == RAID_WALK_MAX_DRIVES) {
            log_walk_stopped(port_path);
            return;
        }
        win_request info(RSTE_INFO_SIZE);
        intel_rste_populate_srb(info, RSTE_GET_RAID_INFORMATION, RSTE_INFO_SIZE, 0);
        info.put32(RSTE_INFO_VOLUME, v);
        win::DWORD returned = 0;
        if (rste_send(handle, info, &returned) != 0) {
            if (log_level >= LOG_DETAIL)
                log_printf("failed to capture raid info for raid %lu\n",
                           static_cast<unsigned long>(v));
            continue;
        }
        if (log_level >= LOG_DEBUG) {
            log_printf("rste raid information bytes written: %d\n", static_cast<int>(returned));
            log_hex_dump("rste raid information ioctl return", info.data(), info.size());
        }
        const uint32_t members = info.get32(RSTE_INFO_MEMBERS);
        if (log_level >= LOG_DETAIL) {
            const field_text<8> type(info, RSTE_INFO_RAID_TYPE);
            const field_text<40> model(info, RSTE_INFO_MODEL);
            const field_text<40> serial(info, RSTE_INFO_SERIAL);
            const field_text<8> fw(info, RSTE_INFO_FIRMWARE);
            log_printf("idx: %lu\n", static_cast<unsigned long>(v));
            log_printf("raid type: %s\n", type.s);
            log_printf("model: %s\n", model.s);
            log_printf("serial: %s\n", serial.s);
            log_printf("firmware: %s\n", fw.s);
            log_printf("nmembers: %lu\n", static_cast<unsigned long>(members));
        }
        const uint32_t m = capped(members);
        const uint32_t size = m * RSTE_ENTRY_SIZE + 144;
        win_request cfg(size);
        intel_rste_populate_srb(cfg, RSTE_GET_RAID_CONFIG, size, 0);
        cfg.put32(RSTE_CONFIG_VOLUME, v);
        cfg.put32(RSTE_CONFIG_RETURN_LEN, m * RSTE_ENTRY_SIZE + 108);
        if (log_level >= LOG_DETAIL) {
            log_printf("rste ioctl get raid config:\n");
            log_printf("indexOfRaidVolume: %u\n", static_cast<unsigned>(v));
            log_printf("returnBufferLen: %u\n", static_cast<unsigned>(m * RSTE_ENTRY_SIZE + 108));
            log_printf("ioctl_sz: %u\n", static_cast<unsigned>(size));
        }
        if (log_level >= LOG_DEBUG && cfg.ok())
            log_hex_dump("rste raid config ioctl out", cfg.data(), cfg.size());
        if (rste_send(handle, cfg) != 0) {
            if (log_level >= LOG_DETAIL)
                log_printf("failed to capture raid config for raid %lu",
                           static_cast<unsigned long>(v));
            continue;
        }
        if (log_level >= LOG_DEBUG)
            log_hex_dump("rste raid config ioctl return", cfg.data(), cfg.size());
        for (uint32_t k = 0; k < m; ++k) {
            if (walked == RAID_WALK_MAX_DRIVES) {
                log_walk_stopped(port_path);
                return;
            }
            ++walked;
            const uint32_t at = RSTE_CONFIG_ENTRIES + k * RSTE_ENTRY_SIZE;
            const uint32_t disk_id = cfg.get32(at + RSTE_ENTRY_DISK_ID);
            if (log_level >= LOG_DETAIL) {
                const field_text<40> model(cfg, at + RSTE_ENTRY_MODEL);
                const field_text<8> fw(cfg, at + RSTE_ENTRY_FIRMWARE);
                const field_text<40> serial(cfg, at + RSTE_ENTRY_SERIAL);
                log_printf("member %u information\n", static_cast<unsigned>(k));
                log_printf("disk id: %u\n", static_cast<unsigned>(disk_id));
                log_printf("model: %s\n", model.s);
                log_printf("firmware: %s\n", fw.s);
                log_printf("serial: %s\n", serial.s);
            }
            if (disk_id == 0) {
                if (log_level >= LOG_DETAIL)
                    log_printf("skipping member %u, disk id 0\n", static_cast<unsigned>(k));
                continue;
            }
            char name[256];
            std::snprintf(name, sizeof name, "rster%u.%u.%u", static_cast<unsigned>(port),
                          static_cast<unsigned>(disk_id), static_cast<unsigned>(k));
            add_rste_record(list, port_path, name, disk_id, 1);
        }
    }
}

// Gets the disk count, then the list itself, and leaves the records to add_list_records. A failure
// of either request adds nothing and does not affect the other RSTe lists.
void intel_rste_capture_rste_passthrough_disks(win::HANDLE handle, const char* port_path,
                                               uint32_t port, yadl_dev_enumeration* list) {
    uint32_t count = 0;
    if (rste_count(handle, RSTE_GET_NUM_DISKS, &count) != 0)
        return;
    if (log_level >= LOG_DETAIL)
        log_printf("number of passthrough disks: %lu\n", static_cast<unsigned long>(count));
    const uint32_t n = capped(count);
    // With a count of 0 this is a bare 140-byte request, which is still sent and then yields no
    // records.
    const uint32_t size = n * RSTE_ENTRY_SIZE + 140;
    win_request r(size);
    intel_rste_populate_srb(r, RSTE_GET_PASSTHROUGH_DISKS, size, 0);
    // 32 bytes less than the buffer: 140 against 108 beyond the entries. The spare disk request
    // uses the same pair of numbers.
    r.put32(RSTE_LIST_RETURN_LEN, n * RSTE_ENTRY_SIZE + 108);
    if (rste_send(handle, r) != 0) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to capture passthrough disk info\n");
        return;
    }
    add_list_records(r, n, port_path, port, false, list);
}

// Same course as for the pass-through disks, with another control code and the spare flag set,
// which changes the record names and the log text.
void intel_rste_capture_rste_spare_disks(win::HANDLE handle, const char* port_path, uint32_t port,
                                         yadl_dev_enumeration* list) {
    uint32_t count = 0;
    // The driver has no count request for spare disks of its own: this is the one the
    // pass-through disks are counted with.
    if (rste_count(handle, RSTE_GET_NUM_DISKS, &count) != 0)
        return;
    if (log_level >= LOG_DETAIL)
        log_printf("number of spare disks: %u\n", static_cast<unsigned>(count));
    // Because the count is borrowed, it only says how many slots to look at, not how many spares
    // there are; slots with disk id 0 are dropped in add_list_records.
    const uint32_t n = capped(count);
    const uint32_t size = n * RSTE_ENTRY_SIZE + 140;
    win_request r(size);
    intel_rste_populate_srb(r, RSTE_GET_SPARE_DISKS, size, 0);
    r.put32(RSTE_LIST_RETURN_LEN, n * RSTE_ENTRY_SIZE + 108);
    win::DWORD returned = 0;
    if (rste_send(handle, r, &returned) != 0) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to capture spare disk info\n");
        return;
    }
    if (log_level >= LOG_DEBUG) {
        log_printf("sdi device ioctl wrote %u bytes\n", static_cast<unsigned>(returned));
        log_hex_dump("rste spare disks info ioctl return", r.data(), r.size());
    }
    add_list_records(r, n, port_path, port, true, list);
}

// There is no support test up front as in the CSMI pass: on a port whose driver rejects the count
// requests, each of the three steps returns without adding anything. The steps do not depend on
// one another, and their order only decides the order of the records in the list.
void yadl_windows_enumerate_rste(yadl_dev_enumeration* list) {
    for_each_scsi_port([list](win::HANDLE h, const char* path, uint32_t port) {
        intel_rste_capture_rste_raid_volumes(h, path, port, list);
        intel_rste_capture_rste_passthrough_disks(h, path, port, list);
        intel_rste_capture_rste_spare_disks(h, path, port, list);
    });
}
