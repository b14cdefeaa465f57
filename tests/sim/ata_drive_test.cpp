// The simulated SATA drive, command by command: identify data at the published
// offsets, the logs, the download microcode state machine with its limits and
// activation timings, SMART logs, faults, and the machine file object.
#include <gtest/gtest.h>

#include "ata_test_util.h"
#include "sim/drives/ata_drive.h"
#include "sim/drives/image.h"

namespace {

using namespace kvsim;
using namespace atatest;

// Returns the 512 bytes whatever the outcome, so a caller that cares about the result must take
// the executed command through out. The buffer starts as EEh rather than zero: bytes the drive
// leaves alone stand out, and the all-zero answer of the zero_identify fault cannot be mistaken
// for an untouched buffer.
std::vector<uint8_t> identify(AtaDrive& d, AtaCommand* out = nullptr) {
    std::vector<uint8_t> buf(512, 0xEE);
    AtaCommand c;
    c.command = 0xEC;
    c.direction = DataDirection::FromDevice;
    c.data = buf.data();
    c.data_len = 512;
    d.execute(c);
    if (out)
        *out = c;
    return buf;
}

AtaCommand read_log(AtaDrive& d, uint8_t log, uint16_t page, uint16_t pages,
                    std::vector<uint8_t>& buf) {
    // A request for zero pages still gets a one-page buffer, so that the abort expected for it
    // comes from the count and not from a missing buffer.
    buf.assign(size_t{pages ? pages : 1u} * 512, 0xEE);
    AtaCommand c;
    c.command = 0x2F;
    c.ext = true;
    c.count = pages;
    // The log address goes in LBA bits 7:0, the low page byte in bits 15:8 and the high page byte
    // in bits 39:32. Log 30h, page 103h becomes 01'0000'0330h; the high byte needs ext, since a
    // 28-bit LBA has no room for it.
    c.lba = log | uint64_t{page & 0xFFu} << 8 | uint64_t{static_cast<uint8_t>(page >> 8)} << 32;
    c.direction = DataDirection::FromDevice;
    c.data = buf.data();
    c.data_len = static_cast<uint32_t>(buf.size());
    d.execute(c);
    return c;
}

TEST(AtaDrive, IdentifyHoldsTheFieldsAtTheirOffsets) {
    AtaDriveConfig cfg;
    cfg.model = "KORVALE KS500 512GB";
    cfg.serial = "KVS123";
    cfg.firmware = "KS01A100";
    cfg.component_id = "CID0042";
    cfg.implementation_level = 4;
    cfg.dm_min_blocks = 2;
    cfg.dm_max_blocks = 0x100;
    auto d = make_drive(cfg);
    AtaCommand c;
    auto id = identify(*d, &c);
    EXPECT_EQ(c.status, 0x50);
    EXPECT_EQ(c.transferred, 512u);
    // Strings: the first character of each pair in the odd byte.
    EXPECT_EQ(id[20], 'V');
    EXPECT_EQ(id[21], 'K');
    EXPECT_EQ(ata_text(id, 20, 20), padded("KVS123", 20));
    EXPECT_EQ(ata_text(id, 46, 8), "KS01A100");
    EXPECT_EQ(ata_text(id, 54, 40), padded("KORVALE KS500 512GB", 40));
    EXPECT_EQ(ata_text(id, 274, 8), "CID0042 ");
    // Byte offsets are twice the word numbers: 284 is word 142, 468 and 470 are words 234 and 235.
    // The two limits are stored in blocks, not bytes.
    EXPECT_EQ(get16(id, 284), 4);
    EXPECT_EQ(get16(id, 468), 2);
    EXPECT_EQ(get16(id, 470), 0x100);
    // Integrity word: signature, and all 512 bytes sum to zero.
    EXPECT_EQ(id[510], 0xA5);
    // The 8-bit sum wraps at 256, so it ends at zero only if byte 511 holds the two's complement
    // of the sum of the 511 bytes before it. A field changed after that byte was computed would
    // break this.
    uint8_t sum = 0;
    for (uint8_t b : id)
        sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
}

// The capability bits follow what the drive offers: word 69 bit 8 DOWNLOAD MICROCODE
// DMA; words 119 and 120 bit 4 subcommand 03h alone (bits 15:14 01b); word 80 the major
// versions ATA/ATAPI-4 to ACS-3; and in log 30h page 03h the Supported Capabilities
// qword at byte 8 (GPL bit 11, DOWNLOAD MICROCODE 14, 48-bit 20, SMART 23, mode 03h
// 3, DOWNLOAD MICROCODE DMA 33, valid 63).
TEST(AtaDrive, CapabilityBitsFollowWhatTheDriveOffers) {
    // These five bits are expected whatever the configuration. The rows add bits 3 and 33 on top
    // and compare the whole qword, so a bit that follows the wrong setting shows up too.
    constexpr uint64_t kAlways = 1ull << 63 | 1ull << 23 | 1ull << 20 | 1ull << 14 | 1ull << 11;
    struct Case {
        bool offsets_immediate, deferred, dma;
        uint16_t word69, word119;
        uint64_t caps;
    } cases[] = {
        {true, true, true, 0x0100, 0x4010, kAlways | 1ull << 3 | 1ull << 33},
        {false, true, true, 0x0100, 0x4000, kAlways | 1ull << 33},
        {true, false, false, 0x0000, 0x4010, kAlways | 1ull << 3},
        {false, false, false, 0x0000, 0x4000, kAlways},
    };
    // The second and third rows set offsets_immediate and deferred to opposite values. Word 119 is
    // 4000h in one and 4010h in the other, so deferred support alone does not raise bit 4.
    for (const Case& k : cases) {
        AtaDriveConfig cfg;
        cfg.dm_offsets_immediate = k.offsets_immediate;
        cfg.dm_offsets_deferred = k.deferred;
        cfg.dm_dma = k.dma;
        auto d = make_drive(cfg);
        auto id = identify(*d);
        EXPECT_EQ(get16(id, 69 * 2), k.word69);
        EXPECT_EQ(get16(id, 119 * 2), k.word119);
        EXPECT_EQ(get16(id, 120 * 2), k.word119);
        EXPECT_EQ(get16(id, 80 * 2), 0x07F0);
        std::vector<uint8_t> page;
        ASSERT_EQ(read_log(*d, 0x30, 3, 1, page).status, 0x50);
        EXPECT_EQ(get64(page, 8), k.caps);
    }
}

// DOWNLOAD MICROCODE DMA (93h) only where word 69 bit 8 offers it.
TEST(AtaDrive, DownloadMicrocodeDmaOnlyWhereOffered) {
    struct Case {
        bool dma;
        uint8_t command;
        uint8_t status;
    } cases[] = {{true, 0x93, 0x50}, {false, 0x93, 0x51}, {false, 0x92, 0x50}};
    for (const Case& k : cases) {
        AtaDriveConfig cfg;
        cfg.dm_dma = k.dma;
        auto d = make_drive(cfg);
        std::vector<uint8_t> chunk(1024, 0x5A);
        // The opcode is replaced after dlmc has filled in the rest, so 92h and 93h go out with the
        // same registers and data. The 5Ah filler is no valid image, which does not matter yet
        // because a deferred segment is only stored.
        auto c = dlmc(0x0E, 2, 0, chunk.data(), 1024);
        c.command = k.command;
        d->execute(c);
        EXPECT_EQ(c.status, k.status) << "dma " << k.dma << " command " << int(k.command);
        EXPECT_EQ(d->firmware_state().staged.size(), k.status == 0x50 ? 1024u : 0u);
    }
}

TEST(AtaDrive, IdentifyNeedsADataInTransfer) {
    auto d = make_drive();
    AtaCommand c;
    c.command = 0xEC;
    d->execute(c);
    EXPECT_EQ(c.status, 0x51);
    EXPECT_EQ(c.error, 0x04);
}

TEST(AtaDrive, LogDirectoryAndCapabilitiesPage) {
    // expected is the qword at byte 16: bits 15:0 the minimum, 31:16 the maximum, 33 the immediate
    // mode, 32 and 34 the two offset modes, 63 valid. The first row gives 1, then 128 (80h) as
    // 0080'0000h, then 5 above that. The last row has a minimum of 16 over a maximum of 8: the
    // page reports the settings as they are.
    struct Case {
        bool offsets_immediate, immediate, deferred;
        uint16_t min, max;
        uint64_t expected;
    } cases[] = {
        {true, false, true, 1, 128, 0x8000'0005'0080'0001ull},
        {false, true, false, 0, 0xFFFF, 0x8000'0002'FFFF'0000ull},
        {false, false, false, 16, 8, 0x8000'0000'0008'0010ull},
    };
    for (const Case& k : cases) {
        AtaDriveConfig cfg;
        cfg.dm_offsets_immediate = k.offsets_immediate;
        cfg.dm_immediate = k.immediate;
        cfg.dm_offsets_deferred = k.deferred;
        cfg.dm_min_blocks = k.min;
        cfg.dm_max_blocks = k.max;
        auto d = make_drive(cfg);
        std::vector<uint8_t> buf;
        auto c = read_log(*d, 0x30, 3, 1, buf);
        ASSERT_EQ(c.status, 0x50);
        EXPECT_EQ(get64(buf, 0) >> 63, 1u);
        EXPECT_EQ(buf[2], 0x03); // page number in the header
        EXPECT_EQ(get64(buf, 16), k.expected);
    }
    auto d = make_drive();
    std::vector<uint8_t> buf;
    ASSERT_EQ(read_log(*d, 0x00, 0, 1, buf).status, 0x50);
    // The directory has one word per log address: word 0 is its version, word 30h the number of
    // pages in that log. Page 0 of log 30h then lists those four pages, a count at byte 8 followed
    // by the page numbers.
    EXPECT_EQ(get16(buf, 0), 1);
    EXPECT_EQ(get16(buf, 0x30 * 2), 4);
    ASSERT_EQ(read_log(*d, 0x30, 0, 1, buf).status, 0x50);
    EXPECT_EQ(buf[8], 4);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 9, buf.begin() + 13),
              (std::vector<uint8_t>{0, 1, 2, 3}));
    // Two pages at once: the copy of IDENTIFY after its header, then page 02h.
    ASSERT_EQ(read_log(*d, 0x30, 1, 2, buf).status, 0x50);
    // Page 01h spends its first 8 bytes on the header, so only 504 bytes of the identify data fit
    // and the last 8 are cut off, the integrity word among them.
    auto id = d->identify_data();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 8, buf.begin() + 512),
              std::vector<uint8_t>(id.begin(), id.begin() + 504));
    EXPECT_EQ(buf[512 + 2], 0x02);
}

