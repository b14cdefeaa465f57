// The SCSI drive model on its own: identity pages, buffer and diagnostic commands,
// and the firmware state machine of WRITE BUFFER 0Eh/0Fh.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sim/drivers/drivers.h"
#include "sim/drives/image.h"
#include "sim/drives/scsi_drive.h"

namespace {

using namespace kvsim;

// Holds what a test checks once a command has ended. The key, asc and ascq stay 0 unless the
// status is 2, while sense_len and sense0 are copied for any status, so a test can also see that a
// BUSY answer carries no sense.
struct Result {
    uint8_t status = 0;
    uint32_t transferred = 0;
    std::vector<uint8_t> data;
    uint8_t key = 0, asc = 0, ascq = 0;
    uint32_t sense_len = 0;
    uint8_t sense0 = 0;
};

// Sends one command straight to the drive model. Both vectors are taken by value, so the drive
// works on local buffers and the caller's own stay unchanged. For a read, pass a buffer of the
// wanted size: its fill bytes show afterwards which part the drive left alone. An empty vector
// goes out as a null pointer with length 0.
Result run(ScsiDrive& d, std::vector<uint8_t> cdb, DataDirection direction = DataDirection::None,
           std::vector<uint8_t> data = {}) {
    ScsiIo io;
    io.cdb = cdb.data();
    io.cdb_len = static_cast<uint32_t>(cdb.size());
    io.direction = direction;
    io.data = data.empty() ? nullptr : data.data();
    io.data_len = static_cast<uint32_t>(data.size());
    d.scsi(io);
    Result r;
    r.status = io.status;
    r.transferred = io.transferred;
    r.data = data;
    r.sense_len = io.sense_len;
    r.sense0 = io.sense[0];
    // Status 2 is CHECK CONDITION. In fixed-format sense the key is the low half of byte 2, hence
    // the mask, and the additional code and its qualifier are bytes 12 and 13.
    if (io.status == 2) {
        r.key = io.sense[2] & 0x0F;
        r.asc = io.sense[12];
        r.ascq = io.sense[13];
    }
    return r;
}

// The allocation length is big-endian in bytes 3 and 4, so 512 becomes 02h 00h. The page is sent
// even when evpd is false, which lets a test build that refused combination.
std::vector<uint8_t> inquiry_cdb(bool evpd, uint8_t page, uint16_t alloc) {
    return {0x12,
            static_cast<uint8_t>(evpd ? 1 : 0),
            page,
            static_cast<uint8_t>(alloc >> 8),
            static_cast<uint8_t>(alloc),
            0};
}

// Builds the ten-byte form shared by WRITE BUFFER (3Bh) and READ BUFFER (3Ch), with buffer id 0.
// Offset and length are 24-bit big-endian fields, so 8192 goes out as 00h 20h 00h, and both values
// must stay below 1000000h.
std::vector<uint8_t> buffer_cdb(uint8_t op, uint8_t mode, uint32_t offset, uint32_t len) {
    return {op,
            mode,
            0,
            static_cast<uint8_t>(offset >> 16),
            static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset),
            static_cast<uint8_t>(len >> 16),
            static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(len),
            0};
}

// Mode 0Eh stages the slice without activating it. The slice must lie inside the image, since the
// iterators are formed straight from offset and len.
Result write_chunk(ScsiDrive& d, const std::vector<uint8_t>& img, uint32_t offset, uint32_t len) {
    std::vector<uint8_t> chunk(img.begin() + offset, img.begin() + offset + len);
    return run(d, buffer_cdb(0x3B, 0x0E, offset, len), DataDirection::ToDevice, chunk);
}

// Sends the image in chunks of 8192 bytes, as the tool does, then activates it.
Result download_and_activate(ScsiDrive& d, const std::vector<uint8_t>& img) {
    // An image of 20256 bytes goes out as 8192, 8192 and 3872 bytes. Each chunk must start where
    // the one before it ended, or the drive drops what it has staged. The first refused chunk ends
    // the download, so the test sees that result.
    for (uint32_t p = 0; p < img.size(); p += 8192) {
        uint32_t n = std::min<uint32_t>(8192, static_cast<uint32_t>(img.size()) - p);
        Result r = write_chunk(d, img, p, n);
        if (r.status != 0)
            return r;
    }
    return run(d, buffer_cdb(0x3B, 0x0F, 0, 0), DataDirection::ToDevice);
}

