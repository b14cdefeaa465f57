#include "yadl/windows/yadl_windows_enumerate_bridge.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/log.h"
#include "win/win.h"
#include "yadl/windows/usb_layout.h"
#include "yadl/windows/win_request.h"
#include "yadl/windows/yadl_windows_device_property.h"
#include "yadl/windows/yadl_windows_enumerate.h"
#include "yadl/windows/yadl_windows_enumerate_disk.h"

namespace {

constexpr uint32_t STORAGE_DESCRIPTOR_SIZE = 40;
constexpr uint32_t SCSI_ADDRESS_SIZE = 8;
// Taken from the record's field, so the bound in usb_serial follows if the field changes size.
constexpr uint32_t USB_SERIAL_MAX = sizeof(yadl_usb_device::serial);

// The low bytes of `units` UTF-16 units at `utf16`, terminated inside `dst_size`.
void narrow(char* dst, size_t dst_size, const uint8_t* utf16, size_t units) {
    // The loop stops one short of dst_size to keep a place for the terminator: with dst_size 4 and
    // 5 units, three characters are copied and dst[3] is the 0. dst_size must be at least 1.
    size_t n = 0;
    for (; n < units && n + 1 < dst_size; ++n) {
        dst[n] = static_cast<char>(utf16[2 * n]);
        if (dst[n] == '\0')
            break;
    }
    dst[n < dst_size ? n : dst_size - 1] = '\0';
}

// One enclosure services interface: a record with its handle open, or none.
void ses_add_device(yadl_dev_enumeration* list, const char* path) {
    // The handle belongs to this function until a finished record takes it over, so each early
    // return below has to close it.
    win::HANDLE handle = yadl_windows_open_shared(path);
    if (!yadl_windows_handle_valid(handle)) {
        if (log_level >= LOG_DETAIL)
            log_printf("invalid handle opened for device path %s\n", path);
        return;
    }
    if (log_level >= LOG_DETAIL)
        log_printf("valid handle %ph opened for device path %s\n", handle, path);
    // Both values are 0, so the zeroed buffer is already the complete query.
    uint8_t query[12] = {}; // StorageDeviceProperty, PropertyStandardQuery
    uint8_t descriptor[STORAGE_DESCRIPTOR_SIZE] = {};
    win::DWORD returned = 0;
    // The descriptor must come back at its full 40 bytes. A shorter answer is refused as a
    // failure, since the whole block is stored in the record later.
    if (!win::DeviceIoControl(handle, win::IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query,
                              descriptor, sizeof descriptor, &returned, nullptr) ||
        returned != sizeof descriptor) {
        if (log_level >= LOG_DETAIL)
            log_printf("closing handle %ph - failed to capture storage query property\n", handle);
        win::CloseHandle(handle);
        return;
    }
    // The record is appended only after the storage query has worked, so an interface that cannot
    // answer it never touches the list.
    yadl_dev* dev = yadl_dev_enumeration_push_back(list);
    if (dev == nullptr) {
        if (log_level >= LOG_DETAIL)
            log_printf("device skipped due to enumeration push_back failure");
        win::CloseHandle(handle);
        return;
    }
    dev->iface = WINDOWS_SCSI;
    dev->conn.type = CONN_SES;
    dev->handle = handle;
    // A path is refused rather than cut, because copying or reopening a record opens handle_path
    // again and a cut path would name nothing. The comparison includes equality since the
    // terminator needs a byte too.
    if (std::strlen(path) >= sizeof dev->handle_path) {
        if (log_level >= LOG_DETAIL)
            log_printf("handle %s (%ph) too long to store, skip device", path, handle);
        win::CloseHandle(handle);
        // The record just appended is the last one, so this takes back the unfinished entry and
        // leaves earlier ones in place.
        yadl_dev_enumeration_pop_back(list);
        return;
    }
    std::memcpy(dev->handle_path, path, std::strlen(path) + 1);
    std::memcpy(dev->storage_desc, descriptor, sizeof descriptor);
    if (log_level >= LOG_DETAIL)
        log_printf("captured ses addr - path %s, handle %ph\n", dev->handle_path, handle);
    uint8_t address[SCSI_ADDRESS_SIZE] = {};
    returned = 0;
    if (!win::DeviceIoControl(handle, win::IOCTL_SCSI_GET_ADDRESS, address, sizeof address, address,
                              sizeof address, &returned, nullptr)) {
        if (log_level >= LOG_DETAIL)
            log_printf("closing handle %ph - failed to capture scsi address\n", handle);
        win::CloseHandle(handle);
        yadl_dev_enumeration_pop_back(list);
        return;
    }
    // The reply is copied over the record's address as raw bytes, so that structure must keep the
    // layout of the Windows SCSI_ADDRESS: a 4-byte length, then port, path, target and LUN. Port
    // 2, path 0, target 5, LUN 0 yields the name "SCSI2:0,5,0".
    std::memcpy(&dev->scsi_addr, address, sizeof address);
    std::snprintf(dev->name, sizeof dev->name, "SCSI%u:%u,%u,%u", dev->scsi_addr.PortNumber,
                  dev->scsi_addr.PathId, dev->scsi_addr.TargetId, dev->scsi_addr.Lun);
}

} // namespace

