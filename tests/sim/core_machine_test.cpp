// Machine files: the empty machine, invalid files with clear messages, loading
// from the environment, and the atomic write-back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/sim.h"
#include "win/win.h"

namespace {

namespace fs = std::filesystem;

// Loads simulated machines from text, files and the environment, checks how bad ones are refused,
// and follows save_machine to the file on disk. A load replaces one process-wide machine, which
// kvsim::machine(), controllers() and find_drive() then read, so a test loads what it needs before
// asking them. Tests that need files make them in a TempDir and look at the result through slurp
// or a directory listing. The write-back tests end by loading an empty machine, so the current one
// no longer comes from a folder that is about to be removed.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh folder per test, removed with its contents when the object goes out of scope, also when
// an assertion ends the test early.
struct TempDir {
    fs::path dir;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kvsim-core-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(dir); }
    // Creates or overwrites a file and returns its path. The name may include a subfolder, which
    // must already exist.
    fs::path write(const std::string& name, const std::string& text) const {
        fs::path p = dir / name;
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the path is returned. Binary mode keeps the bytes as given.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// Pins the defaults that an empty object stands for, including the device nodes that exist without
// being described.
TEST(CoreMachine, EmptyObjectIsAWindows10WorkstationWithoutStorage) {
    kvsim::load_machine_text("{}");
    auto& m = kvsim::machine();
    EXPECT_EQ(m.env.release, kvsim::Release::Win10);
    EXPECT_FALSE(m.env.winpe);
    EXPECT_TRUE(kvsim::controllers().empty());
    EXPECT_TRUE(m.drives.empty());
    EXPECT_EQ(kvsim::find_drive("anything"), nullptr);
    // The device tree still has its root and a PCI root complex.
    EXPECT_GE(m.find_node("ACPI\\PNP0A08\\0"), 0);
    // The same node in lower case: instance ids are matched without regard to case. A result of 0
    // or more is the position of the node found.
    EXPECT_GE(m.find_node("acpi\\pnp0a08\\0"), 0);
}

// Each text has one problem, and the message must name the place of it, down to the index in a
// list, as in usb_hubs[1].port.
TEST(CoreMachine, InvalidMachinesAreRefusedWithTheirProblem) {
    // The message is searched for as a part of the whole, so a row can leave out the prefix and,
    // for JSON errors, the parser's own wording.
    struct Case {
        const char* text;
        const char* message; // part of the message
    } cases[] = {
        {"", "is empty (the smallest machine is {})"},
        {"{\"release\": \"10\",}", "not valid JSON"},
        // The JSON parser reports a number beyond a double's range apart from its syntax
        // errors (found by the machine file fuzz target).
        {"{\"release\": 2e22222}", "not valid JSON: number overflow parsing '2e22222'"},
        {"[]", "a machine is a JSON object"},
        {"{\"relase\": \"10\"}", "unknown field \"relase\""},
        {"{\"release\": \"95\"}", "release: unknown Windows release \"95\""},
        {"{\"release\": 10}", "release: expected a text"},
        {"{\"winpe\": \"yes\"}", "winpe: expected true or false"},
        {"{\"pci\": {}}", "pci: expected a list of PCI nodes"},
        {"{\"pci\": [{\"bus\": 1}]}", "pci[0].instance_id: missing"},
        {"{\"pci\": [{\"instance_id\": \"PCI\\\\A\", \"parent\": \"PCI\\\\B\"}]}",
         "pci[0].parent: no device node \"PCI\\B\""},
        {"{\"pci\": [{\"instance_id\": \"PCI\\\\A\"}, {\"instance_id\": \"pci\\\\a\"}]}",
         "pci[1]: instance id \"pci\\a\" is used twice"},
        {"{\"pci\": [{\"instance_id\": \"PCI\\\\A\", \"class\": \"Bogus\"}]}",
         "unknown setup class \"Bogus\""},
        {"{\"pci\": [{\"instance_id\": \"PCI\\\\A\", \"bus\": \"0xZZ\"}]}",
         "pci[0].bus: expected a number"},
        {"{\"pci\": [{\"instance_id\": \"PCI\\\\A\", \"os_faults\": {\"fail_everything\": true}}]}",
         "pci[0].os_faults: unknown field \"fail_everything\""},
        {"{\"controllers\": [{}]}", "controllers[0].kind: missing"},
        {"{\"controllers\": [{\"kind\": \"floppy\"}]}",
         "controllers[0]: unknown controller kind \"floppy\""},
        {"{\"controllers\": [{\"kind\": \"floppy\", \"vendor_id\": 70000}]}",
         "controllers[0].vendor_id: must be at most 65535"},
        {"{\"controllers\": [{\"kind\": \"floppy\", \"port\": 1}, {\"kind\": \"floppy\", \"port\": "
         "1}]}",
         "controllers[1].port: port 1 is used twice"},
        {"{\"drives\": [{\"id\": \"x\"}]}", "drives[0]: kind: missing"},
        {"{\"drives\": [{\"kind\": \"tape\"}]}", "drives[0]: kind: unknown drive kind \"tape\""},
        {"{\"drives\": 1}", "drives: expected a list of drives"},
        // USB hub trees and the bridges that name their place in them.
        {R"({"usb_hubs": [{"ports": 2}]})", "usb_hubs[0].id: missing"},
        {R"({"usb_hubs": [{"id": "a"}, {"id": "a"}]})",
         "usb_hubs[1].id: USB hub \"a\" is described twice"},
        {R"({"usb_hubs": [{"id": "a", "ports": 0}]})", "usb_hubs[0].ports: must be from 1 to 255"},
        {R"({"usb_hubs": [{"id": "a", "port": 1}]})",
         "usb_hubs[0].port: a root hub is connected to no port"},
        {R"({"usb_hubs": [{"id": "a", "settings": {"fail_name": true}}]})",
         "usb_hubs[0].settings: a root hub is connected to no port"},
        {R"({"usb_hubs": [{"id": "b", "hub": "a", "port": 1}]})",
         "usb_hubs[0].hub: no USB hub \"a\" is described before this one"},
        {R"({"usb_hubs": [{"id": "a", "ports": 2}, {"id": "b", "hub": "a"}]})",
         "usb_hubs[1].port: missing"},
        {R"({"usb_hubs": [{"id": "a", "ports": 2}, {"id": "b", "hub": "a", "port": 3}]})",
         "usb_hubs[1].port: must be from 1 to 2"},
        {R"({"usb_hubs": [{"id": "a", "devices": [{"port": 1}, {"port": 1}]}]})",
         "usb_hubs[0].devices[1].port: port 1 of hub \"a\" holds another device"},
        {R"({"usb_hubs": [{"id": "a", "ports": 2}, {"id": "b", "hub": "a", "port": 1, "parent": "ACPI\\PNP0A08\\0"}]})",
         "usb_hubs[1].parent: a hub below a hub has no PCI parent of its own"},
        {R"({"usb_hubs": [{"id": "a", "ports": 2}, {"id": "b", "hub": "a", "port": 1, "instance_id": "USB\\ROOT_HUB30\\X"}]})",
         "usb_hubs[1].instance_id: a hub below a hub is named after its ids and serial number"},
        {R"({"usb_hubs": [{"id": "a", "instance_id": "USB\\ROOT_HUB30\\X"}, {"id": "b", "instance_id": "USB\\ROOT_HUB30\\X"}]})",
         "usb_hubs[1]: instance id \"USB\\ROOT_HUB30\\X\" is used twice"},
        {R"({"usb_hubs": [{"id": "a", "devices": [{"port": 1, "settings": {"fail_everything": true}}]}]})",
         "usb_hubs[0].devices[0].settings: unknown field \"fail_everything\""},
        {R"({"usb_hubs": [{"id": "a"}], "controllers": [{"kind": "usb_bridge", "usb": {"hub": "z", "port": 1}}]})",
         "controllers[0].usb.hub: no USB hub \"z\""},
        {R"({"usb_hubs": [{"id": "a", "devices": [{"port": 1}]}], "controllers": [{"kind": "usb_bridge", "usb": {"hub": "a", "port": 1}}]})",
         "controllers[0].usb.port: port 1 of hub \"a\" holds another device"},
        {R"({"usb_hubs": [{"id": "a"}], "controllers": [{"kind": "usb_bridge", "bus": 3, "usb": {"hub": "a", "port": 1}}]})",
         "controllers[0].bus: a bridge on a hub of usb_hubs is below that hub's root hub"},
        {R"({"controllers": [{"kind": "sas_hba", "usb": {"hub": "a", "port": 1}}]})",
         "controllers[0].usb: only a usb_bridge is connected to a USB hub"},
        {R"({"os_faults": {"fail_interface_classes": ["floppy"]}})",
         "os_faults.fail_interface_classes[0]: expected one of"},
    };
    for (const Case& c : cases) {
        // Loads a known machine before each case. 8.1 is not the default release, so the check at
        // the end can tell the kept machine from one that was reset.
        kvsim::load_machine_text("{\"release\": \"8.1\"}");
        try {
            kvsim::load_machine_text(c.text);
            // Records the failure and goes on, so one wrongly accepted text does not hide the
            // remaining cases.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const kvsim::MachineError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(c.message), std::string::npos) << c.text << " gave: " << msg;
            // rfind with position 0 looks at the start alone, so this requires the message to
            // begin with its source.
            EXPECT_EQ(msg.rfind("machine text: ", 0), 0u) << msg;
        }
        // A refused machine leaves the previous one in place.
        EXPECT_EQ(kvsim::machine().env.release, kvsim::Release::Win81) << c.text;
    }
}

// Besides the mapping of names to releases, this checks the two storage features derived from a
// release.
TEST(CoreMachine, ReleasesAndWinPE) {
    // The rows mix spellings on purpose: with and without the Windows or Server prefix, and in
    // lower case. 8.1 and Server 2012 R2 have the inbox NVMe driver but not the Windows 10 storage
    // stack, so neither feature can be derived from the other.
    struct Case {
        const char* release;
        kvsim::Release want;
        bool win10_stack, inbox_nvme;
    } cases[] = {
        {"Vista", kvsim::Release::Vista, false, false},
        {"7", kvsim::Release::Win7, false, false},
        {"8", kvsim::Release::Win8, false, false},
        {"8.1", kvsim::Release::Win81, false, true},
        {"Windows 10", kvsim::Release::Win10, true, true},
        {"11", kvsim::Release::Win11, true, true},
        {"Server 2008 R2", kvsim::Release::Server2008R2, false, false},
        {"2012", kvsim::Release::Server2012, false, false},
        {"server 2012 r2", kvsim::Release::Server2012R2, false, true},
        {"Server 2016", kvsim::Release::Server2016, true, true},
        {"2019", kvsim::Release::Server2019, true, true},
    };
    for (const Case& c : cases) {
        kvsim::load_machine_text(std::string("{\"release\": \"") + c.release + "\"}");
        const auto& env = kvsim::machine().env;
        EXPECT_EQ(env.release, c.want) << c.release;
        EXPECT_EQ(env.has_win10_storage_stack(), c.win10_stack) << c.release;
        EXPECT_EQ(env.has_inbox_nvme(), c.inbox_nvme) << c.release;
    }
    // WinPE is a field of its own beside the release, not a release name.
    kvsim::load_machine_text("{\"release\": \"10\", \"winpe\": true}");
    EXPECT_TRUE(kvsim::machine().env.winpe);
}

// Messages about files must start with the path, unlike those for plain text, so a user can see
// which file was meant.
TEST(CoreMachine, FilesThatCannotBeReadNameTheFile) {
    TempDir t;
    // A path inside the new folder that nothing has created.
    fs::path missing = t.dir / "absent.json";
    try {
        kvsim::load_machine_file(missing.string());
        FAIL() << "loaded a missing file";
    } catch (const kvsim::MachineError& e) {
        EXPECT_EQ(std::string(e.what()), "machine file " + missing.string() +
                                             ": cannot be read: No such file or directory");
    }
    // These messages come from the loader alone, so they are compared whole. The second file holds
    // nothing but white space and counts as empty; it is written while the table is being built.
    struct Case {
        fs::path path;
        std::string message;
    } cases[] = {
        {t.dir, "is a folder, not a file"},
        {t.write("empty.json", " \n"), "is empty (the smallest machine is {})"},
    };
    for (const Case& c : cases) {
        try {
            kvsim::load_machine_file(c.path.string());
            ADD_FAILURE() << "loaded " << c.path;
        } catch (const kvsim::MachineError& e) {
            EXPECT_EQ(std::string(e.what()), "machine file " + c.path.string() + ": " + c.message);
        }
    }
    fs::path bad = t.write("bad.json", "{\"release\": \"10\"\n\"winpe\": true}");
    try {
        kvsim::load_machine_file(bad.string());
        FAIL() << "loaded invalid JSON";
    } catch (const kvsim::MachineError& e) {
        std::string msg = e.what();
        // The fixed beginning is compared exactly, while the rest is the JSON parser's text and is
        // searched just for the position.
        EXPECT_EQ(msg.rfind("machine file " + bad.string() + ": not valid JSON: ", 0), 0u) << msg;
        EXPECT_NE(msg.find("line 2"), std::string::npos) << msg;
    }
}

// KVSIM_MACHINE selects the file to load. Without it the default machine is loaded, which has no
// file.
TEST(CoreMachine, EnvironmentNamesTheFile) {
    TempDir t;
    fs::path f = t.write("m.json", "{\"release\": \"7\"}");
    // The last argument 1 replaces a value that the variable may already have in the test's
    // environment.
    setenv("KVSIM_MACHINE", f.c_str(), 1);
    kvsim::load_machine_from_environment();
    EXPECT_EQ(kvsim::machine().env.release, kvsim::Release::Win7);
    EXPECT_EQ(kvsim::machine().file, f.string());
    // Unset before the second load, which must find no file named, and so that later tests in this
    // process do not inherit it.
    unsetenv("KVSIM_MACHINE");
    kvsim::load_machine_from_environment();
    EXPECT_TRUE(kvsim::machine().file.empty()); // the default machine is never written back
    // With no file behind the machine this call must neither throw nor touch the file loaded
    // earlier. The byte comparison that follows shows the latter.
    kvsim::save_machine();
    EXPECT_EQ(slurp(f), "{\"release\": \"7\"}");
}

// A save writes a temporary file and renames it over the machine file, so a reader finds either
// the old text or the new one.
TEST(CoreMachine, WriteBackIsAtomic) {
    TempDir t;
    // The comment field has no effect on the machine and has to survive a save.
    const std::string original = "{\"release\": \"8.1\", \"comment\": \"kept\"}";
    fs::path f = t.write("m.json", original);
    kvsim::load_machine_file(f.string());

    // A crash between the write and the rename leaves the old file whole.
    kvsim::set_save_interrupted_before_rename(true);
    EXPECT_THROW(kvsim::save_machine(), kvsim::MachineError);
    // The interruption stays on until it is cleared, and the save below has to go through.
    kvsim::set_save_interrupted_before_rename(false);
    // Compared byte for byte, since an interrupted save must not have touched the file at all.
    EXPECT_EQ(slurp(f), original);

    kvsim::save_machine();
    // Compared as parsed JSON, because a completed save may lay the text out differently.
    auto saved = kvsim::json::parse(slurp(f));
    EXPECT_EQ(saved, kvsim::json::parse(original));
    // The next write-back reuses the interrupted one's temporary file, and only the
    // machine file remains.
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(t.dir))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"m.json"});
    kvsim::load_machine_text("{}");
}

