// The device tree as discovery walks it: device interfaces, properties, parents,
// driver keys, enumerator-filtered sets, named paths, and the refusals Windows gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/machine/sim.h"
#include "win/win.h"

namespace {

using namespace win;

// Properties arrive as UTF-16; the tool narrows them by their low bytes.
std::string narrow(const BYTE* p, DWORD bytes) {
    // Reads two bytes at a time and stops at the first zero unit or at the end of the data; an odd
    // last byte is ignored. For example, the six bytes 'A', 0, 'B', 0, 0, 0 give "AB".
    std::string s;
    for (DWORD i = 0; i + 1 < bytes; i += 2) {
        if (p[i] == 0 && p[i + 1] == 0)
            break;
        s += static_cast<char>(p[i]);
    }
    return s;
}

// Gives the structure its 32-bit size, written as a number. The set calls check this field and
// refuse 0 and the 64-bit size, 32, so each structure passed to them should start from here.
SP_DEVINFO_DATA devinfo() {
    SP_DEVINFO_DATA d{};
    d.cbSize = 28;
    return d;
}

// The outcome of one property call. Text() narrows the first size bytes, so it is meaningful after
// a successful call. A missing property whose size stays 0 reads as an empty string, which the
// climb to the root uses as its end.
struct Prop {
    BOOL ok = FALSE;
    DWORD error = 0, type = 0, size = 0;
    std::vector<BYTE> bytes;
    std::string text() const { return narrow(bytes.data(), size); }
};

Prop property(HDEVINFO set, SP_DEVINFO_DATA& d, const DEVPROPKEY& key) {
    Prop p;
    // Filled with a non-zero byte, so that bytes the call did not write cannot pass for a
    // terminator or a zero value.
    p.bytes.assign(512, 0xCC);
    p.ok = SetupDiGetDevicePropertyW(set, &d, &key, &p.type, p.bytes.data(), 512, &p.size, 0);
    // The last error is read at once, before another call can change it, and is recorded as 0 on
    // success.
    p.error = p.ok ? 0 : GetLastError();
    return p;
}

// Required is the size that the sizing call reported. The path stays empty if the detail call
// fails, so callers test it before use.
struct Interface {
    std::string path;
    SP_DEVINFO_DATA info;
    DWORD required;
};

// Every interface of a set, fetched the way discovery fetches it: size first,
// then the detail with the 32-bit cbSize.
std::vector<Interface> interfaces(HDEVINFO set, const GUID& guid) {
    std::vector<Interface> out;
    // The index grows until the enumeration fails, and the one accepted reason is
    // ERROR_NO_MORE_ITEMS. Another error would end the list early and is reported as a test
    // failure.
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = 28;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &itf)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        EXPECT_TRUE(itf.InterfaceClassGuid == guid);
        DWORD required = 0;
        // The sizing call is meant to fail: with no buffer it returns FALSE with
        // ERROR_INSUFFICIENT_BUFFER and still stores the needed size.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &itf, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // The eight spare bytes keep the writes to the header inside the buffer even if the
        // reported size were 0. The fill is not zero, so a path delivered without its NUL would
        // show.
        std::vector<char> buf(required + 8, '\x7F');
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
        // The 32-bit size of the structure: four bytes of cbSize and one character. The path
        // starts right behind cbSize, which is why it is read from offset 4 and not 5.
        detail->cbSize = 5;
        Interface r{"", devinfo(), required};
        if (SetupDiGetDeviceInterfaceDetailA(set, &itf, detail, required, nullptr, &r.info))
            r.path = buf.data() + 4;
        out.push_back(r);
    }
    return out;
}

// The id has to be shorter than the 200-byte buffer, because an id that fills a buffer exactly is
// returned without its NUL.
std::string device_id(DEVINST d) {
    char buf[200];
    EXPECT_EQ(CM_Get_Device_IDA(d, buf, sizeof buf, 0), CR_SUCCESS);
    return buf;
}

// Returns the REG_SZ values of the device's driver key by name, skipping values of other types. A
// device whose key cannot be opened gives an empty map, so a caller's lookup then finds no text.
std::map<std::string, std::string> driver_key_strings(HDEVINFO set, SP_DEVINFO_DATA& d) {
    std::map<std::string, std::string> out;
    HKEY key = SetupDiOpenDevRegKey(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    // This call signals failure with INVALID_HANDLE_VALUE rather than a null key.
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE))
        return out;
    for (DWORD i = 0;; ++i) {
        char name[1024], data[1024];
        // Both lengths go in as capacities and come out as the lengths used, so they are set again
        // for each value. Otherwise a short value would shrink the room for the next one.
        DWORD name_len = sizeof name, data_len = sizeof data, type = 0;
        LSTATUS r = RegEnumValueA(key, i, name, &name_len, nullptr, &type,
                                  reinterpret_cast<BYTE*>(data), &data_len);
        if (r != static_cast<LSTATUS>(ERROR_SUCCESS)) {
            EXPECT_EQ(r, static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
            break;
        }
        // The two lengths follow different rules: the name length leaves out the NUL, while the
        // data length includes it. For the name DriverDesc the call reports 10.
        EXPECT_EQ(name_len, std::strlen(name));
        if (type == REG_SZ) {
            EXPECT_EQ(data_len, std::strlen(data) + 1) << name;
            out[name] = data;
        }
    }
    EXPECT_EQ(RegCloseKey(key), static_cast<LSTATUS>(ERROR_SUCCESS));
    return out;
}

// Opens for reading and writing, by default shared with other opens. A failure is returned as
// INVALID_HANDLE_VALUE with the last error untouched for the caller, who also has to close a good
// handle.
HANDLE open(const std::string& path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// STORAGE_DEVICE_NUMBER: DeviceType, DeviceNumber, PartitionNumber.
bool device_number(HANDLE h, DWORD& number) {
    // Three DWORDs make 12 bytes, and the device number is the second, at offset 4. The number
    // argument is left as it was when the call fails.
    BYTE out[12] = {};
    DWORD n = 0;
    if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, out, sizeof out, &n,
                         nullptr))
        return false;
    EXPECT_EQ(n, 12u);
    std::memcpy(&number, out + 4, 4);
    return true;
}