void yadl_windows_enumerate_ses(yadl_dev_enumeration* list) {
    yadl_windows_for_each_interface(
        &win::GUID_DEVINTERFACE_SES, yadl_windows_log_interface_skip,
        [list](win::HDEVINFO, win::DWORD, const char* path, win::SP_DEVINFO_DATA*) {
            ses_add_device(list, path);
            // Returning true keeps the walk going whether or not this interface produced a record.
            return true;
        });
}

namespace {

// Sends a GET_DESCRIPTOR for string `string_index` in language `langid` to the device
// on `port`; the descriptor lands at USB_DESC_DATA in `r`.
bool usb_string_request(win::HANDLE hub, uint32_t port, uint8_t string_index, uint16_t langid,
                        win_request& r, win::DWORD* returned) {
    r.put32(USB_DESC_CONNECTION_INDEX, port);
    r.put8(USB_DESC_BM_REQUEST, 0);
    r.put8(USB_DESC_B_REQUEST, 0);
    r.put16(USB_DESC_W_VALUE, static_cast<uint16_t>(USB_STRING_DESCRIPTOR + string_index));
    r.put16(USB_DESC_W_INDEX, langid);
    r.put16(USB_DESC_W_LENGTH, static_cast<uint16_t>(USB_DESC_BUFFER - USB_DESC_DATA));
    *returned = 0;
    return win::DeviceIoControl(hub, win::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, r.data(),
                                r.size(), r.data(), r.size(), returned, nullptr) != 0;
}

// The string descriptor's length from the device, held to what the hub returned and
// to the buffer.
uint64_t usb_string_bytes(const win_request& r, win::DWORD returned) {
    uint64_t bytes = r.get8(USB_DESC_DATA);
    const uint64_t returned_bytes = returned > USB_DESC_DATA ? returned - USB_DESC_DATA : 0;
    if (bytes > returned_bytes)
        bytes = returned_bytes;
    if (bytes > r.size() - USB_DESC_DATA)
        bytes = r.size() - USB_DESC_DATA;
    return bytes;
}

} // namespace

uint16_t usb_string_langid(win::HANDLE hub, uint32_t port) {
    win_request r(USB_DESC_BUFFER);
    win::DWORD returned = 0;
    if (!r.ok() || !usb_string_request(hub, port, 0, 0, r, &returned))
        return USB_LANGID_DEFAULT;
    if (usb_string_bytes(r, returned) < USB_STRING_UNITS + 2)
        return USB_LANGID_DEFAULT; // an empty table
    return r.get16(USB_DESC_DATA + USB_STRING_UNITS);
}

namespace {

// The serial string descriptor `string_index` of the device on `port`, narrowed into
// `serial` (at most its 16 bytes, terminated when shorter). False when the hub refused.
bool usb_serial(win::HANDLE hub, uint32_t port, uint8_t string_index,
                char (&serial)[USB_SERIAL_MAX]) {
    win_request r(USB_DESC_BUFFER);
    if (!r.ok())
        return false;
    win::DWORD returned = 0;
    if (!usb_string_request(hub, port, string_index, usb_string_langid(hub, port), r, &returned)) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: %u\n",
                       static_cast<unsigned>(win::GetLastError()));
        return false;
    }
    const uint64_t bytes = usb_string_bytes(r, returned);
    const uint64_t units = bytes > USB_STRING_UNITS ? (bytes - USB_STRING_UNITS) / 2 : 0;
    std::memset(serial, 0, sizeof serial);
    for (uint64_t i = 0; i < units && i < USB_SERIAL_MAX; ++i) {
        serial[i] = static_cast<char>(
            r.get8(static_cast<uint32_t>(USB_DESC_DATA + USB_STRING_UNITS + 2 * i)));
        if (serial[i] == '\0')
            break;
    }
    return true;
}