// A process id no process has any more: a child that has ended and been reaped.
pid_t ended_pid() {
    // The child ends at once through _exit, which skips the exit handlers and the stdio buffers it
    // copied from the test process.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    // An ended child keeps its process id until it is waited for, so the id is free only after
    // this call.
    waitpid(pid, &status, 0);
    return pid;
}

// Two promises of a save: the machine file keeps its permission bits, and temporary files of
// processes that no longer run are removed.
TEST(CoreMachine, WriteBackKeepsTheModeAndRemovesWhatKilledWriteBacksLeft) {
    TempDir t;
    // 0664 is the telling case: under the common umask 022 a newly created file would lose the
    // group's write bit and end up as 0644.
    for (fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0664)}) {
        fs::path f = t.write("m.json", "{\"release\": \"8.1\"}");
        // Set after writing, because overwriting an existing file keeps the mode of the previous
        // round.
        fs::permissions(f, mode);
        kvsim::load_machine_file(f.string());
        kvsim::save_machine();
        EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, mode)
            << std::oct << static_cast<unsigned>(mode);
    }

    // Temporary files are named after the machine file, with .tmp. and the process id of the
    // writer behind it.
    const std::string dead = "m.json.tmp." + std::to_string(ended_pid());
    // Names the clean-up must leave alone. The last one takes the digits after the final dot of
    // dead, so it carries the same ended process id and differs just in the machine file it
    // belongs to.
    const std::vector<std::string> kept = {
        "m.json.tmp.1",                                      // a process that still runs
        "m.json.tmp.x12",                                    // not a process id
        "other.json.tmp." + dead.substr(dead.rfind('.') + 1) // another machine file's
    };
    t.write(dead, "{}");
    for (const std::string& name : kept)
        t.write(name, "{}");
    // Saves the machine loaded in the last round of the loop above. The leftovers were created
    // after that load, so it is this save that has to remove them.
    kvsim::save_machine();
    std::set<std::string> files;
    for (auto& e : fs::directory_iterator(t.dir))
        files.insert(e.path().filename().string());
    // What must remain is the kept names and the machine file. The name in dead is missing from
    // the set, and so is the temporary file of this save.
    std::set<std::string> want(kept.begin(), kept.end());
    want.insert("m.json");
    EXPECT_EQ(files, want);
    kvsim::load_machine_text("{}");
}