TEST(AtaDrive, LogRequestsItCannotServeAreAborted) {
    AtaDriveConfig no_log;
    no_log.id_data_log = false;
    // Each row breaks one rule. Pages 0 to 3 exist, so page 3 with a count of 2 would need page 4;
    // page 103h would pass for page 3 if the drive looked at the low byte alone.
    struct Case {
        bool with_log;
        uint8_t log;
        uint16_t page, pages;
    } cases[] = {
        {false, 0x30, 3, 1},    // no IDENTIFY DEVICE data log
        {true, 0x30, 4, 1},     // a page it does not have
        {true, 0x30, 3, 2},     // running past the last page
        {true, 0x30, 3, 0},     // no pages
        {true, 0x13, 0, 1},     // a log it does not have
        {true, 0x30, 0x103, 1}, // page number bits 15:8 count
        {true, 0x00, 1, 1},     // the directory has one page
    };
    for (const Case& k : cases) {
        auto d = make_drive(k.with_log ? AtaDriveConfig{} : no_log);
        std::vector<uint8_t> buf;
        auto c = read_log(*d, k.log, k.page, k.pages, buf);
        EXPECT_EQ(c.status, 0x51) << int(k.log) << " page " << k.page;
        EXPECT_EQ(c.error, 0x04);
    }
    auto d = make_drive(no_log);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read_log(*d, 0, 0, 1, buf).status, 0x50);
    EXPECT_EQ(get16(buf, 0x30 * 2), 0);
}

