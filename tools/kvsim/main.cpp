// kvsim: write, inspect and power-cycle simulated machines, and make simulated
// firmware images.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fleet.h"
#include "image_size.h"
#include "sim/drives/image.h"
#include "sim/machine/machine.h"
#include "sim/machine/sim.h"

namespace {

// Parses the command line, runs one command and turns its outcome into an exit code. main picks
// the cmd_ function by the first argument and passes it the rest; each function checks its
// arguments before it loads, writes or runs anything. Errors travel as exceptions: UsageError and
// Refusal end in 2, Failure and the library's exceptions in 1. show and power-cycle work on the
// one machine that load_machine_file puts behind kvsim::machine(), so loading has to come first.
// init and make-image write their results through write_file_atomically.
const char kUsage[] =
    "usage: kvsim COMMAND [ARGUMENTS]\n"
    "\n"
    "Manage simulated Windows machines and make simulated firmware images.\n"
    "\n"
    "commands:\n"
    "  init FILE [--force]   write the built-in default machine to FILE\n"
    "                        (an existing FILE is kept unless --force is given)\n"
    "  show FILE             list the machine's controllers, disks, interfaces and\n"
    "                        each drive's firmware state (active, staged, pending)\n"
    "  power-cycle FILE      power the machine off and on: pending activations take\n"
    "                        effect; FILE is rewritten atomically\n"
    "  make-image FILE --model PATTERN --revision REV [--over REV]... [--new-model MODEL]\n"
    "             [--controller REV] [--servo REV] [--overlay REV] [--payload-size BYTES]\n"
    "                        write a simulated firmware image for the model family\n"
    "                        PATTERN (wildcards * and ?) that brings revision REV;\n"
    "                        each --over names a revision it may be applied over\n"
    "                        (none: any), --new-model the model it brings;\n"
    "                        --controller, --servo and --overlay the native revisions\n"
    "                        it brings to drives with the vendor-unique channel;\n"
    "                        the payload makes the file 4096 bytes unless --payload-size\n"
    "                        says otherwise (a file that is not a whole number of\n"
    "                        512-byte blocks is made, with a warning: ATA drives refuse it)\n"
    "  fleet PACKAGE MACHINE... [--baseline OLD] [--json FILE] [--html FILE]\n"
    "        [--logs DIR] [--jobs N]\n"
    "                        run the packaged kvupdate PACKAGE silently against a copy\n"
    "                        of each machine file, one process per machine, N at once\n"
    "                        (default: the number of processors); print the totals and a\n"
    "                        table of every drive's decision, outcome, revisions and the\n"
    "                        reason of a failure, and the package's entries with the\n"
    "                        drives each one reached; write it as JSON and as one HTML\n"
    "                        page; keep each run's log and report in DIR (default\n"
    "                        fleet-logs); the machine files are not changed. --baseline\n"
    "                        runs the packaged OLD too and lists what changed per drive,\n"
    "                        regressions first. Exit code 1 when a drive the package\n"
    "                        targets failed, a run did not end normally or a drive\n"
    "                        regressed; 2 also for a PACKAGE the fleet will not run (no\n"
    "                        package, a Windows program, a package kvupdate refuses)\n"
    "  --help                show this text\n"
    "\n"
    "Exit code 0 on success, 1 on any failure, 2 for a wrong command line (and, for\n"
    "fleet, a package it will not run).\n";

// A wrong command line: main prints the message with a pointer to --help and returns 2.
struct UsageError {
    std::string message;
};

// A well-formed command that could not be carried out: main prints the message alone and returns
// 1.
struct Failure {
    std::string message;
};

// A command line that is well formed but names an input the command will not use.
struct Refusal {
    // Printed without the pointer to --help, since the usage text would not help here; the exit
    // code is 2 all the same.
    std::string message;
};

const char* release_name(kvsim::Release r) {
    using kvsim::Release;
    // There is no default case, so a compiler that checks switches over enums can report a release
    // added without a name. A value outside the list falls through to plain "Windows".
    switch (r) {
    case Release::Vista:
        return "Windows Vista";
    case Release::Win7:
        return "Windows 7";
    case Release::Win8:
        return "Windows 8";
    case Release::Win81:
        return "Windows 8.1";
    case Release::Win10:
        return "Windows 10";
    case Release::Win11:
        return "Windows 11";
    case Release::Server2008R2:
        return "Windows Server 2008 R2";
    case Release::Server2012:
        return "Windows Server 2012";
    case Release::Server2012R2:
        return "Windows Server 2012 R2";
    case Release::Server2016:
        return "Windows Server 2016";
    case Release::Server2019:
        return "Windows Server 2019";
    }
    return "Windows";
}

// Writes `data` to `path` through a temporary file in the same folder, flushed and
// renamed, so that a crash never leaves half a file behind.
void write_file_atomically(const std::string& path, const void* data, size_t size) {
    // The process id keeps two kvsim processes that write the same path from sharing a temporary
    // file; O_TRUNC below clears one left behind under the same name.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Failure{"cannot write " + tmp + ": " + std::strerror(errno)};
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    // write may take only part of the data. With 4096 bytes and a first call that takes 1000, the
    // next starts at offset 1000 and asks for 3096. An interrupted call is repeated; a result of 0
    // counts as a failure, so the loop cannot spin without progress.
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first, because close and unlink may overwrite errno before the message is
            // built. The two error paths below do the same.
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw Failure{"cannot write " + tmp + ": " + std::strerror(err)};
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename: otherwise a crash could leave the final name
    // on a file whose contents were never stored.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw Failure{"cannot flush " + tmp + ": " + std::strerror(err)};
    }
    ::close(fd);
    // rename replaces an existing file in one step, so a reader finds either the old contents or
    // the new. Up to here `path` has not been touched, and a failure leaves it as it was.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw Failure{"cannot replace " + path + ": " + std::strerror(err)};
    }
}