// Keeps the example machines loadable and their contents in step with the numbers given here.
TEST(CoreMachine, ExampleMachinesLoad) {
    // The source tree's examples, beside the tests' fixture folder.
    const std::string dir =
        (fs::path(KV_TEST_DATA_DIR).parent_path().parent_path() / "examples" / "machines")
            .string() +
        "/";
    // Expected counts per file. The drives are those of the whole machine, not those of one
    // controller, so raid-intel-rst.json has 7 behind a single controller.
    struct Case {
        const char* file;
        size_t controllers, drives;
    } cases[] = {{"empty.json", 0, 0},
                 {"every-controller.json", 9, 9},
                 {"faults.json", 4, 6},
                 {"raid-intel-rst.json", 1, 7},
                 {"raid-intel-rste.json", 1, 4},
                 {"raid-csmi-sas.json", 1, 3},
                 {"usb-hubs-and-enclosure.json", 3, 3},
                 {"marvell-nevox.json", 2, 5}};
    for (const Case& c : cases) {
        kvsim::load_machine_file(dir + c.file);
        EXPECT_EQ(kvsim::controllers().size(), c.controllers) << c.file;
        EXPECT_EQ(kvsim::machine().drives.size(), c.drives) << c.file;
    }
    // Every kind of this simulator appears in the file that has them all.
    kvsim::load_machine_file(dir + "every-controller.json");
    std::set<std::string> kinds;
    for (auto* c : kvsim::controllers())
        kinds.insert(c->kind);
    // The file has nine controllers but the set holds eight kinds, so one kind occurs twice. A new
    // kind has to be added both to the example and to this set.
    EXPECT_EQ(kinds, (std::set<std::string>{"inbox_nvme", "kv_nvme", "inbox_ahci", "intel_rst",
                                            "intel_rste", "sas_hba", "csmi_sas", "usb_bridge"}));
    kvsim::load_machine_text("{}");
}