// Expected state after two events, in the order the test sends them: activation, then a reset. The
// power cycle that follows needs no field, since after it the new firmware runs under each timing.
struct Timing {
    ActivationTiming activation;
    bool runs_after_activate, runs_after_reset;
};

TEST(AtaDrive, DeferredDownloadRunsPerActivationTiming) {
    Timing cases[] = {
        {ActivationTiming::Immediate, true, true},
        {ActivationTiming::Reset, false, true},
        {ActivationTiming::PowerCycle, false, false},
    };
    for (const Timing& k : cases) {
        AtaDriveConfig cfg;
        cfg.activation = k.activation;
        auto d = make_drive(cfg);
        auto r = download(*d, good_image("KS01A200"), 0x0E, 4);
        ASSERT_EQ(r.status, 0x50);
        auto st = d->firmware_state();
        EXPECT_EQ(st.revision, "KS01A100") << "a deferred download does not run yet";
        EXPECT_EQ(st.staged.size(), blocks_of(good_image()).size());
        ASSERT_EQ(activate(*d).status, 0x50);
        EXPECT_EQ(d->firmware_state().revision, k.runs_after_activate ? "KS01A200" : "KS01A100");
        // Activation takes the image out of staging even if it does not run yet: it becomes the
        // pending one, which the reset or power cycle later puts into effect.
        EXPECT_TRUE(d->firmware_state().staged.empty());
        // The reset has to come before the power cycle; the power cycle applies a pending image
        // whatever the timing and would hide the difference between Reset and PowerCycle.
        d->reset();
        EXPECT_EQ(d->firmware_state().revision, k.runs_after_reset ? "KS01A200" : "KS01A100");
        d->power_cycle();
        EXPECT_EQ(d->firmware_state().revision, "KS01A200");
        EXPECT_FALSE(d->firmware_state().pending.has_value());
        EXPECT_EQ(ata_text(identify(*d), 46, 8), "KS01A200");
    }
}