// False also when the path cannot be reached, for instance through a folder without search
// permission or a dangling symbolic link.
bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Options and FILE may come in either order, because the existing file is looked for only after
// the whole list has been read.
int cmd_init(const std::vector<std::string>& args) {
    std::string file;
    bool force = false;
    for (const std::string& a : args) {
        if (a == "--force")
            force = true;
        else if (!a.empty() && a[0] == '-')
            throw UsageError{"init: unknown option " + a};
        else if (file.empty())
            file = a;
        else
            throw UsageError{"init: one FILE only"};
    }
    if (file.empty())
        throw UsageError{"init: FILE is missing"};
    if (!force && exists(file))
        throw Failure{file + " exists already (use --force to replace it)"};
    std::string text = kvsim::default_machine_text();
    write_file_atomically(file, text.data(), text.size());
    std::printf("wrote the default machine to %s\n", file.c_str());
    return 0;
}

// The argument check shared by the commands that take one FILE and no options; `cmd` only prefixes
// the messages. A lone "-" is accepted as a file name, while "-x" is reported as an unknown
// option.
std::string one_file(const char* cmd, const std::vector<std::string>& args) {
    if (args.empty())
        throw UsageError{std::string(cmd) + ": FILE is missing"};
    if (args.size() > 1)
        throw UsageError{std::string(cmd) + ": one FILE only"};
    if (args[0].size() > 1 && args[0][0] == '-')
        throw UsageError{std::string(cmd) + ": unknown option " + args[0]};
    return args[0];
}

void print_interfaces(const kvsim::DevNode& n, const char* indent) {
    for (const kvsim::DeviceInterface& i : n.interfaces)
        std::printf("%sinterface %s\n", indent, i.path.c_str());
}

