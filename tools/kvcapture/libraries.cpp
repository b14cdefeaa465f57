// The Adaptec and MegaRAID vendor libraries: each drive the tool's discovery recorded
// by its index, with the path the library gave it, the MegaRAID drive state and its
// identity read through the library's execute entry; then the folder each library lies
// in and the slots whose probe failed.
#include <set>
#include <utility>

#include "kvcapture/capture_model.h"
#include "win/library.h"
#include "win/win.h"

namespace kvcapture {

void capture_library_drive(Capture& cap, yadl_dev* dev) {
    Library& lib = cap.libraries[dev->conn.type == CONN_ADAPTEC ? 0 : 1];
    LibraryDrive d;
    d.index = dev->lib_index;
    d.path = dev->name;
    d.has_state = dev->conn.type == CONN_MEGARAID;
    d.state = dev->lib_state;
    d.drive_id = cap.drive(dev, true);
    if (d.drive_id.empty())
        cap.unseen.push_back(lib.vendor + " library drive " + std::to_string(d.index) +
                             ": no command of the tool reached it; not captured");
    lib.drives.push_back(d);
}

// The loader is asked for a library in one folder of the safe search at a time, in the
// order the tool's own load searches them, once the records have let go of it (so the
// answer is the file, not a module already loaded). A library the tool's discovery
// passes over (missing entry points, an initialisation it refuses) is still one the
// loader finds; one in any other folder the tool never loads.
void capture_library_folders(Capture& cap) {
    for (Library& lib : cap.libraries) {
        const std::pair<const char*, win::DWORD> folders[] = {
            {"application", win::LOAD_LIBRARY_SEARCH_APPLICATION_DIR},
            {"system", win::LOAD_LIBRARY_SEARCH_SYSTEM32},
        };
        for (const auto& [name, flag] : folders) {
            win::HMODULE module = win::LoadLibraryExA(lib.file, nullptr, flag);
            if (module == nullptr)
                continue;
            win::FreeLibrary(module);
            lib.folder = name;
            break;
        }
        if (lib.folder.empty() && !lib.drives.empty()) {
            // Its drives were listed, so it was loaded: the folder is not known.
            cap.unseen.push_back("the folder of " + std::string(lib.file) +
                                 ", which the loader no longer finds");
            lib.folder = "application";
        }
        std::set<uint32_t> listed;
        for (const LibraryDrive& d : lib.drives)
            listed.insert(d.index);
        for (uint32_t k = 0; !listed.empty() && k < *listed.rbegin(); ++k)
            if (!listed.count(k))
                cap.unseen.push_back(lib.vendor + " library drive " + std::to_string(k) +
                                     ": its probe failed, so the scan kept no record of it; a slot "
                                     "without a drive stands in");
        if (!lib.folder.empty() && lib.drives.empty())
            cap.unseen.push_back(std::string(lib.file) +
                                 ": found, but its discovery listed no drive the tool reached");
    }
}

} // namespace kvcapture