TEST(AtaDrive, BadImagesAreRefusedAndTheOldFirmwareKeepsRunning) {
    auto good = good_image();
    auto bad_checksum = good;
    bad_checksum[300] ^= 0xFF;
    auto short_image = good;
    short_image.resize(1024);
    // The reasons expected below tell what the first two fields do: a model pattern the drive must
    // match, and the revisions the image may be installed over. KS900* does not match the default
    // model; KS00A900 is not the running KS01A100.
    ImageSpec other_model{"KORVALE KS900*", {"KS01A100"}, "KS01A200", "", 4096};
    ImageSpec other_revision{"KORVALE KS500*", {"KS00A900"}, "KS01A200", "", 4096};
    struct Case {
        std::vector<uint8_t> image;
        std::string reason;
    } cases[] = {
        {bad_checksum, "checksum"},
        {short_image, "short image"},
        {make_image(other_model), "wrong model"},
        {make_image(other_revision), "not applicable over revision KS01A100"},
        {std::vector<uint8_t>(2048, 0x5A), "bad magic"},
    };
    for (const Case& k : cases) {
        auto d = make_drive();
        // The download succeeds for each bad image, since 0Eh only stores the blocks. The image is
        // judged at activation, so the refusal has to be looked for there.
        ASSERT_EQ(download(*d, k.image, 0x0E, 2).status, 0x50);
        auto r = activate(*d);
        EXPECT_EQ(r.status, 0x51) << k.reason;
        EXPECT_EQ(r.error, 0x04);
        auto st = d->firmware_state();
        EXPECT_EQ(st.revision, "KS01A100");
        EXPECT_EQ(st.last_rejection, k.reason);
        EXPECT_FALSE(st.pending.has_value());
        EXPECT_EQ(st.activations, 0u);
    }
}

TEST(AtaDrive, ImmediateDownloadActivatesWhenTheLastBlockArrives) {
    auto d = make_drive();
    auto image = blocks_of(good_image("KS01A300", 4096, "KORVALE KS500 1TB"));
    // 4096 bytes of payload come out as 4608 bytes, or 9 blocks. The split below depends on it: 8
    // blocks at offset 0, then 1 block at block offset 8, which is byte 4096.
    ASSERT_EQ(image.size(), 4608u);
    // All but the last block: more is expected (count 01h), nothing runs yet.
    auto c = dlmc(0x03, 8, 0, image.data(), 4096);
    d->execute(c);
    EXPECT_EQ(c.status, 0x50);
    EXPECT_EQ(c.out_count, 0x01);
    EXPECT_EQ(d->firmware_state().revision, "KS01A100");
    // Nothing in this request marks it as the last segment; the drive has to tell from what it
    // holds. The returned count of 02h in place of 01h reports that the image was complete and
    // applied.
    c = dlmc(0x03, 1, 8, image.data() + 4096, 512);
    d->execute(c);
    EXPECT_EQ(c.status, 0x50);
    EXPECT_EQ(c.out_count, 0x02);
    auto st = d->firmware_state();
    EXPECT_EQ(st.revision, "KS01A300");
    EXPECT_EQ(st.model, "KORVALE KS500 1TB");
    EXPECT_EQ(ata_text(identify(*d), 54, 40), padded("KORVALE KS500 1TB", 40));
    // A bad image sent with 03h is refused with its last block.
    auto d2 = make_drive();
    auto bad = image;
    // Byte 4000 lies in block 7, part of the first 8-block segment, yet the damage can only be
    // noticed once the checksum covers the complete image.
    bad[4000] ^= 1;
    EXPECT_EQ(download(*d2, bad, 0x03, 8).status, 0x51);
    EXPECT_EQ(d2->firmware_state().revision, "KS01A100");
    EXPECT_EQ(d2->firmware_state().last_rejection, "checksum");
}

