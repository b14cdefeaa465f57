// kvcapture on simulated machines, in this process: what each drive received (through
// the simulator's inspection interface), and the capture loaded as a machine of its own
// and compared with the original, disk by disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "kvcapture/capture.h"
#include "sim/ata/ata_drive.h"
#include "sim/machine.h"
#include "sim/nvme/nvme_drive.h"
#include "sim/scsi/scsi_drive.h"
#include "sim/sim.h"
#include "yadl/yadl_environment.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One disk as the machine presents it, with everything a capture is to carry over.
struct DiskView {
    std::string controller_kind, driver_desc, controller_id, parent;
    uint32_t port = 0;
    uint16_t vendor_id = 0, device_id = 0;
    uint32_t disk_number = 0;
    uint8_t path = 0, target = 0, lun = 0;
    std::string drive_kind, vendor, product, revision, serial;
    std::string nvme; // identify fields of an NVMe drive
    std::string ata;  // IDENTIFY DEVICE words of an ATA drive
    bool operator==(const DiskView&) const = default;
};

std::ostream& operator<<(std::ostream& o, const DiskView& d) {
    return o << d.controller_kind << " '" << d.driver_desc << "' " << d.controller_id << " < "
             << d.parent << " port " << d.port << " ids " << d.vendor_id << ":" << d.device_id
             << " disk " << d.disk_number << " " << int(d.path) << "/" << int(d.target) << "/"
             << int(d.lun) << " " << d.drive_kind << " '" << d.vendor << "' '" << d.product << "' "
             << d.revision << " serial " << d.serial << " " << d.nvme << " " << d.ata;
}

struct MachineView {
    int release = 0;
    std::vector<std::string> pci; // id < parent id, bus
    std::vector<DiskView> disks;  // by disk number
};

MachineView view() {
    kvsim::Machine& m = kvsim::machine();
    MachineView v;
    v.release = static_cast<int>(m.env.release);
    for (const kvsim::DevNode& n : m.nodes)
        if (n.class_name == "System" &&
            (n.instance_id.rfind("PCI\\", 0) == 0 || n.instance_id.rfind("ACPI\\", 0) == 0)) {
            std::string parent = n.parent >= 0 ? m.nodes[size_t(n.parent)].instance_id : "";
            v.pci.push_back(n.instance_id + " < " + parent + " bus " +
                            std::to_string(n.bus_number.value_or(0)) + " " + n.driver_desc);
        }
    for (const auto& c : m.controllers)
        for (const kvsim::Attachment& a : c->disks) {
            if (a.no_disk)
                continue;
            DiskView d;
            d.controller_kind = c->kind;
            d.driver_desc = c->driver_desc;
            d.controller_id = c->instance_id;
            // A USB bridge hangs below a root hub and a host controller the machine makes
            // itself, with ids of its own; the PCI node above them is what a file names.
            d.parent = c->parent_instance_id;
            for (int at = m.find_node(c->instance_id), depth = 0; at >= 0 && depth < 8; ++depth) {
                const kvsim::DevNode& n = m.nodes[size_t(at)];
                if (n.class_name == "System" && n.instance_id != c->instance_id) {
                    d.parent = n.instance_id;
                    break;
                }
                at = n.parent;
            }
            d.port = c->port_number;
            d.vendor_id = c->vendor_id;
            d.device_id = c->device_id;
            d.disk_number = a.disk_number;
            d.path = a.path_id;
            d.target = a.target_id;
            d.lun = a.lun;
            d.drive_kind = a.drive->kind();
            // identify_data takes the drive's lock itself.
            if (auto* t = dynamic_cast<kvsim::AtaDrive*>(a.drive.get())) {
                std::array<uint8_t, 512> words = t->identify_data();
                // DMA download (69), capacity (100-103), download modes (119), component
                // id (137-140), implementation level (142), download limits (234, 235).
                for (int w : {69, 100, 101, 102, 103, 119, 137, 138, 139, 140, 142, 234, 235})
                    d.ata +=
                        std::to_string(words[size_t(2 * w)] | words[size_t(2 * w + 1)] << 8) + ",";
            }
            std::lock_guard<std::mutex> g(a.drive->mutex);
            kvsim::DriveIdentity id = a.drive->identity();
            d.vendor = id.vendor;
            d.product = id.product;
            d.revision = id.revision;
            d.serial = id.serial;
            if (auto* n = dynamic_cast<kvsim::NvmeDrive*>(a.drive.get())) {
                std::vector<uint8_t> idc = n->identify_controller();
                // VID, SSVID, MDTS, FRMW, FWUG at their published offsets.
                for (size_t at : {0u, 1u, 2u, 3u, 77u, 260u, 319u})
                    d.nvme += std::to_string(idc.at(at)) + ",";
                d.nvme += n->firmware_revision();
            }
            v.disks.push_back(d);
        }
    std::sort(v.disks.begin(), v.disks.end(),
              [](const DiskView& a, const DiskView& b) { return a.disk_number < b.disk_number; });
    return v;
}

