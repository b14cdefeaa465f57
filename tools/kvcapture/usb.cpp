// The USB hub trees as the tool's root hub discovery walks them: every root hub, the
// hubs below it through any depth, and what each port holds. A bridge is the port's
// device whose node hangs below that hub, named after the ids and serial number the
// port reports.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include "kvcapture/capture_model.h"
#include "win/ioctl.h"
#include "win/setupapi.h"
#include "win/win.h"
#include "yadl/windows/usb_layout.h"
#include "yadl/windows/yadl_windows_enumerate.h"
#include "yadl/windows/yadl_windows_enumerate_bridge.h"

namespace kvcapture {

namespace {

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

    // The ports walked of a hub whose driver names `named`: a hub counts its ports in
    // one byte, so a driver that names more is walked as far as the tool's own
    // discovery walks it, and the capture says so (`hub` says which).
    static uint32_t walked_ports(uint32_t named, const std::string& hub,
                                 std::vector<std::string>* unseen) {
        if (named <= USB_HUB_MAX_PORTS)
            return named;
        unseen->push_back(hub + " names " + std::to_string(named) +
                          " ports, more than a hub can have; ports above " +
                          std::to_string(USB_HUB_MAX_PORTS) + " not captured");
        return USB_HUB_MAX_PORTS;
    }

    // The serial number string descriptor in the device's first language, narrowed and
    // cut at 16 characters.
    static bool serial(win::HANDLE hub, uint32_t port, uint8_t index, std::string* out) {
        win_request r(USB_DESC_BUFFER);
        if (!r.ok())
            return false;
        r.put32(USB_DESC_CONNECTION_INDEX, port);
        r.put16(USB_DESC_W_VALUE, static_cast<uint16_t>(USB_STRING_DESCRIPTOR + index));
        r.put16(USB_DESC_W_INDEX, usb_string_langid(hub, port));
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

    // The hub on `port` (of hub `index`, open as `h`), named and opened, with the hubs
    // below it; `d` is its port entry.
    void lower_hub(UsbTreeRec& tree, size_t index, win::HANDLE h, uint32_t port, UsbPortRec d,
                   const std::string& where, std::vector<std::string>* unseen) {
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
            return;
        }
        if (named)
            lh = yadl_windows_open_shared(lower.path.c_str());
        if (!yadl_windows_handle_valid(lh) || !hub_information(lh, &type, &lower.ports)) {
            unseen->push_back(where + ": the hub on it could not be opened or asked "
                                      "for its ports; not captured");
            if (yadl_windows_handle_valid(lh))
                win::CloseHandle(lh);
            return;
        }
        lower.ports = walked_ports(lower.ports, where + ": the hub on it", unseen);
        lower.instance_id = instance_of(lower.path);
        lower.parent = static_cast<int>(index);
        lower.parent_port = port;
        d.hub = static_cast<int>(tree.size());
        tree.push_back(lower);
        tree[index].devices.push_back(d);
        ports(tree, static_cast<size_t>(d.hub), lh, unseen);
        win::CloseHandle(lh);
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
                lower_hub(tree, index, h, port, d, where, unseen);
                continue;
            }
            tree[index].devices.push_back(d);
        }
    }
};

// Each bridge on the port whose device it is: below that hub in the tree, and named
// USB\VID_v&PID_p\<serial> (a bridge without a serial by its ids alone).
void place_bridges(Capture& cap) {
    std::set<std::string> placed;
    for (UsbTreeRec& tree : cap.usb_trees)
        for (UsbHubRec& hub : tree)
            for (UsbPortRec& d : hub.devices) {
                if (d.hub >= 0)
                    continue;
                char ids[40];
                std::snprintf(ids, sizeof ids, "USB\\VID_%04X&PID_%04X\\", d.vendor_id,
                              d.product_id);
                const Controller* found = nullptr;
                for (const Controller& c : cap.controllers) {
                    auto n = cap.nodes.find(c.id);
                    if (c.kind != "usb_bridge" || placed.count(c.id) || n == cap.nodes.end() ||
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

} // namespace

void capture_usb_trees(Capture& cap) {
    const std::map<std::string, std::string> hub_paths =
        interface_paths(win::GUID_DEVINTERFACE_USB_HUB);
    UsbWalk walk{hub_paths};
    std::vector<std::pair<size_t, std::string>> roots; // by the order the system lists
    for (const auto& [id, path] : hub_paths)
        roots.emplace_back(cap.nodes.count(id) ? cap.nodes.at(id).order : SIZE_MAX, id);
    std::sort(roots.begin(), roots.end());
    for (const auto& [order, id] : roots) {
        win::HANDLE h = yadl_windows_open_shared(hub_paths.at(id).c_str());
        if (!yadl_windows_handle_valid(h)) {
            cap.unseen.push_back("USB hub " + id + ": could not be opened; not captured");
            continue;
        }
        uint32_t type = 0, ports = 0;
        if (!UsbWalk::hub_information(h, &type, &ports)) {
            cap.unseen.push_back("USB hub " + id +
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
        tree[0].ports = UsbWalk::walked_ports(ports, "USB hub " + id, &cap.unseen);
        walk.ports(tree, 0, h, &cap.unseen);
        win::CloseHandle(h);
        cap.usb_trees.push_back(tree);
    }
    place_bridges(cap);
}

} // namespace kvcapture