TEST(AtaDrive, DownloadRefusalsTable) {
    std::vector<uint8_t> buf(300 * 512, 0);
    // blocks and len are separate so that a row can claim more than it sends: 2 blocks need 1024
    // bytes and the row supplies 1000. offset counts blocks.
    struct Case {
        const char* what;
        AtaDriveConfig cfg;
        uint8_t sub;
        uint32_t blocks, offset, len;
    };
    AtaDriveConfig limits;
    limits.dm_min_blocks = 4;
    limits.dm_max_blocks = 8;
    AtaDriveConfig no_deferred;
    no_deferred.dm_offsets_deferred = false;
    AtaDriveConfig no_immediate;
    no_immediate.dm_offsets_immediate = false;
    Case cases[] = {
        {"below the minimum", limits, 0x0E, 3, 0, 3 * 512},
        {"above the maximum", limits, 0x0E, 9, 0, 9 * 512},
        {"no blocks", AtaDriveConfig{}, 0x0E, 0, 0, 0},
        {"fewer bytes than blocks", AtaDriveConfig{}, 0x0E, 2, 0, 1000},
        {"deferred not offered", no_deferred, 0x0E, 1, 0, 512},
        {"offsets immediate not offered", no_immediate, 0x03, 1, 0, 512},
        {"07h not offered", AtaDriveConfig{}, 0x07, 1, 0, 512},
        {"unknown subcommand", AtaDriveConfig{}, 0x01, 1, 0, 512},
        {"first segment not at 0", AtaDriveConfig{}, 0x0E, 1, 1, 512},
    };
    for (Case& k : cases) {
        auto d = make_drive(k.cfg);
        auto c = dlmc(k.sub, k.blocks, k.offset, buf.data(), k.len);
        d->execute(c);
        EXPECT_EQ(c.status, 0x51) << k.what;
        EXPECT_EQ(c.error, 0x04) << k.what;
    }
    // At the limits: accepted.
    auto d = make_drive(limits);
    auto c = dlmc(0x0E, 8, 0, buf.data(), 8 * 512);
    d->execute(c);
    EXPECT_EQ(c.status, 0x50);
    // 0Fh without a staged image.
    EXPECT_EQ(activate(*make_drive()).status, 0x51);
    // A block count above 255 takes its high byte from LBA bits 7:0.
    AtaDriveConfig big;
    big.dm_max_blocks = 0xFFFF;
    auto d3 = make_drive(big);
    c = dlmc(0x0E, 300, 0, buf.data(), 300 * 512);
    // 300 is 12Ch: 2Ch stays in the count register and 01h moves to the LBA. A drive that ignored
    // the high byte would take 44 blocks, and the staged size below would be 22,528 instead of
    // 153,600.
    EXPECT_EQ(c.count, 0x2C);
    d3->execute(c);
    EXPECT_EQ(c.status, 0x50);
    EXPECT_EQ(d3->firmware_state().staged.size(), 300u * 512);
}

TEST(AtaDrive, InterruptedOrGappedDownloadDiscardsTheImage) {
    auto d = make_drive();
    auto image = blocks_of(good_image());
    auto c = dlmc(0x0E, 2, 0, image.data(), 1024);
    d->execute(c);
    ASSERT_EQ(c.status, 0x50);
    // A gap: segment at block 4 while block 2 is next.
    c = dlmc(0x0E, 2, 4, image.data() + 2048, 1024);
    d->execute(c);
    EXPECT_EQ(c.status, 0x51);
    // The refused segment discards the two blocks stored before it as well, so a host must start
    // again at offset 0, and activation finds nothing staged.
    EXPECT_TRUE(d->firmware_state().staged.empty());
    EXPECT_EQ(activate(*d).status, 0x51);
    // An overlap after a restart.
    c = dlmc(0x0E, 2, 0, image.data(), 1024);
    d->execute(c);
    // Blocks 0 and 1 are in, so block 2 is next. A segment at block 1 is refused even though it
    // repeats the same bytes: segments must follow each other exactly.
    c = dlmc(0x0E, 2, 1, image.data() + 512, 1024);
    d->execute(c);
    EXPECT_EQ(c.status, 0x51);
    // A download that a power cycle interrupts is gone.
    download(*d, image, 0x0E, 2);
    d->power_cycle();
    EXPECT_TRUE(d->firmware_state().staged.empty());
    EXPECT_EQ(activate(*d).status, 0x51);
    EXPECT_EQ(d->firmware_state().revision, "KS01A100");
}