// What a drive holds that a write would change, with the commands it saw.
struct DriveTrace {
    std::vector<kvsim::AtaCommandRecord> ata;
    std::vector<kvsim::ScsiCommandRecord> scsi;
    std::string state;
    uint32_t nvme_resets = 0;
    size_t nvme_staged = 0;
    bool nvme_apst = false;
    uint8_t nvme_active = 0, nvme_pending = 0;
};

std::map<std::string, DriveTrace> traces() {
    std::map<std::string, DriveTrace> out;
    for (const auto& [id, d] : kvsim::machine().drives) {
        DriveTrace t;
        if (auto* a = dynamic_cast<kvsim::AtaDrive*>(d.get()))
            t.ata = a->history();
        if (auto* s = dynamic_cast<kvsim::ScsiDrive*>(d.get()))
            t.scsi = s->history();
        std::lock_guard<std::mutex> g(d->mutex);
        t.state = d->to_json().dump();
        if (auto* n = dynamic_cast<kvsim::NvmeDrive*>(d.get())) {
            t.nvme_resets = n->controller_resets();
            t.nvme_staged = n->staged().size();
            t.nvme_apst = n->apst_enabled();
            t.nvme_active = n->active_slot();
            t.nvme_pending = n->pending_slot();
        }
        out[id] = t;
    }
    return out;
}

struct MachineCase {
    const char* name; // an example machine, or "default"
};

class Capture : public ::testing::TestWithParam<MachineCase> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvcapture_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        fs::remove_all(dir);
        kvsim::load_default_machine();
        yadl_environment_reset_for_tests();
    }

    void load_original() {
        yadl_environment_reset_for_tests();
        std::string name = GetParam().name;
        if (name == "default")
            kvsim::load_default_machine();
        else
            kvsim::load_machine_text(
                slurp(fs::path(KV_SOURCE_DIR) / "examples/machines" / (name + ".json")));
    }

    // Captures the loaded machine and returns the file's text.
    std::string capture(const std::string& extra = "") {
        fs::path out = dir / "captured.json";
        std::string line = out.string() + extra;
        EXPECT_EQ(kvcapture_main(line.c_str()), 0);
        return slurp(out);
    }

    void load_capture(const std::string& text) {
        yadl_environment_reset_for_tests();
        kvsim::load_machine_text(text);
    }

    fs::path dir;
};

// The machines whose every disk is a plain disk of its controller. The RAID machines
// reach drives through CSMI and Intel RSTe paths that a capture leaves to a comment.
const MachineCase kPlainMachines[] = {
    {"default"}, {"empty"}, {"every-controller"}, {"faults"}, {"maker-identity"},
};