// Reads a fixed-width field, which has no terminating zero; trailing spaces therefore stay in the
// result. The range must lie inside the vector.
std::string text(const std::vector<uint8_t>& v, size_t at, size_t len) {
    return std::string(reinterpret_cast<const char*>(v.data() + at), len);
}

// The drive's state calls run under its lock, as the write-back and kvsim call them.
void cycle(ScsiDrive& d) {
    std::lock_guard g(d.mutex);
    d.power_cycle();
}
json as_json(ScsiDrive& d) {
    std::lock_guard g(d.mutex);
    return d.to_json();
}

// Vendor and model are shorter than their INQUIRY fields of 8 and 16 bytes, which brings out the
// space padding, while the firmware fills its 4 bytes exactly. The activation keeps its default,
// which runs new firmware at once.
ScsiDriveConfig base_config() {
    ScsiDriveConfig c;
    c.vendor = "KORVALE";
    c.model = "KV-SAS1200";
    c.firmware = "KS10";
    c.serial = "KVS123";
    c.naa = 0x5000CCA012345678ull;
    return c;
}

TEST(ScsiDrive, StandardInquiry) {
    ScsiDrive d("s0", base_config());
    // The allocation length exceeds the answer and the buffer is filled with EEh, so byte 96 shows
    // whether the drive wrote more than it reported.
    Result r = run(d, inquiry_cdb(false, 0, 512), DataDirection::FromDevice,
                   std::vector<uint8_t>(512, 0xEE));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.transferred, 96u);
    EXPECT_EQ(r.data[0], 0x00);
    EXPECT_EQ(r.data[2], 0x06);
    EXPECT_EQ(r.data[3] & 0x0F, 0x02);
    // The additional length counts the bytes after byte 4, so an answer of 96 bytes holds 91 here.
    EXPECT_EQ(r.data[4], 96 - 5);
    EXPECT_EQ(text(r.data, 8, 8), "KORVALE ");
    EXPECT_EQ(text(r.data, 16, 16), "KV-SAS1200      ");
    EXPECT_EQ(text(r.data, 32, 4), "KS10");
    EXPECT_EQ(r.data[96], 0xEE); // nothing written past the answer

    Result cut =
        run(d, inquiry_cdb(false, 0, 36), DataDirection::FromDevice, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(cut.transferred, 36u);
}

TEST(ScsiDrive, VitalProductDataPages) {
    ScsiDrive d("s0", base_config());
    // Each page has a four-byte header whose last two bytes give the length of the rest. Page 00h
    // lists three pages, so it is 4 + 3 = 7 bytes long; page 80h holds the six-character serial
    // and is 10.
    struct Case {
        uint8_t page;
        std::vector<uint8_t> expect;
    } cases[] = {
        {0x00, {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}},
        {0x80, {0x00, 0x80, 0x00, 0x06, 'K', 'V', 'S', '1', '2', '3'}},
    };
    for (const Case& c : cases) {
        Result r = run(d, inquiry_cdb(true, c.page, 255), DataDirection::FromDevice,
                       std::vector<uint8_t>(255, 0));
        ASSERT_EQ(r.status, 0) << int(c.page);
        ASSERT_EQ(r.transferred, c.expect.size()) << int(c.page);
        EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + r.transferred), c.expect);
    }
    Result r = run(d, inquiry_cdb(true, 0x83, 255), DataDirection::FromDevice,
                   std::vector<uint8_t>(255, 0));
    ASSERT_EQ(r.status, 0);
    // First designator: binary, logical unit, NAA, 8 bytes.
    std::vector<uint8_t> naa = {0x01, 0x03, 0x00, 0x08, 0x50, 0x00,
                                0xCC, 0xA0, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 4, r.data.begin() + 16), naa);
    // Second: ASCII, T10 vendor id, vendor + product + serial.
    EXPECT_EQ(r.data[16], 0x02);
    EXPECT_EQ(r.data[17], 0x01);
    // Vendor and product keep their padded widths and the serial adds its real 6 characters, which
    // makes 30 and puts the text at bytes 20 to 49.
    EXPECT_EQ(r.data[19], 8 + 16 + 6);
    EXPECT_EQ(text(r.data, 20, 30), "KORVALE KV-SAS1200      KVS123");
    EXPECT_EQ(r.data[2] << 8 | r.data[3], static_cast<int>(r.transferred - 4));
}

