#pragma once
// A simulated machine whose Adaptec and MegaRAID wrapper libraries the tests load
// through the tool's discovery, with the log captured and the libraries' state checked
// after every test: nothing may stay loaded or referenced once the records are gone.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sim/drivers/wrapper_library.h"
#include "sim/machine/sim.h"
#include "support/log_capture.h"
#include "yadl/thirdparty/yadl_adaptec.h"
#include "yadl/thirdparty/yadl_megaraid.h"
#include "yadl/yadl_cmd.h"
#include "yadl/yadl_dev.h"

namespace libtest {

constexpr uint32_t kAdaptecBit = 0x10000;
constexpr uint32_t kMegaraidBit = 0x20000;

inline const char* ata_drive(const char* id) {
    static std::vector<std::string> keep;
    keep.push_back(
        std::string(R"({"kind": "ata", "id": ")") + id +
        R"(", "model": "KORVALE KS500 1TB", "serial": "KSA0000000000001", "firmware": "KS01A100"})");
    return keep.back().c_str();
}
inline const char* scsi_drive(const char* id) {
    static std::vector<std::string> keep;
    keep.push_back(
        std::string(R"({"kind": "scsi", "id": ")") + id +
        R"(", "vendor": "KORVALE", "model": "KV-SAS1200", "serial": "KVS0000000000001", "firmware": "KS10"})");
    return keep.back().c_str();
}

class LibraryTest : public testing::Test {
  protected:
    void SetUp() override { log_level = LOG_DEBUG; }

    void TearDown() override {
        release();
        for (yadl_dev& d : kept_)
            yadl_dev_cleanup(&d);
        kept_.clear();
        EXPECT_EQ(yadl_adaptec_reference_count(), 0u);
        EXPECT_EQ(yadl_megaraid_reference_count(), 0u);
        yadl_adaptec_reset_for_tests();
        yadl_megaraid_reset_for_tests();
        EXPECT_FALSE(yadl_adaptec_loaded());
        EXPECT_FALSE(yadl_megaraid_loaded());
        kvsim::load_default_machine();
    }

    // A machine of nothing but the given "libraries" list.
    void load(const std::string& libraries) {
        kvsim::load_machine_text(R"({"release": "10", "libraries": )" + libraries + "}");
    }

    void discover(uint32_t bits) {
        release();
        log_capture::lines().clear();
        yadl_dev_enumerate_flags(&list_, bits);
    }

    void release() {
        if (list_.items != nullptr) {
            log_level = 0;
            yadl_dev_release(&list_);
            log_level = LOG_DEBUG;
        }
    }

    // A copy that outlives the enumeration, as the scan's records do.
    yadl_dev& keep(const yadl_dev& d) {
        kept_.emplace_back();
        EXPECT_EQ(yadl_dev_copy(&kept_.back(), &d), 0);
        return kept_.back();
    }

    static std::shared_ptr<kvsim::WrapperLibrary> lib(const char* file) {
        auto l = kvsim::find_library(file);
        EXPECT_NE(l, nullptr) << file;
        return l;
    }

    static std::vector<std::string> lines() { return log_capture::lines(); }

    log_capture capture_;
    yadl_dev_enumeration list_{};
    std::deque<yadl_dev> kept_;
};

} // namespace libtest
