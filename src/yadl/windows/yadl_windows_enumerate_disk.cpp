/*
 * Turns the disk interfaces Windows reports into records, one interface at a time. Each passes
 * through read_disk_interface, query_disk and fill_record in that order, and a failure in one of
 * them drops that disk while the walk goes on. A finished record may then have its path replaced
 * by the controller's storage port, or be passed on for Marvell enumeration. The PCI bus number
 * comes from climbing the device tree until is_pci_bus accepts a parent. The disk is open only
 * while it is queried, so fill_record stores a path but no live handle.
 */
#include "yadl/windows/yadl_windows_enumerate_disk.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "win/cfgmgr.h"
#include "win/registry.h"
#include "win/setupapi.h"
#include "win/win.h"
#include "yadl/windows/yadl_nvme_marvell.h"
#include "yadl/windows/yadl_windows_device_property.h"
#include "yadl/windows/yadl_windows_enumerate.h"

// The maker's PCI device families: controllers and functions of our own that sit
// between a disk and the platform's PCI bus node.
const char* const kv_pci_vendor_prefixes[6] = {
    "PCI\\VEN_1E4B", "PCI\\VEN_1C5C", "PCI\\VEN_1CC1",
    "PCI\\VEN_1D79", "PCI\\VEN_1E0F", "PCI\\VEN_1F9F",
};