TEST(ScsiDrive, RefusedCommandsCarryFixedSense) {
    ScsiDrive d("s0", base_config());
    // Each row must end in ILLEGAL REQUEST (5), and the additional code tells the reasons apart:
    // 20h for an unknown opcode, 24h for an invalid field in the CDB, 2Ch for a command out of
    // sequence and 1Ah for a wrong parameter list length.
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint8_t key, asc;
    } cases[] = {
        {"unknown opcode", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 5, 0x20},
        {"unknown vpd page", inquiry_cdb(true, 0xB0, 255), 5, 0x24},
        {"page without evpd", inquiry_cdb(false, 0x80, 255), 5, 0x24},
        {"cmddt", {0x12, 0x02, 0, 0, 255, 0}, 5, 0x24},
        {"unknown write buffer mode", buffer_cdb(0x3B, 0x05, 0, 0), 5, 0x24},
        {"unknown read buffer mode", buffer_cdb(0x3C, 0x0A, 0, 16), 5, 0x24},
        {"short buffer cdb", {0x3C, 0x02, 0, 0, 0, 0}, 5, 0x24},
        {"activate with nothing staged", buffer_cdb(0x3B, 0x0F, 0, 0), 5, 0x2C},
        {"write buffer without its data", buffer_cdb(0x3B, 0x0E, 0, 512), 5, 0x1A},
    };
    for (const Case& c : cases) {
        // The rows all go out as reads with 255 bytes, even the WRITE BUFFER ones, so the last row
        // announces 512 bytes that the drive does not get.
        Result r = run(d, c.cdb, DataDirection::FromDevice, std::vector<uint8_t>(255, 0));
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.sense0, 0x70) << c.what;
        EXPECT_EQ(r.sense_len, 18u) << c.what;
        EXPECT_EQ(r.key, c.key) << c.what;
        EXPECT_EQ(r.asc, c.asc) << c.what;
    }
    EXPECT_EQ(run(d, {0x00, 0, 0, 0, 0, 0}).status, 0);
    // REQUEST SENSE reports the last error once.
    run(d, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    // Here the sense arrives as the data of a command of its own, at the same offsets that run()
    // decodes. Reading it uses it up, so the next read has key 0, NO SENSE.
    Result s =
        run(d, {0x03, 0, 0, 0, 18, 0}, DataDirection::FromDevice, std::vector<uint8_t>(18, 0));
    EXPECT_EQ(s.data[2], 5);
    EXPECT_EQ(s.data[12], 0x20);
    Result s2 =
        run(d, {0x03, 0, 0, 0, 18, 0}, DataDirection::FromDevice, std::vector<uint8_t>(18, 0));
    EXPECT_EQ(s2.data[0], 0x70);
    EXPECT_EQ(s2.data[2], 0);
}

TEST(ScsiDrive, GoodImageRunsAtOnce) {
    ScsiDrive d("s0", base_config());
    // The fields are the model the image fits, with a star as wildcard, the revisions it may
    // replace, the revision it brings, a new model name and a size. An empty revision list sets no
    // limit on the old firmware. Size 20000 gives an image of 20256 bytes.
    auto img = make_image({"KV-SAS*", {"KS10"}, "KS20", "", 20000});
    ASSERT_EQ(download_and_activate(d, img).status, 0);
    auto st = d.firmware_state();
    EXPECT_EQ(st.revision, "KS20");
    EXPECT_TRUE(st.staged.empty());
    EXPECT_FALSE(st.pending);
    EXPECT_EQ(st.activations, 1u);
    Result r =
        run(d, inquiry_cdb(false, 0, 36), DataDirection::FromDevice, std::vector<uint8_t>(36, 0));
    EXPECT_EQ(text(r.data, 32, 4), "KS20");
}