// Pins the built-in machine: its controllers in order, the makers of its drives, and that it comes
// from no file.
TEST(CoreMachine, DefaultMachineIsTheFleet) {
    kvsim::load_default_machine();
    std::vector<std::string> kinds;
    for (auto* c : kvsim::controllers())
        kinds.push_back(c->kind);
    // A vector and not a set, because the order matters and inbox_ahci appears twice.
    EXPECT_EQ(kinds, (std::vector<std::string>{"inbox_nvme", "inbox_ahci", "intel_rst", "sas_hba",
                                               "usb_bridge", "inbox_ahci"}));
    // Korvale identities everywhere but on one drive of another maker.
    size_t korvale = 0, other = 0;
    for (auto& [id, d] : kvsim::machine().drives) {
        // The drive's mutex is held while its identity is read, as in the other places here that
        // ask a drive for its state.
        std::lock_guard<std::mutex> g(d->mutex);
        kvsim::DriveIdentity ident = d->identity();
        // Vendor and product are joined so that the name is found in either field and also when it
        // runs across the border between them.
        bool kv = (ident.vendor + ident.product).find("KORVALE") != std::string::npos ||
                  ident.vendor.find("KORVALE") != std::string::npos;
        (kv ? korvale : other)++;
        EXPECT_LE(ident.revision.size(), 8u) << id;
    }
    // A drive adds to just one of the two counters, so together they also fix the number of drives
    // at five.
    EXPECT_EQ(korvale, 4u);
    EXPECT_EQ(other, 1u);
    EXPECT_TRUE(kvsim::machine().file.empty());
    // `kvsim init` writes the same text; it is a valid machine file on its own.
    EXPECT_NO_THROW(kvsim::json::parse(kvsim::default_machine_text()));
}