TEST(CoreTree, DiskInterfacesLeadToTheirControllerAndItsDriverKey) {
    kvsim::load_default_machine();
    // Compared again at the end, after the set is destroyed, to show that the walk closed each
    // handle it opened.
    const size_t handles_before = kvsim::open_handle_count();
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    auto disks = interfaces(set, GUID_DEVINTERFACE_DISK);

    // One row for each disk of the default machine, in the order of enumeration. That is also the
    // order of the disk numbers 0 to 5, so reordering the rows or the machine's disks breaks the
    // test.
    struct Want {
        const char* controller_desc;
        const char* instance_prefix;
        const char* parent_prefix;
    } want[] = {
        {"Standard NVM Express Controller", "SCSI\\DISK&VEN_NVME&PROD_KORVALE_KV-N800\\",
         "PCI\\VEN_1E4B&DEV_5016&"},
        {"Standard SATA AHCI Controller", "SCSI\\DISK&VEN_KORVALE&PROD_KV-S500_480GB\\",
         "PCI\\VEN_8086&DEV_A352&"},
        {"Intel(R) Chipset SATA/PCIe RST Premium Controller",
         "SCSI\\DISK&VEN_KORVALE&PROD_KV-S500_960GB\\", "PCI\\VEN_8086&DEV_2822&"},
        {"Avago Adapter, SAS3 3008 Fury -StorPort", "SCSI\\DISK&VEN_KORVALE&PROD_KV-X1200_1.2TB\\",
         "PCI\\VEN_1000&DEV_0097&"},
        {"USB Mass Storage Device", "USBSTOR\\DISK&VEN_KORVALE&PROD_KV-S500_480GB&REV_KS50\\",
         "USB\\VID_152D&PID_0578\\"},
        {"ASMedia 106x SATA Controller", "SCSI\\DISK&VEN_ARDENT&PROD_AD-S600_512GB\\",
         "PCI\\VEN_1B21&DEV_0612&"},
    };
    // Has to stop the test on a mismatch, because the loop uses the index of a disk to read the
    // table.
    ASSERT_EQ(disks.size(), std::size(want));
    std::vector<DWORD> numbers;
    for (size_t i = 0; i < disks.size(); ++i) {
        Interface& d = disks[i];
        SCOPED_TRACE(want[i].instance_prefix);
        ASSERT_FALSE(d.path.empty());
        // The size counts the four bytes of cbSize, the path and its NUL. A path of 60 characters
        // needs 65 bytes.
        EXPECT_EQ(d.required, 4 + d.path.size() + 1);

        Prop id = property(set, d.info, DEVPKEY_Device_InstanceId);
        ASSERT_TRUE(id.ok);
        EXPECT_EQ(id.type, DEVPROP_TYPE_STRING);
        EXPECT_EQ(id.size, 2 * (id.text().size() + 1)); // UTF-16 with its terminating unit
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // "begins with". The same form is used for the other prefixes.
        EXPECT_EQ(id.text().rfind(want[i].instance_prefix, 0), 0u) << id.text();
        EXPECT_EQ(property(set, d.info, DEVPKEY_Device_Class).text(), "DiskDrive");

        // The path is the instance id, lower case, with '#' for '\'.
        std::string expect_path = "\\\\?\\";
        // As an example, SCSI\DISK&VEN_X\5 turns into \\?\scsi#disk&ven_x#5, and the GUID of the
        // disk interface is then added. The cast to unsigned char is needed because tolower is
        // undefined for negative values other than EOF.
        for (char c : id.text())
            expect_path +=
                c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(d.path, expect_path + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");

        // Problem starts at 7, so the 0 expected below must have been written by the call.
        ULONG status = 0, problem = 7;
        EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, d.info.DevInst, 0), CR_SUCCESS);
        EXPECT_NE(status & DN_STARTED, 0u);
        EXPECT_EQ(problem, 0u);
        DEVINST parent = 0;
        // The parent is found in two ways, through the configuration manager and through the
        // Parent property, and both have to name the same device.
        ASSERT_EQ(CM_Get_Parent(&parent, d.info.DevInst, 0), CR_SUCCESS);
        std::string parent_id = device_id(parent);
        EXPECT_EQ(parent_id.rfind(want[i].parent_prefix, 0), 0u) << parent_id;
        EXPECT_EQ(property(set, d.info, DEVPKEY_Device_Parent).text(), parent_id);

        SP_DEVINFO_DATA pinfo = devinfo();
        // The controller is not a member of a set of disk interfaces. Opening it by its id adds
        // it, and the property and driver key calls below need that: they refuse a device that is
        // outside the set.
        ASSERT_TRUE(SetupDiOpenDeviceInfoA(set, parent_id.c_str(), nullptr, 0, &pinfo));
        EXPECT_EQ(pinfo.DevInst, parent);
        auto values = driver_key_strings(set, pinfo);
        EXPECT_EQ(values["DriverDesc"], want[i].controller_desc);
        EXPECT_EQ(property(set, pinfo, DEVPKEY_Device_DriverDesc).text(), want[i].controller_desc);

        HANDLE h = open(d.path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD number = 0xFFFF;
        EXPECT_TRUE(device_number(h, number));
        numbers.push_back(number);
        // The same disk through its numbered name and its PDO name.
        Prop pdo = property(set, d.info, DEVPKEY_Device_PDOName);
        // Both names are opened while the first handle is still open, so the shared opens must
        // coexist. Each must report the device number that the interface path gave.
        for (std::string other :
             {"\\\\.\\PhysicalDrive" + std::to_string(number), "\\\\.\\GLOBALROOT" + pdo.text()}) {
            HANDLE h2 = open(other);
            ASSERT_NE(h2, INVALID_HANDLE_VALUE) << other;
            DWORD n2 = 0xFFFF;
            EXPECT_TRUE(device_number(h2, n2));
            EXPECT_EQ(n2, number) << other;
            CloseHandle(h2);
        }
        CloseHandle(h);
    }
    EXPECT_EQ(numbers, (std::vector<DWORD>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The set is gone after the first call, so a second destroy must fail and not count as
    // success.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before);
}

// What the bus-number lookup does: climb by the Parent property with one-device
// sets, test the class, then find the bus node among the PCI devices.
TEST(CoreTree, WalkFromADiskUpToItsPciBusNode) {
    kvsim::load_default_machine();
    // Selects one device by its instance id and returns the id of its parent, with its class and
    // the size of the set as outputs. DIGCF_DEVICEINTERFACE is needed: without it the id would be
    // taken for an enumerator name and select nothing. The root has no parent, so it returns an
    // empty string.
    auto parent_of = [](const std::string& id, std::string& cls, size_t& members) {
        HDEVINFO set = SetupDiGetClassDevsA(nullptr, id.c_str(), nullptr,
                                            DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVINFO_DATA d = devinfo();
        members = 0;
        // The count doubles as the index of the next device. The loop therefore ends on the first
        // failed call, whose error is checked before another call can replace it.
        while (SetupDiEnumDeviceInfo(set, static_cast<DWORD>(members), &d))
            ++members;
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        std::string parent;
        // The device is fetched again at index 0, because the counting loop has already run past
        // the end.
        if (members > 0 && SetupDiEnumDeviceInfo(set, 0, &d)) {
            EXPECT_EQ(property(set, d, DEVPKEY_Device_InstanceId).text(), id);
            cls = property(set, d, DEVPKEY_Device_Class).text();
            parent = property(set, d, DEVPKEY_Device_Parent).text();
        }
        SetupDiDestroyDeviceInfoList(set);
        return parent;
    };
    // From the NVMe disk: controller, the maker's own switch function (System class),
    // a root port, the root complex.
    std::string id = "SCSI\\DISK&VEN_NVME&PROD_KORVALE_KV-N800";
    {
        // Takes the full instance id of the first disk, which the climb needs as its start; a
        // prefix would not select a device.
        HDEVINFO all =
            SetupDiGetClassDevsA(&GUID_DEVCLASS_DISKDRIVE, nullptr, nullptr, DIGCF_PRESENT);
        SP_DEVINFO_DATA d = devinfo();
        ASSERT_TRUE(SetupDiEnumDeviceInfo(all, 0, &d));
        id = property(all, d, DEVPKEY_Device_InstanceId).text();
        SetupDiDestroyDeviceInfoList(all);
    }
    std::vector<std::pair<std::string, std::string>> chain; // (id, class)
    size_t members = 0;
    // The climb ends at the empty parent of the root. The limit of 8 stops it if the parents
    // formed a loop, and leaves room beyond the six nodes expected.
    for (int guard = 0; guard < 8 && !id.empty(); ++guard) {
        std::string cls;
        std::string parent = parent_of(id, cls, members);
        EXPECT_EQ(members, 1u) << "an instance id selects its one device: " << id;
        chain.emplace_back(id, cls);
        id = parent;
    }
    // The six nodes are the disk, its controller, the switch function, the root port, the root
    // complex and the root. The entries are indexed below, so a shorter chain must stop the test.
    ASSERT_EQ(chain.size(), 6u);
    EXPECT_EQ(chain[0].second, "DiskDrive");
    EXPECT_EQ(chain[1].first.rfind("PCI\\VEN_1E4B&DEV_5016", 0), 0u);
    EXPECT_EQ(chain[1].second, "SCSIAdapter");
    EXPECT_EQ(chain[2].first, "PCI\\VEN_1E4B&DEV_0A01&SUBSYS_00011E4B&REV_01\\4&1C3A2F05&0&00E0");
    EXPECT_EQ(chain[2].second, "System");
    EXPECT_EQ(chain[3].first, "PCI\\VEN_8086&DEV_A110&SUBSYS_72708086&REV_F0\\3&11583659&0&E0");
    EXPECT_EQ(chain[3].second, "System");
    EXPECT_EQ(chain[4].first, "ACPI\\PNP0A08\\0");
    EXPECT_EQ(chain[5].first, "HTREE\\ROOT\\0");
    EXPECT_EQ(chain[5].second, ""); // the root has no class

    // The PCI enumerator lists PCI devices only; the bus number is a 32-bit value.
    HDEVINFO pci = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(pci, INVALID_HANDLE_VALUE);
    std::map<std::string, DWORD> bus;
    SP_DEVINFO_DATA d = devinfo();
    for (DWORD i = 0; SetupDiEnumDeviceInfo(pci, i, &d); ++i) {
        std::string pid = property(pci, d, DEVPKEY_Device_InstanceId).text();
        // The device structure is reused for each index, which works because its cbSize stays set
        // between calls.
        EXPECT_EQ(pid.rfind("PCI\\", 0), 0u) << pid;
        Prop b = property(pci, d, DEVPKEY_Device_BusNumber);
        ASSERT_TRUE(b.ok) << pid;
        EXPECT_EQ(b.type, DEVPROP_TYPE_UINT32);
        EXPECT_EQ(b.size, 4u);
        DWORD v = 0;
        // The value is a 32-bit number in a byte buffer, so it is copied out rather than narrowed
        // as text.
        std::memcpy(&v, b.bytes.data(), 4);
        bus[pid] = v;
    }
    SetupDiDestroyDeviceInfoList(pci);
    EXPECT_EQ(bus.size(), 10u); // 4 bridges, 5 storage controllers, 1 USB host controller
    // The lookup with at() throws if the node is not among the PCI devices. With [] a missing node
    // would be added with the value 0, which is exactly what the next line expects of the root
    // port.
    EXPECT_EQ(bus.at(chain[2].first), 2u);
    EXPECT_EQ(bus.at(chain[3].first), 0u);
}

TEST(CoreTree, EnumeratorsAndFlagsSelectTheirDevices) {
    kvsim::load_default_machine();
    // Lists the instance ids that a selection yields. A refused selection returns the single entry
    // "failed", so it can be told from a set that is valid but empty.
    auto ids = [](const GUID* guid, const char* enumerator, DWORD flags) {
        std::vector<std::string> out;
        HDEVINFO set = SetupDiGetClassDevsA(guid, enumerator, nullptr, flags);
        if (set == INVALID_HANDLE_VALUE)
            return std::vector<std::string>{"failed"};
        SP_DEVINFO_DATA d = devinfo();
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i)
            out.push_back(property(set, d, DEVPKEY_Device_InstanceId).text());
        SetupDiDestroyDeviceInfoList(set);
        return out;
    };
    // Each comparison adds 1 or 0, so the sum is the number of ids that begin with the prefix.
    auto count_prefix = [](const std::vector<std::string>& v, const std::string& p) {
        size_t n = 0;
        for (auto& s : v)
            n += s.rfind(p, 0) == 0;
        return n;
    };
    // The controllers are split over two classes: the two AHCI ones are found here, and the NVMe,
    // RST and SAS ones in the adapter class below. The USB bridge is in neither count.
    auto hdc = ids(&GUID_DEVCLASS_HDC, nullptr, DIGCF_PRESENT);
    EXPECT_EQ(hdc.size(), 2u); // the two AHCI controllers
    EXPECT_EQ(count_prefix(hdc, "PCI\\VEN_8086&DEV_A352"), 1u);
    auto adapters = ids(&GUID_DEVCLASS_SCSIADAPTER, nullptr, DIGCF_PRESENT);
    EXPECT_EQ(adapters.size(), 3u); // NVMe, RST, SAS
    auto disks = ids(&GUID_DEVCLASS_DISKDRIVE, nullptr, DIGCF_PRESENT);
    EXPECT_EQ(disks.size(), 6u);
    auto usbstor = ids(nullptr, "USBSTOR", DIGCF_ALLCLASSES);
    ASSERT_EQ(usbstor.size(), 1u);
    EXPECT_EQ(ids(nullptr, "usbstor", DIGCF_ALLCLASSES), usbstor); // enumerators ignore case
    // An instance id selects its device only for an interface set; as a plain
    // enumerator it names no enumerator.
    EXPECT_EQ(ids(nullptr, usbstor[0].c_str(), DIGCF_ALLCLASSES).size(), 0u);
    EXPECT_EQ(ids(nullptr, usbstor[0].c_str(), DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE), usbstor);
    // Storage ports: one per controller that has a storage port driver.
    HDEVINFO ports = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_EQ(interfaces(ports, GUID_DEVINTERFACE_STORAGEPORT).size(),
              6u - 1u); // not the classic USB bridge
    SetupDiDestroyDeviceInfoList(ports);
    HDEVINFO hubs = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    auto hub = interfaces(hubs, GUID_DEVINTERFACE_USB_HUB);
    ASSERT_EQ(hub.size(), 1u);
    EXPECT_EQ(hub[0].path.rfind("\\\\?\\usb#root_hub30#", 0), 0u) << hub[0].path;
    EXPECT_EQ(property(hubs, hub[0].info, DEVPKEY_Device_Class).text(), "USB");
    SetupDiDestroyDeviceInfoList(hubs);

    SetLastError(0);
    // The flag bit 0x100 is unknown to the call. The refusal is the INVALID_HANDLE_VALUE result,
    // not a null set.
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0x100), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(CoreTree, StoragePortPathsCarryTheControllerInstanceId) {
    kvsim::load_default_machine();
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // The vector returned here lives until the loop ends, so taking its elements by reference is
    // valid.
    for (Interface& p : interfaces(set, GUID_DEVINTERFACE_STORAGEPORT)) {
        std::string id = property(set, p.info, DEVPKEY_Device_InstanceId).text();
        std::string t;
        for (char c : id)
            t += c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Checks that the path contains the changed id, without fixing what stands before or after
        // it.
        EXPECT_NE(p.path.find(t), std::string::npos) << p.path;
        HANDLE h = open(p.path);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << p.path;
        CloseHandle(h);
    }
    SetupDiDestroyDeviceInfoList(set);
    // \\.\ScsiN: names the storage port with port number N.
    for (auto* c : kvsim::controllers()) {
        std::string path = "\\\\.\\Scsi" + std::to_string(c->port_number) + ":";
        HANDLE h = open(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
        // Has to be read while the handle is open, since the list holds the open handles with the
        // newest at the end.
        auto handles = kvsim::open_handles();
        ASSERT_FALSE(handles.empty());
        EXPECT_EQ(handles.back().path, path); // the newest handle
        EXPECT_EQ(handles.back().target,
                  "storage port " + std::to_string(c->port_number) + " of " + c->instance_id);
        CloseHandle(h);
    }
    // The number must be written without a leading zero. Scsi06: and physicaldrive01 are refused
    // as names, although physicaldrive1 exists and opens below.
    EXPECT_EQ(open("\\\\.\\Scsi06:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open("\\\\.\\physicaldrive01"), INVALID_HANDLE_VALUE);
    HANDLE lower = open("\\\\.\\physicaldrive1"); // names ignore case
    EXPECT_NE(lower, INVALID_HANDLE_VALUE);
    CloseHandle(lower);
    // Port 6 is well formed but no controller of the default machine has it, so this refusal is
    // about the port and not the spelling.
    EXPECT_EQ(open("\\\\.\\Scsi6:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Each call in the table is otherwise valid and has one thing wrong, so the expected error belongs
// to that fault. The default machine has six disks, which makes 6 the first index past the end.
TEST(CoreTree, CallsRefuseWhatWindowsRefuses) {
    kvsim::load_default_machine();
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = 28;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &itf));
    SP_DEVINFO_DATA good = devinfo();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &good));
    char buf[1024];
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf);
    BYTE prop[512];
    DEVPROPTYPE type = 0;
    DWORD size = 0;

    // The calls are stored and run later, in table order. They capture the set, the buffers and
    // the sizes by reference, so these must outlive the table.
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    };
    std::vector<Case> cases = {
        {"devinfo cbSize of a 64-bit build",
         [&] {
             SP_DEVINFO_DATA d{};
             d.cbSize = 32;
             return SetupDiEnumDeviceInfo(set, 0, &d);
         },
         ERROR_INVALID_USER_BUFFER},
        {"devinfo cbSize 0",
         [&] {
             SP_DEVINFO_DATA d{};
             return SetupDiEnumDeviceInfo(set, 0, &d);
         },
         ERROR_INVALID_USER_BUFFER},
        {"interface cbSize 32",
         [&] {
             SP_DEVICE_INTERFACE_DATA i{};
             i.cbSize = 32;
             return SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &i);
         },
         ERROR_INVALID_USER_BUFFER},
        {"detail cbSize 8",
         [&] {
             // 8 is the size a 64-bit build would pass. The cases share one buffer, so a case that
             // depends on cbSize sets it itself, as the next one does by going back to 5.
             detail->cbSize = 8;
             return SetupDiGetDeviceInterfaceDetailA(set, &itf, detail, sizeof buf, nullptr,
                                                     nullptr);
         },
         ERROR_INVALID_USER_BUFFER},
        {"detail too small",
         [&] {
             detail->cbSize = 5;
             // Ten bytes hold the header and the start of the path, but not the whole of it.
             return SetupDiGetDeviceInterfaceDetailA(set, &itf, detail, 10, &size, nullptr);
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"detail size without buffer",
         [&] { return SetupDiGetDeviceInterfaceDetailA(set, &itf, nullptr, 100, &size, nullptr); },
         ERROR_INVALID_USER_BUFFER},
        {"past the last device",
         [&] {
             SP_DEVINFO_DATA d = devinfo();
             return SetupDiEnumDeviceInfo(set, 6, &d);
         },
         ERROR_NO_MORE_ITEMS},
        {"past the last interface",
         [&] {
             SP_DEVICE_INTERFACE_DATA i{};
             i.cbSize = 28;
             return SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 6, &i);
         },
         ERROR_NO_MORE_ITEMS},
        {"property buffer too small",
         [&] {
             // Eight bytes hold four UTF-16 units, which is too little for an instance id.
             return SetupDiGetDevicePropertyW(set, &good, &DEVPKEY_Device_InstanceId, &type, prop,
                                              8, &size, 0);
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"property flags",
         [&] {
             return SetupDiGetDevicePropertyW(set, &good, &DEVPKEY_Device_InstanceId, &type, prop,
                                              512, &size, 1);
         },
         ERROR_INVALID_FLAGS},
        {"property a disk does not have",
         [&] {
             return SetupDiGetDevicePropertyW(set, &good, &DEVPKEY_Device_BusNumber, &type, prop,
                                              512, &size, 0);
         },
         ERROR_NOT_FOUND},
        {"unknown instance id",
         [&] {
             // The id has the form of a PCI device but names none in the machine, so the lookup
             // fails rather than the check of the name.
             SP_DEVINFO_DATA d = devinfo();
             return SetupDiOpenDeviceInfoA(set, "PCI\\VEN_0000&DEV_0000\\0", nullptr, 0, &d);
         },
         ERROR_NO_SUCH_DEVINST},
        {"destroyed set",
         [&] {
             SP_DEVINFO_DATA d = devinfo();
             return SetupDiEnumDeviceInfo(reinterpret_cast<HDEVINFO>(uintptr_t{0x4444}), 0, &d);
         },
         ERROR_INVALID_HANDLE},
    };
    for (auto& c : cases) {
        // Cleared before each call, since several neighbouring rows expect the same error.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // The size refusals say how much is needed.
    detail->cbSize = 5;
    // Cleared, so that the size checked below comes from this call and not from a case in the
    // table.
    size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &itf, detail, 10, &size, nullptr));
    EXPECT_GT(size, 10u);
    // The size reported by the refusal must be enough as it stands, with nothing added.
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &itf, detail, size, nullptr, nullptr));
    size = 0;
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &good, &DEVPKEY_Device_InstanceId, &type, prop, 8,
                                           &size, 0));
    // The type and the size are delivered even though the call is refused, so a caller can
    // allocate and ask again.
    EXPECT_EQ(type, DEVPROP_TYPE_STRING);
    EXPECT_EQ(size, 2 * (property(set, good, DEVPKEY_Device_InstanceId).text().size() + 1));

    // Configuration manager values.
    ULONG status = 0, problem = 0;
    DEVINST parent = 0;
    // These calls return their result as a CONFIGRET and the tests compare that value, not the
    // last error. Device nodes 0 and 9999 do not exist, and the flags must be 0.
    EXPECT_EQ(CM_Get_DevNode_Status(nullptr, &problem, good.DevInst, 0), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0, 0), CR_INVALID_DEVNODE);
    EXPECT_EQ(CM_Get_Parent(&parent, 9999, 0), CR_INVALID_DEVNODE);
    EXPECT_EQ(CM_Get_Parent(&parent, good.DevInst, 1), CR_INVALID_FLAG);
    char small[10];
    EXPECT_EQ(CM_Get_Device_IDA(good.DevInst, small, sizeof small, 0), CR_BUFFER_SMALL);
    SetupDiDestroyDeviceInfoList(set);
}

