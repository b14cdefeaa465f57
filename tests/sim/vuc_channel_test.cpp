// The simulated vendor-unique channel on its own: mode switches, requests, phase
// status, the streamed answer and the faults; and images that bring native
// revisions. Offsets and codes are written out here from the channel's layout.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "sim/drives/image.h"
#include "sim/drives/vendor_channel.h"

namespace {

using kvsim::VendorChannel;
using kvsim::VendorChannelConfig;

// The channel's log addresses. Writing BE sends a request, reading BD fetches the phase status and
// reading BF streams the answer. BE can also be read for a response sector, and BF written for
// data-out.
constexpr uint8_t BD = 0xBD, BE = 0xBE, BF = 0xBF;

// Both readers take the low byte first. The 32-bit one widens each byte before shifting, so a high
// top byte doesn't reach an int's sign bit.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A request is one 512-byte sector with the action in bytes 0 and 1, the function in 2 and 3, and
// zeros after. Action 13, function 1 starts 0D 00 01 00.
std::array<uint8_t, 512> request(uint16_t action, uint16_t function) {
    std::array<uint8_t, 512> r{};
    r[0] = static_cast<uint8_t>(action);
    r[1] = static_cast<uint8_t>(action >> 8);
    r[2] = static_cast<uint8_t>(function);
    r[3] = static_cast<uint8_t>(function >> 8);
    return r;
}

// The mode request also carries three 16-bit key words at bytes 258 to 263. For a wrong key the
// lowest bit of each word is flipped, so the key is as near to right as it can be.
std::array<uint8_t, 512> enable_request(bool right_key = true) {
    auto r = request(kvsim::vuc::kModeAction, kvsim::vuc::kModeEnable);
    for (size_t i = 0; i < 3; ++i) {
        uint16_t k = kvsim::vuc::kKeyWords[i] ^ (right_key ? 0 : 1);
        r[258 + 2 * i] = static_cast<uint8_t>(k);
        r[259 + 2 * i] = static_cast<uint8_t>(k >> 8);
    }
    return r;
}

// Holds both layouts of the sector at once. Version 1 has a principal status at byte 2 and a block
// count at byte 10, while version 2 has a byte count at byte 2. So principal and bytes are the
// same four bytes, and the version decides which one means something.
struct phase {
    uint16_t version;
    uint32_t principal, supplemental, blocks, bytes;
};
// Needs a channel that lets BD be read: level 4 refuses it outside vendor mode or when the phase
// status log is off. The check is an EXPECT because an ASSERT can't be used in a function that
// returns a value.
phase read_phase(VendorChannel& ch) {
    std::array<uint8_t, 512> p{};
    EXPECT_TRUE(ch.smart_read(BD, 1, p.data()));
    return {le16(&p[0]), le32(&p[2]), le32(&p[6]), le32(&p[10]), le32(&p[2])};
}

VendorChannel level4(VendorChannelConfig c = {}) {
    return VendorChannel(c, 4);
}

// Level 4 changes mode by a feature and LBA pair instead of a request sector, and the result comes
// back at once rather than in the phase status.
bool enable4(VendorChannel& ch) {
    return ch.mode_switch(kvsim::vuc::kModeEnableFeature, kvsim::vuc::kModeEnableLba);
}
bool disable4(VendorChannel& ch) {
    return ch.mode_switch(kvsim::vuc::kModeDisableFeature, kvsim::vuc::kModeDisableLba);
}

TEST(SimVendorChannel, Level4ServesTheIdentifyOnlyInVendorMode) {
    VendorChannelConfig c;
    c.revisions = {"KC2A7R04", "SV10B3", "OV0012A5"};
    c.global_product_id = 0xBEEF;
    VendorChannel ch = level4(c);
    auto id = request(13, 1);
    std::array<uint8_t, 512> buf{};
    // Closed: every channel log and a wrong key are refused.
    EXPECT_FALSE(ch.smart_write(BE, 1, id.data()));
    EXPECT_FALSE(ch.smart_read(BD, 1, buf.data()));
    EXPECT_FALSE(ch.smart_read(BF, 1, buf.data()));
    EXPECT_FALSE(ch.mode_switch(kvsim::vuc::kModeEnableFeature, kvsim::vuc::kModeEnableLba + 1));
    // Each feature goes with its own LBA; the enable LBA is no key for the disable feature.
    EXPECT_FALSE(ch.mode_switch(kvsim::vuc::kModeDisableFeature, kvsim::vuc::kModeEnableLba));
    EXPECT_FALSE(ch.in_vendor_mode());

    ASSERT_TRUE(enable4(ch));
    EXPECT_TRUE(ch.in_vendor_mode());
    ASSERT_TRUE(ch.smart_write(BE, 1, id.data()));
    phase p = read_phase(ch);
    EXPECT_EQ(p.version, 0x0100);
    EXPECT_EQ(p.principal, 0u);
    EXPECT_EQ(p.blocks, 1u);
    // Two blocks are more than the answer has.
    std::array<uint8_t, 1024> two{};
    // The refused read must not use up the answer, since the one-block read after it still gets
    // everything.
    EXPECT_FALSE(ch.smart_read(BF, 2, two.data()));
    ASSERT_TRUE(ch.smart_read(BF, 1, buf.data()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[2]), 8), "KC2A7R04");
    // Shorter revisions are padded with blanks to the 8 bytes of their field.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[10]), 8), "SV10B3  ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[18]), 8), "OV0012A5");
    EXPECT_EQ(le16(&buf[366]), 0xBEEF);
    // The answer has been read.
    EXPECT_FALSE(ch.smart_read(BF, 1, buf.data()));
    // Level 4 has no data-out.
    EXPECT_FALSE(ch.smart_write(BF, 1, buf.data()));