// A drive can be described in the list of drives or directly in a disk. A save must put its state
// back into that same place and leave the rest of the file alone.
TEST(CoreMachine, WriteBackStoresEachDriveWhereItIsDefined) {
    TempDir t;
    // The shared drive is described once and used by two controllers, n0 is described inside its
    // disk, and the comment and note fields are there to be preserved.
    const std::string text = R"({
      "comment": "two places, one drive",
      "drives": [{"kind": "ata", "id": "shared", "model": "KORVALE KV-S500 480GB", "serial": "S1", "firmware": "KS500B07"}],
      "controllers": [
        {"kind": "inbox_ahci", "settings": {"note": "kept"}, "disks": [{"drive": "shared"}]},
        {"kind": "usb_bridge", "disks": [{"drive": "shared"}]},
        {"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "n0", "model": "KORVALE KV-N800 960GB"}}]}
      ]})";
    fs::path f = t.write("m.json", text);
    kvsim::load_machine_file(f.string());
    kvsim::save_machine();
    auto saved = kvsim::json::parse(slurp(f));
    // Looks the drive up by id on each call instead of keeping a pointer, because the test loads
    // the machine again and then asks once more. The lock is held until the JSON has been made.
    auto state = [](const char* id) {
        kvsim::Drive* d = kvsim::find_drive(id);
        std::lock_guard<std::mutex> g(d->mutex);
        return d->to_json();
    };
    // The saved entry must equal the drive's full state, not just the fields that the original
    // text gave.
    EXPECT_EQ(saved["drives"][0], state("shared"));
    EXPECT_EQ(saved["controllers"][2]["disks"][0]["drive"], state("n0"));
    // References stay references; everything else stays as written.
    EXPECT_EQ(saved["controllers"][0]["disks"][0]["drive"], "shared");
    // Both controllers must still hold the plain id. Writing the state here too would define the
    // drive more than once, which the loader refuses.
    EXPECT_EQ(saved["controllers"][1]["disks"][0]["drive"], "shared");
    EXPECT_EQ(saved["controllers"][0]["settings"]["note"], "kept");
    EXPECT_EQ(saved["comment"], "two places, one drive");
    // The written file loads again to the same state.
    kvsim::load_machine_file(f.string());
    // Compares the drive after reloading with the entry saved before, so nothing may be lost or
    // changed on the way through the file.
    EXPECT_EQ(state("shared"), saved["drives"][0]);
    kvsim::load_machine_text("{}");
}