// Every disk of the capture is the original disk of that number, field by field. A disk
// the capture lacks is one the tool could not speak to, and the comment names its
// controller; on the default machine every disk is there.
TEST_P(Capture, KeptSerialsDescribeTheSameMachine) {
    load_original();
    MachineView before = view();
    std::string text = capture(" --keep-serials");
    std::string comment = json::parse(text).at("comment").get<std::string>();
    load_capture(text);
    MachineView after = view();
    EXPECT_EQ(after.release, before.release);
    EXPECT_EQ(after.pci, before.pci);
    std::map<uint32_t, DiskView> captured;
    for (const DiskView& d : after.disks)
        captured[d.disk_number] = d;
    EXPECT_EQ(captured.size(), after.disks.size()) << "two disks of one number\n" << text;
    for (const DiskView& b : before.disks) {
        auto a = captured.find(b.disk_number);
        if (a == captured.end()) {
            EXPECT_NE(comment.find("controller " + b.controller_id), std::string::npos)
                << "disk " << b.disk_number << " left out and not named: " << comment;
            EXPECT_STRNE(GetParam().name, "default") << "disk " << b.disk_number << " missing";
            continue;
        }
        DiskView got = a->second;
        // A serial the tool could not read is left to the machine's default.
        if (got.serial != b.serial && comment.find("serial number unreadable") != std::string::npos)
            got.serial = b.serial;
        EXPECT_EQ(got, b) << "disk " << b.disk_number;
        captured.erase(a);
    }
    EXPECT_TRUE(captured.empty()) << "disks the machine does not have\n" << text;
}

TEST_P(Capture, PseudonymsAreOnePerDriveAndCarryNoSerial) {
    load_original();
    MachineView before = view();
    std::string text = capture();
    // Stable: the same machine, loaded afresh, is captured to the same file.
    load_original();
    EXPECT_EQ(capture(), text);
    for (const DiskView& d : before.disks)
        if (!d.serial.empty()) {
            std::string bare = d.serial;
            bare.erase(bare.find_last_not_of(' ') + 1);
            EXPECT_EQ(text.find(bare), std::string::npos) << "serial " << bare << " in\n" << text;
        }
    load_capture(text);
    MachineView after = view();
    std::map<uint32_t, DiskView> original;
    for (const DiskView& d : before.disks)
        original[d.disk_number] = d;
    // The pseudonyms map one to one onto the serials: a drive at two places keeps one.
    std::map<std::string, std::string> forward, backward;
    const bool unreadable = text.find("serial number unreadable") != std::string::npos;
    for (DiskView a : after.disks) {
        ASSERT_EQ(original.count(a.disk_number), 1u);
        if (unreadable && a.serial.rfind("KVCAP", 0) != 0)
            continue; // left to the machine's default
        const DiskView& b = original[a.disk_number];
        auto f = forward.emplace(b.serial, a.serial).first;
        auto r = backward.emplace(a.serial, b.serial).first;
        EXPECT_EQ(f->second, a.serial) << "serial " << b.serial << " got two pseudonyms";
        EXPECT_EQ(r->second, b.serial) << "pseudonym " << a.serial << " stands for two serials";
        a.serial = b.serial;
        // A USB bridge's instance id ends in its serial number: a pseudonym as well.
        if (b.controller_kind == "usb_bridge") {
            EXPECT_EQ(a.controller_id.find("\\KVCAPUSB"), a.controller_id.rfind('\\'))
                << a.controller_id;
            EXPECT_EQ(text.find(b.controller_id.substr(b.controller_id.rfind('\\') + 1)),
                      std::string::npos);
            a.controller_id = b.controller_id;
        }
        EXPECT_EQ(a, b);
    }
    if (std::string(GetParam().name) == "default") {
        // The drive at two places (AHCI and the USB bridge) is one pseudonym.
        EXPECT_EQ(after.disks.at(1).serial, after.disks.at(4).serial);
        EXPECT_NE(after.disks.at(1).serial, after.disks.at(2).serial);
    }
}