TEST(ScsiDrive, StagedImageKeepsItsChunks) {
    ScsiDrive d("s0", base_config());
    auto img = make_image({"KV-SAS*", {}, "KS20", "", 20000});
    for (uint32_t p = 0; p < img.size(); p += 8192)
        ASSERT_EQ(
            write_chunk(d, img, p, std::min<uint32_t>(8192, static_cast<uint32_t>(img.size()) - p))
                .status,
            0);
    auto st = d.firmware_state();
    EXPECT_EQ(st.staged, img);
    using C = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(st.staged_chunks, (std::vector<C>{{0, 8192}, {8192, 8192}, {16384, 3872}}));
}

// One refused image. It is built from spec and then passed through mangle, so damage done there is
// not covered by a fresh checksum. The reason is compared for equality with last_rejection, so its
// wording must match the drive's.
struct BadImage {
    const char* what;
    ImageSpec spec;
    void (*mangle)(std::vector<uint8_t>&);
    const char* reason;
};

// Rows with an empty lambda are wrong in the spec itself: a model or old revision that does not
// match the drive, or the five characters of KS200 where INQUIRY has room for four. The others
// damage the finished bytes: one flipped bit, a cut to 16384 bytes, which is two full chunks
// without the last 3872, and a fill that overwrites everything.
const BadImage kBadImages[] = {
    {"wrong_model",
     {"KV-SATA*", {}, "KS20", "", 4096},
     [](std::vector<uint8_t>&) {},
     "wrong model"},
    {"wrong_revision",
     {"KV-SAS*", {"KS11"}, "KS20", "", 4096},
     [](std::vector<uint8_t>&) {},
     "not applicable over revision KS10"},
    {"checksum",
     {"KV-SAS*", {}, "KS20", "", 4096},
     [](std::vector<uint8_t>& v) { v[1000] ^= 0x40; },
     "checksum"},
    {"interrupted_download",
     {"KV-SAS*", {}, "KS20", "", 20000},
     [](std::vector<uint8_t>& v) { v.resize(16384); },
     "short image"},
    {"not_an_image",
     {"KV-SAS*", {}, "KS20", "", 4096},
     [](std::vector<uint8_t>& v) { v.assign(4096, 0xAB); },
     "bad magic"},
    {"revision_too_long",
     {"KV-SAS*", {}, "KS200", "", 64},
     [](std::vector<uint8_t>&) {},
     "revision KS200 does not fit this drive"},
};

class ScsiBadImage : public ::testing::TestWithParam<BadImage> {};

// The sense is the same for each row, so only last_rejection tells which check stopped the image.
// Nothing may stay staged or pending, or a later reset or power cycle could still bring the
// refused image in.
TEST_P(ScsiBadImage, RefusedWithIllegalRequestAndOldFirmwareKept) {
    ScsiDrive d("s0", base_config());
    auto img = make_image(GetParam().spec);
    GetParam().mangle(img);
    Result r = download_and_activate(d, img);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.key, 5);
    EXPECT_EQ(r.asc, 0x26);
    EXPECT_EQ(r.ascq, 0x00);
    auto st = d.firmware_state();
    EXPECT_EQ(st.revision, "KS10");
    EXPECT_EQ(st.last_rejection, GetParam().reason);
    EXPECT_TRUE(st.staged.empty());
    EXPECT_FALSE(st.pending);
    // The drive takes a good image afterwards.
    EXPECT_EQ(download_and_activate(d, make_image({"KV-SAS*", {}, "KS21", "", 4096})).status, 0);
    EXPECT_EQ(d.firmware_state().revision, "KS21");
    EXPECT_EQ(d.firmware_state().last_rejection, "");
}

