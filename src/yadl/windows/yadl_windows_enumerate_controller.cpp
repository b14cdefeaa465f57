#include "yadl/windows/yadl_windows_enumerate_controller.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "win/setupapi.h"
#include "win/win.h"
#include "yadl/windows/yadl_windows_device_property.h"
#include "yadl/windows/yadl_windows_enumerate.h"
#include "yadl/windows/yadl_windows_enumerate_disk.h"
#include "yadl/yadl_dev_alloc.h"

namespace {

constexpr uint32_t DISK_LIST_STEP = 16;
// Both the size asked for and the size copied into a record, so storage_desc must have room for at
// least 40 bytes.
constexpr uint32_t DESCRIPTOR_SIZE = 40;

// Leaves `number` untouched on failure, so callers have to test the result before they use it.
bool device_number(win::HANDLE h, uint32_t* number) {
    uint8_t out[12] = {}; // STORAGE_DEVICE_NUMBER: DeviceType, DeviceNumber, PartitionNumber
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(h, win::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, out, sizeof out,
                              &returned, nullptr))
        return false;
    // The three fields are 4 bytes each, so DeviceNumber is bytes 4 to 7.
    std::memcpy(number, out + 4, 4);
    return true;
}

// The array reference keeps the size in the type: sizeof desc is 40 here, not the size of a
// pointer. Success needs the buffer filled to its last byte; an answer of 36 bytes counts as a
// failure.
bool storage_descriptor(win::HANDLE h, uint8_t (&desc)[DESCRIPTOR_SIZE]) {
    // Both values named here are 0, so the zeroed buffer is already the complete request.
    uint8_t query[12] = {}; // StorageDeviceProperty, PropertyStandardQuery
    win::DWORD returned = 0;
    std::memset(desc, 0, sizeof desc);
    return win::DeviceIoControl(h, win::IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, desc,
                                sizeof desc, &returned, nullptr) &&
           returned == DESCRIPTOR_SIZE;
}

} // namespace

void _enumerate_disk_drive_class(uint32_t* count, yadl_disk_parent** disks) {
    *count = 0;
    *disks = nullptr;
    uint32_t capacity = 0;
    yadl_windows_for_each_device(
        &win::GUID_DEVCLASS_DISKDRIVE, nullptr, win::DIGCF_PRESENT,
        [&](win::HDEVINFO set, win::DWORD, win::SP_DEVINFO_DATA* info) {
            char parent[256] = {};
            char pdo[256] = {};
            if (!yadl_windows_read_text_property(set, info, &win::DEVPKEY_Device_Parent, parent,
                                                 sizeof parent) ||
                !yadl_windows_read_text_property(set, info, &win::DEVPKEY_Device_PDOName, pdo,
                                                 sizeof pdo))
                return true;
            char path[270];
            std::snprintf(path, sizeof path, "\\\\.\\GLOBALROOT%s", pdo);
            // A disk that cannot be opened now (another program holds it), or whose number
            // cannot be read, still belongs to its controller: left out, the controller
            // would look disk-less and get a record of its own, and the drive would be
            // reached twice.
            uint32_t number = YADL_DISK_NUMBER_UNKNOWN;
            win::HANDLE h = yadl_windows_open_shared(path);
            if (yadl_windows_handle_valid(h)) {
                if (!device_number(h, &number))
                    number = YADL_DISK_NUMBER_UNKNOWN;
                win::CloseHandle(h);
            }
            if (*count == capacity) {
                auto* grown = static_cast<yadl_disk_parent*>(
                    yadl_dev_calloc(capacity + DISK_LIST_STEP, sizeof(yadl_disk_parent)));
                if (grown == nullptr) {
                    LOG_AT(LOG_DETAIL, "halting scan - out of memory\n");
                    return false;
                }
                if (*disks != nullptr)
                    std::memcpy(grown, *disks, *count * sizeof(yadl_disk_parent));
                std::free(*disks);
                *disks = grown;
                capacity += DISK_LIST_STEP;
            }
            yadl_disk_parent& e = (*disks)[(*count)++];
            e.disk_number = number;
            std::snprintf(e.parent_id, sizeof e.parent_id, "%s", parent);
            if (number == YADL_DISK_NUMBER_UNKNOWN)
                LOG_AT(LOG_DETAIL, "%s\n\tparent device id: %s\n\tdisk number unreadable\n\n", path,
                       parent);
            else
                LOG_AT(LOG_DETAIL, "\\\\.\\PhysicalDisk%u\n\tparent device id: %s\n\n", number,
                       parent);
            return true;
        });
}