    ASSERT_TRUE(disable4(ch));
    EXPECT_FALSE(ch.in_vendor_mode());
    // Only the accepted identify is listed. The attempt made while the channel was closed and the
    // mode switches leave no entry.
    EXPECT_EQ(ch.requests(), (std::vector<std::pair<uint16_t, uint16_t>>{{13, 1}}));
}

// With the log off, BD is refused even in vendor mode. The status is read from BE instead, where
// the sector repeats the action and function and gives the block count at byte 26, which is word
// 13. Three blocks are set so the count can't be mistaken for the default of one.
TEST(SimVendorChannel, Level4WithoutPhaseStatusLogAnswersInTheResponseSector) {
    VendorChannelConfig c;
    c.phase_status_log = false;
    c.answer_blocks = 3;
    VendorChannel ch = level4(c);
    ASSERT_TRUE(enable4(ch));
    auto id = request(13, 1);
    ASSERT_TRUE(ch.smart_write(BE, 1, id.data()));
    std::array<uint8_t, 512> buf{};
    EXPECT_FALSE(ch.smart_read(BD, 1, buf.data()));
    ASSERT_TRUE(ch.smart_read(BE, 1, buf.data()));
    EXPECT_EQ(le16(&buf[0]), 13);
    EXPECT_EQ(le16(&buf[2]), 1);
    EXPECT_EQ(le16(&buf[26]), 3); // word 13
}

// Unlike level 4, this level accepts the write and lets BD be read while closed. A true result
// from smart_write means only that the request was delivered, and the outcome has to be read from
// the phase status.
TEST(SimVendorChannel, Level5SwitchesWithItsOwnRequests) {
    VendorChannel ch(VendorChannelConfig{}, 5);
    auto id = request(13, 1);
    // Outside vendor mode the request is taken and refused in the phase status.
    ASSERT_TRUE(ch.smart_write(BE, 1, id.data()));
    phase p = read_phase(ch);
    EXPECT_EQ(p.principal, 0x0005u);
    // The supplemental status puts the action in the upper 16 bits and the function in the lower:
    // 13 and 1 give 0x000D0001. Likewise 99 and 7 give 0x00630007 further down.
    EXPECT_EQ(p.supplemental, 0x000D0001u);
    EXPECT_EQ(p.blocks, 0u);
    // A wrong key.
    auto bad = enable_request(false);
    ASSERT_TRUE(ch.smart_write(BE, 1, bad.data()));
    EXPECT_EQ(read_phase(ch).principal, 0x0006u);
    EXPECT_FALSE(ch.in_vendor_mode());
    // The level-4 switch is not this drive's.
    EXPECT_FALSE(enable4(ch));

    auto en = enable_request();
    ASSERT_TRUE(ch.smart_write(BE, 1, en.data()));
    EXPECT_EQ(read_phase(ch).principal, 0u);
    EXPECT_TRUE(ch.in_vendor_mode());
    ASSERT_TRUE(ch.smart_write(BE, 1, id.data()));
    EXPECT_EQ(read_phase(ch).blocks, 1u);
    // An unknown request names itself in the supplemental status.
    auto unknown = request(99, 7);
    ASSERT_TRUE(ch.smart_write(BE, 1, unknown.data()));
    p = read_phase(ch);
    EXPECT_EQ(p.principal, 0x0002u);
    EXPECT_EQ(p.supplemental, 0x00630007u);
    // Data-out is taken in vendor mode.
    std::array<uint8_t, 512> buf{};
    EXPECT_TRUE(ch.smart_write(BF, 1, buf.data()));

    auto dis = request(kvsim::vuc::kModeAction, kvsim::vuc::kModeDisable);
    ASSERT_TRUE(ch.smart_write(BE, 1, dis.data()));
    EXPECT_EQ(read_phase(ch).principal, 0u);
    EXPECT_FALSE(ch.in_vendor_mode());
    // The same write was taken a moment ago, so leaving vendor mode closes data-out again.
    EXPECT_FALSE(ch.smart_write(BF, 1, buf.data()));
}