TEST(AtaDrive, DownloadWithoutOffsetsTakesTheWholeImage) {
    AtaDriveConfig cfg;
    // 07h is not offered by default, so it is switched on here. All the blocks go in one command,
    // which also activates the image with no 0Fh after it.
    cfg.dm_immediate = true;
    auto d = make_drive(cfg);
    auto image = blocks_of(good_image("KS01A800"));
    auto c = dlmc(0x07, static_cast<uint32_t>(image.size() / 512), 0, image.data(),
                  static_cast<uint32_t>(image.size()));
    d->execute(c);
    EXPECT_EQ(c.status, 0x50);
    EXPECT_EQ(d->firmware_state().revision, "KS01A800");
}

TEST(AtaDrive, AcceptAnyMovesToTheConfiguredRevision) {
    AtaDriveConfig cfg;
    cfg.accept_any_revision = "ANY00001";
    auto d = make_drive(cfg);
    // The junk is no valid image and is still taken: with accept_any_revision the drive goes to
    // the configured name instead of one read from the image. With 0Eh that waits for activation;
    // the second drive gets there through 03h alone.
    std::vector<uint8_t> junk(3072, 0x33);
    ASSERT_EQ(download(*d, junk, 0x0E, 2).status, 0x50);
    ASSERT_EQ(activate(*d).status, 0x50);
    EXPECT_EQ(d->firmware_state().revision, "ANY00001");
    auto d2 = make_drive(cfg);
    EXPECT_EQ(download(*d2, junk, 0x03, 2).status, 0x50);
    EXPECT_EQ(d2->firmware_state().revision, "ANY00001");
}

TEST(AtaDrive, SmartLogsAreWrittenAndReadBack) {
    auto d = make_drive();
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // Sends one SMART command (B0h) to the shared drive. The log address sits in LBA bits 7:0 and
    // the signature C24Fh in bits 23:8; sig is a parameter so that a call can leave it out.
    // data_len comes from the buffer and not from pages, so the two can differ.
    auto smart = [&](uint8_t feature, uint8_t addr, uint8_t pages, std::vector<uint8_t>& buf,
                     DataDirection dir, uint64_t sig = 0xC24F00) {
        AtaCommand c;
        c.command = 0xB0;
        c.feature = feature;
        c.count = pages;
        c.lba = sig | addr;
        c.direction = dir;
        c.data = buf.data();
        c.data_len = static_cast<uint32_t>(buf.size());
        d->execute(c);
        return c;
    };
    EXPECT_EQ(smart(0xD6, 0xA0, 2, data, DataDirection::ToDevice).status, 0x50);
    std::vector<uint8_t> back(1024, 0);
    EXPECT_EQ(smart(0xD5, 0xA0, 2, back, DataDirection::FromDevice).status, 0x50);
    EXPECT_EQ(back, data);
    std::vector<uint8_t> dir(512, 0);
    EXPECT_EQ(smart(0xD5, 0x00, 1, dir, DataDirection::FromDevice).status, 0x50);
    EXPECT_EQ(get16(dir, 0), 1);
    EXPECT_EQ(dir[0xA0 * 2], 16);
    // Refused: no signature, a log that is not a vendor log, a write to the directory.
    EXPECT_EQ(smart(0xD5, 0xA0, 1, back, DataDirection::FromDevice, 0).status, 0x51);
    EXPECT_EQ(smart(0xD5, 0x01, 1, back, DataDirection::FromDevice).status, 0x51);
    EXPECT_EQ(smart(0xD6, 0x00, 1, data, DataDirection::ToDevice).status, 0x51);
    EXPECT_EQ(smart(0xD5, 0xA0, 0, back, DataDirection::FromDevice).status, 0x51);
    EXPECT_EQ(smart(0xD5, 0xA0, 1, back, DataDirection::ToDevice).status, 0x51)
        << "read with data going out";
    EXPECT_EQ(smart(0xD5, 0x00, 2, back, DataDirection::FromDevice).status, 0x51)
        << "the directory is one page";
    EXPECT_EQ(smart(0xDA, 0x00, 1, back, DataDirection::None).status, 0x51)
        << "a SMART feature it does not have";
    std::vector<uint8_t> seventeen(17 * 512, 0);
    EXPECT_EQ(smart(0xD6, 0xA0, 17, seventeen, DataDirection::ToDevice).status, 0x51);
}

