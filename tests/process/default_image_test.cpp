// Images kvsim makes by default, packed and sent in a packaged silent run to the drives
// of the default machine: the ATA drives (on the in-box AHCI driver and behind Intel
// RST) take them as the NVMe and SAS drives do, and refuse images of the size the
// default once had, which is not a whole number of 512-byte blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "update_fixture.h"

namespace {

using process_run::contains;

class DefaultImage : public process_run::UpdateTest {
  protected:
    DefaultImage() : UpdateTest("kv_default_image_") {}

    // A silent monb package for the default machine's Korvale drives, its images made with
    // `payload` handed to make-image.
    void package(const std::vector<std::string>& payload) {
        auto image = [&](std::vector<std::string> args) {
            args.insert(args.end(), payload.begin(), payload.end());
            kvsim(args);
        };
        image({"make-image", "n800.bin", "--model", "KORVALE KV-N800*", "--revision", "KN800A13",
               "--over", "KN800A12"});
        image({"make-image", "s500.bin", "--model", "KORVALE KV-S500*", "--revision", "KS500B08",
               "--over", "KS500B07"});
        image({"make-image", "x1200.bin", "--model", "KV-X1200*", "--revision", "KX13", "--over",
               "KX12"});
        tool = pack(R"({"strategy": "monb", "customer": "Generic", "silent": true,
            "entries": [
              {"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "n800"},
              {"model": "KORVALE KV-S500 480GB", "old_firmware": "KS500B07", "new_firmware": "KS500B08", "image": "s500"},
              {"model": "KORVALE KV-S500 960GB", "old_firmware": "KS500B07", "new_firmware": "KS500B08", "image": "s500"},
              {"model": "KV-X1200 1.2TB", "old_firmware": "KX12", "new_firmware": "KX13", "image": "x1200"}],
            "images": {"n800": "n800.bin", "s500": "s500.bin", "x1200": "x1200.bin"}})",
                    dir / "kvupdate-default-image");
    }
};

TEST_F(DefaultImage, AtaDrivesTakeTheDefaultImageAndRefuseOneOfPartBlocks) {
    struct Case {
        const char* what;
        std::vector<std::string> payload;
        int exit_code; // Generic silent: 0 success, 2 partial success
        const char* sata_revision;
    } cases[] = {
        {"default size, 4096 bytes", {}, 0, "KS500B08"},
        {"4352 bytes", {"--payload-size", "4096"}, 2, "KS500B07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        package(c.payload);
        kvsim({"init", "machine.json", "--force"});
        EXPECT_EQ(run_again(), c.exit_code) << log;
        const std::string state = show();
        for (const char* sata : {"kv-sata-ahci (ata)", "kv-sata-rst (ata)"})
            EXPECT_TRUE(contains(state, std::string(sata) + ": active " + c.sata_revision))
                << sata << "\n"
                << state;
        // NVMe takes whole dwords and SCSI any size: both sizes reach them.
        EXPECT_TRUE(contains(state, "kv-nvme (nvme): active slot 1 (KN800A13)")) << state;
        EXPECT_TRUE(contains(state, "kv-sas (scsi): active KX13")) << state;
        EXPECT_EQ(contains(log, "image size 4352 is not a multiple of 512 bytes (ATA block)"),
                  c.exit_code != 0)
            << log;
    }
}

} // namespace