namespace {

// Holds ids of up to 199 characters and the terminator; a parent whose id does not fit is dropped
// in read_disk_interface.
constexpr uint32_t PARENT_ID_BUFFER = 200;
constexpr uint32_t PARENT_ID_MAX = 512;
constexpr uint32_t REGISTRY_BUFFER = 1024;
constexpr uint32_t STORAGE_DESCRIPTOR_SIZE = 40;
// The Marvell NevoX NVMe controller (PCI 1B4B:2241).
constexpr unsigned MARVELL_VENDOR_ID = 0x1B4B;
constexpr unsigned MARVELL_NEVOX_DEVICE_ID = 0x2241;

// One rule for telling a driver by its description; `test` says how `pattern` is compared, and
// each comparison minds case.
struct DriverRow {
    enum Test { Exact, Contains, StartsWith } test;
    const char* pattern;
    uint32_t driver;
    const char* message;
};

// Searched from the top, and the first row that matches decides, so a broad pattern placed above a
// narrow one would hide it. Contains and StartsWith serve descriptions with varying text around
// the fixed part.
const DriverRow driver_rows[] = {
    {DriverRow::Exact, "Standard SATA AHCI Controller", WINDOWS_INBOX_AHCI,
     "Recognized WINDOWS_INBOX_AHCI driver.\n"},
    {DriverRow::Exact, "AMD SATA Controller", WINDOWS_INBOX_AHCI,
     "Recognized WINDOWS_INBOX_AHCI driver.\n"},
    {DriverRow::Exact, "AMD-RAID Controller [storport]", WINDOWS_INBOX_AHCI,
     "Recognized WINDOWS_INBOX_AHCI driver.\n"},
    {DriverRow::Exact, "Standard NVM Express Controller", WINDOWS_INBOX_NVME,
     "Recognized WINDOWS_INBOX_NVME driver.\n"},
    {DriverRow::Exact, "Intel(R) Chipset SATA/PCIe RST Premium Controller", INTEL_RST,
     "Recognized INTEL_RST driver.\n"},
    {DriverRow::Exact, "Intel Chipset SATA RAID Controller", INTEL_RST,
     "Recognized INTEL_RST driver.\n"},
    {DriverRow::Contains, "Intel RST VMD", INTEL_RST, "Recognized INTEL_RST driver.\n"},
    {DriverRow::Exact, "Intel(R) C600+/C220+ series chipset SATA RAID Controller", INTEL_RSTE,
     "Recognized INTEL_RSTE driver.\n"},
    {DriverRow::Exact, "USB Mass Storage Device", INBOX_USB_MASS_STORAGE,
     "Recognized INBOX_USB_MASS_STORAGE driver.\n"},
    {DriverRow::Exact, "USB Attached SCSI (UAS) Mass Storage Device", INBOX_UAS_MASS_STORAGE,
     "Recognized INBOX_UAS_MASS_STORAGE driver.\n"},
    {DriverRow::StartsWith, "Adaptec RAID", ADAPTEC_RAID, "Recognized Adaptec RAID driver.\n"},
    {DriverRow::StartsWith, "INTERNAL USE ONLY - ", KV_NVME,
     "Recognized KV/Ossel internal use only driver.\n"},
    {DriverRow::StartsWith, "KV Zentrix SN", KV_NVME, "Recognized KV/Ossel NVMe driver.\n"},
};

bool row_matches(const DriverRow& row, const char* description) {
    switch (row.test) {
    case DriverRow::Exact:
        return std::strcmp(description, row.pattern) == 0;
    case DriverRow::Contains:
        return std::strstr(description, row.pattern) != nullptr;
    case DriverRow::StartsWith:
        return std::strncmp(description, row.pattern, std::strlen(row.pattern)) == 0;
    }
    // Reached only by a value outside the enum; the three cases all return.
    return false;
}

// Copies the whole text or nothing. With a 256 byte target, 255 characters fit and 256 do not, and
// a refused copy leaves the target as it was. Callers that ignore the result start from a zeroed
// buffer, so they are left with an empty text and not a cut one.
bool copy_text(char* dst, size_t dst_size, const char* src) {
    size_t n = std::strlen(src);
    if (n >= dst_size)
        return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// The one open of discovery that does not share: the check that an Intel RST port
// opens asks for the port alone, without flags, and closes it again at once.
win::HANDLE open_exclusive(const char* path) {
    return win::CreateFileA(path, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                            win::OPEN_EXISTING, 0, nullptr);
}

// The controller's driver, from the DriverDesc value of its driver key.
uint32_t controller_driver(win::HDEVINFO set, win::SP_DEVINFO_DATA* parent, const char* path) {
    // DIREG_DRV picks the driver key, where DriverDesc is stored, and not the device's hardware
    // key.
    win::HKEY key = win::SetupDiOpenDevRegKey(set, parent, win::DICS_FLAG_GLOBAL, 0, win::DIREG_DRV,
                                              win::KEY_READ);
    // This call reports failure with INVALID_HANDLE_VALUE, not with null as registry functions
    // often do, hence the cast.
    if (key == reinterpret_cast<win::HKEY>(win::INVALID_HANDLE_VALUE))
        return DRIVER_NONE;
    if (log_level >= LOG_DETAIL)
        log_printf("Checking registry enum values for device %s...\n", path);
    // Stays DRIVER_NONE only when no DriverDesc text is found. A text that no row knows gives
    // WINDOWS_INBOX_AHCI instead, so DRIVER_NONE means "not read", and the controller pass may
    // still fill it in.
    uint32_t driver = DRIVER_NONE;
    for (win::DWORD index = 0;; ++index) {
        char name[REGISTRY_BUFFER] = {};
        // One byte beyond the value room: a terminator the value may lack.
        uint8_t data[REGISTRY_BUFFER + 1] = {};
        // Both lengths are set anew in each round, since RegEnumValueA overwrites them with the
        // sizes it found; a short value would otherwise shrink the room offered to the next.
        win::DWORD name_len = REGISTRY_BUFFER;
        win::DWORD data_len = REGISTRY_BUFFER;
        win::DWORD type = 0;
        // Having no more values is an error code too, and is the normal way out of the loop.
        if (win::RegEnumValueA(key, index, name, &name_len, nullptr, &type, data, &data_len) !=
            win::ERROR_SUCCESS)
            break;
        if (type != win::REG_SZ)
            continue;
        const char* text = reinterpret_cast<const char*>(data);
        if (log_level >= LOG_DETAIL)
            log_printf("Registry Value - Name: %s, Data: %s\n", name, text);
        if (std::strcmp(name, "DriverDesc") == 0) {
            driver = yadl_windows_recognize_driver(text);
            break;
        }
    }
    win::RegCloseKey(key);
    return driver;
}

// A device handle that is closed when the step holding it returns.
class handle_guard {
  public:
    explicit handle_guard(win::HANDLE handle) : handle_(handle) {}
    ~handle_guard() {
        if (yadl_windows_handle_valid(handle_))
            win::CloseHandle(handle_);
    }
    // A copy would close the same handle a second time, so the guard can be neither copied nor
    // assigned.
    handle_guard(const handle_guard&) = delete;
    handle_guard& operator=(const handle_guard&) = delete;

    bool ok() const { return yadl_windows_handle_valid(handle_); }
    // Lends the handle without giving it up; the value must not be used after the guard is gone.
    win::HANDLE get() const { return handle_; }

  private:
    win::HANDLE handle_;
};

// What the device installation services say about one disk interface.
struct disk_interface {
    char path[YADL_WINDOWS_DETAIL_BUFFER];
    char instance_id[256];
    char parent_id[PARENT_ID_BUFFER];
    // DRIVER_NONE when the controller's driver key gave no description.
    uint32_t driver;
};

// What the disk itself answers.
struct disk_answers {
    uint32_t device_number;
    uint8_t descriptor[STORAGE_DESCRIPTOR_SIZE];
};

// Step 1: the interface's node and parent, and the controller's driver.
bool read_disk_interface(win::HDEVINFO set, win::DWORD index, win::SP_DEVINFO_DATA& info,
                         disk_interface& disk) {
    // A failure here is only logged, because the id serves just the bus number lookup, and a
    // record can do without that number.
    if (yadl_windows_read_text_property(set, &info, &win::DEVPKEY_Device_InstanceId,
                                        disk.instance_id, sizeof disk.instance_id)) {
        if (log_level >= LOG_DETAIL)
            log_printf("Device Instance (Index %u): %s\n", index, disk.instance_id);
    } else if (log_level >= LOG_DETAIL) {
        log_printf("DEVPKEY_Device_InstanceId failed: %u\n", win::GetLastError());
    }

    win::ULONG status = 0, problem = 0;
    // Neither value is looked at afterwards; the call only has to succeed, which shows that the
    // node can still be reached.
    if (win::CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0) != win::CR_SUCCESS) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to capture device node status - interface %u - skip\n", index);
        return false;
    }
    win::DEVINST parent = 0;
    if (win::CM_Get_Parent(&parent, info.DevInst, 0) != win::CR_SUCCESS) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to capture device node parent - interface %u - skip\n", index);
        return false;
    }
    if (win::CM_Get_Device_IDA(parent, disk.parent_id, sizeof disk.parent_id, 0) !=
        win::CR_SUCCESS) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to capture parent id - interface %u - skip\n", index);
        return false;
    }
    disk.parent_id[sizeof disk.parent_id - 1] = '\0';
    if (log_level >= LOG_DETAIL)
        log_printf("devinst_parent device id %s\n", disk.parent_id);

    win::SP_DEVINFO_DATA parent_info{};
    parent_info.cbSize = sizeof(win::SP_DEVINFO_DATA);
    // The set was made for disk interfaces, and the controller is not one of them. Opening it by
    // id adds it to the set, which the driver key call needs; cbSize has to be filled in first or
    // the call refuses.
    if (!win::SetupDiOpenDeviceInfoA(set, disk.parent_id, nullptr, 0, &parent_info)) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to capture device info for parent id - interface %u - skip\n",
                       index);
        return false;
    }
    // An unknown driver does not fail the step: the disk is still recorded, with DRIVER_NONE.
    disk.driver = controller_driver(set, &parent_info, disk.path);
    return true;
}