// The name of the hub on `port`, narrowed into `name`. False (logged) when it cannot be
// had.
bool usb_hub_name(win::HANDLE hub, uint32_t port, char (&name)[USB_NODE_NAME_MAX]) {
    // The name is fetched in two calls: this fixed-size one learns the full length, and a second
    // one with a buffer of that length gets the text.
    uint8_t first[USB_NAME_SIZE] = {};
    std::memcpy(first + USB_NAME_CONNECTION_INDEX, &port, 4);
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_NODE_CONNECTION_NAME, first, sizeof first,
                              first, sizeof first, &returned, nullptr)) {
        if (log_level >= LOG_DETAIL)
            log_printf("Failed to get USB node connection name - %u\n",
                       static_cast<unsigned>(win::GetLastError()));
        return false;
    }
    uint32_t actual = 0;
    std::memcpy(&actual, first + USB_NAME_ACTUAL_LENGTH, 4);
    // A length below the fixed structure cannot hold a name. Refusing it also keeps the
    // subtraction in the next check from wrapping and guarantees that the second buffer has room
    // for the connection index.
    if (actual < USB_NAME_SIZE) {
        if (log_level >= LOG_DETAIL)
            log_printf("USB node connection name too short\n");
        return false;
    }
    // A name longer than we keep is refused before asking for it, so a garbage length
    // never sizes an allocation.
    if ((uint64_t{actual} - USB_NAME_NODE_NAME) / 2 >= USB_NODE_NAME_MAX) {
        if (log_level >= LOG_DETAIL)
            log_printf("namesz passed in too short for USB node connection name\n");
        return false;
    }
    win_request r(actual);
    if (!r.ok()) {
        if (log_level >= LOG_DETAIL)
            log_printf("could not allocate %u bytes for usb node name\n",
                       static_cast<unsigned>(actual));
        return false;
    }
    // The second request starts from a new buffer, so the port has to be written again.
    r.put32(USB_NAME_CONNECTION_INDEX, port);
    returned = 0;
    if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_NODE_CONNECTION_NAME, r.data(), r.size(),
                              r.data(), r.size(), &returned, nullptr)) {
        if (log_level >= LOG_DETAIL)
            log_printf("Failed to get USB node connection name with length - %u\n",
                       static_cast<unsigned>(win::GetLastError()));
        return false;
    }
    // The name runs to what the hub says, held to what it returned and to the buffer.
    uint64_t end = r.get32(USB_NAME_ACTUAL_LENGTH);
    if (end > returned)
        end = returned;
    if (end > r.size())
        end = r.size();
    // The name follows two 4-byte fields, so an end of 48 gives (48 - 8) / 2 = 20 units. An end at
    // or before the start of the name gives 0 units, not a wrapped count.
    const uint64_t units = end > USB_NAME_NODE_NAME ? (end - USB_NAME_NODE_NAME) / 2 : 0;
    narrow(name, sizeof name, r.data() + USB_NAME_NODE_NAME, static_cast<size_t>(units));
    return true;
}

// The type and HighestPortNumber of a hub (at most USB_HUB_MAX_PORTS), or false when it
// does not answer.
bool hub_information(win::HANDLE hub, uint32_t* type, uint32_t* ports) {
    win_request r(USB_HUB_INFO_SIZE);
    if (!r.ok())
        return false;
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_HUB_INFORMATION_EX, r.data(), r.size(),
                              r.data(), r.size(), &returned, nullptr))
        return false;
    *type = r.get32(USB_HUB_INFO_HUB_TYPE);
    *ports = r.get16(USB_HUB_INFO_HIGHEST_PORT);
    if (*ports > USB_HUB_MAX_PORTS) {
        if (log_level >= LOG_DETAIL)
            log_printf("hub names %u ports; only ports 1 to %u are walked\n",
                       static_cast<unsigned>(*ports), static_cast<unsigned>(USB_HUB_MAX_PORTS));
        *ports = USB_HUB_MAX_PORTS;
    }
    return true;
}

