// Phase 1, the device tree: every present device node with its parent, class, driver
// description and bus number, the storage port and enclosure interfaces by node, and
// the release as the version checks tell it.
#include <algorithm>
#include <cctype>

#include "kvcapture/capture_model.h"
#include "win/setupapi.h"
#include "win/win.h"
#include "yadl/yadl_environment.h"

namespace kvcapture {

namespace {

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

} // namespace

void capture_tree(Capture& cap) {
    cap.nodes = read_tree();
    cap.port_interfaces = interface_paths(win::GUID_DEVINTERFACE_STORAGEPORT);
    cap.ses_interfaces = interface_paths(win::GUID_DEVINTERFACE_SES);
}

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

} // namespace kvcapture