TEST(AtaDrive, FaultsShowUpOnTheirCommand) {
    auto d = make_drive();
    // The fault counts commands and hits the second alone: the first and third identify succeed,
    // so a caller that retries gets through.
    d->faults.fail_nth = 2;
    AtaCommand c;
    identify(*d, &c);
    EXPECT_EQ(c.status, 0x50);
    identify(*d, &c);
    EXPECT_EQ(c.status, 0x51);
    EXPECT_EQ(c.error, 0x04);
    identify(*d, &c);
    EXPECT_EQ(c.status, 0x50);

    auto d2 = make_drive();
    d2->faults.fail_opcode = 0x92;
    d2->faults.error_status = 0x5110; // status 51h, error 10h (ID not found)
    identify(*d2, &c);
    EXPECT_EQ(c.status, 0x50);
    auto r = download(*d2, good_image(), 0x0E, 8);
    EXPECT_EQ(r.status, 0x51);
    EXPECT_EQ(r.error, 0x10);

    auto d3 = make_drive();
    // This fault reports success: status 50h with 512 zero bytes, so only a look at the data, such
    // as the signature at byte 510, can reveal it.
    d3->faults.zero_identify = true;
    auto id = identify(*d3, &c);
    EXPECT_EQ(c.status, 0x50);
    EXPECT_EQ(id, std::vector<uint8_t>(512, 0));

    auto d4 = make_drive();
    // One command is answered; on the second the drive is gone. That is reported through the gone
    // flag, not as an ATA status.
    d4->faults.disappear_after = 1;
    identify(*d4, &c);
    EXPECT_FALSE(c.gone);
    identify(*d4, &c);
    EXPECT_TRUE(c.gone);
    EXPECT_TRUE(d4->gone());
}

TEST(AtaDrive, MachineFileObjectRoundTripsWithItsState) {
    json j =
        json::parse(R"({"kind": "ata", "id": "s1", "model": "KORVALE KS500 256GB", "serial": "SN1",
        "firmware": "KS01A100", "component_id": "ABC", "implementation_level": 5,
        "download_microcode": {"min_blocks": 2, "max_blocks": 64, "immediate": true},
        "activation": "power_cycle", "smart_logs": {"A1": "0102"}})");
    auto d = AtaDrive::from_json(j);
    EXPECT_EQ(d->config().implementation_level, 5);
    EXPECT_EQ(d->config().dm_max_blocks, 64);
    EXPECT_TRUE(d->config().dm_immediate);
    EXPECT_EQ(d->identity().vendor, "KORVALE");
    EXPECT_EQ(d->identity().product, "KS500 256GB");
    EXPECT_EQ(d->identity().revision, "KS01A100");
    EXPECT_EQ(d->identity().serial, "SN1");
    EXPECT_EQ(d->identity().bus_type, 11);
    ImageSpec s{"KORVALE KS500*", {}, "KS01A200", "", 1000};
    ASSERT_EQ(download(*d, make_image(s), 0x0E, 3).status, 0x50);
    ASSERT_EQ(activate(*d).status, 0x50);
    // With power-cycle activation the first image is pending, and this download stages a second
    // copy beside it. The saved object must therefore carry both states at once.
    ASSERT_EQ(download(*d, make_image(s), 0x0E, 3).status, 0x50); // staged again

    auto again = AtaDrive::from_json(d->to_json());
    auto st = again->firmware_state();
    // Loading must not apply the pending image: the revision stays old until the power cycle
    // below. The activation is counted all the same, although its firmware does not run yet.
    EXPECT_EQ(st.revision, "KS01A100");
    ASSERT_TRUE(st.pending.has_value());
    EXPECT_EQ(st.pending->revision, "KS01A200");
    EXPECT_EQ(st.pending->timing, ActivationTiming::PowerCycle);
    EXPECT_EQ(st.staged, d->firmware_state().staged);
    EXPECT_EQ(st.activations, 1u);
    EXPECT_NE(again->describe_state().find("pending KS01A200 after power cycle"),
              std::string::npos);
    again->power_cycle();
    EXPECT_EQ(again->firmware_state().revision, "KS01A200");
    std::vector<uint8_t> log(512);
    AtaCommand c;
    c.command = 0xB0;
    c.feature = 0xD5;
    c.count = 1;
    // Signature C24Fh with log address A1h. The page starts with the bytes 01h 02h from the hex
    // string in the JSON above, which have come through the save and load.
    c.lba = 0xC24FA1;
    c.direction = DataDirection::FromDevice;
    c.data = log.data();
    c.data_len = 512;
    again->execute(c);
    EXPECT_EQ(log[0], 1);
    EXPECT_EQ(log[1], 2);
}