// Goes one level down: asks the parent hub for the name of the hub on this port, opens it by that
// name, reads its port count and runs the port walk on it. The root record is passed through
// unchanged, so devices at any depth end up in the same table. A failure skips this branch only;
// the hub's own entry was already counted by the caller.
void enumerate_lower_hub(yadl_dev* root, win::HANDLE hub, uint32_t port) {
    char name[USB_NODE_NAME_MAX] = {};
    if (!usb_hub_name(hub, port, name)) {
        if (log_level >= LOG_DETAIL)
            log_printf("skipping recursive enumeration, failed to get name\n");
        return;
    }
    // The prefix takes 4 characters and the name at most USB_NODE_NAME_MAX - 1 plus its
    // terminator, so the 8 extra bytes are enough and the path is not cut.
    char path[USB_NODE_NAME_MAX + 8];
    std::snprintf(path, sizeof path, "\\\\.\\%s", name);
    win::HANDLE lower = yadl_windows_open_shared(path);
    if (!yadl_windows_handle_valid(lower)) {
        if (log_level >= LOG_DETAIL)
            log_printf("invalid handle device path %s - skip: %u\n", path,
                       static_cast<unsigned>(win::GetLastError()));
        return;
    }
    uint32_t type = 0, ports = 0;
    if (!hub_information(lower, &type, &ports)) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed IOCTL_USB_GET_HUB_INFORMATION_EX - skip: %u\n",
                       static_cast<unsigned>(win::GetLastError()));
    } else {
        usb_enumerate_hub_ports(root, lower, ports);
    }
    // The handle stays open until everything below this hub has been walked, so one handle per
    // level is open at the deepest point.
    win::CloseHandle(lower);
}

} // namespace

// Visits the ports of one hub, records each connected device in the root's table and descends when
// that device is itself a hub. Ports are numbered from 1, and a count of 0 does nothing. The
// caller keeps ownership of the hub handle.
void usb_enumerate_hub_ports(yadl_dev* root, win::HANDLE hub, uint32_t ports) {
    for (uint32_t port = 1; port <= ports; ++port) {
        if (log_level >= LOG_DETAIL)
            log_printf("enumerate port %u\n", static_cast<unsigned>(port));
        // Each port gets its own request buffer, so no field of the previous port's answer can
        // carry over.
        win_request info(USB_CONN_BUFFER);
        if (!info.ok())
            continue;
        info.put32(USB_CONN_INDEX, port);
        win::DWORD returned = 0;
        if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, info.data(),
                                  info.size(), info.data(), info.size(), &returned, nullptr)) {
            if (log_level >= LOG_DETAIL)
                log_printf(
                    "failed to call IOCTL_USB_GET_NODE_CONNECTION_INFORMATION %u - skip: %u\n",
                    static_cast<unsigned>(port), static_cast<unsigned>(win::GetLastError()));
            continue;
        }
        // Status 0 means that no device is connected to the port.
        if (info.get32(USB_CONN_STATUS) == 0)
            continue;
        // With the table full, the remaining ports are still queried but nothing is added and no
        // lower hub is entered.
        if (root->usb.count >= USB_MAX_DEVICES) {
            if (log_level >= LOG_DETAIL)
                log_printf("skipping USB enumeration due to max USB info limitation\n");
            continue;
        }
        // The entry is filled in the slot just past the counted ones. Until the count is raised it
        // does not belong to the table, so a device abandoned below leaves no trace and the next
        // one overwrites the slot.
        yadl_usb_device& entry = root->usb.devices[root->usb.count];
        entry.product_id = info.get16(USB_CONN_ID_PRODUCT);
        entry.vendor_id = info.get16(USB_CONN_ID_VENDOR);
        std::memset(entry.serial, 0, sizeof entry.serial);
        const uint8_t serial_index = info.get8(USB_CONN_SERIAL_INDEX);
        // In USB an index of 0 says the device has no serial string; such a device is kept with an
        // empty serial. If a serial is announced but cannot be read, the device is left out, and
        // if it is a hub, so is everything below it.
        if (serial_index != 0 && !usb_serial(hub, port, serial_index, entry.serial))
            continue;
        // The count must rise before the descent, or the first device below would overwrite this
        // hub's entry. It also limits the recursion: every descent has used up one entry, so there
        // can be no more than USB_MAX_DEVICES of them.
        ++root->usb.count;
        if (info.get8(USB_CONN_DEVICE_IS_HUB) != 0)
            enumerate_lower_hub(root, hub, port);
    }
}

