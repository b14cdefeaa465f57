/*
 * Checks how a controller's description text becomes a driver code, and that the table of PCI
 * vendor prefixes is well formed. Both tests only read tables, so they load no simulated machine.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "yadl/windows/yadl_windows_enumerate_disk.h"

namespace {

// The near misses fix how strict the match is: another letter case or a leading blank misses, and
// so does a trailing blank after the NVM Express text, while more text after "Adaptec RAID" is
// accepted.
TEST(RecognizeDriver, DescriptionTable) {
    struct Case {
        const char* description;
        uint32_t driver;
    } cases[] = {
        {"Standard SATA AHCI Controller", WINDOWS_INBOX_AHCI},
        {"AMD SATA Controller", WINDOWS_INBOX_AHCI},
        {"AMD-RAID Controller [storport]", WINDOWS_INBOX_AHCI},
        {"Standard NVM Express Controller", WINDOWS_INBOX_NVME},
        {"Intel(R) Chipset SATA/PCIe RST Premium Controller", INTEL_RST},
        {"Intel Chipset SATA RAID Controller", INTEL_RST},
        {"Intel RST VMD Controller 9A0B", INTEL_RST},
        {"Some Intel RST VMD", INTEL_RST},
        {"Intel(R) C600+/C220+ series chipset SATA RAID Controller", INTEL_RSTE},
        {"USB Mass Storage Device", INBOX_USB_MASS_STORAGE},
        {"USB Attached SCSI (UAS) Mass Storage Device", INBOX_UAS_MASS_STORAGE},
        {"Adaptec RAID", ADAPTEC_RAID},
        {"Adaptec RAID 3154-8i", ADAPTEC_RAID},
        {"INTERNAL USE ONLY - KV NVMe", KV_NVME},
        {"INTERNAL USE ONLY - ", KV_NVME},
        {"KV Zentrix SN850", KV_NVME},
        // Near misses fall back to the in-box AHCI driver.
        {"Standard NVM Express Controller ", WINDOWS_INBOX_AHCI},
        {"standard nvm express controller", WINDOWS_INBOX_AHCI},
        {"INTERNAL USE ONLY", WINDOWS_INBOX_AHCI},
        {"INTERNAL USE ONLY -", WINDOWS_INBOX_AHCI},
        {" Adaptec RAID", WINDOWS_INBOX_AHCI},
        {"Intel RST", WINDOWS_INBOX_AHCI},
        {"", WINDOWS_INBOX_AHCI},
        {"Marvell 92xx SATA 6G Controller", WINDOWS_INBOX_AHCI},
    };
    for (const auto& c : cases)
        EXPECT_EQ(yadl_windows_recognize_driver(c.description), c.driver)
            << "'" << c.description << "'";
}

TEST(RecognizeDriver, MakerPrefixesHaveThePciVendorForm) {
    for (const char* prefix : kv_pci_vendor_prefixes) {
        std::string p = prefix;
        // "PCI\VEN_" has 8 characters and 4 hex digits follow, which makes 12. The assertion
        // leaves the test on a shorter string, for which substr(8) below could throw.
        ASSERT_EQ(p.size(), 12u) << p;
        EXPECT_EQ(p.substr(0, 8), "PCI\\VEN_");
        // isxdigit is undefined for negative values, hence the cast below.
        for (char c : p.substr(8))
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << p;
    }
}

} // namespace