// Each row becomes a test named after its what field. GoogleTest accepts just letters, digits and
// underscores there and wants the names unique, so a new row has to keep to that.
INSTANTIATE_TEST_SUITE_P(Images, ScsiBadImage, ::testing::ValuesIn(kBadImages),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ScsiDrive, ChunksOutOfOrderDiscardTheStagedImage) {
    ScsiDrive d("s0", base_config());
    auto img = make_image({"KV-SAS*", {}, "KS20", "", 20000});
    // After the first chunk the drive expects offset 8192. Offset 8704 leaves a hole of 512 bytes,
    // and 4096 goes back over the second half of the first chunk.
    struct Case {
        const char* what;
        uint32_t second_offset;
    } cases[] = {{"gap", 8704}, {"overlap", 4096}};
    for (const Case& c : cases) {
        ASSERT_EQ(write_chunk(d, img, 0, 8192).status, 0);
        Result r = write_chunk(d, img, c.second_offset, 4096);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.asc, 0x24) << c.what;
        EXPECT_TRUE(d.firmware_state().staged.empty()) << c.what;
        // Failing as out of sequence proves that the first chunk was dropped too, not just the
        // misplaced one.
        EXPECT_EQ(run(d, buffer_cdb(0x3B, 0x0F, 0, 0), DataDirection::ToDevice).asc, 0x2C)
            << c.what;
    }
    // A chunk at offset 0 starts over.
    ASSERT_EQ(write_chunk(d, img, 0, 8192).status, 0);
    ASSERT_EQ(write_chunk(d, img, 0, 8192).status, 0);
    EXPECT_EQ(d.firmware_state().staged.size(), 8192u);
}

TEST(ScsiDrive, ChunkAboveTheDrivesLimit) {
    auto c = base_config();
    // The limit is inclusive: a chunk of 8192 is refused as an invalid CDB field, and one of
    // exactly 4096 is taken.
    c.max_transfer = 4096;
    ScsiDrive d("s0", c);
    auto img = make_image({"KV-SAS*", {}, "KS20", "", 20000});
    EXPECT_EQ(write_chunk(d, img, 0, 8192).asc, 0x24);
    EXPECT_EQ(write_chunk(d, img, 0, 4096).status, 0);
}

TEST(ScsiDrive, ActivationTiming) {
    // Each row gives the revision in use after three steps on one drive: activation, reset, power
    // cycle. A reset does not bring in firmware that waits for a power cycle, so the last row
    // still shows KS10 after it.
    struct Case {
        ActivationTiming timing;
        const char* after_activate;
        const char* after_reset;
        const char* after_power_cycle;
    } cases[] = {
        {ActivationTiming::Immediate, "KS20", "KS20", "KS20"},
        {ActivationTiming::Reset, "KS10", "KS20", "KS20"},
        {ActivationTiming::PowerCycle, "KS10", "KS10", "KS20"},
    };
    for (const Case& c : cases) {
        auto cfg = base_config();
        cfg.activation = c.timing;
        ScsiDrive d("s0", cfg);
        ASSERT_EQ(download_and_activate(d, make_image({"KV-SAS*", {}, "KS20", "", 4096})).status,
                  0);
        auto st = d.firmware_state();
        EXPECT_EQ(st.revision, c.after_activate);
        EXPECT_EQ(st.pending.has_value(), c.timing != ActivationTiming::Immediate);
        d.reset();
        EXPECT_EQ(d.firmware_state().revision, c.after_reset);
        cycle(d);
        EXPECT_EQ(d.firmware_state().revision, c.after_power_cycle);
        EXPECT_FALSE(d.firmware_state().pending);
    }
}