// The same kind of table as for invalid machines above, here for controllers, their disks and
// enclosures, and the limits on ids.
TEST(CoreMachine, DrivesAndDisksAreChecked) {
    // Some rows depend on defaults. In the one about path, target and lun, the first disk names no
    // target and gets 0, so the explicit target 0 of the second collides with it.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"controllers": [{"kind": "inbox_ahci", "disks": [{"drive": "nobody"}]}]})",
         "controllers[0].disks[0].drive: no drive \"nobody\" is described before this disk"},
        {R"({"controllers": [{"kind": "inbox_ahci", "disks": [{}]}]})",
         "controllers[0].disks[0].drive: missing"},
        {R"({"controllers": [{"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a"}, "lun": 300}]}]})",
         "controllers[0].disks[0].lun: must be at most 255"},
        {R"({"controllers": [{"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a"}},
                                                               {"drive": {"kind": "ata", "id": "a"}}]}]})",
         "controllers[0].disks[1].drive: drive id \"a\" is defined twice"},
        {R"({"controllers": [{"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a"}, "disk_number": 3},
                                                               {"drive": {"kind": "ata", "id": "b"}, "disk_number": 3}]}]})",
         "controllers[0].disks[1].disk_number: disk number 3 is used twice"},
        {R"({"controllers": [{"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a"}},
                                                               {"drive": {"kind": "ata", "id": "b"}, "target": 0}]}]})",
         "controllers[0].disks[1]: two disks of this controller have the same path, target and "
         "lun"},
        {R"({"controllers": [{"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a"}, "slot": 1}]}]})",
         "controllers[0].disks[0]: unknown field \"slot\""},
        {R"({"controllers": [{"kind": "inbox_ahci", "faults": {"fail_nth": -1}}]})",
         "controllers[0].faults.fail_nth: expected a number"},
        {R"({"controllers": [{"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a"}, "os_faults": {"fail_get_parent": 1}}]}]})",
         "controllers[0].disks[0].os_faults.fail_get_parent: expected true or false"},
        {R"({"controllers": [{"kind": "inbox_ahci", "parent": "PCI\\NOWHERE"}]})",
         "controllers[0].parent: no device node \"PCI\\NOWHERE\" is described before this one"},
        {R"({"controllers": [{"kind": "inbox_ahci", "instance_id": "ACPI\\PNP0A08\\0"}]})",
         "controllers[0]: instance id \"ACPI\\PNP0A08\\0\" is used twice"},
        {R"({"controllers": [{"kind": "inbox_ahci", "settings": []}]})",
         "controllers[0].settings: expected an object"},
        {R"({"controllers": [{"kind": "inbox_ahci", "instance_id": ""}]})",
         "controllers[0]: an instance id has 1 to 199 characters"},
        {R"({"controllers": [{"kind": "inbox_ahci", "disks": {}}]})",
         "controllers[0].disks: expected a list of disks"},
        {R"({"controllers": [{"kind": "sas_hba", "enclosures": [{"vendor": "KORVALE-LONG"}]}]})",
         "controllers[0].enclosures[0]: vendor, product and revision have at most 8, 16 and 4 "
         "characters"},
        {R"({"controllers": [{"kind": "sas_hba", "enclosures": {}}]})",
         "controllers[0].enclosures: expected a list of enclosures"},
        {R"({"controllers": [{"kind": "sas_hba", "port": true}]})",
         "controllers[0].port: expected a number"},
        {R"({"controllers": [{"kind": "sas_hba", "vendor_id": "0x1234567890ABCDEF12"}]})",
         "controllers[0].vendor_id: expected a number or a hexadecimal text"},
    };
    // The limit is 199 characters, which with a NUL fills the 200 that Windows allows for a device
    // id. 200 letters are refused, and dropping one with substr(1) makes the id acceptable.
    const std::string long_id(200, 'A');
    EXPECT_THROW(kvsim::load_machine_text(R"({"pci": [{"instance_id": ")" + long_id + R"("}]})"),
                 kvsim::MachineError);
    EXPECT_NO_THROW(
        kvsim::load_machine_text(R"({"pci": [{"instance_id": ")" + long_id.substr(1) + R"("}]})"));
    for (const Case& c : cases) {
        try {
            kvsim::load_machine_text(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const kvsim::MachineError& e) {
            // The message is searched for as a part, and on a mismatch both the text and the
            // message actually given are printed.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.text << "\n gave: " << e.what();
        }
    }
}