TEST_P(Capture, SendsNothingThatChangesADrive) {
    load_original();
    std::map<std::string, DriveTrace> before = traces();
    capture();
    EXPECT_EQ(kvsim::open_handle_count(), 0u) << "the capture left device handles open";
    std::map<std::string, DriveTrace> after = traces();
    ASSERT_EQ(after.size(), before.size());
    size_t read_commands = 0;
    for (auto& [id, t] : after) {
        const DriveTrace& b = before.at(id);
        read_commands += t.ata.size() - b.ata.size() + t.scsi.size() - b.scsi.size();
        EXPECT_EQ(t.state, b.state) << id;
        EXPECT_EQ(t.nvme_resets, b.nvme_resets) << id;
        EXPECT_EQ(t.nvme_staged, b.nvme_staged) << id;
        EXPECT_EQ(t.nvme_apst, b.nvme_apst) << id;
        EXPECT_EQ(t.nvme_active, b.nvme_active) << id;
        EXPECT_EQ(t.nvme_pending, b.nvme_pending) << id;
        for (size_t i = b.ata.size(); i < t.ata.size(); ++i) {
            const kvsim::AtaCommandRecord& c = t.ata[i];
            // DOWNLOAD MICROCODE (PIO and DMA), SET FEATURES, SMART WRITE LOG, the write
            // logs, SECURITY and the writes of data.
            static const std::set<uint8_t> kChanging = {0x92, 0x93, 0xEF, 0x3F, 0x57, 0xF1,
                                                        0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0x30,
                                                        0x34, 0xCA, 0x35, 0x3D, 0x61};
            EXPECT_EQ(kChanging.count(c.command), 0u)
                << id << " saw ATA command " << std::hex << int(c.command);
            EXPECT_FALSE(c.command == 0xB0 && (c.feature & 0xFF) == 0xD6)
                << id << " saw SMART WRITE LOG";
        }
        for (size_t i = b.scsi.size(); i < t.scsi.size(); ++i) {
            uint8_t op = t.scsi[i].cdb.empty() ? 0 : t.scsi[i].cdb[0];
            // WRITE BUFFER, MODE SELECT, SEND DIAGNOSTIC, SECURITY PROTOCOL OUT, FORMAT
            // UNIT and the writes of data.
            static const std::set<uint8_t> kChanging = {0x3B, 0x15, 0x55, 0x1D, 0xB5,
                                                        0x04, 0x0A, 0x2A, 0xAA, 0x8A};
            EXPECT_EQ(kChanging.count(op), 0u) << id << " saw SCSI " << std::hex << int(op);
        }
    }
    // The capture did read the drives it lists.
    if (std::string(GetParam().name) != "empty") {
        EXPECT_GT(read_commands, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, Capture, ::testing::ValuesIn(kPlainMachines),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

class CaptureRaid : public Capture {};

// Behind RAID controllers the capture reads the drives it can and sends them nothing that
// changes them either; what it cannot reach is named in the comment.
TEST_P(CaptureRaid, SendsNothingThatChangesADriveAndNamesWhatItLeft) {
    load_original();
    std::map<std::string, DriveTrace> before = traces();
    std::string text = capture();
    std::map<std::string, DriveTrace> after = traces();
    for (auto& [id, t] : after) {
        EXPECT_EQ(t.state, before.at(id).state) << id;
        for (size_t i = before.at(id).ata.size(); i < t.ata.size(); ++i)
            EXPECT_NE(t.ata[i].command, 0x92) << id;
        for (size_t i = before.at(id).scsi.size(); i < t.scsi.size(); ++i)
            EXPECT_NE(t.scsi[i].cdb.at(0), 0x3B) << id;
    }
    json j = json::parse(text);
    EXPECT_NE(j.at("comment").get<std::string>().find("RAID"), std::string::npos);
    EXPECT_NO_THROW(load_capture(text)) << text;
}

const MachineCase kRaidMachines[] = {
    {"raid-intel-rst"},
    {"raid-intel-rste"},
    {"raid-csmi-sas"},
};
INSTANTIATE_TEST_SUITE_P(Machines, CaptureRaid, ::testing::ValuesIn(kRaidMachines),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(CaptureCommandLine, RefusesWhatItCannotDo) {
    EXPECT_EQ(kvcapture_main(""), 2);
    EXPECT_EQ(kvcapture_main("--bogus"), 2);
    EXPECT_EQ(kvcapture_main("a.json b.json"), 2);
    EXPECT_EQ(kvcapture_main("/nonexistent-folder/x.json"), 1);
}

} // namespace