// Goes through the machine twice: first by controller, with the disks attached to each, then by
// drive for the firmware state. Nothing is saved, so the file stays as it was.
int cmd_show(const std::vector<std::string>& args) {
    std::string file = one_file("show", args);
    kvsim::load_machine_file(file);
    kvsim::Machine& m = kvsim::machine();
    std::printf("machine %s: %s%s\n", file.c_str(), release_name(m.env.release),
                m.env.winpe ? " (WinPE)" : "");
    if (m.controllers.empty())
        std::printf("no storage controllers\n");
    for (size_t i = 0; i < m.controllers.size(); ++i) {
        const kvsim::Controller& c = *m.controllers[i];
        std::printf("controller %zu: %s, driver \"%s\", port %u\n", i, c.kind.c_str(),
                    c.driver_desc.c_str(), c.port_number);
        std::printf("  instance %s\n", c.instance_id.c_str());
        // find_node gives an index into m.nodes, or a negative number when no node has this
        // instance id; the sign is tested before the cast to size_t, which would turn -1 into a
        // huge index. Without a node, the interfaces are left out.
        int cn = m.find_node(c.instance_id);
        if (cn >= 0)
            print_interfaces(m.nodes[static_cast<size_t>(cn)], "  ");
        for (const kvsim::Attachment& a : c.disks) {
            kvsim::DriveIdentity id;
            {
                // The identity is copied under the drive's mutex and printed after the lock is
                // released, so the lock is held for the copy alone.
                std::lock_guard<std::mutex> g(a.drive->mutex);
                id = a.drive->identity();
            }
            std::printf("  disk %u (\\\\.\\PhysicalDrive%u), path %u target %u lun %u: drive %s "
                        "(%s) %s %s %s",
                        a.disk_number, a.disk_number, a.path_id, a.target_id, a.lun,
                        a.drive->id().c_str(), a.drive->kind(), id.vendor.c_str(),
                        id.product.c_str(), id.revision.c_str());
            if (!id.serial.empty())
                std::printf(", serial %s", id.serial.c_str());
            std::printf("\n    instance %s\n", a.instance_id.c_str());
            int dn = m.find_node(a.instance_id);
            if (dn >= 0)
                print_interfaces(m.nodes[static_cast<size_t>(dn)], "    ");
        }
    }
    if (!m.drives.empty())
        std::printf("drives:\n");
    for (const auto& [id, d] : m.drives) {
        std::string state;
        {
            // Same pattern as for the identity: the text is built under the lock and printed
            // outside it.
            std::lock_guard<std::mutex> g(d->mutex);
            state = d->describe_state();
        }
        std::printf("  %s (%s): %s\n", id.c_str(), d->kind(), state.c_str());
    }
    return 0;
}

// The changes are made in memory and reach the file only through save_machine at the end. If
// loading or a drive throws, main reports it and the save is never reached.
int cmd_power_cycle(const std::vector<std::string>& args) {
    std::string file = one_file("power-cycle", args);
    kvsim::load_machine_file(file);
    kvsim::Machine& m = kvsim::machine();
    for (const auto& [id, d] : m.drives) {
        std::lock_guard<std::mutex> g(d->mutex);
        d->power_cycle();
    }
    // Takes no path, so it depends on the load above. Each drive's lock ended with its turn of the
    // loop, so this function holds none during the save.
    kvsim::save_machine();
    std::printf("power-cycled %s (%zu drive%s)\n", file.c_str(), m.drives.size(),
                m.drives.size() == 1 ? "" : "s");
    return 0;
}

// The size of an image whose payload is not given: eight 512-byte blocks, which every
// drive takes whole (ATA downloads move whole blocks, NVMe downloads whole dwords).
constexpr size_t kDefaultImageSize = 4096;