// Operating-system faults per node, each where the machine file puts it.
TEST(CoreTree, NodeFaultsShowUpWhereTheMachineFileSaysSo) {
    // Builds a machine with one NVMe controller and one disk. The arguments are the inner text of
    // the two os_faults objects, without braces, so an empty string gives an object with no
    // faults.
    auto machine = [](const std::string& controller_faults, const std::string& disk_faults) {
        return R"({"controllers": [{"kind": "inbox_nvme", "os_faults": {)" + controller_faults +
               R"(}, "disks": [{"drive": {"kind": "nvme", "id": "n0"}, "os_faults": {)" +
               disk_faults + "}}]}]}";
    };
    struct Case {
        std::string controller, disk;
        DWORD detail_size;            // 0: the real size
        CONFIGRET status, parent, id; // of the disk's status, the disk's parent, the parent's id
        bool open_parent;
    } cases[] = {
        {"", "", 0, CR_SUCCESS, CR_SUCCESS, CR_SUCCESS, true},
        {"", R"("interface_detail_size": 0)", 0xFFFFFFFF, CR_SUCCESS, CR_SUCCESS, CR_SUCCESS, true},
        {"", R"("interface_detail_size": 1025)", 1025, CR_SUCCESS, CR_SUCCESS, CR_SUCCESS, true},
        {"", R"("fail_devnode_status": true)", 0, CR_FAILURE, CR_SUCCESS, CR_SUCCESS, true},
        {"", R"("fail_get_parent": true)", 0, CR_SUCCESS, CR_NO_SUCH_DEVNODE, CR_SUCCESS, true},
        {R"("fail_get_device_id": true)", "", 0, CR_SUCCESS, CR_SUCCESS, CR_NO_SUCH_DEVNODE, true},
        {R"("fail_open_device_info": true)", "", 0, CR_SUCCESS, CR_SUCCESS, CR_SUCCESS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.controller + c.disk);
        // Each row loads a new machine, so a fault from one row cannot carry over into the next.
        kvsim::load_machine_text(machine(c.controller, c.disk));
        HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = 28;
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &itf));
        DWORD required = 0;
        // The result is ignored on purpose: the fault rows change the reported size, and that size
        // is what the row checks.
        SetupDiGetDeviceInterfaceDetailA(set, &itf, nullptr, 0, &required, nullptr);
        if (c.detail_size == 0) {
            EXPECT_GT(required, 5u);
            EXPECT_LE(required, 1024u);
        } else {
            // 0xFFFFFFFF marks an expected size of 0, because 0 in the table already means the
            // real size. The row with 1025 lies just above the limit of 1024 that the real size
            // must keep.
            EXPECT_EQ(required, c.detail_size == 0xFFFFFFFF ? 0u : c.detail_size);
        }
        SP_DEVINFO_DATA d = devinfo();
        ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
        ULONG status = 0, problem = 0;
        EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0), c.status);
        DEVINST parent = 0;
        EXPECT_EQ(CM_Get_Parent(&parent, d.DevInst, 0), c.parent);
        // Without a parent there is no node to ask about, so the row with fail_get_parent ends its
        // checks here.
        if (c.parent == CR_SUCCESS) {
            char id[200];
            EXPECT_EQ(CM_Get_Device_IDA(parent, id, sizeof id, 0), c.id);
            // The id is taken from the machine itself, not from CM_Get_Device_IDA, so the open can
            // still be checked in the row where that call fails.
            std::string controller_id = kvsim::controllers()[0]->instance_id;
            SP_DEVINFO_DATA p = devinfo();
            EXPECT_EQ(SetupDiOpenDeviceInfoA(set, controller_id.c_str(), nullptr, 0, &p),
                      c.open_parent ? TRUE : FALSE);
            if (!c.open_parent) {
                EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
            }
        }
        SetupDiDestroyDeviceInfoList(set);
    }
}

