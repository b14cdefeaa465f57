// The simulated firmware image: its header bytes and every reason a drive refuses one.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "sim/drives/image.h"

namespace {

using kvsim::check_image;
using kvsim::ImageSpec;
using kvsim::make_image;

// Assembles a little-endian field from single bytes, so the result does not depend on the byte
// order of the host. Each byte is widened to uint32_t before its shift; as a plain byte it would
// promote to int, and a value of 80h or more shifted by 24 would not fit. There is no bounds
// check: at + 4 must not exceed the size of v.
uint32_t u32_at(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 |
           uint32_t{v[at + 3]} << 24;
}

// Takes the whole field first and then cuts at the first NUL. A field filled to its last byte has
// no NUL; find then returns npos and substr keeps all len characters.
std::string text_at(const std::vector<uint8_t>& v, size_t at, size_t len) {
    std::string s(reinterpret_cast<const char*>(v.data() + at), len);
    return s.substr(0, s.find('\0'));
}

TEST(ImageFormat, HeaderFieldsAtTheirOffsets) {
    ImageSpec spec{"KV-SAS*", {"KS10", "KS11"}, "KS20", "KV-SAS2400", 1000};
    auto img = make_image(spec);
    ASSERT_EQ(img.size(), 256u + 1000u);
    EXPECT_EQ(std::memcmp(img.data(), "KVSIMFW1", 8), 0);
    EXPECT_EQ(u32_at(img, 8), 256u);
    EXPECT_EQ(u32_at(img, 12), 1000u);
    EXPECT_EQ(u32_at(img, 20), 2u);
    EXPECT_EQ(text_at(img, 24, 40), "KV-SAS*");
    EXPECT_EQ(text_at(img, 64, 40), "KV-SAS2400");
    EXPECT_EQ(text_at(img, 104, 8), "KS20");
    EXPECT_EQ(text_at(img, 112, 8), "KS10");
    EXPECT_EQ(text_at(img, 120, 8), "KS11");
    // Two listed revisions of 8 bytes end at 112 + 2 * 8 = 128, so the rest of the 256-byte header
    // must be zero.
    for (size_t i = 128; i < 256; ++i)
        ASSERT_EQ(img[i], 0) << "header byte " << i;
    // CRC-32 (zlib) of the payload, computed here bit by bit.
    uint32_t c = 0xFFFFFFFFu;
    // The loop starts behind the header, so the checksum field at 16 is not part of its own sum.
    for (size_t i = 256; i < img.size(); ++i) {
        c ^= img[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    // CRC-32 starts from all ones and ends with an inversion; without this last step the values
    // would not match.
    EXPECT_EQ(u32_at(img, 16), c ^ 0xFFFFFFFFu);
}

// The specs differ only in the revision, so the payload must depend on it. The headers are left
// out of the comparison because the revision alone makes them differ.
TEST(ImageFormat, TwoImagesCarryDifferentPayloads) {
    auto a = make_image({"KV*", {}, "A1", "", 64});
    auto b = make_image({"KV*", {}, "A2", "", 64});
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 256, a.end()),
              std::vector<uint8_t>(b.begin() + 256, b.end()));
}

struct CheckCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*mangle)(std::vector<uint8_t>&);
    const char* model;
    const char* revision;
    const char* reason; // empty: accepted
};