// Step 2: the disk's number and its storage device descriptor.
bool query_disk(win::HANDLE handle, disk_answers& answers) {
    uint8_t number[12] = {}; // STORAGE_DEVICE_NUMBER
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(handle, win::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, number,
                              sizeof number, &returned, nullptr)) {
        if (log_level >= LOG_DETAIL)
            log_printf("closing handle %ph - failed to capture storage number\n", handle);
        return false;
    }
    // DeviceNumber is bytes 4 to 7, lowest first: 03 00 00 00 gives 3. The top byte is widened to
    // unsigned before the shift, so a value of 0x80 or more does not run into the sign bit of an
    // int.
    answers.device_number = static_cast<uint32_t>(number[4]) | (number[5] << 8) |
                            (number[6] << 16) | (static_cast<uint32_t>(number[7]) << 24);

    uint8_t query[12] = {}; // StorageDeviceProperty, PropertyStandardQuery
    returned = 0;
    // Success alone is not enough: fewer than 40 bytes would leave part of the descriptor at zero
    // and pass it off as the disk's answer.
    if (!win::DeviceIoControl(handle, win::IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query,
                              answers.descriptor, sizeof answers.descriptor, &returned, nullptr) ||
        returned != sizeof answers.descriptor) {
        if (log_level >= LOG_DETAIL)
            log_printf("closing handle %ph - failed to capture storage query property\n", handle);
        return false;
    }
    return true;
}