// The product revision a disk's storage device descriptor reports.
std::string descriptor_revision(const std::string& path) {
    // Works on a path rather than a handle, so each call opens the disk anew and sees its current
    // state. The handle is closed before the answer is decoded.
    HANDLE h = open(path);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    BYTE query[12] = {}; // StorageDeviceProperty, PropertyStandardQuery
    BYTE out[512] = {};
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, out,
                                sizeof out, &n, nullptr));
    CloseHandle(h);
    DWORD offset = 0; // STORAGE_DEVICE_DESCRIPTOR.ProductRevisionOffset
    std::memcpy(&offset, out + 20, 4);
    // An offset of 0 means that the descriptor has no revision. One at or beyond the n returned
    // bytes would point at data the call did not supply, so both give an empty string.
    if (offset == 0 || offset >= n)
        return "";
    std::string r(reinterpret_cast<char*>(out + offset));
    // Removes the spaces that pad a fixed-width field, so the result can be compared with the
    // plain revision.
    while (!r.empty() && r.back() == ' ')
        r.pop_back();
    return r;
}

TEST(CoreTree, DriveAttachedAtTwoPlacesIsOneDrive) {
    // One drive is defined once and named by its id at two controllers. Its pending revision
    // KS500B08 waits for a power cycle, so KS500B07 is what both places must report at first.
    kvsim::load_machine_text(R"({
      "drives": [{"kind": "ata", "id": "shared", "model": "KORVALE KV-S500 480GB", "firmware": "KS500B07",
                  "state": {"pending": {"revision": "KS500B08", "timing": "power_cycle"}}}],
      "controllers": [{"kind": "inbox_ahci", "disks": [{"drive": "shared"}]},
                      {"kind": "usb_bridge", "disks": [{"drive": "shared"}]}]})");
    // Holds the addresses of the entries in the controllers' own lists, which is why the loops
    // below go by reference and not by copy.
    std::vector<const kvsim::Attachment*> places;
    for (auto* c : kvsim::controllers())
        for (auto& a : c->disks)
            places.push_back(&a);
    ASSERT_EQ(places.size(), 2u);
    // Compares addresses, not contents: both attachments must hold the very same drive object,
    // while the disk number and the instance id belong to the place.
    EXPECT_EQ(places[0]->drive.get(), places[1]->drive.get());
    EXPECT_EQ(places[0]->drive.get(), kvsim::find_drive("shared"));
    EXPECT_NE(places[0]->disk_number, places[1]->disk_number);
    EXPECT_NE(places[0]->instance_id, places[1]->instance_id);

    EXPECT_EQ(descriptor_revision("\\\\.\\PhysicalDrive0"), "KS500B07");
    EXPECT_EQ(descriptor_revision("\\\\.\\PhysicalDrive1"), "KS500B07");
    kvsim::Drive* d = kvsim::find_drive("shared");
    {
        // The drive's mutex is held while its state changes. The inner block releases it before
        // the descriptors are queried again.
        std::lock_guard<std::mutex> g(d->mutex);
        d->power_cycle();
    }
    // One firmware state, seen through both places.
    EXPECT_EQ(descriptor_revision("\\\\.\\PhysicalDrive0"), "KS500B08");
    EXPECT_EQ(descriptor_revision("\\\\.\\PhysicalDrive1"), "KS500B08");
}