// Adds the disk, or only completes the driver of a record that already bears its name. Failures
// are logged and leave the list as it was.
void _add_device(uint32_t disk_number, const char* driver_desc, yadl_dev_enumeration* list) {
    char path[64];
    std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%u", disk_number);
    win::HANDLE h = yadl_windows_open_shared(path);
    if (!yadl_windows_handle_valid(h)) {
        LOG_AT(LOG_DETAIL, "failed to open %s - skipping device\n", path);
        return;
    }
    LOG_AT(LOG_DETAIL, "valid handle %ph opened for device path %s\n", h, path);
    uint32_t number = 0;
    if (!device_number(h, &number)) {
        LOG_AT(LOG_DETAIL, "closing handle %ph - failed to capture storage number\n", h);
        win::CloseHandle(h);
        return;
    }
    LOG_AT(LOG_DETAIL, "%s storage device number is %u\n", path, number);
    // The handle is asked for its own number, so that a record never pairs one disk's number with
    // another's descriptor.
    if (number != disk_number) {
        LOG_AT(LOG_DETAIL, "disk != storage_device_number.DeviceNumber\n");
        win::CloseHandle(h);
        return;
    }
    uint8_t desc[DESCRIPTOR_SIZE];
    // Comes before the search for a known record, so a disk that cannot answer does not get its
    // driver completed either.
    if (!storage_descriptor(h, desc)) {
        LOG_AT(LOG_DETAIL, "closing handle %ph - failed to capture storage query property\n", h);
        win::CloseHandle(h);
        return;
    }
    char name[256];
    // This text is the key for finding duplicates: disk number 3 gives "disk3", and another pass
    // must build its names the same way for the match to work.
    std::snprintf(name, sizeof name, "disk%d", static_cast<int>(disk_number));
    for (uint32_t i = 0; i < list->count; ++i) {
        if (std::strcmp(list->items[i].name, name) != 0)
            continue;
        LOG_AT(LOG_DETAIL, "exists at index %u\n", i);
        // A driver that is already known is kept; only DRIVER_NONE is replaced. The existing
        // record keeps its own handle state, so the one opened here is closed.
        if (list->items[i].conn.driver == DRIVER_NONE)
            list->items[i].conn.driver = yadl_windows_recognize_driver(driver_desc);
        win::CloseHandle(h);
        return;
    }
    yadl_dev* dev = yadl_dev_enumeration_push_back(list);
    if (dev == nullptr) {
        LOG_AT(LOG_DETAIL, "device skipped due to enumeration push_back failure");
        win::CloseHandle(h);
        return;
    }
    std::snprintf(dev->name, sizeof dev->name, "%s", name);
    dev->iface = IFACE_NONE;
    dev->conn.type = CONN_DISK;
    // The record owns the handle from here on; no path below closes it.
    dev->handle = h;
    dev->disk_number = disk_number;
    dev->conn.driver = yadl_windows_recognize_driver(driver_desc);
    std::snprintf(dev->handle_path, sizeof dev->handle_path, "%s", path);
    std::memcpy(dev->storage_desc, desc, sizeof desc);
    dev->rst_handle = win::INVALID_HANDLE_VALUE;
    if (dev->conn.driver == INTEL_RST) {
        // One buffer serves as input and output. If the call fails, the disk stays in the list
        // without a port path.
        uint8_t addr[8] = {};
        win::DWORD returned = 0;
        if (win::DeviceIoControl(h, win::IOCTL_SCSI_GET_ADDRESS, addr, sizeof addr, addr,
                                 sizeof addr, &returned, nullptr)) {
            std::memcpy(&dev->scsi_addr, addr, sizeof addr);
            // Port 2 gives "\\.\Scsi2:".
            std::snprintf(dev->rst_path, sizeof dev->rst_path,
                          "\\\\.\\Scsi%u:", static_cast<unsigned>(dev->scsi_addr.PortNumber));
            // Kept open for the whole run, so it shares the port as every other open
            // does: an exclusive hold would lock out the CSMI pass, the probes of the
            // port's other disks and the scan's copies.
            dev->rst_handle = yadl_windows_open_shared(dev->rst_path);
            if (yadl_windows_handle_valid(dev->rst_handle)) {
                LOG_AT(LOG_DETAIL,
                       "captured irst scsi addr on disk device - path %s, rst handle %ph\n",
                       dev->rst_path, dev->rst_handle);
            } else {
                // Whatever the failed open returned, the field ends up with the one value that
                // marks "no handle".
                dev->rst_handle = win::INVALID_HANDLE_VALUE;
                LOG_AT(LOG_DETAIL, "could not open handle at path %s", dev->rst_path);
            }
        }
    }
    LOG_AT(LOG_DETAIL, "captured disk addr - path %s, handle %ph\n", path, h);
}