// Step 3: a record at the end of the list, or none when its texts do not fit.
bool fill_record(yadl_dev_enumeration* list, const disk_interface& disk,
                 const disk_answers& answers, win::HANDLE handle) {
    // The record is appended first and filled in place, so each failure below has to take it off
    // again. pop_back removes the right one because nothing else is appended in between.
    yadl_dev* dev = yadl_dev_enumeration_push_back(list);
    if (!dev) {
        if (log_level >= LOG_DETAIL)
            log_printf("device skipped due to enumeration push_back failure");
        return false;
    }
    dev->iface = IFACE_NONE;
    std::snprintf(dev->name, sizeof dev->name, "disk%d", static_cast<int>(answers.device_number));
    dev->conn.type = CONN_DISK;
    // The handle passed in belongs to the caller's guard and is closed soon after, so it must not
    // be stored here.
    dev->handle = win::INVALID_HANDLE_VALUE;
    dev->rst_handle = win::INVALID_HANDLE_VALUE;
    dev->conn.driver = disk.driver;
    // A path or parent id too long for its field is reported as the record format
    // demands, though the buffers they come from are smaller than the fields.
    if (!copy_text(dev->handle_path, sizeof dev->handle_path, disk.path)) {
        if (log_level >= LOG_DETAIL)
            log_printf("handle %s too long to store, skip device\n", disk.path);
        yadl_dev_enumeration_pop_back(list);
        return false;
    }
    dev->disk_number = answers.device_number;
    std::memcpy(dev->storage_desc, answers.descriptor, sizeof answers.descriptor);
    if (std::strlen(disk.parent_id) > PARENT_ID_MAX ||
        !copy_text(dev->parent_id, sizeof dev->parent_id, disk.parent_id)) {
        if (log_level >= LOG_DETAIL)
            log_printf("device parent instance id %s too long to store\n", disk.parent_id);
        yadl_dev_enumeration_pop_back(list);
        return false;
    }
    uint32_t bus = 0;
    // The bus number is optional; without one, pci_bus keeps the value the record was appended
    // with.
    if (get_pci_bus_number(disk.instance_id, &bus) == 0)
        dev->pci_bus = bus;
    else if (log_level >= LOG_DETAIL)
        log_printf("get_pci_bus_bus_number failed\n");

    uint8_t address[8] = {}; // SCSI_ADDRESS
    win::DWORD returned = 0;
    // A disk that gives no SCSI address is complete at this point and is kept.
    if (!win::DeviceIoControl(handle, win::IOCTL_SCSI_GET_ADDRESS, address, sizeof address, address,
                              sizeof address, &returned, nullptr))
        return true;
    std::memcpy(&dev->scsi_addr, address, sizeof address);
    char port[256];
    std::snprintf(port, sizeof port, "\\\\.\\Scsi%u:", dev->scsi_addr.PortNumber);
    if (log_level >= LOG_DETAIL)
        log_printf("SCSI PORT: %u\n", dev->scsi_addr.PortNumber);
    // Other drivers keep the address but get no port path, as rst_path is filled for INTEL_RST
    // alone.
    if (dev->conn.driver != INTEL_RST)
        return true;
    if (!copy_text(dev->rst_path, sizeof dev->rst_path, port)) {
        if (log_level >= LOG_DETAIL)
            log_printf("rst handle %s too long to store - skip disk", port);
        yadl_dev_enumeration_pop_back(list);
        return false;
    }
    // Only a check that the port opens: the probe opens it for real.
    win::HANDLE rst = open_exclusive(dev->rst_path);
    // Either way the record is kept with its rst_path and without a port handle; the outcome shows
    // only in the log.
    if (rst != win::INVALID_HANDLE_VALUE) {
        win::CloseHandle(rst);
        dev->rst_handle = win::INVALID_HANDLE_VALUE;
        if (log_level >= LOG_DETAIL)
            log_printf("captured irst scsi addr on disk device - path %s\n", dev->rst_path);
    } else if (log_level >= LOG_DETAIL) {
        log_printf("could not open handle at path %s", dev->rst_path);
    }
    return true;
}