TEST(CoreTree, AVanishedDriveLeavesTheTree) {
    kvsim::load_machine_text(R"({"controllers": [{"kind": "inbox_nvme", "disks": [
        {"drive": {"kind": "nvme", "id": "n0"}}]}]})");
    // Opening the disk once first shows that the name was valid, so the refusal further down is
    // due to the drive being gone.
    HANDLE h = open("\\\\.\\PhysicalDrive0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The drive model decides when it is gone; the tree only follows.
    auto* d = kvsim::find_drive("n0");
    ASSERT_NE(d, nullptr);
    {
        std::lock_guard<std::mutex> g(d->mutex);
        d->faults.gone = true;
    }
    EXPECT_EQ(open("\\\\.\\PhysicalDrive0"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_DISKDRIVE, nullptr, nullptr, DIGCF_PRESENT);
    SP_DEVINFO_DATA info = devinfo();
    // With DIGCF_PRESENT the set itself is still created, but it is empty, since the only disk has
    // gone.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
    SetupDiDestroyDeviceInfoList(set);
    // Without DIGCF_PRESENT the node is still listed, and reported as not there.
    set = SetupDiGetClassDevsA(&GUID_DEVCLASS_DISKDRIVE, nullptr, nullptr, 0);
    // The structure from the failed call is used again, as its cbSize is still set. The test must
    // stop if no node is found, because the status call needs its DevInst.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
    ULONG status = 0, problem = 0;
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0), CR_NO_SUCH_DEVNODE);
    SetupDiDestroyDeviceInfoList(set);
}