// The one-block answer is announced as 512 bytes, at the offset where version 1 has its principal
// status.
TEST(SimVendorChannel, PhaseStatusVersion2CountsBytes) {
    VendorChannelConfig c;
    c.phase_status_version = 0x0200;
    VendorChannel ch = level4(c);
    ASSERT_TRUE(enable4(ch));
    auto id = request(13, 1);
    ASSERT_TRUE(ch.smart_write(BE, 1, id.data()));
    phase p = read_phase(ch);
    EXPECT_EQ(p.version, 0x0200);
    EXPECT_EQ(p.bytes, 512u);
}

// Each block uses fresh channels, so no fault or mode carries over to the next.
TEST(SimVendorChannel, Faults) {
    {
        VendorChannelConfig c;
        c.refuse_enable = true;
        VendorChannel l4 = level4(c);
        EXPECT_FALSE(enable4(l4));
        EXPECT_FALSE(l4.in_vendor_mode());
        VendorChannel l5(c, 5);
        auto en = enable_request();
        ASSERT_TRUE(l5.smart_write(BE, 1, en.data()));
        // The key was right, so this is 7 and not the 6 that a wrong key gets. Level 4 has no such
        // code and just refuses the switch.
        EXPECT_EQ(read_phase(l5).principal, 0x0007u);
        EXPECT_FALSE(l5.in_vendor_mode());
    }
    {
        VendorChannelConfig c;
        c.refuse_disable = true;
        VendorChannel l4 = level4(c);
        ASSERT_TRUE(enable4(l4));
        EXPECT_FALSE(disable4(l4));
        EXPECT_TRUE(l4.in_vendor_mode());
        EXPECT_NE(l4.describe().find("left in vendor mode"), std::string::npos);
        // A power cycle is the way out for a drive that refuses to leave vendor mode.
        l4.power_cycle();
        EXPECT_FALSE(l4.in_vendor_mode());
    }
    {
        // The mode switch stays readable; the identify's phase status does not.
        VendorChannelConfig c;
        c.bad_phase_status = true;
        VendorChannel l5(c, 5);
        auto en = enable_request();
        ASSERT_TRUE(l5.smart_write(BE, 1, en.data()));
        EXPECT_EQ(read_phase(l5).version, 0x0100);
        auto id = request(13, 1);
        ASSERT_TRUE(l5.smart_write(BE, 1, id.data()));
        EXPECT_EQ(read_phase(l5).version, 0x0300);
    }
}

