// Packages in files laid out as signed Windows programs: a PE header whose data
// directory points at a certificate table after the package. The files are built
// here byte by byte from the PE and container layouts, never by the code under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/update_config.h"
#include "support/log_capture.h"
#include "yextpackbin/pack.h"
#include "yextpackbin/pe_signature.h"

namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void append(bytes& to, const bytes& from) {
    size_t at = to.size();
    to.resize(at + from.size());
    if (!from.empty())
        std::memcpy(to.data() + at, from.data(), from.size());
}

// Put together at run time, so that this test's own executable holds no directory.
std::string directory_signature() {
    return std::string("YEXTPACKBIN ") + "DIRECTORY " + "SIGNATURE";
}

// One entry of `data` under `name`, then its 4040-byte directory.
bytes package(const std::string& name, const bytes& data) {
    bytes p = data;
    bytes d(4040, 0);
    put32(d, 0, 1);
    std::memcpy(d.data() + 4, name.data(), name.size());
    put32(d, 4 + 32, static_cast<uint32_t>(data.size()));
    put32(d, 4004, 0xDBDBDBDBu);
    std::string sig = directory_signature();
    std::memcpy(d.data() + 4008, sig.data(), sig.size());
    append(p, d);
    return p;
}

// The PE header's layout: e_lfanew at 3Ch, the PE header at 80h, the optional header
// 24 bytes later (magic 10Bh PE32, 20Bh PE32+) of 224 bytes (PE32: 96 bytes of fields,
// the entry count at 92, then 16 entries of 8 bytes; PE32+ has 16 bytes more).
constexpr size_t PE_AT = 0x80;
constexpr size_t OPTIONAL_AT = PE_AT + 24;
constexpr size_t HEADERS_END = OPTIONAL_AT + 224;

size_t certificate_entry_at(uint32_t magic) {
    return OPTIONAL_AT + (magic == 0x20B ? 112 : 96) + 4 * 8;
}

// A program of 1 KiB: headers and some code bytes.
bytes program(uint32_t magic = 0x10B) {
    bytes p(1024, 0x90);
    std::memset(p.data(), 0, HEADERS_END);
    p[0] = 'M';
    p[1] = 'Z';
    put32(p, 0x3C, PE_AT);
    std::memcpy(p.data() + PE_AT, "PE\0\0", 4);
    put16(p, PE_AT + 4, 0x14C);
    put16(p, PE_AT + 20, 224 + (magic == 0x20B ? 16 : 0));
    put16(p, OPTIONAL_AT, magic);
    put32(p, certificate_entry_at(magic) - 4 * 8 - 4, 16);
    return p;
}

// The program with the package appended, padded to 8 bytes, then a certificate table
// of one certificate of `table` bytes, and the data directory pointing at it.
struct signed_file {
    bytes data;
    uint32_t table_offset;
    uint32_t package_end;
};
signed_file signed_program(const bytes& pkg, uint32_t magic = 0x10B, uint32_t table = 1200) {
    signed_file f{program(magic), 0, 0};
    append(f.data, pkg);
    f.package_end = static_cast<uint32_t>(f.data.size());
    f.data.resize((f.data.size() + 7) / 8 * 8, 0);
    f.table_offset = static_cast<uint32_t>(f.data.size());
    bytes certificate(table, 0x30);
    put32(certificate, 0, table);
    put16(certificate, 4, 0x200);
    put16(certificate, 6, 2);
    append(f.data, certificate);
    put32(f.data, certificate_entry_at(magic), f.table_offset);
    put32(f.data, certificate_entry_at(magic) + 4, table);
    return f;
}

bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