// One disk interface; returns without a record whenever the disk cannot be completed.
void enumerate_disk_interface(yadl_dev_enumeration* list, win::HDEVINFO set, win::DWORD index,
                              const char* path, win::SP_DEVINFO_DATA& info) {
    disk_interface disk{};
    // disk{} has zeroed the buffers, so a path that does not fit leaves an empty text and no
    // leftover bytes.
    copy_text(disk.path, sizeof disk.path, path);
    if (!read_disk_interface(set, index, info, disk))
        return;
    {
        // The inner block bounds the life of the guard: the disk is closed again before the
        // storage port is opened or the Marvell step starts.
        handle_guard handle(yadl_windows_open_shared(disk.path));
        if (!handle.ok()) {
            if (log_level >= LOG_DETAIL)
                log_printf("invalid handle opened for device path %s\n", disk.path);
            return;
        }
        if (log_level >= LOG_DETAIL)
            log_printf("valid handle %ph opened for device path %s\n", handle.get(), disk.path);
        disk_answers answers{};
        // The order matters: a record is begun only once both answers are complete, and the handle
        // must still be open for the SCSI query in fill_record.
        if (!query_disk(handle.get(), answers) || !fill_record(list, disk, answers, handle.get()))
            return;
    }
    // Appending may move the records: the new one is held by its index.
    const uint32_t record = list->count - 1;
    yadl_dev* dev = &list->items[record];
    if (dev->conn.driver == KV_NVME)
        kv_modify_handle(dev, dev->parent_id);

    if (log_level >= LOG_DETAIL) {
        log_printf("captured disk addr - path %s\n", dev->handle_path);
        log_printf("checking PCI Vendor ID / Device ID\n");
    }
    unsigned vendor = 0, device = 0;
    // Both numbers must be read: PCI\VEN_1B4B&DEV_2241&SUBSYS_0 gives 1B4Bh and 2241h, each ending
    // at the "&". An id from another bus, such as USB, gives 0 matches and ends the work here; the
    // record stays.
    if (std::sscanf(dev->parent_id, "PCI\\VEN_%x&DEV_%x", &vendor, &device) != 2) {
        if (log_level >= LOG_DETAIL)
            log_printf("device parent '%s' did not match for PCI\n", dev->parent_id);
        return;
    }
    if (log_level >= LOG_DETAIL)
        log_printf("vendor id %xh, device id %xh :: device parent %s\n", vendor, device,
                   dev->parent_id);
    if (vendor == MARVELL_VENDOR_ID && device == MARVELL_NEVOX_DEVICE_ID) {
        if (log_level >= LOG_DETAIL)
            log_printf("found Marvell NevoX, run additional enumeration!\n");
        // Set before the call, and only if nothing has chosen an interface yet.
        if (dev->iface == IFACE_NONE)
            dev->iface = WINDOWS_NVME;
        // Gets the index, not `dev`: if the call appends, the list may move and the pointer would
        // be stale. Nothing here uses `dev` afterwards.
        yadl_marvell_nevox_enumerate(list, record);
    }
}

} // namespace