// Makes the two steps of a save fail in turn, first creating the temporary file and then the
// rename, and looks at what is left in the folder.
TEST(CoreMachine, WriteBackFailuresAreReportedAndLeaveNoTemporaryFile) {
    TempDir t;
    // The folder of the machine file is gone: the temporary file cannot be made.
    fs::create_directory(t.dir / "gone");
    // The file must exist while it is loaded. The folder is removed afterwards, when the machine
    // in memory still names this path.
    fs::path f = t.write("gone/m.json", "{}");
    kvsim::load_machine_file(f.string());
    fs::remove_all(t.dir / "gone");
    try {
        kvsim::save_machine();
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const kvsim::MachineError& e) {
        // Just the beginning is compared, because the rest of the message depends on the temporary
        // file and the system's error.
        EXPECT_EQ(std::string(e.what()).rfind("machine file " + f.string() + ": cannot write ", 0),
                  0u)
            << e.what();
    }
    // The machine file has become a folder with something in it: the rename fails.
    fs::path g = t.write("m.json", "{}");
    kvsim::load_machine_file(g.string());
    // The file has to go first, since a folder cannot be created under a name that is in use.
    fs::remove(g);
    fs::create_directory(g);
    t.write("m.json/inside", "x");
    try {
        kvsim::save_machine();
        ADD_FAILURE() << "renamed over a folder";
    } catch (const kvsim::MachineError& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("machine file " + g.string() + ": cannot replace it: ", 0),
            0u)
            << e.what();
    }
    // The listing does not descend into folders, so it shows the folder m.json but not the file
    // inside it. The temporary file was created this time, so the failed save has to delete it for
    // the list to match.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(t.dir))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"m.json"});
    kvsim::load_machine_text("{}");
}

} // namespace