// Collects the options into `spec` and `native`, fills in the default payload size, builds the
// image in memory and then writes it. A bad option or a rejected spec therefore leaves an existing
// FILE alone.
int cmd_make_image(const std::vector<std::string>& args) {
    std::string file;
    kvsim::ImageSpec spec;
    kvsim::ImageNative native;
    // These record that an option was given, whatever its value: --model "" passes the check for a
    // missing model, and --payload-size 0 is not replaced by the default.
    bool have_model = false, have_revision = false, have_payload_size = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves `i` on to the value, so the loop's own ++i then steps past it. The next argument
        // is taken as it stands, even if it looks like an option: in "--model --revision" the
        // model becomes "--revision". `a` still refers to the option, which the message needs.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError{"make-image: " + a + " needs a value"};
            return args[++i];
        };
        if (a == "--model") {
            spec.model = value();
            have_model = true;
        } else if (a == "--revision") {
            spec.revision = value();
            have_revision = true;
        } else if (a == "--over") {
            // Either repeated or as one comma-separated list.
            std::stringstream ss(value());
            std::string rev;
            // Appends, so "--over A,B" and "--over A --over B" give the same list; an empty value
            // adds nothing.
            while (std::getline(ss, rev, ','))
                spec.applies_over.push_back(rev);
        } else if (a == "--new-model") {
            spec.new_model = value();
        } else if (a == "--controller") {
            native.controller = value();
        } else if (a == "--servo") {
            native.servo = value();
        } else if (a == "--overlay") {
            native.overlay = value();
        } else if (a == "--payload-size") {
            const std::string& v = value();
            char* end = nullptr;
            // strtoull reports overflow through errno and does not clear it on success, so an old
            // value would look like an error.
            errno = 0;
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            // Each test catches something the others miss: an empty string leaves *end at '\0', a
            // minus sign is accepted by strtoull and wraps round, and "12k" stops at the k. The
            // limit, 64 << 20 = 67108864, is itself allowed and fits the uint32_t below.
            if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n > (64u << 20))
                throw UsageError{
                    "make-image: --payload-size must be a number of bytes up to 67108864"};
            spec.payload_size = static_cast<uint32_t>(n);
            have_payload_size = true;
        } else if (!a.empty() && a[0] == '-') {
            throw UsageError{"make-image: unknown option " + a};
        } else if (file.empty()) {
            file = a;
        } else {
            throw UsageError{"make-image: one FILE only"};
        }
    }
    if (file.empty())
        throw UsageError{"make-image: FILE is missing"};
    if (!have_model)
        throw UsageError{"make-image: --model is missing"};
    if (!have_revision)
        throw UsageError{"make-image: --revision is missing"};
    // Computed after the loop because the header size depends on the native revisions, which may
    // come after FILE on the command line. The payload is what the header leaves of 4096 bytes: a
    // header of 96 would leave 4000.
    if (!have_payload_size)
        spec.payload_size =
            static_cast<uint32_t>(kDefaultImageSize - kvsim::image_header_size(native));
    std::vector<uint8_t> image;
    // make_image rejects a spec with std::invalid_argument; as a Failure it gets a message that
    // says which step went wrong, and nothing is written.
    try {
        image = kvsim::make_image(spec, native);
    } catch (const std::invalid_argument& e) {
        throw Failure{std::string("cannot make the image: ") + e.what()};
    }
    write_file_atomically(file, image.data(), image.size());
    std::printf("wrote %s: %zu bytes, model %s, revision %s", file.c_str(), image.size(),
                spec.model.c_str(), spec.revision.c_str());
    if (!spec.new_model.empty())
        std::printf(", new model %s", spec.new_model.c_str());
    // Printed when at least one of the three was given, with "-" for the others: only --controller
    // C1 gives "native C1/-/-".
    if (!native.controller.empty() || !native.servo.empty() || !native.overlay.empty())
        std::printf(", native %s/%s/%s",
                    native.controller.empty() ? "-" : native.controller.c_str(),
                    native.servo.empty() ? "-" : native.servo.c_str(),
                    native.overlay.empty() ? "-" : native.overlay.c_str());
    if (!spec.applies_over.empty()) {
        std::printf(", over");
        for (const std::string& r : spec.applies_over)
            std::printf(" %s", r.c_str());
    }
    std::printf("\n");
    // An image of another size is still made (a SCSI drive may take it, and a test may
    // want one that others refuse); the warning says which drives refuse it.
    const std::string warning = kvtools::image_size_warning(file, image.size());
    // Goes to standard error, apart from the result line, and leaves the exit code at 0.
    if (!warning.empty())
        std::fprintf(stderr, "kvsim: %s\n", warning.c_str());
    return 0;
}