// No activate command is sent: a complete image that was only staged is taken at the power cycle.
// The second drive holds 2048 bytes of the same image, so the cycle refuses it as short, empties
// the staging area and stays on KS10.
TEST(ScsiDrive, PowerCycleTakesSavedDeferredMicrocodeOnlyWhenValid) {
    ScsiDrive good("s0", base_config());
    auto img = make_image({"KV-SAS*", {}, "KS20", "", 4096});
    ASSERT_EQ(write_chunk(good, img, 0, static_cast<uint32_t>(img.size())).status, 0);
    cycle(good);
    EXPECT_EQ(good.firmware_state().revision, "KS20");

    ScsiDrive cut("s1", base_config());
    ASSERT_EQ(write_chunk(cut, img, 0, 2048).status, 0);
    cycle(cut);
    EXPECT_EQ(cut.firmware_state().revision, "KS10");
    EXPECT_TRUE(cut.firmware_state().staged.empty());
    EXPECT_EQ(cut.firmware_state().last_rejection, "short image");
}

TEST(ScsiDrive, ModelChangingImageAndAcceptAny) {
    ScsiDrive d("s0", base_config());
    // The image fits the old model by its exact name and carries a new one. INQUIRY then shows the
    // new name padded to 16 bytes, and identity() shows it without padding.
    ASSERT_EQ(
        download_and_activate(d, make_image({"KV-SAS1200", {}, "KT01", "KV-SAS2400", 4096})).status,
        0);
    Result r =
        run(d, inquiry_cdb(false, 0, 36), DataDirection::FromDevice, std::vector<uint8_t>(36, 0));
    EXPECT_EQ(text(r.data, 16, 16), "KV-SAS2400      ");
    EXPECT_EQ(text(r.data, 32, 4), "KT01");
    EXPECT_EQ(d.identity().product, "KV-SAS2400");

    auto cfg = base_config();
    // With this set, the drive takes 1000 bytes that are no image at all and reports the
    // configured revision.
    cfg.accept_any_revision = "ZZ99";
    ScsiDrive any("s1", cfg);
    ASSERT_EQ(download_and_activate(any, std::vector<uint8_t>(1000, 0x11)).status, 0);
    EXPECT_EQ(any.firmware_state().revision, "ZZ99");
}

TEST(ScsiDrive, BuffersAndDiagnostics) {
    auto cfg = base_config();
    cfg.diagnostic_pages[0xF2] = {0xF2, 0x00, 0x00, 0x04, 1, 2, 3, 4};
    ScsiDrive d("s0", cfg);
    std::vector<uint8_t> data = {9, 8, 7, 6, 5};
    ASSERT_EQ(run(d, buffer_cdb(0x3B, 0x01, 3, 5), DataDirection::ToDevice, data).status, 0);
    // The read starts where the write did and asks for 16 bytes, but the written data ends at 3 +
    // 5 = 8, so five bytes come back and the sixth keeps its fill.
    Result rb = run(d, buffer_cdb(0x3C, 0x01, 3, 16), DataDirection::FromDevice,
                    std::vector<uint8_t>(16, 0xEE));
    ASSERT_EQ(rb.status, 0);
    EXPECT_EQ(rb.transferred, 5u);
    EXPECT_EQ(std::vector<uint8_t>(rb.data.begin(), rb.data.begin() + 6),
              (std::vector<uint8_t>{9, 8, 7, 6, 5, 0xEE}));
    Result desc = run(d, buffer_cdb(0x3C, 0x03, 0, 4), DataDirection::FromDevice,
                      std::vector<uint8_t>(4, 0xEE));
    // The last three bytes of the descriptor are the buffer's capacity, 010000h or 65536 bytes.
    EXPECT_EQ(desc.data, (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00}));

    // Page F2h with PCV; the supported list; a page the drive lacks.
    Result f2 = run(d, {0x1C, 0x01, 0xF2, 0x04, 0x00, 0}, DataDirection::FromDevice,
                    std::vector<uint8_t>(1024, 0));
    ASSERT_EQ(f2.status, 0);
    EXPECT_EQ(f2.transferred, 8u);
    EXPECT_EQ(f2.data[7], 4);
    Result list = run(d, {0x1C, 0x01, 0x00, 0x00, 0x10, 0}, DataDirection::FromDevice,
                      std::vector<uint8_t>(16, 0));
    EXPECT_EQ(std::vector<uint8_t>(list.data.begin(), list.data.begin() + list.transferred),
              (std::vector<uint8_t>{0, 0, 0, 2, 0x00, 0xF2}));
    EXPECT_EQ(run(d, {0x1C, 0x01, 0xF3, 0x00, 0x10, 0}, DataDirection::FromDevice,
                  std::vector<uint8_t>(16, 0))
                  .asc,
              0x24);

    // SEND DIAGNOSTIC with a parameter list is kept; RECEIVE without PCV answers its page.
    EXPECT_EQ(run(d, {0x1C, 0x00, 0x00, 0x00, 0x10, 0}, DataDirection::FromDevice,
                  std::vector<uint8_t>(16, 0))
                  .asc,
              0x2C);
    std::vector<uint8_t> sector(512, 0);
    // Byte 0 of the list is the page code that the later RECEIVE without PCV answers with. Before
    // a list was sent, that same command failed as out of sequence.
    sector[0] = 0xF2;
    sector[1] = 13;
    ASSERT_EQ(run(d, {0x1D, 0x10, 0, 0x02, 0x00, 0}, DataDirection::ToDevice, sector).status, 0);
    EXPECT_EQ(d.last_diagnostic_sent(), sector);
    Result again = run(d, {0x1C, 0x00, 0x00, 0x00, 0x10, 0}, DataDirection::FromDevice,
                       std::vector<uint8_t>(16, 0));
    EXPECT_EQ(again.data[0], 0xF2);
    EXPECT_EQ(run(d, {0x1D, 0x04, 0, 0, 0, 0}).status, 0); // default self-test
}

