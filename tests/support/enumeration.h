#pragma once
// One discovery pass of the tool over the loaded simulated machine, with the passes
// `flags` selects, and the records it made.
#include <cstdint>
#include <string>
#include <vector>

#include "win/win.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev.h"

namespace test_support {

struct Enumeration {
    yadl_dev_enumeration list{};
    explicit Enumeration(uint32_t flags) { yadl_dev_enumerate_flags(&list, flags); }
    ~Enumeration() {
        // CSMI RAID drives keep their RST port handle for the whole run; a test is a
        // run of its own, so it gives them back here.
        for (uint32_t i = 0; i < list.count; ++i) {
            yadl_dev& d = list.items[i];
            if (d.conn.type == CONN_CSMI && d.rst_handle != win::INVALID_HANDLE_VALUE &&
                d.rst_handle != nullptr)
                win::CloseHandle(d.rst_handle);
        }
        yadl_dev_release(&list);
    }
    Enumeration(const Enumeration&) = delete;
    Enumeration& operator=(const Enumeration&) = delete;

    const yadl_dev* find(const std::string& name) const {
        for (uint32_t i = 0; i < list.count; ++i)
            if (name == list.items[i].name)
                return &list.items[i];
        return nullptr;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < list.count; ++i)
            out.emplace_back(list.items[i].name);
        return out;
    }
};

} // namespace test_support