// The disk settings of the machine file reach the disk's driver.
TEST(CoreTree, DiskSettingsReachTheDriver) {
    kvsim::load_machine_text(R"({"controllers": [{"kind": "inbox_ahci", "disks": [
        {"drive": {"kind": "ata", "id": "plain"}},
        {"drive": {"kind": "ata", "id": "no-number"}, "settings": {"fail_device_number": true}},
        {"drive": {"kind": "ata", "id": "short"}, "settings": {"descriptor_size": 36}}]}]})");
    // The disks get their numbers in the order in which the machine lists them: plain is 0,
    // no-number is 1 and short is 2.
    struct Case {
        DWORD disk;
        bool number_ok;
    } cases[] = {{0, true}, {1, false}, {2, true}};
    // Indexed by disk number. Only entries 0 and 2 are checked after the loop, as disk 1 is there
    // for its failing number query.
    DWORD sizes[3] = {};
    for (const Case& c : cases) {
        HANDLE h = open("\\\\.\\PhysicalDrive" + std::to_string(c.disk));
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD number = 0;
        // The descriptor is queried even where the device number is refused, which shows that this
        // setting does not affect other requests.
        EXPECT_EQ(device_number(h, number), c.number_ok) << c.disk;
        BYTE query[12] = {};
        // Smaller than the full descriptor of the plain disk. The call must still succeed, and the
        // Size field at offset 4 then gives the full length and not the 40 bytes copied.
        BYTE out[40] = {};
        DWORD n = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, out,
                                    sizeof out, &n, nullptr));
        std::memcpy(&sizes[c.disk], out + 4, 4); // STORAGE_DEVICE_DESCRIPTOR.Size
        CloseHandle(h);
    }
    EXPECT_GT(sizes[0], 40u); // the descriptor with its strings
    // The descriptor_size setting arrives unchanged. At 36 bytes it is also less than the 40-byte
    // buffer.
    EXPECT_EQ(sizes[2], 36u);
}