// Expects a text, not null, and never answers DRIVER_NONE, since a text that matches no row falls
// back to WINDOWS_INBOX_AHCI. "Standard NVM Express Controller" gives WINDOWS_INBOX_NVME, but with
// one more character at its end the exact test fails and the fallback applies.
uint32_t yadl_windows_recognize_driver(const char* description) {
    for (const DriverRow& row : driver_rows) {
        if (row_matches(row, description)) {
            if (log_level >= LOG_DETAIL)
                log_printf("%s", row.message);
            return row.driver;
        }
    }
    if (log_level >= LOG_DETAIL)
        log_printf("Fall back to WINDOWS_INBOX_AHCI driver.\n");
    return WINDOWS_INBOX_AHCI;
}

void yadl_windows_enumerate_disk(yadl_dev_enumeration* list) {
    yadl_windows_for_each_interface(
        &win::GUID_DEVINTERFACE_DISK, yadl_windows_log_interface_skip,
        [list](win::HDEVINFO set, win::DWORD index, const char* path, win::SP_DEVINFO_DATA* info) {
            // The lambda returns true whatever becomes of this disk, so one bad disk does not end
            // the search for the others.
            enumerate_disk_interface(list, set, index, path, *info);
            return true;
        });
}

// Points the record at the controller's storage port instead of the disk.
// PCI\VEN_1E0F&DEV_0001\4&AB is looked for as "pci#ven_1e0f&dev_0001#4&ab" in the port paths. If
// no port matches or the match cannot be opened, the record keeps its disk path.
void kv_modify_handle(yadl_dev* dev, const char* parent_id) {
    // Storage port paths carry the controller's instance id in lower case, "#" for "\".
    char wanted[1024] = {};
    copy_text(wanted, sizeof wanted, parent_id);
    for (char* p = wanted; *p; ++p) {
        if (*p == '\\')
            *p = '#';
        else
            *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    // The first storage port that carries it decides, whatever comes of it.
    yadl_windows_for_each_interface(
        &win::GUID_DEVINTERFACE_STORAGEPORT, yadl_windows_log_interface_skip,
        [&](win::HDEVINFO, win::DWORD, const char* path, win::SP_DEVINFO_DATA*) {
            if (!std::strstr(path, wanted))
                return true;
            // Opened only to prove that the port can be reached before the working disk path is
            // overwritten.
            win::HANDLE probe = yadl_windows_open_shared(path);
            if (!yadl_windows_handle_valid(probe)) {
                if (log_level >= LOG_DETAIL)
                    log_printf("invalid handle opened for device path %s\n", path);
                return false;
            }
            win::CloseHandle(probe);
            if (log_level >= LOG_DETAIL)
                log_printf("replacing %s with %s\n", dev->handle_path, path);
            // copy_text is all or nothing, so a path that is too long leaves the old handle_path
            // whole.
            if (!copy_text(dev->handle_path, sizeof dev->handle_path, path)) {
                if (log_level >= LOG_DETAIL)
                    log_printf("handle %s too long to store, skip device", path);
            } else if (dev->handle != win::INVALID_HANDLE_VALUE) {
                // An open handle would still lead to the disk while the path names the port, so it
                // is closed and marked as none. Records straight from fill_record have no handle
                // to close.
                win::CloseHandle(dev->handle);
                dev->handle = win::INVALID_HANDLE_VALUE;
            }
            return false;
        });
}

// Returns 0 for success and 1 for failure, and writes `bus` only on success. It works in two
// stages: find the id of the bus node above the device, then find that node among the PCI devices
// and read its bus number.
int get_pci_bus_number(const char* instance_id, uint32_t* bus) {
    if (log_level >= LOG_DETAIL)
        log_printf("getting PCI bus number for %s\n", instance_id);
    char bus_node[256] = {};
    // Nonzero means failure here, as in the function itself.
    if (get_pci_bus_device_instance(instance_id, bus_node, sizeof bus_node)) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to capture PCI bus instance\n");
        return 1;
    }
    if (log_level >= LOG_DETAIL)
        log_printf("PCI bus device instance: %s\n", bus_node);
    // The climb ended at a node that ACPI lists, such as the PCI root bridge ACPI\PNP0A08\0. It is
    // not in the "PCI" set searched below, so bus 0 is taken without a lookup.
    if (std::strstr(bus_node, "ACPI\\")) {
        *bus = 0;
        return 0;
    }
    win::HDEVINFO set = win::SetupDiGetClassDevsA(nullptr, "PCI", nullptr, win::DIGCF_ALLCLASSES);
    if (set == win::INVALID_HANDLE_VALUE) {
        if (log_level >= LOG_DETAIL)
            log_printf("hdinfo INVALID_HANDLE_VALUE - %u\n", win::GetLastError());
        return 1;
    }
    if (log_level >= LOG_DETAIL)
        log_printf("enumerating PCI to find match\n");
    int rc = 1;
    for (win::DWORD index = 0;; ++index) {
        win::SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(win::SP_DEVINFO_DATA);
        if (!win::SetupDiEnumDeviceInfo(set, index, &info))
            break;
        char id[256] = {};
        if (!yadl_windows_read_text_property(set, &info, &win::DEVPKEY_Device_InstanceId, id,
                                             sizeof id)) {
            if (log_level >= LOG_DETAIL)
                log_printf("DEVPKEY_Device_InstanceId failed: %u\n", win::GetLastError());
            continue;
        }
        // The id came from a parent property and is compared with an instance id property; case
        // carries no meaning in these ids.
        if (!yadl_windows_equal_no_case(id, bus_node))
            continue;
        uint8_t buffer[YADL_WINDOWS_PROPERTY_BUFFER];
        win::DWORD size = 0;
        // PCI buses are numbered 0 to 255, so the lowest byte of the little-endian value holds the
        // whole number: 41 00 00 00 is bus 65.
        if (yadl_windows_read_property(set, &info, &win::DEVPKEY_Device_BusNumber, buffer, &size)) {
            *bus = buffer[0];
            rc = 0;
        } else {
            if (log_level >= LOG_DETAIL)
                log_printf("DEVPKEY_Device_BusNumber failed: %u\n", win::GetLastError());
        }
        // An instance id names one node, so the search ends here even if its bus number could not
        // be read; rc is then still 1.
        break;
    }
    win::SetupDiDestroyDeviceInfoList(set);
    return rc;
}