// The edits apply to a 256 + 512 byte image. Five bytes cannot hold the magic, so that case is
// "bad magic" and not "short image". Byte 15 is the top of the payload size and turns 200h into
// FF000200h; byte 8 turns the header size 256 into 257. Byte 300 lies in the payload, byte 16 in
// the stored checksum, and both end as "checksum".
const CheckCase kCases[] = {
    {"good", [](std::vector<uint8_t>&) {}, "KV-SAS1200", "KS10", ""},
    {"good_blank_padded_identity", [](std::vector<uint8_t>&) {}, "KV-SAS1200      ", "KS11    ",
     ""},
    {"trailing_padding", [](std::vector<uint8_t>& v) { v.resize(v.size() + 300, 0); }, "KV-SAS1200",
     "KS10", ""},
    {"bad_magic", [](std::vector<uint8_t>& v) { v[0] ^= 0xFF; }, "KV-SAS1200", "KS10", "bad magic"},
    {"tiny", [](std::vector<uint8_t>& v) { v.resize(5); }, "KV-SAS1200", "KS10", "bad magic"},
    {"header_cut", [](std::vector<uint8_t>& v) { v.resize(200); }, "KV-SAS1200", "KS10",
     "short image"},
    {"payload_cut", [](std::vector<uint8_t>& v) { v.pop_back(); }, "KV-SAS1200", "KS10",
     "short image"},
    {"payload_size_huge", [](std::vector<uint8_t>& v) { v[15] = 0xFF; }, "KV-SAS1200", "KS10",
     "short image"},
    {"bad_header_size", [](std::vector<uint8_t>& v) { v[8] = 1; }, "KV-SAS1200", "KS10",
     "bad header"},
    {"too_many_revisions", [](std::vector<uint8_t>& v) { v[20] = 17; }, "KV-SAS1200", "KS10",
     "bad header"},
    {"payload_flipped", [](std::vector<uint8_t>& v) { v[300] ^= 1; }, "KV-SAS1200", "KS10",
     "checksum"},
    {"crc_flipped", [](std::vector<uint8_t>& v) { v[16] ^= 1; }, "KV-SAS1200", "KS10", "checksum"},
    {"wrong_model", [](std::vector<uint8_t>&) {}, "KV-SATA1200", "KS10", "wrong model"},
    {"model_prefix_only", [](std::vector<uint8_t>&) {}, "KV-SA", "KS10", "wrong model"},
    {"wrong_revision", [](std::vector<uint8_t>&) {}, "KV-SAS1200", "KS09",
     "not applicable over revision KS09"},
    {"already_new_revision", [](std::vector<uint8_t>&) {}, "KV-SAS1200", "KS20",
     "not applicable over revision KS20"},
};

class ImageCheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ImageCheckTable, AcceptsOrRefusesWithReason) {
    const CheckCase& c = GetParam();
    // Built anew for each case, so one case's damage cannot reach the next.
    auto img = make_image({"KV-SAS*", {"KS10", "KS11"}, "KS20", "", 512});
    c.mangle(img);
    auto r = check_image(img, c.model, c.revision);
    // An empty reason marks an accepted image. Its new_model is empty because the spec above names
    // none.
    if (std::string(c.reason).empty()) {
        EXPECT_TRUE(r.ok) << r.reason;
        EXPECT_EQ(r.revision, "KS20");
        EXPECT_EQ(r.new_model, "");
    } else {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.reason, c.reason);
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ImageCheckTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageFormat, WildcardsAndAnyRevision) {
    // For KV-SAS1200 the ? takes the S and the * takes "120". KV-SAS1201 fails on the final 0, and
    // KV-AS1200 fails because ? must use up one character. The empty revision list admits any
    // running revision.
    auto img = make_image({"KV-?AS*0", {}, "X2", "KV-NEW", 16});
    auto r = check_image(img, "KV-SAS1200", "whatever");
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.new_model, "KV-NEW");
    EXPECT_FALSE(check_image(img, "KV-SAS1201", "whatever").ok);
    EXPECT_FALSE(check_image(img, "KV-AS1200", "whatever").ok);

    auto wild_rev = make_image({"KV", {"KS1*"}, "KS20", "", 16});
    EXPECT_TRUE(check_image(wild_rev, "KV", "KS15").ok);
    EXPECT_FALSE(check_image(wild_rev, "KV", "KS20").ok);
}

TEST(ImageFormat, FullLengthFieldsWithoutTerminator) {
    // 40 and 8 characters fill their fields to the last byte, so a reader that relied on a
    // terminator would run into the next field. The list also names the image's own revision,
    // which makes reinstalling it acceptable.
    std::string model(40, 'M'), rev(8, 'R');
    auto img = make_image({model, {rev}, rev, model, 8});
    auto r = check_image(img, model, rev);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.revision, rev);
    EXPECT_EQ(r.new_model, model);
}

// Each spec breaks one limit: empty model, empty revision, 9 characters for 8, 41 for 40, 17 list
// entries, and an empty list entry.
TEST(ImageFormat, SpecsTheFormatCannotHoldAreRefused) {
    EXPECT_THROW(make_image({"", {}, "R1", "", 16}), std::invalid_argument);
    EXPECT_THROW(make_image({"KV", {}, "", "", 16}), std::invalid_argument);
    EXPECT_THROW(make_image({"KV", {}, "123456789", "", 16}), std::invalid_argument);
    EXPECT_THROW(make_image({std::string(41, 'M'), {}, "R1", "", 16}), std::invalid_argument);
    EXPECT_THROW(make_image({"KV", std::vector<std::string>(17, "R0"), "R1", "", 16}),
                 std::invalid_argument);
    EXPECT_THROW(make_image({"KV", {""}, "R1", "", 16}), std::invalid_argument);
}

} // namespace