TEST(CoreTree, EnclosuresHaveServicesInterfacesBelowTheirController) {
    // The enclosure is given target 5 and the disk no address at all, so the two do not collide.
    // The second machine below makes them collide.
    kvsim::load_machine_text(R"({"controllers": [{"kind": "sas_hba",
        "disks": [{"drive": {"kind": "scsi", "id": "s0"}}],
        "enclosures": [{"vendor": "KORVALE", "product": "KV-ENC24", "target": 5}]}]})");
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_SES, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    auto ses = interfaces(set, GUID_DEVINTERFACE_SES);
    ASSERT_EQ(ses.size(), 1u);
    std::string id = property(set, ses[0].info, DEVPKEY_Device_InstanceId).text();
    EXPECT_EQ(id.rfind("SCSI\\ENCLOSURE&VEN_KORVALE&PROD_KV-ENC24\\5&", 0), 0u) << id;
    // Two digits each: path 00, target 05 and lun 00.
    EXPECT_EQ(id.substr(id.size() - 6), "000500"); // path, target, lun
    EXPECT_EQ(property(set, ses[0].info, DEVPKEY_Device_Parent).text(),
              kvsim::controllers()[0]->instance_id);
    // The GUID takes 36 characters, its braces two more and the '#' one, which makes 39.
    EXPECT_EQ(ses[0].path.substr(ses[0].path.size() - 39),
              "#{1790c9ec-47d5-4df3-b5af-9adf3cf23e48}");
    HANDLE h = open(ses[0].path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvsim::open_handles().back().target, "enclosure " + id);
    CloseHandle(h);
    SetupDiDestroyDeviceInfoList(set);

    // Here the enclosure asks for target 0, where the disk without an address already sits.
    // Loading must throw, so reaching the line after the load is itself a failure.
    try {
        kvsim::load_machine_text(R"({"controllers": [{"kind": "sas_hba",
            "disks": [{"drive": {"kind": "scsi", "id": "s0"}}], "enclosures": [{"target": 0}]}]})");
        ADD_FAILURE() << "an enclosure on a disk's address was accepted";
    } catch (const kvsim::MachineError& e) {
        // The message has to name the place in the machine file as well as the reason, so that a
        // user can find the entry.
        EXPECT_NE(std::string(e.what()).find(
                      "controllers[0].enclosures[0]: a disk or enclosure of this controller has "
                      "the same path, target and lun"),
                  std::string::npos)
            << e.what();
    }
}