// Climbs from the device parent by parent and writes the first one that is_pci_bus accepts to
// `out`. A typical path is disk, its PCI storage controller, then the PCI bridge above it: the
// controller is passed over because its class is not "System". The device itself is never tested.
// Returns 0 on success; otherwise 1, with `out` untouched.
int get_pci_bus_device_instance(const char* instance_id, char* out, uint32_t out_size) {
    if (log_level >= LOG_DETAIL)
        log_printf("get_pci_bus_device_instance - %s\n", instance_id);
    char current[1024] = {};
    copy_text(current, sizeof current, instance_id);
    // A device tree is finite, but a broken one could point a node back at itself.
    for (int depth = 0; depth < 64; ++depth) {
        if (log_level >= LOG_DETAIL)
            log_printf("try to find PCI bus parent of %s\n", current);
        // The enumerator argument is a full instance id here, which SetupAPI accepts only together
        // with DIGCF_DEVICEINTERFACE. The set then holds that node, so index 0 is the one wanted.
        win::HDEVINFO set = win::SetupDiGetClassDevsA(
            nullptr, current, nullptr, win::DIGCF_ALLCLASSES | win::DIGCF_DEVICEINTERFACE);
        if (set == win::INVALID_HANDLE_VALUE) {
            if (log_level >= LOG_DETAIL)
                log_printf("get_parent INVALID_HANDLE - %u\n", win::GetLastError());
            if (log_level >= LOG_DETAIL)
                log_printf("failed to capture parent of %s\n", current);
            return 1;
        }
        win::SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(win::SP_DEVINFO_DATA);
        char parent[256] = {};
        bool have_device = win::SetupDiEnumDeviceInfo(set, 0, &info) != 0;
        bool have_parent =
            have_device && yadl_windows_read_text_property(set, &info, &win::DEVPKEY_Device_Parent,
                                                           parent, sizeof parent);
        // Saved before the set is destroyed, because that call may replace the last error and the
        // log would show the wrong one.
        win::DWORD error = win::GetLastError();
        win::SetupDiDestroyDeviceInfoList(set);
        if (!have_parent) {
            if (have_device && log_level >= LOG_DETAIL)
                log_printf("DEVPKEY_Device_Parent failed for %s: %u\n", current, error);
            if (log_level >= LOG_DETAIL)
                log_printf("failed to capture parent of %s\n", current);
            return 1;
        }
        if (log_level >= LOG_DETAIL)
            log_printf("%s is parent of %s\n", parent, current);
        if (is_pci_bus(parent)) {
            // A buffer that is too small ends the search as a failure; a shortened id would match
            // no node later.
            if (!copy_text(out, out_size, parent))
                return 1;
            if (log_level >= LOG_DETAIL)
                log_printf("parent %s of %s is pci bus\n", parent, current);
            return 0;
        }
        // The parent becomes the node of the next round. It always fits, at 256 bytes against
        // 1024.
        copy_text(current, sizeof current, parent);
    }
    if (log_level >= LOG_DETAIL)
        log_printf("failed to capture parent of %s\n", current);
    return 1;
}