TEST(AtaDrive, IdentitySplitsTheModelAsWindowsShowsSataDisks) {
    // The vendor ends at the first space if that comes within the first 8 characters, else after
    // 8: ST1000DM003-1CH162 has no space and splits into ST1000DM and 003-1CH162. Spaces at the
    // split are dropped, and a short model without one leaves the product empty.
    struct Case {
        const char* model;
        const char* vendor;
        const char* product;
    } cases[] = {
        {"WDC WD10EZEX-08WN4A0", "WDC", "WD10EZEX-08WN4A0"},
        {"ST1000DM003-1CH162", "ST1000DM", "003-1CH162"},
        {"KORVALE  KS500", "KORVALE", "KS500"},
        {"SHORT", "SHORT", ""},
        {"VERYLONGVENDOR X", "VERYLONG", "VENDOR X"},
    };
    for (const Case& k : cases) {
        AtaDriveConfig cfg;
        cfg.model = k.model;
        auto id = make_drive(cfg)->identity();
        EXPECT_EQ(id.vendor, k.vendor) << k.model;
        EXPECT_EQ(id.product, k.product) << k.model;
    }
}

TEST(AtaDrive, InvalidMachineFileObjectsNameTheField) {
    // names is the part of the message that has to appear, mostly the path down to the nested key,
    // so that a user finds the field in the file. Among the limits tried are 8 characters for the
    // firmware (TOOLONG12 has 9), 16 bits for max_blocks, and two hex digits for each byte.
    struct Case {
        const char* text;
        const char* names;
    } cases[] = {
        {R"({"kind": "ata"})", "drive.id:"},
        {R"({"kind": "ata", "id": "x", "modle": "A"})", "drive: unknown field \"modle\""},
        {R"({"kind": "ata", "id": "x", "firmware": "TOOLONG12"})", "drive.firmware:"},
        {R"({"kind": "ata", "id": "x", "activation": "later"})", "drive.activation:"},
        {R"({"kind": "ata", "id": "x", "download_microcode": {"max_blocks": 70000}})",
         "drive.download_microcode.max_blocks:"},
        {R"({"kind": "ata", "id": "x", "smart_logs": {"10": "00"}})", "drive.smart_logs.10:"},
        {R"({"kind": "ata", "id": "x", "state": {"staged": {"data": "0g"}}})",
         "drive.state.staged.data:"},
        {R"({"kind": "ata", "id": "x", "state": {"pending": {"revision": "A", "timing": "immediate"}}})",
         "drive.state.pending.timing:"},
        {R"({"kind": "ata", "id": "x", "faults": {"fail_nth": "2"}})", "fail_nth"},
        {R"({"kind": "ata", "id": "x", "model": 5})", "drive.model:"},
        {R"({"kind": "ata", "id": "x", "serial": "A\u0001"})", "drive.serial:"},
        {R"({"kind": "ata", "id": "x", "implementation_level": -1})",
         "drive.implementation_level:"},
        {R"({"kind": "ata", "id": "x", "id_data_log": "yes"})", "drive.id_data_log:"},
        {R"({"kind": "ata", "id": "x", "download_microcode": 3})", "drive.download_microcode:"},
        {R"({"kind": "ata", "id": "x", "download_microcode": {"minimum": 1}})",
         "drive.download_microcode: unknown field \"minimum\""},
        {R"({"kind": "ata", "id": "x", "smart_logs": {"A0": "012"}})", "drive.smart_logs.A0:"},
        {R"({"kind": "ata", "id": "x", "state": {"staged": {"subcommand": 5, "data": ""}}})",
         "drive.state.staged.subcommand:"},
    };
    for (const Case& k : cases) {
        // An accepted object is recorded as a failure and the loop goes on, so one run reports
        // each such row. An exception of another type is not caught here and ends the test.
        try {
            AtaDrive::from_json(json::parse(k.text));
            ADD_FAILURE() << "accepted " << k.text;
        } catch (const MachineError& e) {
            EXPECT_NE(std::string(e.what()).find(k.names), std::string::npos) << e.what();
        }
    }
}

} // namespace
