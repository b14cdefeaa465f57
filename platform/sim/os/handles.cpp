/*
 * Maps handle values to shared kernel objects in one table behind one lock. Adding stores a
 * reference, a lookup hands out another, and removal gives the table's own back to the caller, so
 * an object in use outlives its handle. The inspection functions at the end work on a copy of the
 * list of open files.
 */
#include "sim/os/handles.h"
#include "sim/machine/sim.h"

#include <map>

namespace kvsim {
namespace {

struct Table {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    // Multiples of four, as Windows hands them out; starting above the small
    // values a careless caller might pass.
    uintptr_t next = 0x104;
};

Table& table() {
    static Table* t = new Table; // lives past static destructors of other objects
    return *t;
}

} // namespace

win::HANDLE handle_add(std::shared_ptr<KernelObject> obj) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    uintptr_t v = t.next;
    t.next += 4;
    t.objects.emplace(v, std::move(obj));
    return reinterpret_cast<win::HANDLE>(v);
}

std::shared_ptr<KernelObject> handle_get(win::HANDLE h) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    return it == t.objects.end() ? nullptr : it->second;
}

// Check and removal share one lock, so of two threads closing the same handle only one gets the
// object. A handle of another kind stays in the table.
std::shared_ptr<KernelObject> handle_remove_if(win::HANDLE h,
                                               bool (*is_kind)(const KernelObject&)) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end() || !is_kind(*it->second))
        return nullptr;
    // Moved out, not destroyed here, so the object's destructor runs after the table's lock is
    // released.
    auto obj = std::move(it->second);
    t.objects.erase(it);
    return obj;
}

std::vector<std::shared_ptr<FileObject>> open_files() {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    std::vector<std::shared_ptr<FileObject>> out;
    for (auto& [v, obj] : t.objects)
        if (auto f = std::dynamic_pointer_cast<FileObject>(obj))
            out.push_back(std::move(f));
    return out;
}

size_t open_handle_count() {
    return open_files().size();
}

// Targets are described after open_files has released the lock, so describe_target does not run
// under it.
std::vector<OpenHandleInfo> open_handles() {
    std::vector<OpenHandleInfo> out;
    for (auto& f : open_files())
        out.push_back({f->path, f->machine->describe_target(f->target), f->access, f->share});
    return out;
}

} // namespace kvsim