class SignedPackage : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/kv-signed-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        log_level = LOG_DEBUG;
    }
    void TearDown() override {
        update_config_release(&config_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string write(const bytes& content) {
        std::string path = dir_ + "/kvupdate.exe";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
        return path;
    }
    // The directory as each of the loader's two readers finds it: from the file piece
    // by piece, and from the file held in memory. Both must agree; the message of a
    // failure comes back in `message`.
    int locate(const bytes& file, uint32_t* offset, std::string* message) {
        error_record err{};
        packbin_package pkg;
        int from_file = yextpackbin_package_open(&err, &pkg, write(file).c_str());
        std::string file_message = err.message;
        uint32_t file_offset = pkg.directory_offset;
        yextpackbin_package_close(&pkg);
        packbin_directory directory;
        uint32_t image_offset = 0;
        int from_image = yextpackbin_unpack_directory_from_image(
            &err, &directory, &image_offset, file.data(), static_cast<uint32_t>(file.size()));
        EXPECT_EQ(from_file, from_image);
        EXPECT_EQ(file_message, std::string(err.message));
        if (from_file == 0) {
            EXPECT_EQ(file_offset, image_offset);
        }
        *offset = image_offset;
        *message = err.message;
        return from_image;
    }

    log_capture log_;
    std::string dir_;
    update_config config_{};
};

TEST_F(SignedPackage, PackageInFrontOfTheCertificateTableLoads) {
    const bytes image = pattern(3000, 5);
    for (uint32_t magic : {0x10Bu, 0x20Bu}) {
        SCOPED_TRACE(magic);
        signed_file f = signed_program(package("img", image), magic);
        pe_signature signature;
        pe_signature_find_in_image(&signature, f.data.data(), static_cast<uint32_t>(f.data.size()));
        EXPECT_EQ(signature.state, PE_SIGNATURE_PRESENT);
        EXPECT_EQ(signature.table_offset, f.table_offset);
        EXPECT_EQ(signature.table_size, 1200u);

        ASSERT_EQ(load_package_from_file(&config_, write(f.data).c_str()), 0) << log_.text();
        ASSERT_EQ(config_.binary_count, 1u);
        EXPECT_EQ(bytes(config_.binaries[0].data, config_.binaries[0].data + 3000), image);
        update_config_release(&config_);
    }
}

// The signature does not cover its own table: a directory put inside the table after
// signing must not replace the signed package.
TEST_F(SignedPackage, DirectoryInsideTheCertificateTableIsNotTaken) {
    const bytes signed_image = pattern(2000, 1);
    bytes decoy = package("img", pattern(2000, 99));
    signed_file f = signed_program(package("img", signed_image), 0x10B,
                                   static_cast<uint32_t>(8 + decoy.size()));
    std::memcpy(f.data.data() + f.table_offset + 8, decoy.data(), decoy.size());
    ASSERT_EQ(load_package_from_file(&config_, write(f.data).c_str()), 0) << log_.text();
    ASSERT_EQ(config_.binary_count, 1u);
    EXPECT_EQ(bytes(config_.binaries[0].data, config_.binaries[0].data + 2000), signed_image);

    // A signed program without a package in front of its table carries none, whatever
    // the table holds.
    signed_file bare = signed_program({}, 0x10B, static_cast<uint32_t>(8 + decoy.size()));
    std::memcpy(bare.data.data() + bare.table_offset + 8, decoy.data(), decoy.size());
    uint32_t offset = 0;
    std::string message;
    EXPECT_EQ(locate(bare.data, &offset, &message), 1);
    EXPECT_EQ(message, "packed directory signature not present in binary");
}

// Certificate entries that describe no table the signature could have: each is
// refused with what is wrong, and the package is not read.
TEST_F(SignedPackage, MalformedCertificateEntriesAreRefused) {
    const signed_file good = signed_program(package("img", pattern(100, 3)));
    const uint32_t size = static_cast<uint32_t>(good.data.size());
    const uint32_t at = good.table_offset;
    const size_t entry = certificate_entry_at(0x10B);
    struct row {
        const char* what;
        uint32_t offset;
        uint32_t table_size;
        uint32_t certificate_length; // written at the table's offset when inside the file
        std::string message;
    } rows[] = {
        {"zero size", at, 0, 1200,
         "the certificate table at offset " + std::to_string(at) +
             " is 0 bytes, too small for a certificate"},
        {"smaller than a certificate header", at, 7, 1200,
         "the certificate table at offset " + std::to_string(at) +
             " is 7 bytes, too small for a certificate"},
        {"zero offset", 0, 1200, 1200,
         "the certificate table at offset 0 lies inside the headers (376 bytes)"},
        {"inside the headers", 0x100, size - 0x100, 1200,
         "the certificate table at offset 256 lies inside the headers (376 bytes)"},
        {"past the end", at, 1208, 1200,
         "the certificate table at offset " + std::to_string(at) +
             ", 1208 bytes, runs past the file's end (" + std::to_string(size) + " bytes)"},
        {"offset past the end", size + 8, 8, 8,
         "the certificate table at offset " + std::to_string(size + 8) +
             ", 8 bytes, runs past the file's end (" + std::to_string(size) + " bytes)"},
        {"offset and size wrap 32 bits", at, 0xFFFFFFF8u, 1200,
         "the certificate table at offset " + std::to_string(at) +
             ", 4294967288 bytes, runs past the file's end (" + std::to_string(size) + " bytes)"},
        {"not aligned", at + 4, 1196, 1196,
         "the certificate table at offset " + std::to_string(at + 4) + " is not 8-byte aligned"},
        {"ends before the file's end", at, 1192, 1192,
         "the certificate table at offset " + std::to_string(at) + " ends at " +
             std::to_string(size - 8) + ", before the file's end (" + std::to_string(size) + ")"},
        {"certificate longer than the table", at, 1200, 1201,
         "the first certificate's length 1201 does not fit the table's 1200 bytes"},
        {"certificate shorter than its header", at, 1200, 7,
         "the first certificate's length 7 does not fit the table's 1200 bytes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes file = good.data;
        put32(file, entry, r.offset);
        put32(file, entry + 4, r.table_size);
        put32(file, at, r.certificate_length);
        uint32_t offset = 0;
        std::string message;
        EXPECT_EQ(locate(file, &offset, &message), 1);
        EXPECT_EQ(message, "malformed signature: " + r.message);
        log_.lines().clear();
        EXPECT_EQ(load_package_from_file(&config_, write(file).c_str()), 1);
        EXPECT_NE(log_.text().find("message: malformed signature: " + r.message), std::string::npos)
            << log_.text();
        EXPECT_EQ(config_.binary_count, 0u);
    }

    // A table that starts inside the package, as if the package had been signed over:
    // what lies in the table is not taken, so the directory is not found.
    bytes overlapping = good.data;
    const uint32_t inside = (good.package_end - 1000) / 8 * 8;
    put32(overlapping, entry, inside);
    put32(overlapping, entry + 4, size - inside);
    put32(overlapping, inside, size - inside);
    uint32_t offset = 0;
    std::string message;
    EXPECT_EQ(locate(overlapping, &offset, &message), 1);
    EXPECT_EQ(message, "packed directory signature not present in binary");

    // An optional header that claims more bytes than the file has.
    bytes cut = program();
    put16(cut, PE_AT + 20, 0xFFFF);
    append(cut, package("img", pattern(10, 1)));
    EXPECT_EQ(locate(cut, &offset, &message), 1);
    EXPECT_EQ(message, "malformed signature: the optional header (65535 bytes at offset 152) runs "
                       "past the file's end");
}

// Files that are not PE images, and PE images without a certificate entry, keep the
// whole file for their package, as before: a stray value where a PE image would have
// its certificate entry changes nothing.
TEST_F(SignedPackage, UnsignedFilesKeepTheWholeFile) {
    const bytes pkg = package("img", pattern(64, 7));
    auto with_stray_entry = [&](bytes p) {
        put32(p, certificate_entry_at(0x10B), 8);
        put32(p, certificate_entry_at(0x10B) + 4, 0xFFFF);
        append(p, pkg);
        return p;
    };
    bytes not_mz = with_stray_entry(program());
    not_mz[0] = 'X';
    bytes pe_beyond_the_file = with_stray_entry(program());
    put32(pe_beyond_the_file, 0x3C, 0xFFFFFFF0u);
    bytes no_pe_signature = with_stray_entry(program());
    no_pe_signature[PE_AT + 1] = 'X';
    bytes unknown_magic = with_stray_entry(program());
    put16(unknown_magic, OPTIONAL_AT, 0x107);
    bytes four_entries = with_stray_entry(program());
    put32(four_entries, certificate_entry_at(0x10B) - 4 * 8 - 4, 4);
    bytes short_optional = with_stray_entry(program());
    put16(short_optional, PE_AT + 20, 96 + 4 * 8);
    bytes unsigned_pe = program();
    append(unsigned_pe, pkg);
    bytes tiny = pkg; // a package with nothing in front
    struct row {
        const char* what;
        bytes file;
        pe_signature_state state;
    } rows[] = {
        {"not MZ", not_mz, PE_SIGNATURE_NOT_PE},
        {"PE header offset past the file", pe_beyond_the_file, PE_SIGNATURE_NOT_PE},
        {"no PE signature", no_pe_signature, PE_SIGNATURE_NOT_PE},
        {"unknown optional header magic", unknown_magic, PE_SIGNATURE_NOT_PE},
        {"four data directory entries", four_entries, PE_SIGNATURE_NONE},
        {"optional header ends before entry 4", short_optional, PE_SIGNATURE_NONE},
        {"empty certificate entry", unsigned_pe, PE_SIGNATURE_NONE},
        {"no headers at all", tiny, PE_SIGNATURE_NOT_PE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        pe_signature signature;
        pe_signature_find_in_image(&signature, r.file.data(), static_cast<uint32_t>(r.file.size()));
        EXPECT_EQ(signature.state, r.state);
        uint32_t offset = 0;
        std::string message;
        EXPECT_EQ(locate(r.file, &offset, &message), 0) << message;
        EXPECT_EQ(offset, r.file.size() - 4040);
    }
    // Smaller than a DOS header, MZ and all.
    bytes mz_only = {'M', 'Z', 0, 0};
    pe_signature signature;
    pe_signature_find_in_image(&signature, mz_only.data(), 4);
    EXPECT_EQ(signature.state, PE_SIGNATURE_NOT_PE);
}

// Each of the lookup's reads can fail (a file that changes while it is read); the
// lookup then says so instead of deciding on bytes it never read.
TEST_F(SignedPackage, FailedReadsFailTheLookup) {
    const signed_file f = signed_program(package("img", pattern(10, 1)));
    struct reader {
        const bytes* file;
        int reads_left;
    };
    auto read = [](void* context, uint32_t offset, void* to, size_t length) {
        auto* r = static_cast<reader*>(context);
        if (r->reads_left-- == 0)
            return false;
        std::memcpy(to, r->file->data() + offset, length);
        return true;
    };
    // The DOS header, the PE and COFF headers, the entry count, the entry, the first
    // certificate's header.
    for (int fail_at = 0; fail_at < 5; ++fail_at) {
        SCOPED_TRACE(fail_at);
        reader r{&f.data, fail_at};
        pe_signature signature;
        EXPECT_EQ(pe_signature_find(&signature, static_cast<uint32_t>(f.data.size()), read, &r), 1);
    }
    reader all{&f.data, 5};
    pe_signature signature;
    EXPECT_EQ(pe_signature_find(&signature, static_cast<uint32_t>(f.data.size()), read, &all), 0);
    EXPECT_EQ(signature.state, PE_SIGNATURE_PRESENT);
}

} // namespace
