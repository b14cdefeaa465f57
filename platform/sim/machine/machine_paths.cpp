// Finding what a name reaches: device nodes by instance id, and the objects the
// paths a program opens (\\.\PhysicalDriveN, \\.\ScsiN:, \\.\GLOBALROOT\Device\...,
// device interface paths) stand for. Names compare without regard to case, as on
// Windows, and a vanished drive's disk no longer opens.
#include "sim/machine/machine.h"

namespace kvsim {

// Maps names to simulated objects and answers questions about the result. A path resolves to an
// OpenTarget, a kind with a controller or USB tree and an index, and that target then selects the
// driver, counts against a node's open faults or becomes readable text. Lookups scan the machine's
// lists and fold case first. Drive state is read under the drive's mutex, and open counts have a
// mutex of their own.
int Machine::find_node(const std::string& instance_id) const {
    std::string want = ascii_lower(instance_id);
    for (size_t i = 0; i < nodes.size(); ++i)
        if (ascii_lower(nodes[i].instance_id) == want)
            return static_cast<int>(i);
    return -1;
}

// Nodes without a drive count as present. The drive's mutex is taken here, so a caller must not
// already hold it.
bool Machine::node_present(const DevNode& n) const {
    if (!n.drive)
        return true;
    std::lock_guard<std::mutex> g(n.drive->mutex);
    return !n.drive->faults.gone;
}

namespace {

bool target_present(const Machine& m, const OpenTarget& t) {
    if (t.kind != OpenTarget::Kind::Disk)
        return true;
    // The index is the slot in the controller's disk list, not the PhysicalDrive number.
    const Drive& d = *t.controller->disks[static_cast<size_t>(t.disk)].drive;
    std::lock_guard<std::mutex> g(const_cast<Drive&>(d).mutex);
    (void)m;
    return !d.faults.gone;
}

// Reads the digits in [pos, end) and writes out only on success. "0" passes, while "01", an empty
// range and any non-digit fail. At most nine digits are taken, so the largest value, 999999999,
// fits in 32 bits.
bool parse_number_after(const std::string& s, size_t pos, size_t end, uint32_t& out) {
    // Object names are "PhysicalDrive1", never "PhysicalDrive01".
    if (pos >= end || end - pos > 9 || (s[pos] == '0' && end - pos > 1))
        return false;
    uint32_t v = 0;
    for (size_t i = pos; i < end; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    out = v;
    return true;
}

} // namespace

std::optional<OpenTarget> Machine::resolve_path(const std::string& path) const {
    std::string p = ascii_lower(path);
    std::optional<OpenTarget> found;
    const std::string drive_prefix = "\\\\.\\physicaldrive";
    const std::string scsi_prefix = "\\\\.\\scsi";
    const std::string root_prefix = "\\\\.\\globalroot";
    uint32_t n = 0;
    if (p.rfind(drive_prefix, 0) == 0) {
        if (!parse_number_after(p, drive_prefix.size(), p.size(), n))
            return std::nullopt;
        // Slots marked no_disk are skipped but still counted by i, so the stored index stays a
        // valid position in disks.
        for (auto& c : controllers)
            for (size_t i = 0; i < c->disks.size(); ++i)
                if (!c->disks[i].no_disk && c->disks[i].disk_number == n)
                    found = OpenTarget{OpenTarget::Kind::Disk, c.get(), static_cast<int>(i)};
    } else if (p.rfind(scsi_prefix, 0) == 0 && p.size() > scsi_prefix.size() && p.back() == ':') {
        // The end stops before the colon: "\\.\scsi12:" gives 12. A scsi name without the colon
        // falls through to the interface paths.
        if (!parse_number_after(p, scsi_prefix.size(), p.size() - 1, n))
            return std::nullopt;
        for (auto& c : controllers)
            if (c->port_number == n)
                found = OpenTarget{OpenTarget::Kind::StoragePort, c.get(), -1};
    } else if (p.rfind(root_prefix, 0) == 0) {
        // What is left keeps its leading backslash, as pdo_name does:
        // "\\.\globalroot\device\00000020" leaves "\device\00000020".
        std::string pdo = p.substr(root_prefix.size());
        for (auto& node : nodes)
            if (node.pdo_target && ascii_lower(node.pdo_name) == pdo)
                found = node.pdo_target;
    } else if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0) {
        // Interface paths open with either prefix, as on Windows.
        std::string rest = p.substr(4);
        // Only the request was folded, so stored interface paths must already be lower case, with
        // a four-character prefix.
        for (auto& node : nodes)
            for (auto& itf : node.interfaces)
                if (itf.path.substr(4) == rest)
                    found = itf.target;
    }
    // Checked once for all branches, so a vanished drive is unreachable by number, PDO name or
    // interface path alike.
    if (found && !target_present(*this, *found))
        return std::nullopt;
    return found;
}

// A hub target must carry its USB tree and any other kind its controller; neither pointer is
// checked.
Driver& Machine::driver_for(const OpenTarget& t) const {
    if (t.kind == OpenTarget::Kind::UsbHub)
        return *t.usb->driver;
    return *t.controller->driver;
}

// Each call that matches a node advances its count, so call it once per open. With fail_open_nth
// 2, the calls return false, true, then false again.
bool Machine::open_refused(const OpenTarget& t) const {
    for (size_t i = 0; i < nodes.size(); ++i) {
        const DevNode& n = nodes[i];
        if (n.faults.fail_open_nth == 0)
            continue;
        // Opens through the PDO name and through any interface of the node share one count.
        bool mine = n.pdo_target && *n.pdo_target == t;
        for (const DeviceInterface& itf : n.interfaces)
            mine = mine || itf.target == t;
        if (!mine)
            continue;
        std::lock_guard<std::mutex> g(opens_mutex_);
        // The first matching node with this fault decides; later nodes are neither counted nor
        // asked.
        return ++opens_[i] == n.faults.fail_open_nth;
    }
    return false;
}

std::string Machine::describe_target(const OpenTarget& t) const {
    // Hubs come first because they are described from their USB tree and need no controller. The
    // disk field serves as the hub index here, and as the enclosure index further down.
    if (t.kind == OpenTarget::Kind::UsbHub && t.usb) {
        const UsbHub& hub = t.usb->hubs.at(static_cast<size_t>(t.disk));
        return hub.parent < 0 ? "USB root hub " + hub.name : "USB hub " + hub.name;
    }
    if (!t.controller)
        return "?";
    switch (t.kind) {
    case OpenTarget::Kind::Disk:
        return "disk " +
               std::to_string(t.controller->disks[static_cast<size_t>(t.disk)].disk_number) +
               " on " + t.controller->instance_id;
    case OpenTarget::Kind::StoragePort:
        return "storage port " + std::to_string(t.controller->port_number) + " of " +
               t.controller->instance_id;
    case OpenTarget::Kind::Enclosure:
        return "enclosure " + t.controller->enclosures[static_cast<size_t>(t.disk)].instance_id;
    case OpenTarget::Kind::UsbHub:
        return "USB hub " + std::to_string(t.disk) + " of a hub tree";
    case OpenTarget::Kind::Controller:
        return "controller " + t.controller->instance_id;
    }
    return "?";
}

} // namespace kvsim
