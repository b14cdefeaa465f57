// kvcapture: writes the storage of the machine it runs on as a machine file. The tree
// comes from the device information the operating system keeps, the drives from the
// tool's own scan and its read-only identity commands; nothing is sent that changes a
// drive's state.
//
// It runs in phases, one file each, every phase adding to the Capture the ones before
// it filled: the device tree (tree.cpp); the tool's own scan, whose records give the
// controllers and their disks (controllers.cpp), the drives behind NevoX controllers
// (nevox.cpp) and behind vendor libraries (libraries.cpp), each drive read once
// (drives.cpp); the RAID ports (raid_ports.cpp, raid_csmi.cpp, raid_rste.cpp); the
// enclosures; the libraries' folders; the USB hub trees (usb.cpp); and last the file
// (write.cpp).
#include <cstdio>
#include <string>

#include "kvcapture/capture.h"
#include "kvcapture/capture_model.h"
#include "scan/yextscan.h"

namespace {

const char kUsage[] = "usage: kvcapture OUTPUT.json [--keep-serials]\n"
                      "\n"
                      "Writes this machine's storage (device tree, controllers, disks and\n"
                      "each drive's identity and firmware state) as a machine file.\n"
                      "Drive serial numbers are replaced by pseudonyms unless\n"
                      "--keep-serials is given. Nothing is written to any drive.\n";

// The command line: the output path and --keep-serials. -1 to go on, else the exit
// code (--help printed, or a wrong command line).
int parse_command_line(const char* command_line, std::string* output, bool* keep_serials) {
    std::string line(command_line);
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        // Double quotes keep the blanks of a path together (as a Windows command line
        // quotes them) and are not part of the argument.
        std::string arg;
        for (bool quoted = false; at < line.size() && (quoted || line[at] != ' '); ++at) {
            if (line[at] == '"')
                quoted = !quoted;
            else
                arg += line[at];
        }
        if (arg.empty())
            continue;
        if (arg == "--keep-serials")
            *keep_serials = true;
        else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg[0] == '-' || !output->empty()) {
            std::fprintf(stderr, "kvcapture: unknown argument %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else
            *output = arg;
    }
    if (output->empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return -1;
}

} // namespace

int kvcapture_main(const char* command_line) {
    using namespace kvcapture;
    std::string output;
    Capture cap;
    if (const int code = parse_command_line(command_line, &output, &cap.keep_serials); code >= 0)
        return code;

    capture_tree(cap);
    // A list of 128 records of several KiB each: kept off the stack.
    static yextscan_device_list list;
    yextscan_scan(&list, 1);
    capture_scan_records(cap, list);
    capture_raid_ports(cap);
    capture_enclosures(cap);
    // The scan's handles are closed before anything is written.
    release_scan_records(list);
    capture_library_folders(cap);
    note_unreached_disks(cap);
    capture_usb_trees(cap);
    return write_machine_file(cap, output, machine_text(cap));
}
