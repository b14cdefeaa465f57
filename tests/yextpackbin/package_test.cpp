// Packages are built here byte by byte from the published container layout, never
// by the code under test, and loaded through the tool's loader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "app/package_layout.h"
#include "app/update_config.h"
#include "support/log_capture.h"
#include "yextpackbin/pack.h"

namespace {

using bytes = std::vector<uint8_t>;

void put32(bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_text(bytes& b, size_t at, size_t field, const std::string& text) {
    ASSERT_LE(text.size(), field);
    std::memcpy(b.data() + at, text.data(), text.size());
}
// Grows and copies rather than inserting: GCC 12 at -O3 reports a bogus array bound
// for vector range inserts.
void append(bytes& to, const bytes& from) {
    if (from.empty())
        return;
    size_t at = to.size();
    to.resize(at + from.size());
    std::memcpy(to.data() + at, from.data(), from.size());
}

// Put together at run time: a plain literal of it in this test's own file would pass
// for a directory when the loader reads the test's own executable.
std::string signature() {
    return std::string("YEXTPACKBIN ") + "DIRECTORY " + "SIGNATURE";
}

struct dir_entry {
    std::string name; // up to 32 bytes; 32 leaves no terminator
    uint64_t size;
};

// The 4040-byte directory: count, 100 entries of name[32] + u64 size, version,
// signature[32].
bytes directory(const std::vector<dir_entry>& entries, uint32_t count, uint32_t version) {
    bytes d(4040, 0);
    put32(d, 0, count);
    for (size_t i = 0; i < entries.size() && i < 100; ++i) {
        put_text(d, 4 + 40 * i, 32, entries[i].name);
        put64(d, 4 + 40 * i + 32, entries[i].size);
    }
    put32(d, 4004, version);
    put_text(d, 4008, 32, signature());
    return d;
}

struct image {
    std::string name;
    bytes data;
};

// Entry data back to back, then the directory; `prefix` stands for the tool's own
// bytes in front of the package.
bytes package(const std::vector<image>& images, const bytes& prefix = bytes(777, 0xCC),
              uint32_t version = 0xDBDBDBDBu) {
    bytes file = prefix;
    std::vector<dir_entry> entries;
    for (const image& i : images) {
        append(file, i.data);
        entries.push_back({i.name, i.data.size()});
    }
    append(file, directory(entries, static_cast<uint32_t>(entries.size()), version));
    return file;
}

bytes fwconfig(uint8_t strategy, uint8_t count, const bytes& records, uint8_t customer = 2,
               uint8_t internal = 1, uint8_t silent = 1, uint8_t flag = 0x77) {
    bytes b = {strategy, customer, internal, silent, flag, count};
    append(b, records);
    return b;
}

bytes monb(const std::string& model, const std::string& old_fw, const std::string& new_fw,
           const std::string& name) {
    bytes r(91, 0);
    put_text(r, 0, 41, model);
    put_text(r, 41, 9, old_fw);
    put_text(r, 50, 9, new_fw);
    put_text(r, 59, 32, name);
    return r;
}

bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

class Package : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/kvpack-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        log_level = LOG_DEBUG;
    }
    void TearDown() override {
        update_config_release(&config_);
        packbin_malloc = std::malloc;
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string write(const bytes& content, const std::string& name = "tool.exe") {
        std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
        return path;
    }
    int load(const bytes& content) {
        return load_package_from_file(&config_, write(content).c_str());
    }
    bool zero_config() const {
        return config_.strategy == 0 && config_.customer == 0 && config_.strategy_data == nullptr &&
               config_.strategy_data_count == 0 && config_.binaries == nullptr &&
               config_.binary_count == 0;
    }
    std::string binary_name(uint32_t i) const {
        return {config_.binaries[i].name, strnlen(config_.binaries[i].name, 32)};
    }
    bytes binary_data(uint32_t i) const {
        return {config_.binaries[i].data, config_.binaries[i].data + config_.binaries[i].size};
    }

    log_capture log_;
    std::string dir_;
    update_config config_{};
};

TEST_F(Package, LoadsConfigurationAndImagesInDirectoryOrder) {
    bytes a = pattern(1000, 1), b = pattern(5, 9);
    bytes records = monb("KV-NX 1TB", "KV10", "KV11", "img_a");
    append(records, monb("KV-NX 2TB", "KV10", "KV11", "img_b"));
    ASSERT_EQ(load(package({{"img_a", a}, {"fwconfig", fwconfig(1, 2, records)}, {"img_b", b}})),
              0);
    EXPECT_EQ(config_.strategy, 1u);
    EXPECT_EQ(config_.customer, 2u);
    EXPECT_EQ(config_.internal_release, 1u);
    EXPECT_EQ(config_.silent, 1u);
    EXPECT_EQ(config_.flag, 0x77u);
    ASSERT_EQ(config_.strategy_data_count, 2u);
    EXPECT_EQ(bytes(config_.strategy_data, config_.strategy_data + 182), records);
    ASSERT_EQ(config_.binary_count, 2u);
    EXPECT_EQ(binary_name(0), "img_a");
    EXPECT_EQ(binary_data(0), a);
    EXPECT_EQ(binary_name(1), "img_b");
    EXPECT_EQ(binary_data(1), b);
    EXPECT_EQ(log_.text(), "Unpacked binary \"img_a\" (1000 bytes).\n"
                           "Unpacked binary \"img_b\" (5 bytes).\n");
}

TEST_F(Package, LaterDirectoryWins) {
    bytes first = package({{"old", pattern(10, 1)}});
    bytes file = package({{"new", pattern(20, 2)}, {"fwconfig", fwconfig(1, 0, {})}}, first);
    ASSERT_EQ(load(file), 0);
    ASSERT_EQ(config_.binary_count, 1u);
    EXPECT_EQ(binary_name(0), "new");
    EXPECT_EQ(binary_data(0), pattern(20, 2));
    EXPECT_EQ(config_.strategy, 1u);
}

TEST_F(Package, EdgeShapesLoad) {
    // Only a fwconfig: no images.
    ASSERT_EQ(load(package({{"fwconfig", fwconfig(3, 0, {})}})), 0);
    EXPECT_EQ(config_.strategy, 3u);
    EXPECT_EQ(config_.binary_count, 0u);
    update_config_release(&config_);

    // No fwconfig: the configuration stays zero apart from the images.
    ASSERT_EQ(load(package({{"a", pattern(3, 3)}})), 0);
    EXPECT_EQ(config_.strategy, 0u);
    EXPECT_EQ(config_.strategy_data_count, 0u);
    EXPECT_EQ(config_.binary_count, 1u);
    update_config_release(&config_);

    // An empty image, and nothing at all in front of the package.
    log_.lines().clear();
    ASSERT_EQ(load(package({{"empty", {}}, {"x", pattern(4, 4)}}, {})), 0);
    ASSERT_EQ(config_.binary_count, 2u);
    EXPECT_EQ(config_.binaries[0].size, 0u);
    EXPECT_EQ(binary_data(1), pattern(4, 4));
    EXPECT_EQ(log_.lines().at(0), "Unpacked binary \"empty\" (0 bytes).\n");
    update_config_release(&config_);

    // An empty directory.
    ASSERT_EQ(load(package({})), 0);
    EXPECT_EQ(config_.binary_count, 0u);
    EXPECT_EQ(config_.strategy, 0u);
}

TEST_F(Package, NameFillingItsFieldIsReadOnlyWithinTheField) {
    const std::string full(32, 'N');
    bytes data = pattern(6, 5);
    ASSERT_EQ(load(package({{full, data}})), 0);
    ASSERT_EQ(config_.binary_count, 1u);
    EXPECT_EQ(std::memcmp(config_.binaries[0].name, full.data(), 32), 0);
    EXPECT_EQ(binary_data(0), data);
    EXPECT_EQ(log_.text(), "Unpacked binary \"" + full + "\" (6 bytes).\n");

    // A name that only starts with "fwconfig" is an image.
    update_config_release(&config_);
    ASSERT_EQ(load(package({{"fwconfig" + std::string(24, 'x'), pattern(2, 1)}})), 0);
    EXPECT_EQ(config_.binary_count, 1u);
    EXPECT_EQ(config_.strategy, 0u);
}

std::string error_lines(const char* message, const char* function) {
    return std::string("Packed data is invalid.\nerror code:    1\nerror subcode: 0\nmessage: ") +
           message + "\nlocation: yextpackbin/pack :: " + function;
}

TEST_F(Package, InvalidContainersFailWithTheirMessage) {
    bytes no_directory(5000, 0x41);
    bytes too_small = package({});
    too_small.erase(too_small.begin(), too_small.begin() + 778); // 4039 bytes
    bytes count_101 = package({{"a", pattern(4, 1)}});
    put32(count_101, count_101.size() - 4040, 101);
    bytes count_max = count_101;
    put32(count_max, count_max.size() - 4040, 0xFFFFFFFFu);
    // 10 bytes of entry data behind a directory that claims 11, with nothing in front.
    bytes beyond = pattern(10, 1);
    append(beyond, directory({{"a", 11}}, 1, 0xDBDBDBDBu));
    // Two sizes whose sum wraps around 64 bits to a small number.
    bytes wraps = pattern(16, 1);
    append(wraps, directory({{"a", 8}, {"b", ~0ull - 7}}, 2, 0xDBDBDBDBu));
    // The signature text not followed by its terminator is no signature.
    bytes unterminated = package({});
    unterminated.back() = 'X';

    struct row {
        const char* what;
        bytes file;
        std::string message;
    } rows[] = {
        {"no package", no_directory, "packed directory signature not present in binary"},
        {"smaller than a directory", too_small, "packed directory signature not present in binary"},
        {"unterminated signature", unterminated,
         "packed directory signature not present in binary"},
        {"count 101", count_101,
         "packed directory entry count 101 exceeds the 100 entries of the directory"},
        {"count 2^32-1", count_max,
         "packed directory entry count 4294967295 exceeds the 100 entries of the directory"},
        {"entry beyond the file", beyond,
         "packed entry sizes exceed the 10 bytes in front of the directory"},
        {"sizes wrap", wraps, "packed entry sizes exceed the 16 bytes in front of the directory"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        log_.lines().clear();
        EXPECT_EQ(load(r.file), 1);
        EXPECT_TRUE(zero_config());
        EXPECT_EQ(
            log_.text().rfind(error_lines(r.message.c_str(), "yextpackbin_unpack_directory"), 0),
            0u)
            << log_.text();
    }
}

TEST_F(Package, MissingFileAndBadVersion) {
    std::string missing = dir_ + "/none.exe";
    EXPECT_EQ(load_package_from_file(&config_, missing.c_str()), 1);
    EXPECT_EQ(
        log_.text().rfind(error_lines(("failed to open target " + missing + " to unpack").c_str(),
                                      "yextpackbin_unpack_directory"),
                          0),
        0u);

    log_.lines().clear();
    EXPECT_EQ(load(package({{"a", pattern(4, 1)}}, {}, 0x12345678u)), 1);
    EXPECT_EQ(log_.text(), "Packed data is of an unsupported version (12345678h).\n");
    EXPECT_TRUE(zero_config());
}

TEST_F(Package, ToolWithoutPackageLoadsNothing) {
    // The test's own executable carries no package, and the tool's code carries no
    // copy of the signature that could be taken for one.
    EXPECT_EQ(load_package(&config_), 1);
    EXPECT_NE(log_.text().find("message: packed directory signature not present in binary\n"),
              std::string::npos)
        << log_.text();
    EXPECT_TRUE(zero_config());
}

TEST_F(Package, DuplicateNamesTakeTheLaterEntry) {
    // Both entries named "a" are read as the later one; the smaller first entry
    // cannot hold it.
    ASSERT_EQ(load(package({{"a", pattern(4, 1)}, {"a", pattern(4, 2)}})), 0);
    ASSERT_EQ(config_.binary_count, 2u);
    EXPECT_EQ(binary_data(0), pattern(4, 2));
    EXPECT_EQ(binary_data(1), pattern(4, 2));
    update_config_release(&config_);

    log_.lines().clear();
    EXPECT_EQ(load(package({{"a", pattern(3, 1)}, {"a", pattern(4, 2)}})), 1);
    EXPECT_EQ(log_.text().rfind("Failed to unpack the binary \"a\".\nerror code:    1\n"
                                "error subcode: 0\n"
                                "message: provided binary size is not large enough to hold packed "
                                "binary (3/4)\n"
                                "location: yextpackbin/pack :: yextpackbin_unpack_binary",
                                0),
              0u)
        << log_.text();
    EXPECT_TRUE(zero_config());
}

template <class R> R as(const bytes& b) {
    R r;
    static_assert(std::is_trivially_copyable_v<R>);
    EXPECT_EQ(b.size(), sizeof r);
    std::memcpy(&r, b.data(), sizeof r);
    return r;
}

// Strategy records laid out by their published offsets, read back through the
// configuration's record types.
TEST_F(Package, EachStrategysRecords) {
    // monmb: model 0/41, old 41/9, new 50/9, new model 59/41, name 100/32.
    bytes mm(132, 0);
    put_text(mm, 0, 41, std::string(40, 'M'));
    put_text(mm, 41, 9, "OLDFW001");
    put_text(mm, 50, 9, "NEWFW002");
    put_text(mm, 59, 41, "KV-NEW");
    put_text(mm, 100, 32, std::string(31, 'b'));
    // bremcidonb: component id 0/13, old 13/9, new 22/9, name 31/32.
    bytes bc(63, 0);
    put_text(bc, 0, 13, "CID-00000001");
    put_text(bc, 13, 9, "B1");
    put_text(bc, 22, 9, "B2");
    put_text(bc, 31, 32, "brem");
    // dfmonmb: product id 0/4 LE, model 4/41, old 45/20, new 65/20, new model 85/41,
    // name 126/32.
    bytes df(158, 0);
    put32(df, 0, 0x0000BEEF);
    put_text(df, 45, 20, "KV1*");
    put_text(df, 65, 20, std::string(19, 'n'));
    put_text(df, 85, 41, "KV-DF");
    put_text(df, 126, 32, "dfimg");
    bytes mb = monb("KV-NX", "A1", "A2", "nx");

    for (uint8_t strategy = 1; strategy <= 4; ++strategy) {
        SCOPED_TRACE(strategy);
        const bytes& rec = strategy == 1 ? mb : strategy == 2 ? mm : strategy == 3 ? bc : df;
        bytes two = rec;
        append(two, rec);
        update_config_release(&config_);
        ASSERT_EQ(load(package({{"fwconfig", fwconfig(strategy, 2, two)}})), 0);
        EXPECT_EQ(config_.strategy, strategy);
        EXPECT_EQ(strategy_record_size(strategy), rec.size());
        ASSERT_EQ(config_.strategy_data_count, 2u);
        EXPECT_EQ(bytes(config_.strategy_data, config_.strategy_data + two.size()), two);
    }
    EXPECT_EQ(strategy_record_size(0), 0u);
    EXPECT_EQ(strategy_record_size(5), 0u);

    monb_record m = as<monb_record>(mb);
    EXPECT_STREQ(m.model, "KV-NX");
    EXPECT_STREQ(m.old_firmware, "A1");
    EXPECT_STREQ(m.new_firmware, "A2");
    EXPECT_STREQ(m.binary_name, "nx");
    monmb_record mm_r = as<monmb_record>(mm);
    EXPECT_EQ(std::string(mm_r.model), std::string(40, 'M'));
    EXPECT_STREQ(mm_r.old_firmware, "OLDFW001");
    EXPECT_STREQ(mm_r.new_firmware, "NEWFW002");
    EXPECT_STREQ(mm_r.new_model, "KV-NEW");
    EXPECT_EQ(std::string(mm_r.binary_name), std::string(31, 'b'));
    bremcidonb_record b = as<bremcidonb_record>(bc);
    EXPECT_STREQ(b.component_id, "CID-00000001");
    EXPECT_STREQ(b.old_firmware, "B1");
    EXPECT_STREQ(b.new_firmware, "B2");
    EXPECT_STREQ(b.binary_name, "brem");
    dfmonmb_record d = as<dfmonmb_record>(df);
    EXPECT_STREQ(d.model, "");
    EXPECT_STREQ(d.old_firmware, "KV1*");
    EXPECT_EQ(std::string(d.new_firmware), std::string(19, 'n'));
    EXPECT_STREQ(d.new_model, "KV-DF");
    EXPECT_STREQ(d.binary_name, "dfimg");
    EXPECT_EQ(d.global_product_id[0], 0xEF);
    EXPECT_EQ(d.global_product_id[1], 0xBE);
}

// The table kvpack builds and inspects packages by, against the published record
// layouts typed out here: a field mapped to the wrong member, or a structure changed
// in a way that keeps its size, shows as a row that no longer matches.
TEST(RecordLayouts, FollowThePublishedLayouts) {
    struct row {
        const char* key;
        uint32_t offset, size;
        bool number;
    };
    struct strategy_case {
        uint32_t strategy;
        const char* name;
        uint32_t record_size;
        std::vector<row> fields;
    } cases[] = {
        {STRATEGY_MONB,
         "monb",
         91,
         {{"model", 0, 41, false},
          {"old_firmware", 41, 9, false},
          {"new_firmware", 50, 9, false},
          {"image", 59, 32, false}}},
        {STRATEGY_MONMB,
         "monmb",
         132,
         {{"model", 0, 41, false},
          {"old_firmware", 41, 9, false},
          {"new_firmware", 50, 9, false},
          {"new_model", 59, 41, false},
          {"image", 100, 32, false}}},
        {STRATEGY_BREMCIDONB,
         "bremcidonb",
         63,
         {{"component_id", 0, 13, false},
          {"old_firmware", 13, 9, false},
          {"new_firmware", 22, 9, false},
          {"image", 31, 32, false}}},
        {STRATEGY_DFMONMB,
         "dfmonmb",
         158,
         {{"global_product_id", 0, 4, true},
          {"model", 4, 41, false},
          {"old_firmware", 45, 20, false},
          {"new_firmware", 65, 20, false},
          {"new_model", 85, 41, false},
          {"image", 126, 32, false}}},
    };
    for (const strategy_case& c : cases) {
        SCOPED_TRACE(c.name);
        const record_layout* layout = record_layout_of(c.strategy);
        ASSERT_NE(layout, nullptr);
        EXPECT_STREQ(layout->name, c.name);
        EXPECT_EQ(layout->record_size, c.record_size);
        ASSERT_EQ(layout->fields.size(), c.fields.size());
        for (size_t i = 0; i < c.fields.size(); ++i) {
            const record_field& f = layout->fields[i];
            SCOPED_TRACE(c.fields[i].key);
            EXPECT_STREQ(f.key, c.fields[i].key);
            EXPECT_EQ(f.offset, c.fields[i].offset);
            EXPECT_EQ(f.size, c.fields[i].size);
            EXPECT_EQ(f.kind == record_field_kind::u32_le, c.fields[i].number);
        }
    }
    EXPECT_EQ(record_layout_of(STRATEGY_CLI), nullptr);
    EXPECT_EQ(record_layout_of(5), nullptr);
}

TEST_F(Package, MalformedFwconfigFailsTheLoad) {
    bytes one = monb("m", "o", "n", "x");
    bytes extra = one;
    append(extra, bytes(5, 0xEE)); // longer than its records: accepted
    struct row {
        const char* what;
        bytes entry;
        std::string message; // empty: the load succeeds
    } rows[] = {
        {"header cut",
         {1, 2, 0},
         "The fwconfig entry of 3 bytes is too short for its 6-byte header.\n"},
        {"empty entry", {}, "The fwconfig entry of 0 bytes is too short for its 6-byte header.\n"},
        {"records cut", fwconfig(1, 2, one),
         "The fwconfig entry of 97 bytes is too short for 2 strategy data records of 91 bytes.\n"},
        {"one byte short", fwconfig(4, 1, bytes(157, 0)),
         "The fwconfig entry of 163 bytes is too short for 1 strategy data records of 158 "
         "bytes.\n"},
        {"strategy 0", fwconfig(0, 0, {}), "Unrecognized fwconfig strategy 0.\n"},
        {"strategy 5", fwconfig(5, 1, one), "Unrecognized fwconfig strategy 5.\n"},
        {"strategy 255", fwconfig(255, 0, {}), "Unrecognized fwconfig strategy 255.\n"},
        {"trailing bytes", fwconfig(1, 1, extra), ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        log_.lines().clear();
        update_config_release(&config_);
        int result = load(package({{"img", pattern(8, 1)}, {"fwconfig", r.entry}}));
        if (r.message.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(bytes(config_.strategy_data, config_.strategy_data + 91), one);
            continue;
        }
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(zero_config());
        EXPECT_EQ(log_.text(), "Unpacked binary \"img\" (8 bytes).\n" + r.message +
                                   "Failed to unpack the fwconfig.\n");
    }
}

TEST_F(Package, ParseFwconfigDirectly) {
    // Count 0 parses, with the header copied.
    const uint8_t header[] = {2, 3, 0, 0, 0, 0};
    ASSERT_EQ(parse_fwconfig(&config_, header, sizeof header), 0);
    EXPECT_EQ(config_.strategy, 2u);
    EXPECT_EQ(config_.customer, 3u);
    EXPECT_EQ(config_.strategy_data_count, 0u);
    // Nothing is logged below the error threshold.
    log_level = 0;
    const uint8_t bad[] = {9, 0, 0, 0, 0, 0};
    EXPECT_EQ(parse_fwconfig(&config_, bad, sizeof bad), 1);
    EXPECT_TRUE(log_.lines().empty());
}

// Fails the n-th allocation of the loader and its reads (counting from 1).
int fail_at = 0;
int allocations = 0;
void* failing_malloc(size_t size) {
    if (++allocations == fail_at)
        return nullptr;
    return std::malloc(size);
}

TEST_F(Package, AllocationFailuresAreReported) {
    bytes mm(132, 0);
    const bytes file = package({{"a", pattern(3, 1)}, {"fwconfig", fwconfig(2, 1, mm)}});
    const bytes monb_file = package({{"fwconfig", fwconfig(1, 1, monb("m", "o", "n", "a"))}});
    const std::string size = std::to_string(file.size());
    struct row {
        int fail_at;
        const bytes* file;
        std::string log;
    } rows[] = {
        {1, &file,
         error_lines(("failed to malloc " + size + " bytes for target to unpack").c_str(),
                     "yextpackbin_unpack_directory")},
        {2, &file,
         "Insufficient system resources, allocating " + std::to_string(2 * sizeof(packed_binary)) +
             " bytes for binaries failed.\n"},
        {3, &file,
         "Insufficient system resources, allocating 3 bytes for a packed binary failed.\n"},
        // The monmb text has no line end of its own.
        {5, &file,
         "Unpacked binary \"a\" (3 bytes).\nInsufficient system resources, allocating 132 "
         "bytes for strategy data failed.Failed to unpack the fwconfig.\n"},
        {4, &monb_file,
         "Insufficient system resources, allocating 91 bytes for strategy data "
         "failed.\nFailed to unpack the fwconfig.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fail_at);
        log_.lines().clear();
        fail_at = r.fail_at;
        allocations = 0;
        packbin_malloc = failing_malloc;
        EXPECT_EQ(load(*r.file), 1);
        packbin_malloc = std::malloc;
        EXPECT_TRUE(zero_config());
        EXPECT_EQ(log_.text().rfind(r.log, 0), 0u) << log_.text();
    }
}

// The two module operations over a file, as other callers use them.
TEST_F(Package, ModuleOperationsOnAFile) {
    const bytes a = pattern(4, 1);
    std::string path = write(package({{"a", a}, {"b", pattern(9, 2)}, {"a", pattern(4, 3)}}));
    error_record err{};
    packbin_directory dir{};
    ASSERT_EQ(yextpackbin_unpack_directory(&err, &dir, path.c_str()), 0);
    EXPECT_FALSE(error_is_set(&err));
    // Copied out: the directory is packed, and the checks take their arguments by
    // reference.
    const uint32_t count = dir.count, version = dir.version;
    const uint64_t second_size = dir.entries[1].size;
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(version, 0xDBDBDBDBu);
    EXPECT_EQ(second_size, 9u);

    uint8_t out[16] = {};
    ASSERT_EQ(yextpackbin_unpack_binary(&err, out, sizeof out, "b", path.c_str()), 0);
    EXPECT_EQ(bytes(out, out + 9), pattern(9, 2));
    // The later of two equal names.
    ASSERT_EQ(yextpackbin_unpack_binary(&err, out, 4, "a", path.c_str()), 0);
    EXPECT_EQ(bytes(out, out + 4), pattern(4, 3));
    // Names compare exactly and in full.
    std::memset(out, 0x5C, sizeof out);
    EXPECT_EQ(yextpackbin_unpack_binary(&err, out, sizeof out, "A", path.c_str()), 0);
    EXPECT_EQ(yextpackbin_unpack_binary(&err, out, sizeof out, "", path.c_str()), 0);
    EXPECT_EQ(out[0], 0x5C);

    EXPECT_EQ(yextpackbin_unpack_binary(&err, out, 8, "b", path.c_str()), 1);
    EXPECT_STREQ(err.message,
                 "provided binary size is not large enough to hold packed binary (8/9)");
    EXPECT_STREQ(err.file, "yextpackbin/pack");
    EXPECT_STREQ(err.function, "yextpackbin_unpack_binary");
    EXPECT_EQ(err.code, ERROR_CODE_GENERAL);

    std::string none = write(bytes(100, 0), "plain.exe");
    EXPECT_EQ(yextpackbin_unpack_binary(&err, out, sizeof out, "a", none.c_str()), 1);
    EXPECT_STREQ(err.message, "packed directory signature not present in binary");
    EXPECT_EQ(yextpackbin_unpack_directory(&err, &dir, (dir_ + "/x").c_str()), 1);
    EXPECT_EQ(std::string(err.message), "failed to open target " + dir_ + "/x to unpack");
    EXPECT_STREQ(err.function, "yextpackbin_unpack_directory");
}

// The directory is searched for from the file's end in blocks; wherever the bytes that
// follow the package put it, across block boundaries included, it is found and the
// entries in front of it are read. Block-sized multiples and the field straddling
// them are the cases a block search gets wrong.
TEST_F(Package, DirectoryFoundWhereverTrailingBytesPutIt) {
    const bytes a = pattern(70000, 3), b = pattern(9, 4);
    const size_t k = 64 * 1024;
    const size_t trailing_sizes[] = {0,
                                     1,
                                     31,
                                     32,
                                     4040,
                                     k - 4040,
                                     k - 4041,
                                     k - 4039,
                                     k - 4008 - 16,
                                     k - 31,
                                     k,
                                     k + 1,
                                     3 * k - 4040 + 7,
                                     5 * k + 123};
    for (size_t trailing : trailing_sizes) {
        SCOPED_TRACE(trailing);
        bytes file = package({{"a", a}, {"b", b}}, bytes(3 * k + 11, 0xCC));
        append(file, bytes(trailing, 0x5A));
        update_config_release(&config_);
        ASSERT_EQ(load(file), 0) << log_.text();
        ASSERT_EQ(config_.binary_count, 2u);
        EXPECT_EQ(binary_data(0), a);
        EXPECT_EQ(binary_data(1), b);

        // The same file through the module operation.
        error_record err{};
        packbin_directory dir{};
        ASSERT_EQ(yextpackbin_unpack_directory(&err, &dir, write(file, "m.exe").c_str()), 0);
        const uint32_t count = dir.count;
        EXPECT_EQ(count, 2u);
    }
    // A directory at the very start of a file, nothing in front of it, behind a long tail.
    bytes at_start = directory({}, 0, 0xDBDBDBDBu);
    append(at_start, bytes(2 * k + 100, 0));
    update_config_release(&config_);
    EXPECT_EQ(load(at_start), 0) << log_.text();
    // Two directories more than a block apart: the later one wins.
    bytes two = package({{"old", pattern(4, 1)}});
    append(two, bytes(k + 5, 0));
    append(two, package({{"new", pattern(4, 2)}}, {}));
    update_config_release(&config_);
    ASSERT_EQ(load(two), 0);
    EXPECT_EQ(binary_name(0), "new");
}

// A file that shrinks after its directory was read cannot give its entries: the entry
// read fails, with the read's message, instead of handing on bytes it never read.
TEST_F(Package, EntryReadFromAFileThatShrankFails) {
    std::string path = write(package({{"a", pattern(5000, 1)}}));
    error_record err{};
    packbin_package pkg;
    ASSERT_EQ(yextpackbin_package_open(&err, &pkg, path.c_str()), 0);
    ASSERT_EQ(::truncate(path.c_str(), 777 + 100), 0);
    bytes out(5000, 0);
    EXPECT_EQ(yextpackbin_package_read_binary(&err, &pkg, out.data(), out.size(), "a"), 1);
    EXPECT_EQ(std::string(err.message), "failed to read " + path + " to buffer to unpack");
    EXPECT_STREQ(err.function, "yextpackbin_unpack_binary");
    yextpackbin_package_close(&pkg);
    EXPECT_EQ(pkg.file, nullptr);
}

// The loader bounds the file as the file helpers do: a folder, or a file beyond the
// 32-bit signed size, cannot be opened as a package.
TEST_F(Package, FilesTheSizeCannotHoldAreNotOpened) {
    std::string big = dir_ + "/big.exe";
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 0x80000000LL), 0);
    ::close(fd);
    for (const std::string& path : {big, dir_}) {
        SCOPED_TRACE(path);
        log_.lines().clear();
        EXPECT_EQ(load_package_from_file(&config_, path.c_str()), 1);
        EXPECT_EQ(
            log_.text().rfind(error_lines(("failed to open target " + path + " to unpack").c_str(),
                                          "yextpackbin_unpack_directory"),
                              0),
            0u)
            << log_.text();
        EXPECT_TRUE(zero_config());
    }
}

TEST_F(Package, FileHelpers) {
    std::string path = write(pattern(10, 1), "f.bin");
    EXPECT_EQ(file_size(path.c_str()), 10);
    EXPECT_EQ(file_size((dir_ + "/missing").c_str()), -1);
    // A directory has no size that could be read into memory.
    EXPECT_EQ(file_size(dir_.c_str()), -1);

    uint8_t buf[16];
    std::memset(buf, 0xAB, sizeof buf);
    ASSERT_EQ(read_file(path.c_str(), buf, 4), 0);
    EXPECT_EQ(bytes(buf, buf + 4), pattern(4, 1));
    EXPECT_EQ(buf[4], 0xAB);
    ASSERT_EQ(read_file(path.c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(bytes(buf, buf + 10), pattern(10, 1));
    EXPECT_EQ(buf[10], 0xAB);
    EXPECT_EQ(read_file((dir_ + "/missing").c_str(), buf, sizeof buf), 1);

    // A 2 GiB file does not fit the 32-bit signed size (sparse: costs no space).
    std::string big = dir_ + "/big.bin";
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 0x80000000LL), 0);
    ::close(fd);
    EXPECT_EQ(file_size(big.c_str()), -1);
    ASSERT_EQ(::truncate(big.c_str(), 0x7FFFFFFFLL), 0);
    EXPECT_EQ(file_size(big.c_str()), 0x7FFFFFFF);
}

TEST_F(Package, FileThatReadsShorterThanItsSizeIsAReadFailure) {
    // Attribute files of sysfs report a size of a page and hold a line.
    const char* candidates[] = {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
                                "/sys/kernel/uevent_seqnum"};
    const char* path = nullptr;
    for (const char* c : candidates) {
        int32_t size = file_size(c);
        if (size > 64) {
            path = c;
            break;
        }
    }
    if (path == nullptr)
        GTEST_SKIP() << "no sysfs attribute file on this machine";
    EXPECT_EQ(load_package_from_file(&config_, path), 1);
    EXPECT_EQ(
        log_.text().rfind(
            error_lines(("failed to read " + std::string(path) + " to buffer to unpack").c_str(),
                        "yextpackbin_unpack_directory"),
            0),
        0u)
        << log_.text();
}

} // namespace