// The 300 blocks are read as 128 + 128 + 44. Reads of 129 blocks, or of 45 when 44 remain, are
// refused whole and don't move the position, so the next fitting read goes on from where the last
// good one ended.
TEST(SimVendorChannel, LongAnswersStreamInPiecesOfAtMost128Blocks) {
    VendorChannelConfig c;
    c.answer_blocks = 300;
    VendorChannel ch = level4(c);
    ASSERT_TRUE(enable4(ch));
    auto id = request(13, 1);
    ASSERT_TRUE(ch.smart_write(BE, 1, id.data()));
    EXPECT_EQ(read_phase(ch).blocks, 300u);
    std::vector<uint8_t> buf(129 * 512);
    EXPECT_FALSE(ch.smart_read(BF, 129, buf.data()));
    EXPECT_TRUE(ch.smart_read(BF, 128, buf.data()));
    // Bytes 366 and 367 hold the global product id, here the value of a config that doesn't set
    // one.
    EXPECT_EQ(le16(&buf[366]), 0x1234); // the answer comes first
    EXPECT_TRUE(ch.smart_read(BF, 128, buf.data()));
    EXPECT_FALSE(ch.smart_read(BF, 45, buf.data()));
    EXPECT_TRUE(ch.smart_read(BF, 44, buf.data()));
    EXPECT_FALSE(ch.smart_read(BF, 1, buf.data()));
}

// A drive can announce any length: the count goes out as announced (version 2 at its
// 32-bit limit) and reads past the answer's own bytes give zeros.
TEST(SimVendorChannel, AnnouncedLengthsBeyondTheAnswer) {
    for (uint16_t version : {uint16_t{0x0100}, uint16_t{0x0200}}) {
        SCOPED_TRACE(version);
        VendorChannelConfig c;
        c.answer_blocks = 0xFFFFFFFF;
        c.phase_status_version = version;
        VendorChannel ch = level4(c);
        ASSERT_TRUE(enable4(ch));
        auto id = request(13, 1);
        ASSERT_TRUE(ch.smart_write(BE, 1, id.data()));
        // In version 2 the length would be 0xFFFFFFFF * 512, far beyond 32 bits. It is held at the
        // highest value; plain 32-bit arithmetic would have wrapped to 0xFFFFFE00.
        phase p = read_phase(ch);
        if (version == 0x0100)
            EXPECT_EQ(p.blocks, 0xFFFFFFFFu);
        else
            EXPECT_EQ(p.bytes, 0xFFFFFFFFu);
        // Filled with 0xEE so that the zeros past the first block are seen to be written by the
        // channel and not left over.
        std::vector<uint8_t> buf(128 * 512, 0xEE);
        ASSERT_TRUE(ch.smart_read(BF, 128, buf.data()));
        EXPECT_EQ(le16(&buf[366]), 0x1234);
        EXPECT_EQ(buf[512], 0);
        EXPECT_EQ(buf.back(), 0);
    }
}

// The SCSI route shares the requests and modes but names an offset for each read, so there is no
// position to keep. A request must be exactly 512 bytes, and the phase status comes as a 1024-byte
// page with the same fields at its start.
TEST(SimVendorChannel, ScsiReadsTheAnswerAtTheBufferOffset) {
    VendorChannelConfig c;
    c.answer_blocks = 300;
    VendorChannel ch(c, 5);
    auto en = enable_request();
    ASSERT_TRUE(ch.send_request(en.data(), 512));
    EXPECT_FALSE(ch.send_request(en.data(), 511));
    auto id = request(13, 1);
    ASSERT_TRUE(ch.send_request(id.data(), 512));
    std::vector<uint8_t> page = ch.phase_status_page();
    ASSERT_EQ(page.size(), 1024u);
    EXPECT_EQ(le32(&page[10]), 300u);
    std::vector<uint8_t> out;
    ASSERT_TRUE(ch.read_buffer(0, 512, out));
    EXPECT_EQ(le16(&out[366]), 0x1234);
    // Read again at the same offset: the same bytes (the buffer does not stream).
    ASSERT_TRUE(ch.read_buffer(0, 512, out));
    EXPECT_EQ(le16(&out[366]), 0x1234);
    // Blocks 256 to 299 are the last of the 300. One block more would end at 301, and the read is
    // refused rather than shortened.
    ASSERT_TRUE(ch.read_buffer(256 * 512, 44 * 512, out));
    EXPECT_EQ(out.size(), 44u * 512);
    EXPECT_FALSE(ch.read_buffer(256 * 512, 45 * 512, out));
}