// Only fills in Options; the work is done by kvsim_fleet::run, whose return value becomes the exit
// code. A missing PACKAGE or machine is not caught here: the empty field goes to run as it is.
int cmd_fleet(const std::vector<std::string>& args) {
    kvsim_fleet::Options o;
    // sysconf gives -1 when the number is not known; one job is then the default.
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    o.jobs = cpus > 0 ? static_cast<unsigned>(cpus) : 1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError{"fleet: " + a + " needs a value"};
            return args[++i];
        };
        if (a == "--json") {
            o.json_file = value();
        } else if (a == "--baseline") {
            o.baseline = value();
        } else if (a == "--logs") {
            o.logs_dir = value();
        } else if (a == "--html") {
            o.html_file = value();
        } else if (a == "--jobs") {
            const std::string& v = value();
            char* end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            // errno is not needed here: on overflow strtoul returns ULONG_MAX, which is above 256
            // and so refused. 0 is refused too, as it would allow no process at all.
            if (v.empty() || v[0] == '-' || *end != '\0' || n == 0 || n > 256)
                throw UsageError{"fleet: --jobs must be a number from 1 to 256"};
            o.jobs = static_cast<unsigned>(n);
        } else if (!a.empty() && a[0] == '-') {
            // Tested before the positional arguments, so a file whose name starts with "-" has to
            // be written as "./-name".
            throw UsageError{"fleet: unknown option " + a};
        } else if (o.package.empty()) {
            // The first argument that is not an option is the package and the later ones are
            // machines, in the order given; options may stand between them.
            o.package = a;
        } else {
            o.machines.push_back(a);
        }
    }
    // Translates the fleet's exceptions into this file's own, which decides the exit code:
    // FleetUsage and FleetRefusal lead to 2, FleetError to 1. Other exceptions pass through to the
    // handlers in main.
    try {
        return kvsim_fleet::run(o);
    } catch (const kvsim_fleet::FleetUsage& e) {
        throw UsageError{e.message};
    } catch (const kvsim_fleet::FleetRefusal& e) {
        throw Refusal{e.message};
    } catch (const kvsim_fleet::FleetError& e) {
        throw Failure{e.message};
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // No command at all counts as a wrong command line: the usage goes to standard error with code
    // 2, while a requested --help goes to standard output with code 0.
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // All arguments are searched before a command starts, so "init FILE --help" prints the text
    // and writes nothing. This also holds where --help stands as the value of an option.
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    std::string cmd = args[0];
    // The commands see only their own arguments, so the first positional one is FILE or PACKAGE,
    // not the command's name.
    args.erase(args.begin());
    try {
        if (cmd == "init")
            return cmd_init(args);
        if (cmd == "show")
            return cmd_show(args);
        if (cmd == "power-cycle")
            return cmd_power_cycle(args);
        if (cmd == "make-image")
            return cmd_make_image(args);
        if (cmd == "fleet")
            return cmd_fleet(args);
        // Thrown inside the try block so that an unknown command takes the same path as other
        // usage errors.
        throw UsageError{"unknown command \"" + cmd + "\""};
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kvsim: %s\n(kvsim --help shows the usage)\n", e.message.c_str());
        return 2;
    } catch (const Refusal& e) {
        std::fprintf(stderr, "kvsim: %s\n", e.message.c_str());
        return 2;
    } catch (const Failure& e) {
        std::fprintf(stderr, "kvsim: %s\n", e.message.c_str());
        return 1;
    } catch (const kvsim::MachineError& e) {
        std::fprintf(stderr, "kvsim: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        // Last, as the most general handler: it takes what the ones above did not, such as
        // std::bad_alloc, and returns 1 where an uncaught exception would end the process through
        // std::terminate.
        std::fprintf(stderr, "kvsim: %s\n", e.what());
        return 1;
    }
}