// Accepts a node that passes three tests: its id names PCI or ACPI, its class is "System", and it
// is not from one of the listed device families. A refusal makes the climb go on to the next
// parent.
bool is_pci_bus(const char* instance_id) {
    // The text test comes first because it is cheap and spares nodes of other buses, such as SCSI
    // or USB, the device query.
    if (!std::strstr(instance_id, "PCI\\") && !std::strstr(instance_id, "ACPI\\"))
        return false;
    // Every node of the id must be of the "System" class; the first that is not decides.
    bool system = true;
    // `system` starts out true and only a class that was read can change it. If the set cannot be
    // opened or no class is readable, the id alone decides, along with the prefixes below.
    if (!yadl_windows_for_each_device(
            nullptr, instance_id, win::DIGCF_ALLCLASSES | win::DIGCF_DEVICEINTERFACE,
            [&](win::HDEVINFO set, win::DWORD, win::SP_DEVINFO_DATA* info) {
                char cls[256] = {};
                if (!yadl_windows_read_text_property(set, info, &win::DEVPKEY_Device_Class, cls,
                                                     sizeof cls)) {
                    if (log_level >= LOG_DETAIL)
                        log_printf("DEVPKEY_Device_Class failed: %u\n", win::GetLastError());
                    return true;
                }
                // The result doubles as the callback's answer: a "System" node lets the walk go
                // on, any other class stops it with `system` false.
                system = std::strcmp(cls, "System") == 0;
                return system;
            })) {
        if (log_level >= LOG_DETAIL)
            log_printf("hdinfo INVALID_HANDLE_VALUE - %u\n", win::GetLastError());
    }
    if (!system)
        return false;
    // These functions can pass the class test although they sit below the real bus node. Refusing
    // PCI\VEN_1E0F&DEV_0001, for example, sends the climb one level higher, so that the bus number
    // is not taken from the device's own hardware.
    for (const char* prefix : kv_pci_vendor_prefixes)
        if (std::strstr(instance_id, prefix))
            return false;
    return true;
}
