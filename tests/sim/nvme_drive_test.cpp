// The NVMe drive model on its own: identify data at the published offsets, the
// firmware state machine, features, logs, faults and the machine-file object.
#include <gtest/gtest.h>

#include "nvme_test_util.h"

using namespace nvmetest;
using kvsim::json;
using kvsim::NvmeDrive;

namespace {

// Sends Identify (06h) with CNS 1, the controller structure, and hands back the whole 4096 bytes.
// The buffer starts as EEh, so a byte the drive left unwritten shows up as EEh and not as a
// plausible zero. The check is EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
std::vector<uint8_t> identify(NvmeDrive& d) {
    std::vector<uint8_t> buf(4096, 0xEE);
    auto c = run(d, 0x06, 1, 0, buf.data(), 4096);
    EXPECT_TRUE(c.ok());
    return buf;
}

TEST(NvmeDrive, IdentifyControllerFieldsAtTheirOffsets) {
    struct Case {
        json cfg;
        // FRMW holds "slot 1 read-only" in bit 0, the slot count in bits 3:1 and activation
        // without reset in bit 4. Three slots give 3 << 1 = 06h; the second row gives 1 | 4 << 1 |
        // 10h = 19h, where bit 4 comes with immediate activation alone.
        uint8_t frmw, apsta, fwug;
        std::string cid; // bytes 3126..3133
    } cases[] = {
        {json::object(), 0x06, 1, 1, std::string(8, '\0')},
        {{{"slot1_read_only", true},
          {"slot_count", 4},
          {"activation", "immediate"},
          {"fwug", 3},
          {"component_id", "CID1234"}},
         0x19,
         1,
         3,
         "CID1234 "},
        {{{"slot_count", 1},
          {"apst_supported", false},
          {"activation_without_reset", false},
          {"fwug", 255}},
         0x02,
         0,
         255,
         std::string(8, '\0')},
    };
    for (auto& k : cases) {
        NvmeDrive d(drive_json(k.cfg));
        auto id = identify(d);
        SCOPED_TRACE(k.cfg.dump());
        // Identify strings have a fixed width, are padded with spaces and carry no terminator:
        // SN0001 fills 6 of its 20 bytes and the other 14 must be spaces. The component id is
        // padded the same way, but a drive without one reports zero bytes.
        EXPECT_EQ(text(id, 4, 20), "SN0001              ");
        EXPECT_EQ(text(id, 24, 40),
                  std::string(kModel) + std::string(40 - std::strlen(kModel), ' '));
        EXPECT_EQ(text(id, 64, 8), "KV010000");
        EXPECT_EQ(id[260], k.frmw);
        EXPECT_EQ(id[265], k.apsta);
        EXPECT_EQ(id[319], k.fwug);
        EXPECT_EQ(text(id, 3126, 8), k.cid);
        EXPECT_EQ(id[256] & 0x04, 0x04); // firmware commands supported
        // LPA: extended data (NUMDU, offset) yes; Commands Supported and Effects no.
        EXPECT_EQ(id[261], 0x04);
    }
}

TEST(NvmeDrive, IdentifyNamespaceAndUnknownCns) {
    NvmeDrive d(drive_json({{"namespace_blocks", 1000}, {"eui64", "0025385a71b10b1a"}}));
    std::vector<uint8_t> ns(4096, 0);
    ASSERT_TRUE(run(d, 0x06, 0, 0, ns.data(), 4096, 1).ok());
    EXPECT_EQ(get32(ns, 0), 1000u);
    // The EUI-64 takes bytes 120 to 127 with the most significant byte first, unlike the
    // little-endian block count at byte 0. The text therefore reads off in order: 00h, 25h at the
    // front and 1Ah at the end.
    EXPECT_EQ(ns[120], 0x00);
    EXPECT_EQ(ns[121], 0x25);
    EXPECT_EQ(ns[127], 0x1A);
    // These status values carry the status code type above the code: 0x000B is generic status 0Bh,
    // while 0x107 in later tests is type 1, command specific, code 07h.
    EXPECT_EQ(status_of(run(d, 0x06, 0, 0, ns.data(), 4096, 2)), 0x000B); // invalid namespace
    EXPECT_EQ(status_of(run(d, 0x06, 5, 0, ns.data(), 4096)), 0x0002);    // invalid field
}

// Commit outcomes by activation timing and commit action: the status, and the
// running revision right after the commit, after a controller reset and after a
// power cycle. Actions 1 and 2 never run an image at the commit itself, whatever the
// drive could do; only action 3, offered with FRMW bit 4, does.
TEST(NvmeDrive, CommitByTimingAndAction) {
    struct Case {
        const char* timing;
        bool without_reset;
        uint8_t ca;
        // 10Bh, 110h and 111h are not refusals: the image is stored and waits for a stronger event
        // than the commit. 002h means that nothing was stored.
        uint16_t status;
        // Revisions seen in this order on one drive, so each column includes the effect of the
        // events before it.
        const char *now, *after_reset, *after_power;
    } cases[] = {
        {"immediate", true, 1, 0x000, "KV010000", "KV020000", "KV020000"},
        {"immediate", true, 3, 0x000, "KV020000", "KV020000", "KV020000"},
        {"immediate", false, 3, 0x002, "KV010000", "KV010000", "KV010000"},
        {"reset", false, 1, 0x000, "KV010000", "KV020000", "KV020000"},
        {"reset", true, 3, 0x111, "KV010000", "KV020000", "KV020000"},
        {"reset", false, 3, 0x002, "KV010000", "KV010000", "KV010000"},
        {"power_cycle", false, 1, 0x10B, "KV010000", "KV010000", "KV020000"},
        {"power_cycle", true, 3, 0x10B, "KV010000", "KV010000", "KV020000"},
        {"subsystem_reset", false, 1, 0x110, "KV010000", "KV010000", "KV020000"},
        {"subsystem_reset", true, 3, 0x110, "KV010000", "KV010000", "KV020000"},
        {"reset", false, 0, 0x000, "KV010000", "KV010000", "KV010000"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(std::string(k.timing) + " ca " + std::to_string(k.ca));
        NvmeDrive d(
            drive_json({{"activation", k.timing}, {"activation_without_reset", k.without_reset}}));
        download(d, image_for(kModel, "KV020000"));
        // Firmware Commit takes the slot in CDW10 bits 2:0 and the action in bits 5:3, so slot 2
        // with action 1 is 0Ah and with action 3 is 1Ah.
        EXPECT_EQ(status_of(run(d, 0x10, 2u | (uint32_t{k.ca} << 3))), k.status);
        EXPECT_EQ(d.firmware_revision(), k.now);
        {
            // The tests hold the drive's mutex around direct calls of controller_reset and
            // execute, and call power_cycle without it. The inner scope drops the lock before the
            // checks go on.
            std::lock_guard<std::mutex> g(d.mutex);
            d.controller_reset();
        }
        EXPECT_EQ(d.firmware_revision(), k.after_reset);
        d.power_cycle();
        EXPECT_EQ(d.firmware_revision(), k.after_power);
        // Any outcome but 002h leaves the image in slot 2, which is index 1 in slots(). Action 0
        // is the row to watch: the slot holds KV020000, yet even the power cycle keeps KV010000
        // running, because storing an image does not select it.
        bool written = k.status == 0 || k.status == 0x111 || k.status == 0x10B || k.status == 0x110;
        EXPECT_EQ(d.slots()[1].revision, written ? "KV020000" : "");
    }
}

// MDTS (identify byte 77): 2^MDTS pages of 4 KiB, 0 for no limit. A command that
// states a longer transfer fails with Invalid Field before it does anything.
TEST(NvmeDrive, TransfersLongerThanMdtsAreRefused) {
    struct Case {
        const char* what;
        // The default needs its own marker because 0 is a real setting, "no limit". With -1 the
        // key stays out of the configuration.
        int mdts; // -1: the default
        uint8_t opcode;
        uint32_t bytes; // the transfer the command states
        uint16_t status;
    } cases[] = {
        {"default limit 128 KiB, download at it", -1, 0x11, 128u << 10, 0x000},
        {"default limit, download one dword over", -1, 0x11, (128u << 10) + 4, 0x002},
        {"8 KiB, download at it", 1, 0x11, 8192, 0x000},
        {"8 KiB, download over", 1, 0x11, 12288, 0x002},
        {"8 KiB, log page over", 1, 0x02, 16384, 0x002},
        {"no limit, identify", 0, 0x06, 4096, 0x000},
        {"no limit, 1 MiB download", 0, 0x11, 1u << 20, 0x000},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        json cfg = json::object();
        if (k.mdts >= 0)
            cfg["mdts"] = k.mdts;
        NvmeDrive d(drive_json(cfg));
        std::vector<uint8_t> buf(k.bytes, 0);
        // Dword counts in these commands are zero-based: 8192 bytes are 2048 dwords, stated as
        // 2047.
        uint32_t numd = k.bytes / 4 - 1;
        kvsim::NvmeCompletion c;
        // Each command states its length in its own way. Firmware download has the whole count in
        // CDW10; Get Log Page splits it, the low 16 bits in CDW10 bits 31:16 and the rest in
        // CDW11. Identify has no length field, its transfer is 4096 bytes.
        if (k.opcode == 0x11)
            c = run(d, 0x11, numd, 0, buf.data(), k.bytes);
        else if (k.opcode == 0x02)
            c = run(d, 0x02, 0x02u | (numd & 0xFFFF) << 16, numd >> 16, buf.data(), k.bytes,
                    0xFFFFFFFF);
        else
            c = run(d, 0x06, 1, 0, buf.data(), k.bytes);
        EXPECT_EQ(status_of(c), k.status);
        // The staged size tells whether a refused download had a side effect: it must be the full
        // chunk or nothing.
        if (k.opcode == 0x11) {
            EXPECT_EQ(d.staged().size(), k.status == 0 ? k.bytes : 0u);
        }
        // The default of 5 gives 4096 << 5 = 131072 bytes, the 128 KiB of the first two rows; a
        // setting of 1 gives 8192.
        EXPECT_EQ(identify(d)[77], k.mdts >= 0 ? k.mdts : 5);
    }
}

// FWUG (identify byte 319, 4 KiB units; 0 and FFh: no restriction): a chunk must start
// on a granule, and only the image's last chunk may end inside one.
TEST(NvmeDrive, DownloadChunksFollowTheUpdateGranularity) {
    // Offset and length are in bytes here and become dwords when the command is built, so both
    // must be multiples of 4.
    struct Chunk {
        uint32_t offset, length;
        uint16_t status;
    };
    struct Case {
        const char* what;
        int fwug;
        // The chunks go to one drive in this order, so what a chunk does depends on those before
        // it. With fwug 2 a granule is 8192 bytes: a first chunk of 4096 ends inside one, the
        // chunk at 8192 is aligned and accepted, and only the commit reports the spoiled image.
        std::vector<Chunk> chunks;
        // Commit action 3 afterwards (any bytes are a valid image here): a refused chunk
        // staged nothing, while a chunk after a short one spoiled the image.
        uint16_t commit;
    } cases[] = {
        {"a 4352-byte image in one chunk", 1, {{0, 4352, 0}}, 0x000},
        {"whole granules, then a short last chunk", 1, {{0, 8192, 0}, {8192, 256, 0}}, 0x000},
        {"a chunk off a granule", 1, {{0, 2048, 0}, {2048, 2048, 0x002}}, 0x000},
        {"a chunk after a short one", 2, {{0, 4096, 0}, {8192, 4096, 0}}, 0x107},
        {"8 KiB granules, 4 KiB offset", 2, {{0, 8192, 0}, {4096, 4096, 0x002}}, 0x000},
        {"no restriction (FFh)", 255, {{0, 2048, 0}, {2048, 2400, 0}}, 0x000},
        {"no information (0)", 0, {{0, 2048, 0}, {2048, 2400, 0}}, 0x000},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        // accept_any_revision takes the content of the image out of the question, so the commit
        // can fail only through the way the chunks were staged.
        NvmeDrive d(drive_json(
            {{"activation", "immediate"}, {"fwug", k.fwug}, {"accept_any_revision", "KV020000"}}));
        // Must reach past the end of the furthest chunk, 8192 + 4096 = 12288, because each chunk
        // is read from the buffer at its own offset.
        std::vector<uint8_t> img(16384, 0x5A);
        // CDW10 is the zero-based dword count and CDW11 the dword offset: 256 bytes at 8192 are
        // sent as 63 and 2048.
        for (auto& c : k.chunks)
            EXPECT_EQ(status_of(run(d, 0x11, c.length / 4 - 1, c.offset / 4, img.data() + c.offset,
                                    c.length)),
                      c.status)
                << "chunk at " << c.offset;
        EXPECT_EQ(status_of(run(d, 0x10, 2u | (3u << 3))), k.commit);
        EXPECT_EQ(d.firmware_revision(), k.commit == 0 ? "KV020000" : "KV010000");
    }
}

// Logs 01h, 02h and 03h define no log specific field (CDW10 bits 11:8).
// A bit set where the command has a reserved field is refused with Invalid Field in
// Command before the drive acts on it; the same command with that dword 0 is taken.
TEST(NvmeDrive, ReservedBitsOfTheCommandsAreRefused) {
    struct Case {
        const char* what;
        uint8_t opcode;
        bool admin;
        int dword; // 10 to 15
        // ORed into the valid command, so each value must hit reserved bits alone. For Set
        // Features that is bit 30 and not bit 31, which is the save bit; for Get Features bit 11,
        // just above the select field in bits 10:8.
        uint32_t bits;
    } cases[] = {
        {"identify, CDW10 bits 15:8", 0x06, true, 10, 0x0100},
        {"identify, CDW12", 0x06, true, 12, 1},
        {"identify, CDW14 above the UUID index", 0x06, true, 14, 0x80},
        {"identify, CDW15", 0x06, true, 15, 0x80000000u},
        {"get features, CDW10 bits 31:11", 0x0A, true, 10, 0x0800},
        {"get features, CDW13", 0x0A, true, 13, 4},
        {"set features, CDW10 bits 30:8", 0x09, true, 10, 0x40000000u},
        {"firmware commit, CDW10 bits 30:6", 0x10, true, 10, 0x40},
        {"firmware commit, CDW11", 0x10, true, 11, 1},
        {"firmware download, CDW12", 0x11, true, 12, 1},
        {"firmware download, CDW15", 0x11, true, 15, 1},
        {"get log page, CDW15", 0x02, true, 15, 1},
        {"flush, CDW10", 0x00, false, 10, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        NvmeDrive d(drive_json({{"activation", "immediate"}}));
        std::vector<uint8_t> buf(4096, 0);
        kvsim::NvmeCommand c;
        c.opcode = k.opcode;
        c.admin = k.admin;
        // Flush is the one I/O command in the table and addresses namespace 1; the admin commands
        // use 0, apart from the log page below.
        c.nsid = k.admin ? 0 : 1;
        // A valid form of each command: identify controller, APST, a one-dword chunk at 0,
        // commit slot 2 with action 1, the firmware slot log of one dword.
        c.cdw10 = k.opcode == 0x06   ? 1
                  : k.opcode == 0x0A ? 0x0C
                  : k.opcode == 0x09 ? 0x0C
                  : k.opcode == 0x10 ? 0x0A
                  : k.opcode == 0x02 ? 0x03
                                     : 0;
        if (k.opcode == 0x02)
            c.nsid = 0xFFFFFFFFu;
        // Commit and flush transfer no data, so they get neither a buffer nor a length.
        const bool with_data = k.opcode == 0x06 || k.opcode == 0x0A || k.opcode == 0x09 ||
                               k.opcode == 0x11 || k.opcode == 0x02;
        c.data = with_data ? buf.data() : nullptr;
        // The length has to agree with the command: 4096 for identify, one dword where CDW10
        // states a count of 0, and below it 256 for the APST table of the two feature commands.
        c.data_len = k.opcode == 0x06 ? 4096 : k.opcode == 0x11 || k.opcode == 0x02 ? 4 : 0;
        if (k.opcode == 0x0A || k.opcode == 0x09)
            c.data_len = 256;
        // The unmarked command runs first, on the same drive, to show that the marked bits alone
        // cause the refusal.
        kvsim::NvmeCompletion plain;
        {
            std::lock_guard<std::mutex> g(d.mutex);
            plain = d.execute(c);
        }
        // The pointers let a row name its dword by number: 14 picks index 4, which is CDW14. The
        // change is made in c itself, so everything else stays as it was in the first run.
        uint32_t* dw[] = {&c.cdw10, &c.cdw11, &c.cdw12, &c.cdw13, &c.cdw14, &c.cdw15};
        *dw[k.dword - 10] |= k.bits;
        kvsim::NvmeCompletion marked;
        {
            std::lock_guard<std::mutex> g(d.mutex);
            marked = d.execute(c);
        }
        // Success is not required here, only the absence of 002h: the plain commit has no staged
        // image and fails for that reason with another status.
        EXPECT_NE(status_of(plain), 0x002);
        EXPECT_EQ(status_of(marked), 0x002);
        EXPECT_EQ(marked.transferred, 0u);
    }
    // Vendor commands carry whatever the vendor defines.
    kvsim::NvmeCommand vendor;
    // C1h lies in the admin range C0h to FFh that NVMe leaves to vendors. The check is called
    // directly, so no drive has to know the opcode.
    vendor.opcode = 0xC1;
    vendor.cdw12 = vendor.cdw15 = 0xFFFFFFFFu;
    EXPECT_TRUE(kvsim::nvme_reserved_bits_clear(vendor));
}

TEST(NvmeDrive, LogSpecificFieldOnALogThatDefinesNoneIsRefused) {
    struct Case {
        uint8_t lid, lsp;
        uint16_t status;
    } cases[] = {
        {0x03, 0x1, 0x002}, {0x03, 0xF, 0x002}, {0x02, 0x1, 0x002},
        {0x01, 0x2, 0x002}, {0x03, 0x0, 0x000}, {0x02, 0x0, 0x000},
    };
    // One drive serves all rows, so the accepted reads at the end also show that the refusals
    // before them left it working.
    NvmeDrive d(drive_json());
    for (auto& k : cases) {
        // 64 bytes are 16 dwords, hence the 15 in CDW10 bits 31:16; log 03h with field 1 becomes
        // F0103h.
        std::vector<uint8_t> log(64, 0xEE);
        auto c =
            run(d, 0x02, k.lid | uint32_t{k.lsp} << 8 | 15u << 16, 0, log.data(), 64, 0xFFFFFFFF);
        EXPECT_EQ(status_of(c), k.status) << "log " << int(k.lid) << " lsp " << int(k.lsp);
        EXPECT_EQ(c.transferred, k.status == 0 ? 64u : 0u);
    }
}

TEST(NvmeDrive, BadImagesAreRefusedAndTheOldFirmwareKeepsRunning) {
    // The last argument lists the revisions the image may replace. The drive runs KV010000, which
    // KV01* matches and the KV03* of the second row does not.
    auto good = image_for(kModel, "KV020000", {"KV01*"});
    auto corrupt = good;
    // Inverts one byte near the end, so the length and the start of the image still look right and
    // the checksum has to catch it.
    corrupt[corrupt.size() - 10] ^= 0xFF;
    std::vector<uint8_t> short_image(good.begin(), good.begin() + 4096);
    struct Case {
        const char* what;
        // The overlapping row sends bytes 2048 to 4095 twice, the gap row never sends 4096 to
        // 8191. The good image must be longer than 8192 bytes for the gap row to have a second
        // chunk.
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> chunks; // byte offset, bytes
    } cases[] = {
        {"wrong model", {{0, image_for("OTHER MODEL", "KV020000")}}},
        {"not over this revision", {{0, image_for(kModel, "KV020000", {"KV03*"})}}},
        {"checksum", {{0, corrupt}}},
        {"short image", {{0, short_image}}},
        {"overlapping chunk",
         {{0, {good.begin(), good.begin() + 4096}}, {2048, {good.begin() + 2048, good.end()}}}},
        {"gap",
         {{0, {good.begin(), good.begin() + 4096}}, {8192, {good.begin() + 8192, good.end()}}}},
        {"nothing staged", {}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        // No update granularity, so that the overlap is the drive's only objection.
        NvmeDrive d(drive_json({{"activation", "immediate"}, {"fwug", 255}}));
        for (auto& [off, bytes] : k.chunks) {
            auto b = bytes;
            // Downloads count whole dwords, so a tail of odd length is filled with zeros: 4097
            // bytes become 4100.
            while (b.size() % 4)
                b.push_back(0);
            // Every chunk has to be accepted, even a wrong one: the drive judges the image as a
            // whole at the commit.
            ASSERT_TRUE(run(d, 0x11, static_cast<uint32_t>(b.size() / 4 - 1), off / 4, b.data(),
                            static_cast<uint32_t>(b.size()))
                            .ok());
        }
        EXPECT_EQ(status_of(run(d, 0x10, 2u | (1u << 3))), 0x107); // invalid firmware image
        EXPECT_EQ(d.firmware_revision(), "KV010000");
        EXPECT_EQ(d.active_slot(), 1);
        EXPECT_EQ(d.slots()[1].revision, "");
        EXPECT_TRUE(d.staged().empty()); // the commit consumed the staging
    }
    // The same drive takes the good image afterwards.
    NvmeDrive d(drive_json({{"activation", "immediate"}}));
    download(d, good, 8192);
    // The division rounds up to count a short last chunk: 20000 bytes would give 28191 / 8192 = 3.
    EXPECT_EQ(d.staged_chunks().size(), (good.size() + 8191) / 8192);
    EXPECT_TRUE(run(d, 0x10, 2u | (3u << 3)).ok());
    EXPECT_EQ(d.firmware_revision(), "KV020000");
}

TEST(NvmeDrive, InterruptedDownloadRestartsAtOffsetZero) {
    NvmeDrive d(drive_json({{"activation", "immediate"}}));
    auto img = image_for(kModel, "KV020000");
    run(d, 0x11, 1023, 0, img.data(), 4096); // half an image, then the host starts over
    download(d, img);
    // The second download covers bytes that are already staged. A chunk at offset 0 has to drop
    // the old staging and start afresh; taken as an overlap, it would spoil the image like the
    // chunk at 2048 in the test of bad images.
    EXPECT_TRUE(d.staged_invalid().empty());
    EXPECT_TRUE(run(d, 0x10, 2u | (3u << 3)).ok());
    EXPECT_EQ(d.firmware_revision(), "KV020000");
}

TEST(NvmeDrive, ModelChangingImageAndAcceptAny) {
    NvmeDrive d(drive_json({{"activation", "immediate"}}));
    kvsim::ImageSpec s;
    s.model = kModel;
    s.revision = "KV030000";
    // The image is matched against the model the drive has now, and the new name applies once the
    // image runs. Identify has to follow as well, since a host reads the model there.
    s.new_model = "KORVALE KVN-3000 1TB B";
    download(d, kvsim::make_image(s));
    ASSERT_TRUE(run(d, 0x10, 2u | (3u << 3)).ok());
    EXPECT_EQ(d.model(), "KORVALE KVN-3000 1TB B");
    EXPECT_EQ(text(identify(d), 24, 22), "KORVALE KVN-3000 1TB B");

    NvmeDrive any(drive_json({{"activation", "immediate"}, {"accept_any_revision", "KV099999"}}));
    // 4096 equal bytes that do not form an image. They pass because of accept_any_revision, which
    // also supplies the revision reported afterwards.
    std::vector<uint8_t> junk(4096, 0x5A);
    download(any, junk);
    ASSERT_TRUE(run(any, 0x10, 2u | (3u << 3)).ok());
    EXPECT_EQ(any.firmware_revision(), "KV099999");
}

TEST(NvmeDrive, CommitSlotChecks) {
    NvmeDrive d(
        drive_json({{"slot1_read_only", true}, {"slot_count", 2}, {"activation", "immediate"}}));
    download(d, image_for(kModel, "KV020000"));
    // The order matters: these four refusals come first because they need slot 2 to be still empty
    // and the image to be still staged.
    EXPECT_EQ(status_of(run(d, 0x10, 1u | (1u << 3))), 0x106); // read-only slot 1
    EXPECT_EQ(status_of(run(d, 0x10, 3u | (1u << 3))), 0x106); // beyond the slot count
    EXPECT_EQ(status_of(run(d, 0x10, 2u | (2u << 3))), 0x106); // activate an empty slot
    EXPECT_EQ(status_of(run(d, 0x10, 2u | (4u << 3))), 0x002); // boot partition action
    // The failed commits above did not consume the staged image.
    EXPECT_TRUE(run(d, 0x10, 0u | (3u << 3)).ok()); // slot 0: the drive picks slot 2
    EXPECT_EQ(d.active_slot(), 2);
    // Action 2 selects an image already in a slot and needs no download. It waits for the reset
    // even on a drive with immediate activation, and a read-only slot can still be selected.
    EXPECT_TRUE(run(d, 0x10, 1u | (2u << 3)).ok()); // back to the image in slot 1 ...
    EXPECT_EQ(d.firmware_revision(), "KV020000");
    {
        std::lock_guard<std::mutex> g(d.mutex);
        d.controller_reset(); // ... at the next reset
    }
    EXPECT_EQ(d.firmware_revision(), "KV010000");
}

TEST(NvmeDrive, FirmwareSlotLogShowsActiveAndPending) {
    NvmeDrive d(drive_json({{"activation", "reset"}}));
    download(d, image_for(kModel, "KV020000"));
    ASSERT_TRUE(run(d, 0x10, 2u | (1u << 3)).ok());
    std::vector<uint8_t> log(512, 0xEE);
    // 512 bytes: NUMDL 127.
    ASSERT_TRUE(run(d, 0x02, 0x03u | (127u << 16), 0, log.data(), 512, 0xFFFFFFFF).ok());
    // The active slot is in bits 2:0 and the one for the next reset in bits 6:4: 1 | 2 << 4 = 21h.
    EXPECT_EQ(log[0], 0x21); // active 1, next reset 2
    // The revision of slot n is at byte 8 * n. Slot 3 is empty and must read as zeros, which the
    // EEh fill tells apart from bytes never written.
    EXPECT_EQ(text(log, 8, 8), "KV010000");
    EXPECT_EQ(text(log, 16, 8), "KV020000");
    EXPECT_EQ(text(log, 24, 8), std::string(8, '\0'));
    EXPECT_EQ(status_of(run(d, 0x02, 0x7Fu | (127u << 16), 0, log.data(), 512)),
              0x109); // no such log
}

TEST(NvmeDrive, ApstFeature) {
    NvmeDrive d(drive_json());
    std::vector<uint8_t> table(256, 0);
    auto c = run(d, 0x0A, 0x0C, 0, table.data(), 256);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.dw0, 1u); // APSTE
    EXPECT_EQ(c.transferred, 256u);
    // The table was zeroed before the call, so a nonzero first entry must come from the drive.
    EXPECT_NE(get32(table, 0), 0u);

    std::vector<uint8_t> zeros(256, 0);
    // CDW11 is 0, which clears the enable bit, and the zero table replaces the default one; both
    // are read back below.
    ASSERT_TRUE(run(d, 0x09, 0x0C, 0, zeros.data(), 256).ok());
    c = run(d, 0x0A, 0x0C, 0, table.data(), 256);
    EXPECT_EQ(c.dw0, 0u);
    EXPECT_EQ(table, zeros);
    NvmeDrive back(d.to_json()); // the changed table is written back
    EXPECT_EQ(back.apst_data(), zeros);
    EXPECT_FALSE(back.apst_enabled());
    EXPECT_EQ(status_of(run(d, 0x09, 0x8000000Cu, 1, zeros.data(), 256)), 0x10D); // not saveable

    NvmeDrive none(drive_json({{"apst_supported", false}}));
    EXPECT_EQ(status_of(run(none, 0x0A, 0x0C, 0, table.data(), 256)), 0x002);
}

TEST(NvmeDrive, TemperatureThresholdFeature) {
    NvmeDrive d(drive_json());
    // 157h is 343 kelvin, about 70 degrees Celsius.
    EXPECT_EQ(run(d, 0x0A, 0x04, 0).dw0, 0x157u);
    ASSERT_TRUE(run(d, 0x09, 0x04, 0x155).ok());
    // Bits 15:0 hold the temperature, 19:16 the sensor and 21:20 the kind of threshold, 0 for over
    // and 1 for under. The two reads below show that over and under are stored apart.
    ASSERT_TRUE(run(d, 0x09, 0x04, 0x100000u | 250).ok()); // under threshold
    EXPECT_EQ(run(d, 0x0A, 0x04, 0).dw0, 0x155u);
    EXPECT_EQ(run(d, 0x0A, 0x04, 0x100000u).dw0, 250u);
    EXPECT_EQ(status_of(run(d, 0x09, 0x04, 0x50000u | 300)), 0x002);  // no sensor 5
    EXPECT_EQ(status_of(run(d, 0x09, 0x04, 0x200000u | 300)), 0x002); // THSEL 2
}

TEST(NvmeDrive, SecurityAndFlushAreAnswered) {
    NvmeDrive d(drive_json({{"security_protocols", {0xEF}}}));
    std::vector<uint8_t> list(16, 0xEE);
    // Security Receive for protocol 00h returns the list of supported protocols: a big-endian
    // length in bytes 6 and 7, then one byte for each. Length 2 stands for 00h itself and EFh.
    auto c = run(d, 0x82, 0, 16, list.data(), 16);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(list[7], 2);
    EXPECT_EQ(list[8], 0x00);
    EXPECT_EQ(list[9], 0xEF);
    std::vector<uint8_t> payload = {1, 2, 3, 4};
    // The protocol number is in CDW10 bits 31:24. The model gives back on receive what was sent,
    // and 01h is refused below because it is not in the configured list.
    EXPECT_TRUE(run(d, 0x81, 0xEF000000u, 4, payload.data(), 4).ok());
    std::vector<uint8_t> back(4, 0);
    EXPECT_TRUE(run(d, 0x82, 0xEF000000u, 4, back.data(), 4).ok());
    EXPECT_EQ(back, payload);
    EXPECT_EQ(status_of(run(d, 0x81, 0x01000000u, 4, payload.data(), 4)), 0x002);

    // Flush goes to an I/O queue, so the command is built by hand with admin off and executed
    // directly under the lock.
    kvsim::NvmeCommand flush;
    flush.admin = false;
    flush.opcode = 0x00;
    flush.nsid = 1;
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_TRUE(d.execute(flush).ok());
    EXPECT_EQ(d.flush_count(), 1u);
    flush.opcode = 0x01;
    EXPECT_EQ(status_of(d.execute(flush)), 0x001);
}

TEST(NvmeDrive, FaultsShowWhereSet) {
    NvmeDrive nth(drive_json({{"faults", {{"fail_nth", 2}}}}));
    // The count covers commands of any kind, and only the second one fails; the third shows that
    // the fault does not stick.
    EXPECT_TRUE(run(nth, 0x0A, 0x04).ok());
    EXPECT_EQ(status_of(run(nth, 0x0A, 0x04)), 0x006); // internal error by default
    EXPECT_TRUE(run(nth, 0x0A, 0x04).ok());

    NvmeDrive op(drive_json({{"faults", {{"fail_opcode", 0x11}, {"error_status", 0x0107}}}}));
    auto img = image_for(kModel, "KV020000");
    EXPECT_EQ(status_of(run(op, 0x11, 1023, 0, img.data(), 4096)), 0x107);
    // The fault strikes before the command has an effect, so a failed download leaves nothing
    // behind.
    EXPECT_TRUE(op.staged().empty());
    EXPECT_TRUE(run(op, 0x0A, 0x04).ok());

    NvmeDrive gone(drive_json({{"faults", {{"disappear_after", 1}}}}));
    EXPECT_TRUE(run(gone, 0x0A, 0x04).ok());
    // Once gone, the drive stays gone, whatever the opcode.
    EXPECT_TRUE(run(gone, 0x0A, 0x04).gone);
    EXPECT_TRUE(run(gone, 0x06, 1).gone);

    NvmeDrive zero(drive_json({{"faults", {{"zero_identify", true}}}}));
    // The command itself succeeds, as identify checks, and the EEh fill proves that the zeros were
    // written.
    EXPECT_EQ(identify(zero), std::vector<uint8_t>(4096, 0));
}

TEST(NvmeDrive, MachineFileErrorsNameTheField) {
    struct Case {
        json cfg;
        // A part of the expected message is enough, so several rows name just the field and the
        // start of the reason.
        const char* message;
    } cases[] = {
        {{{"colour", "red"}}, "drive: unknown field \"colour\""},
        {{{"model", std::string(41, 'M')}}, "drive.model: longer than 40"},
        {{{"activation", "later"}}, "drive.activation: expected"},
        {{{"slot_count", 8}}, "drive.slot_count: must be from 1 to 7"},
        {{{"pending_slot", 2}}, "drive.pending_slot: names a slot without an image"},
        {{{"eui64", "12345"}}, "drive.eui64: expected 16 hexadecimal digits"},
        {{{"faults", {{"fail_nth", "x"}}}}, "faults.fail_nth"},
        {{{"staged_hex", "abc"}}, "drive.staged_hex"},
        {{{"model", ""}}, "drive.model: must not be empty"},
        {{{"slots", {{"revision", "KV1"}}}}, "drive.slots: expected a list of slots"},
        {{{"slot_count", 1}, {"slots", {nullptr, nullptr}}},
         "drive.slots: has more entries than slot_count"},
        {{{"slots", {{{"revision", "KV1"}, {"colour", "red"}}}}},
         "drive.slots[0]: unknown field \"colour\""},
        {{{"security_protocols", {0}}}, "drive.security_protocols: protocols are numbers"},
        {{{"mdts", 17}}, "drive.mdts: must be at most 16"},
        {{{"fwug", -1}}, "drive.fwug: expected a number"},
        {{{"apst_data_hex", "00"}}, "drive.apst_data_hex: expected 256 bytes"},
        {{{"activation", "subsystem"}},
         "drive.activation: expected \"immediate\", \"reset\", \"power_cycle\" or "
         "\"subsystem_reset\""},
    };
    for (auto& k : cases) {
        // Only MachineError counts as a refusal; an exception of another type leaves the loop and
        // fails the test.
        try {
            NvmeDrive d(drive_json(k.cfg));
            ADD_FAILURE() << "accepted " << k.cfg.dump();
        } catch (const kvsim::MachineError& e) {
            EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
        }
    }
}

TEST(NvmeDrive, WriteBackKeepsTheFirmwareState) {
    NvmeDrive d(drive_json({{"activation", "power_cycle"}, {"eui64", "0025385A71B10B1A"}}));
    download(d, image_for(kModel, "KV020000"));
    ASSERT_EQ(status_of(run(d, 0x10, 2u | (1u << 3))), 0x10B);
    // A second, unfinished download on top of the pending commit, so that the saved state holds a
    // waiting slot and staged bytes at once.
    std::vector<uint8_t> part(4096, 7);
    run(d, 0x11, 1023, 0, part.data(), 4096);

    NvmeDrive back(d.to_json());
    EXPECT_EQ(back.firmware_revision(), "KV010000");
    EXPECT_EQ(back.pending_slot(), 2);
    EXPECT_EQ(back.staged(), part);
    EXPECT_EQ(back.to_json(), d.to_json());
    // The restored drive has to act on its state and not just repeat it: the power cycle starts
    // the pending image and discards the staging.
    back.power_cycle();
    EXPECT_EQ(back.firmware_revision(), "KV020000");
    EXPECT_TRUE(back.staged().empty());
    EXPECT_NE(d.describe_state().find("pending slot 2 (KV020000) at the next power cycle"),
              std::string::npos);
}

} // namespace