namespace {

// The words of the USB hub pass for a hub interface it passes over.
void usb_log_interface_skip(win::DWORD index, int why) {
    if (log_level >= LOG_DETAIL)
        log_printf(why == 2 ? "failed to get usb hub dinterface sz %u - skip: %u\n"
                            : "failed to get usb dinterface detail %u - skip: %u\n",
                   static_cast<unsigned>(index), static_cast<unsigned>(win::GetLastError()));
}

// One USB hub interface: a record for it, with the devices below it, when it is a root
// hub.
void usb_add_root_hub(yadl_dev_enumeration* list, win::HDEVINFO set, win::DWORD index,
                      const char* path, win::SP_DEVINFO_DATA* info) {
    // Half the property buffer is enough, since narrowing turns each two-byte unit into one byte:
    // 512 bytes hold 256 units.
    char instance_id[YADL_WINDOWS_PROPERTY_BUFFER / 2];
    // The id is read before the hub is opened, so this failure has no handle to close.
    if (!yadl_windows_read_text_property(set, info, &win::DEVPKEY_Device_InstanceId, instance_id,
                                         sizeof instance_id)) {
        if (log_level >= LOG_DETAIL)
            log_printf("DEVPKEY_Device_InstanceId failed %u - skip: %u\n",
                       static_cast<unsigned>(index), static_cast<unsigned>(win::GetLastError()));
        return;
    }
    win::HANDLE hub = yadl_windows_open_shared(path);
    if (!yadl_windows_handle_valid(hub)) {
        if (log_level >= LOG_DETAIL)
            log_printf("invalid handle device path %s, %u - skip: %u\n", path,
                       static_cast<unsigned>(index), static_cast<unsigned>(win::GetLastError()));
        return;
    }
    uint32_t hub_type = 0, ports = 0;
    if (!hub_information(hub, &hub_type, &ports)) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed IOCTL_USB_GET_HUB_INFORMATION_EX %u - skip: %u\n",
                       static_cast<unsigned>(index), static_cast<unsigned>(win::GetLastError()));
        win::CloseHandle(hub);
        return;
    }
    // Hubs further down are interfaces of the same class and turn up in this walk too. They are
    // reached by recursion from their root, so giving them records here would list their devices
    // twice.
    if (hub_type != USB_HUB_TYPE_ROOT) {
        if (log_level >= LOG_DETAIL)
            log_printf("hub %s not root hub - skip\n", path);
        win::CloseHandle(hub);
        return;
    }
    if (log_level >= LOG_DETAIL)
        log_printf("hub %s root hub - enumerate\n", path);
    yadl_dev* dev = yadl_dev_enumeration_push_back(list);
    if (dev == nullptr) {
        if (log_level >= LOG_DETAIL)
            log_printf("device skipped due to enumeration push back failure\n");
        win::CloseHandle(hub);
        return;
    }
    dev->iface = WINDOWS_USB_HUB;
    dev->conn.type = CONN_USB;
    // The hub handle is needed only for the walk below and is closed right after it. The record is
    // marked as holding none, which matches the open and close code treating USB hub records as
    // needing no handle.
    dev->handle = win::INVALID_HANDLE_VALUE;
    // The precision cuts the path to 255 characters; the name serves as the record's label and is
    // not reopened.
    std::snprintf(dev->name, sizeof dev->name, "%.255s", path);
    usb_enumerate_hub_ports(dev, hub, ports);
    win::CloseHandle(hub);
    // The call stands first in the condition because it also fills pci_bus, which must happen at
    // every log level. If it fails, the record stays in the list.
    if (get_pci_bus_number(instance_id, &dev->pci_bus) != 0 && log_level >= LOG_DETAIL)
        log_printf("get_pci_bus_number failed, USB hub\n");
}

} // namespace

void yadl_windows_enumerate_usb(yadl_dev_enumeration* list) {
    // False comes back only when the class itself cannot be listed. Hubs that are skipped one by
    // one do not count as a failure of the pass.
    if (!yadl_windows_for_each_interface(&win::GUID_DEVINTERFACE_USB_HUB, usb_log_interface_skip,
                                         [list](win::HDEVINFO set, win::DWORD index,
                                                const char* path, win::SP_DEVINFO_DATA* info) {
                                             usb_add_root_hub(list, set, index, path, info);
                                             return true;
                                         })) {
        if (log_level >= LOG_DETAIL)
            log_printf("failed to enumerate GUID_DEVINTERFACE_USB_HUB: %u\n",
                       static_cast<unsigned>(win::GetLastError()));
    }
}