TEST(CoreTree, MoreRefusals) {
    // The null driver_desc gives the second controller no driver at all, so it has neither a
    // description nor a driver key.
    kvsim::load_machine_text(R"({"controllers": [
        {"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "n0"}}]},
        {"kind": "sas_hba", "driver_desc": null}]})");
    HDEVINFO disks = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    HDEVINFO adapters =
        SetupDiGetClassDevsA(&GUID_DEVCLASS_SCSIADAPTER, nullptr, nullptr, DIGCF_PRESENT);
    // The two sets are kept apart on purpose. The NVMe controller belongs to the adapters and not
    // to the disks, which makes it the device outside the set in the table below.
    SP_DEVINFO_DATA disk = devinfo(), nvme = devinfo(), bare = devinfo();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(disks, 0, &disk));
    ASSERT_TRUE(SetupDiEnumDeviceInfo(adapters, 0, &nvme));
    ASSERT_TRUE(SetupDiEnumDeviceInfo(adapters, 1, &bare));
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = 28;
    BYTE prop[512];
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    // A failed open of a registry key is recognised by this value, not by null.
    HKEY invalid_key = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);

    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    };
    std::vector<Case> cases = {
        {"interfaces of a device outside the set",
         [&] {
             return SetupDiEnumDeviceInterfaces(disks, &nvme, &GUID_DEVINTERFACE_DISK, 0, &itf);
         },
         ERROR_INVALID_PARAMETER},
        {"interfaces without a class",
         [&] { return SetupDiEnumDeviceInterfaces(disks, nullptr, nullptr, 0, &itf); },
         ERROR_INVALID_PARAMETER},
        {"detail of an interface never enumerated",
         [&] {
             // The record is filled in by hand and not by an enumeration, with 99 in Reserved and
             // the class GUID left zero.
             SP_DEVICE_INTERFACE_DATA other{};
             other.cbSize = 28;
             other.Reserved = 99;
             DWORD need = 0;
             return SetupDiGetDeviceInterfaceDetailA(disks, &other, nullptr, 0, &need, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"property of a device outside the set",
         [&] {
             return SetupDiGetDevicePropertyW(disks, &nvme, &DEVPKEY_Device_InstanceId, &type, prop,
                                              512, &size, 0);
         },
         ERROR_NO_SUCH_DEVINST},
        {"property without a type",
         [&] {
             return SetupDiGetDevicePropertyW(disks, &disk, &DEVPKEY_Device_InstanceId, nullptr,
                                              prop, 512, &size, 0);
         },
         ERROR_INVALID_PARAMETER},
        {"description of a controller without a driver",
         [&] {
             return SetupDiGetDevicePropertyW(adapters, &bare, &DEVPKEY_Device_DriverDesc, &type,
                                              prop, 512, &size, 0);
         },
         ERROR_NOT_FOUND},
        {"driver key of a controller without a driver",
         [&] {
             // The comparison turns the key into a BOOL: a refused open gives FALSE, like the
             // failures of the other calls, so one loop can check them all.
             return SetupDiOpenDevRegKey(adapters, &bare, DICS_FLAG_GLOBAL, 0, DIREG_DRV,
                                         KEY_READ) != invalid_key;
         },
         ERROR_KEY_DOES_NOT_EXIST},
        {"driver key with an unknown key type",
         [&] {
             // The value 7 is neither DIREG_DEV nor DIREG_DRV. The device does have a driver key,
             // so the key type alone is at fault.
             return SetupDiOpenDevRegKey(adapters, &nvme, DICS_FLAG_GLOBAL, 0, 7, KEY_READ) !=
                    invalid_key;
         },
         ERROR_INVALID_FLAGS},
        {"open with unknown flags",
         [&] {
             SP_DEVINFO_DATA d = devinfo();
             // The id names the root node of the tree, so it is the unknown flag that must be
             // refused.
             return SetupDiOpenDeviceInfoA(disks, "HTREE\\ROOT\\0", nullptr, 0x100, &d);
         },
         ERROR_INVALID_FLAGS},
        {"open without an id",
         [&] {
             SP_DEVINFO_DATA d = devinfo();
             return SetupDiOpenDeviceInfoA(disks, "", nullptr, 0, &d);
         },
         ERROR_INVALID_DEVINST_NAME},
    };
    for (auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // A device key opens, empty; a driver key lists its values.
    HKEY dev = SetupDiOpenDevRegKey(adapters, &nvme, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    ASSERT_NE(dev, invalid_key);
    char name[64];
    DWORD name_len = sizeof name;
    EXPECT_EQ(RegEnumValueA(dev, 0, name, &name_len, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
    RegCloseKey(dev);
    // The at() call throws if the value is missing, which fails the test with a clear cause.
    EXPECT_EQ(driver_key_strings(adapters, nvme).at("ProviderName"), "Microsoft");

    // An id that fills the buffer exactly comes without its NUL, as on Windows.
    std::string id = device_id(disk.DevInst);
    // One byte longer than the length passed to the call. For an id of 40 characters the call is
    // told 40, and the 'X' at index 40 must survive, which shows that nothing was written past the
    // end.
    std::vector<char> exact(id.size() + 1, 'X');
    EXPECT_EQ(CM_Get_Device_IDA(disk.DevInst, exact.data(), static_cast<ULONG>(id.size()), 0),
              CR_SUCCESS);
    // Built with an explicit length, because the text in the buffer has no NUL to end it.
    EXPECT_EQ(std::string(exact.data(), id.size()), id);
    EXPECT_EQ(exact[id.size()], 'X');
    EXPECT_EQ(CM_Get_Device_IDA(disk.DevInst, nullptr, 200, 0), CR_INVALID_POINTER);
    SetupDiDestroyDeviceInfoList(disks);
    SetupDiDestroyDeviceInfoList(adapters);
}

TEST(CoreTree, ControllersHangBelowTheFirstPciNodeOrTheRoot) {
    // The pci text is pasted between the opening brace and the controllers, so a non-empty one has
    // to end with a comma. Leaving the key out gives the default root complex, while an empty list
    // gives no PCI node at all and leaves the root as parent.
    struct Case {
        const char* pci;
        const char* parent;
    } cases[] = {
        {"", "ACPI\\PNP0A08\\0"},
        {R"("pci": [{"instance_id": "ACPI\\PNP0A08\\1", "bus": 0}],)", "ACPI\\PNP0A08\\1"},
        {R"("pci": [],)", "HTREE\\ROOT\\0"},
    };
    for (const Case& c : cases) {
        kvsim::load_machine_text(
            std::string("{") + c.pci +
            R"("controllers": [{"kind": "inbox_ahci"}, {"kind": "sas_hba"}]})");
        // Checks both controllers of each machine, since the parent must not depend on the kind or
        // the position of a controller.
        for (auto* ctl : kvsim::controllers())
            EXPECT_EQ(ctl->parent_instance_id, c.parent) << c.pci << ctl->kind;
    }
}

// Share checks are the driver's: the Intel RST port refuses an exclusive open while
// it is open elsewhere, and the machine file can say it is.
TEST(CoreTree, ExclusiveOpensOfAPortHeldOpenElsewhereAreRefused) {
    // The same exclusive open is tried with the port free and then held elsewhere, so the setting
    // alone decides the outcome.
    for (bool held : {false, true}) {
        kvsim::load_machine_text(
            std::string(
                R"({"controllers": [{"kind": "intel_rst", "settings": {"held_open_elsewhere": )") +
            (held ? "true" : "false") +
            R"(}, "disks": [{"drive": {"kind": "ata", "id": "a"}}]}]})");
        SetLastError(0);
        // The share mode 0 asks for exclusive use. The helper open() shares by default, so the
        // call is written out here.
        HANDLE h = CreateFileA("\\\\.\\Scsi0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (held) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            // There is no handle to close in this case, and the checks below need a port that
            // could be opened.
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // While this process holds it exclusively, no second open gets it.
        EXPECT_EQ(open("\\\\.\\Scsi0:"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        CloseHandle(h);
        // Closing the handle ends the exclusive hold, so the same request succeeds again.
        HANDLE again = CreateFileA("\\\\.\\Scsi0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(again, INVALID_HANDLE_VALUE);
        CloseHandle(again);
    }
}

} // namespace