TEST(SimVendorChannel, MachineFileFieldsAndState) {
    // The state's revisions win over the configured ones, so KC1 and OV1 give way to KC2 and OV2.
    // The file writes the phase status version as 2, where the config field set in the tests above
    // holds 0x0200.
    kvsim::json j = kvsim::json::parse(R"({"controller": "KC1", "servo": "SV1", "overlay": "OV1",
        "global_product_id": 4660, "phase_status_version": 2, "phase_status_log": false,
        "faults": {"refuse_disable": true, "answer_blocks": 0},
        "state": {"controller": "KC2", "servo": "SV1", "overlay": "OV2", "vendor_mode": true,
                  "pending": {"controller": "KC3", "servo": "", "overlay": ""}}})");
    VendorChannel ch = VendorChannel::from_json(j, "vendor_channel", 4);
    EXPECT_TRUE(ch.in_vendor_mode());
    EXPECT_EQ(ch.revisions(), (kvsim::NativeRevisions{"KC2", "SV1", "OV2"}));
    kvsim::json back = ch.to_json();
    // Saving gives back exactly what was loaded, including the pending revisions, so a drive
    // between update and restart survives being stored.
    EXPECT_EQ(back, j);
    // The pending revisions take effect when the drive runs its image; empty ones stay.
    ch.apply_staged_revisions();
    EXPECT_EQ(ch.revisions(), (kvsim::NativeRevisions{"KC3", "SV1", "OV2"}));
    EXPECT_FALSE(ch.to_json()["state"].contains("pending"));
    ch.apply_staged_revisions();
    EXPECT_EQ(ch.revisions(), (kvsim::NativeRevisions{"KC3", "SV1", "OV2"}));

    // One fault in each text: a revision longer than its 8 bytes, versions on both sides of 1 and
    // 2, a number just over 16 bits, and unknown keys at either level. An unknown key is an error,
    // so a misspelt one can't be silently ignored.
    const char* refused[] = {
        R"({"controller": "KC123456789"})", R"({"phase_status_version": 3})",
        R"({"phase_status_version": 0})",   R"({"faults": {"refuse": true}})",
        R"({"global_product_id": 65536})",  R"({"spare": 1})",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(VendorChannel::from_json(kvsim::json::parse(text), "vendor_channel", 4),
                     kvsim::MachineError);
    }
}

// The header's length stands at byte 8: 256 for a plain image, 288 when native revisions follow in
// 8-byte fields at 256, 264 and 272. Readers must find the payload by that length and not assume
// 256.
TEST(SimImage, NativeRevisionsTravelInALongerHeader) {
    kvsim::ImageSpec spec{"KORVALE*", {}, "KS500B08", "", 64};
    auto plain = kvsim::make_image(spec);
    EXPECT_EQ(le32(&plain[8]), 256u);
    EXPECT_TRUE(kvsim::image_native(plain).empty());

    auto img = kvsim::make_image(spec, {"KC2A7R05", "", "OV0013A5"});
    ASSERT_EQ(img.size(), 288u + 64);
    EXPECT_EQ(le32(&img[8]), 288u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&img[256]), 8), "KC2A7R05");
    // An empty revision is stored as zero bytes and reads back as an empty string, unlike the
    // blank padding in the identify answer.
    EXPECT_EQ(img[264], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&img[272]), 8), "OV0013A5");
    kvsim::ImageCheck chk = kvsim::check_image(img, "KORVALE KV-S500", "KS500B07");
    ASSERT_TRUE(chk.ok) << chk.reason;
    EXPECT_EQ(chk.revision, "KS500B08");
    kvsim::ImageNative n = kvsim::image_native(img);
    EXPECT_EQ(n.controller, "KC2A7R05");
    EXPECT_EQ(n.servo, "");
    EXPECT_EQ(n.overlay, "OV0013A5");
    // The payload starts after the longer header: a flipped payload byte is caught.
    img[288] ^= 1;
    EXPECT_EQ(kvsim::check_image(img, "KORVALE KV-S500", "KS500B07").reason, "checksum");
    // Cut inside the longer header.
    std::vector<uint8_t> cut(img.begin(), img.begin() + 270);
    EXPECT_EQ(kvsim::check_image(cut, "KORVALE KV-S500", "KS500B07").reason, "short image");
    // Nine characters don't fit the field, and the image is refused instead of being built with a
    // cut revision.
    EXPECT_THROW(kvsim::make_image(spec, {"KC2A7R05X", "", ""}), std::invalid_argument);
}

} // namespace