TEST(ScsiDrive, Faults) {
    {
        ScsiDrive d("s0", base_config());
        // The fault counts commands from 1 and strikes once: the second gets HARDWARE ERROR and
        // the third passes again.
        d.faults.fail_nth = 2;
        EXPECT_EQ(run(d, {0x00, 0, 0, 0, 0, 0}).status, 0);
        Result r = run(d, {0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.key, 4);
        EXPECT_EQ(r.asc, 0x44);
        EXPECT_EQ(run(d, {0x00, 0, 0, 0, 0, 0}).status, 0);
    }
    {
        ScsiDrive d("s0", base_config());
        // With nothing staged, this activation would by itself end in status 2 with 2Ch. Status
        // 08h shows that the fault takes the place of the command's own answer.
        d.faults.fail_opcode = 0x3B;
        d.faults.error_status = 0x08; // BUSY
        Result r = run(d, buffer_cdb(0x3B, 0x0F, 0, 0), DataDirection::ToDevice);
        EXPECT_EQ(r.status, 0x08);
        EXPECT_EQ(r.sense_len, 0u);
        EXPECT_EQ(run(d, {0x00, 0, 0, 0, 0, 0}).status, 0);
    }
    {
        ScsiDrive d("s0", base_config());
        d.faults.zero_identify = true;
        Result r = run(d, inquiry_cdb(false, 0, 96), DataDirection::FromDevice,
                       std::vector<uint8_t>(96, 0xEE));
        EXPECT_EQ(r.transferred, 96u);
        // Zeros over the EEh fill prove that the drive wrote the answer and did not just leave the
        // buffer alone.
        EXPECT_EQ(r.data, std::vector<uint8_t>(96, 0));
    }
    {
        ScsiDrive d("s0", base_config());
        d.faults.disappear_after = 1;
        EXPECT_EQ(run(d, {0x00, 0, 0, 0, 0, 0}).status, 0);
        run(d, {0x00, 0, 0, 0, 0, 0});
        EXPECT_TRUE(d.faults.gone);
        EXPECT_EQ(d.history().size(), 1u); // a gone drive sees nothing
    }
}

TEST(ScsiDriveJson, StateSurvivesTheWriteBack) {
    json j = {{"kind", "scsi"},
              {"id", "sas0"},
              {"model", "KV-SAS1200"},
              {"firmware", "KS10"},
              {"activation", "power_cycle"},
              {"diagnostic_pages", {{"F2", "f2000004deadbeef"}}},
              {"faults", {{"fail_opcode", 0x28}}}};
    auto d = ScsiDrive::from_json(j);
    auto img = make_image({"KV-SAS*", {}, "KS20", "KV-SAS2400", 512});
    ASSERT_EQ(download_and_activate(*d, img).status, 0);
    // A new download may begin while the activated image still waits. Pending firmware and a
    // partial staged image now exist side by side, so the write-back has to carry both.
    ASSERT_EQ(write_chunk(*d, img, 0, 100).status, 0);
    auto back = ScsiDrive::from_json(as_json(*d));
    auto st = back->firmware_state();
    EXPECT_EQ(st.revision, "KS10");
    ASSERT_TRUE(st.pending);
    EXPECT_EQ(st.pending->revision, "KS20");
    EXPECT_EQ(st.pending->model, "KV-SAS2400");
    EXPECT_EQ(st.pending->timing, ActivationTiming::PowerCycle);
    EXPECT_EQ(st.staged, std::vector<uint8_t>(img.begin(), img.begin() + 100));
    EXPECT_EQ(back->config().diagnostic_pages.at(0xF2).size(), 8u);
    EXPECT_EQ(back->faults.fail_opcode, 0x28);
    cycle(*back);
    // The pending firmware is taken even though the 100 staged bytes are only part of an image.
    EXPECT_EQ(back->firmware_state().revision, "KS20");
    EXPECT_EQ(back->identity().product, "KV-SAS2400");
    // The second round trip shows that the running identity is saved, not the model and firmware
    // of the first JSON.
    auto again = ScsiDrive::from_json(as_json(*back));
    EXPECT_EQ(again->identity().product, "KV-SAS2400");
    EXPECT_EQ(again->identity().revision, "KS20");
}

TEST(ScsiDriveJson, InvalidFieldsAreNamed) {
    // A drive needs a kind and an id, and each row after the first adds one bad value to that
    // pair. A pending timing of immediate is refused because such firmware never waits.
    struct Case {
        json j;
        const char* message_part;
    } cases[] = {
        {{{"kind", "scsi"}}, "drive.id:"},
        {{{"kind", "scsi"}, {"id", "x"}, {"model", "A-MODEL-NAME-LONGER-THAN-16"}},
         "drive.model: longer than 16"},
        {{{"kind", "scsi"}, {"id", "x"}, {"firmware", "12345"}}, "drive.firmware:"},
        {{{"kind", "scsi"}, {"id", "x"}, {"activation", "later"}}, "drive.activation:"},
        {{{"kind", "scsi"}, {"id", "x"}, {"naa", "6000000000000001"}}, "drive.naa:"},
        {{{"kind", "scsi"}, {"id", "x"}, {"diagnostic_pages", {{"F2", "f2"}}}},
         "drive.diagnostic_pages.F2:"},
        {{{"kind", "scsi"}, {"id", "x"}, {"diagnostic_pages", {{"XYZ", "f2000000"}}}},
         "drive.diagnostic_pages.XYZ:"},
        {{{"kind", "scsi"}, {"id", "x"}, {"data_buffer", "abc"}}, "drive.data_buffer:"},
        {{{"kind", "scsi"}, {"id", "x"}, {"colour", "red"}}, "drive: unknown field \"colour\""},
        {{{"kind", "scsi"},
          {"id", "x"},
          {"state", {{"pending", {{"revision", "KS20"}, {"timing", "immediate"}}}}}},
         "drive.state.pending.timing:"},
        {{{"kind", "scsi"}, {"id", "x"}, {"state", {{"staged", "zz"}}}}, "drive.state.staged:"},
        {{{"kind", "scsi"}, {"id", "x"}, {"faults", {{"fail_nth", "two"}}}}, "fail_nth"},
    };
    for (const Case& c : cases) {
        try {
            make_scsi_drive(c.j);
            ADD_FAILURE() << c.j.dump() << " was accepted";
        } catch (const MachineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                << c.j.dump() << ": " << e.what();
        }
    }
}

} // namespace
