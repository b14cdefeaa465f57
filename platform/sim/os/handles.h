#pragma once
// The process's handle table: device handles, mutexes, threads, device
// information sets, registry keys and libraries all live here. Handle values are
// never reused within a process, so a stale handle is refused rather than
// reaching another object.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/drivers/driver.h"
#include "sim/machine/machine.h"
#include "win/types.h"

namespace kvsim {

class Machine;

struct KernelObject {
    virtual ~KernelObject() = default;
};

// An open device: the machine is kept alive while the handle is open, so a test
// that loads another machine never leaves a handle pointing into freed memory.
struct FileObject : KernelObject {
    std::shared_ptr<Machine> machine;
    OpenTarget target;
    std::string path;
    win::DWORD access = 0, share = 0;
};

win::HANDLE handle_add(std::shared_ptr<KernelObject> obj);
std::shared_ptr<KernelObject> handle_get(win::HANDLE h);
template <class T> std::shared_ptr<T> handle_get_as(win::HANDLE h) {
    return std::dynamic_pointer_cast<T>(handle_get(h));
}
// Removes the handle when its object is a T; returns the object, or null.
template <class T> std::shared_ptr<T> handle_remove_as(win::HANDLE h);
std::shared_ptr<KernelObject> handle_remove_if(win::HANDLE h, bool (*is_kind)(const KernelObject&));
std::vector<std::shared_ptr<FileObject>> open_files();

template <class T> std::shared_ptr<T> handle_remove_as(win::HANDLE h) {
    return std::static_pointer_cast<T>(handle_remove_if(
        h, [](const KernelObject& o) { return dynamic_cast<const T*>(&o) != nullptr; }));
}

// A registry key handle: its path and values (driver keys and machine keys alike).
struct RegKeyObject : KernelObject {
    std::string path;
    std::vector<RegValue> values;
};
win::HKEY open_reg_key(std::string path, std::vector<RegValue> values);

} // namespace kvsim