// Takes the last part of the instance id and looks for it in the storage port paths:
// PCI\VEN_1234&DEV_5678\4&1A2B&0&00E0 is searched for as "4&1a2b&0&00e0".
void _add_nvme_controller(uint32_t* counter, const char* instance_id, yadl_dev_enumeration* list) {
    if (std::strncmp(instance_id, "PCI", 3) != 0)
        return;
    const char* slash = std::strrchr(instance_id, '\\');
    if (slash == nullptr)
        return;
    char suffix[256];
    std::snprintf(suffix, sizeof suffix, "%s", slash + 1);
    // strstr minds case, so suffix and path are both lowered before they are compared.
    for (char* p = suffix; *p; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // Every storage port whose path carries the suffix is added; one that cannot be
    // read is passed over without a word.
    yadl_windows_for_each_interface(
        &win::GUID_DEVINTERFACE_STORAGEPORT, nullptr,
        [&](win::HDEVINFO set, win::DWORD, const char* path, win::SP_DEVINFO_DATA* info) {
            char lower[YADL_WINDOWS_DETAIL_BUFFER];
            std::snprintf(lower, sizeof lower, "%s", path);
            for (char* p = lower; *p; ++p)
                *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            if (std::strstr(lower, suffix) == nullptr)
                return true;
            // Windows ignores case in device paths, so the lowered copy opens the same port and
            // can be stored as handle_path.
            win::HANDLE h = yadl_windows_open_shared(lower);
            if (!yadl_windows_handle_valid(h))
                return true;
            char desc[256] = {};
            // The driver is judged by the port's own description; without one the port is not
            // added.
            if (!yadl_windows_read_text_property(set, info, &win::DEVPKEY_Device_DriverDesc, desc,
                                                 sizeof desc)) {
                win::CloseHandle(h);
                return true;
            }
            LOG_AT(LOG_DETAIL, "DriverDesc: %s\n", desc);
            yadl_dev* dev = yadl_dev_enumeration_push_back(list);
            if (dev == nullptr) {
                LOG_AT(LOG_DETAIL, "device skipped due to enumeration push_back failure");
                win::CloseHandle(h);
                return true;
            }
            std::snprintf(dev->name, sizeof dev->name, "nvme%d", static_cast<int>(*counter));
            dev->iface = IFACE_NONE;
            dev->conn.type = CONN_DISK;
            dev->handle = h;
            // A port has no PhysicalDrive number, and 0 would name a real disk.
            dev->disk_number = 0xFFFFFFFFu;
            dev->conn.driver = yadl_windows_recognize_driver(desc);
            dev->rst_handle = win::INVALID_HANDLE_VALUE;
            std::snprintf(dev->handle_path, sizeof dev->handle_path, "%s", lower);
            // Advanced only once a record exists, so ports passed over leave no gap between nvme0
            // and nvme1.
            ++*counter;
            LOG_AT(LOG_DETAIL, "captured disk addr - path %s, handle %ph\n", lower, h);
            return true;
        });
}

void yadl_windows_enumerate_controller(const win::GUID* class_guid, yadl_dev_enumeration* list) {
    uint32_t count = 0;
    yadl_disk_parent* disks = nullptr;
    _enumerate_disk_drive_class(&count, &disks);
    uint32_t counter = 0; // NVMe controllers, from 0 in each pass
    yadl_windows_for_each_device(
        class_guid, nullptr, win::DIGCF_PRESENT,
        [&](win::HDEVINFO set, win::DWORD, win::SP_DEVINFO_DATA* info) {
            char instance_id[256] = {};
            if (!yadl_windows_read_text_property(set, info, &win::DEVPKEY_Device_InstanceId,
                                                 instance_id, sizeof instance_id))
                return true;
            bool has_disk = false;
            for (uint32_t i = 0; i < count; ++i) {
                if (!yadl_windows_equal_no_case(instance_id, disks[i].parent_id))
                    continue;
                has_disk = true;
                if (disks[i].disk_number == YADL_DISK_NUMBER_UNKNOWN) {
                    LOG_AT(LOG_DETAIL, "a disk of %s could not be read - skipping it\n",
                           instance_id);
                    continue;
                }
                char desc[256] = {};
                if (yadl_windows_read_text_property(set, info, &win::DEVPKEY_Device_DriverDesc,
                                                    desc, sizeof desc)) {
                    LOG_AT(LOG_DETAIL, "DriverDesc: %s\n", desc);
                    _add_device(disks[i].disk_number, desc, list);
                }
            }
            if (!has_disk) {
                LOG_AT(LOG_DETAIL,
                       "device_id %s does not have disk number - check if it is a controller\n",
                       instance_id);
                _add_nvme_controller(&counter, instance_id, list);
            }
            return true;
        });
    std::free(disks);
}
