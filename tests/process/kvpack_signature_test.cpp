// The built kvpack and signed programs: a package goes onto the unsigned program and
// the result is signed, so packing onto a signed one is refused, and inspect says
// where a signed file's package lies. The programs here are PE files made byte by
// byte, "signed" with a certificate table of the PE layout appended after packing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kv_version.h"
#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using process_run::contains;
using process_run::read_file;

const fs::path kvpack_exe = fs::path(KV_BIN_DIR) / "kvpack";

void put32(bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void write_bytes(const fs::path& p, const bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
bytes read_bytes(const fs::path& p) {
    std::string s = read_file(p);
    return bytes(s.begin(), s.end());
}

// A PE32 program of 1 KiB: the PE header at 80h, a 224-byte optional header with 16
// data directory entries; entry 4 (the certificate table) at 80h + 24 + 96 + 32.
constexpr size_t CERTIFICATE_ENTRY = 0x80 + 24 + 96 + 4 * 8;
bytes program() {
    bytes p(1024, 0x90);
    std::memset(p.data(), 0, 0x200);
    p[0] = 'M';
    p[1] = 'Z';
    put32(p, 0x3C, 0x80);
    std::memcpy(p.data() + 0x80, "PE\0\0", 4);
    p[0x84] = 0x4C;
    p[0x85] = 0x01;
    p[0x80 + 20] = 224;
    p[0x80 + 24] = 0x0B;
    p[0x80 + 25] = 0x01;
    put32(p, 0x80 + 24 + 92, 16);
    return p;
}

// What a signing tool does to the file's layout: pads it to 8 bytes, appends a
// certificate table of one 1200-byte certificate and points entry 4 at it.
uint32_t sign(bytes& file) {
    file.resize((file.size() + 7) / 8 * 8, 0);
    uint32_t at = static_cast<uint32_t>(file.size());
    file.resize(file.size() + 1200, 0x30);
    put32(file, at, 1200);
    put32(file, CERTIFICATE_ENTRY, at);
    put32(file, CERTIFICATE_ENTRY + 4, 1200);
    return at;
}

class KvpackSignature : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kvpack_signature_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_bytes(dir / "n800.bin", bytes(4096, 0x5A));
        std::ofstream(dir / "package.json") << R"({
  "strategy": "monb", "customer": "Generic", "internal_release": false, "silent": true,
  "entries": [{"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12",
               "new_firmware": "KN800A13", "image": "n800"}],
  "images": {"n800": "n800.bin"}
})";
        write_bytes(dir / "program.exe", program());
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs kvpack in the test's folder; its standard output and error together.
    int kvpack(const std::vector<std::string>& args, std::string* output) {
        int rc = process_run::run_in(dir, kvpack_exe, args);
        *output = read_file(dir / "output.txt");
        return rc;
    }

    fs::path dir;
};

TEST_F(KvpackSignature, PackedThenSignedProgramReadsBackBeforeItsSignature) {
    std::string out;
    ASSERT_EQ(kvpack({"build", "package.json", "--tool", "program.exe", "-o", "packed.exe"}, &out),
              0)
        << out;
    ASSERT_EQ(kvpack({"inspect", "packed.exe"}, &out), 0) << out;
    EXPECT_TRUE(contains(out, "\nsignature: none (the file is not signed)\n")) << out;

    bytes file = read_bytes(dir / "packed.exe");
    const uint32_t package_end = static_cast<uint32_t>(file.size());
    const uint32_t table = sign(file);
    write_bytes(dir / "signed.exe", file);
    ASSERT_EQ(kvpack({"inspect", "signed.exe"}, &out), 0) << out;
    EXPECT_TRUE(contains(out, "\nsignature: a certificate table of 1200 bytes at offset " +
                                  std::to_string(table) + "; the package (ending at " +
                                  std::to_string(package_end) + ") lies before it\n"))
        << out;
    EXPECT_TRUE(contains(out, "  n800                                     4096")) << out;
    EXPECT_TRUE(contains(out, "binary consistency check:\n  passed\n")) << out;
}

TEST_F(KvpackSignature, PackingOntoASignedProgramIsRefused) {
    bytes signed_program = program();
    const uint32_t table = sign(signed_program);
    bytes malformed = signed_program;
    put32(malformed, CERTIFICATE_ENTRY + 4, 1208); // one quadword past the file's end
    struct row {
        const char* what;
        bytes tool;
        std::string line;
    } rows[] = {
        {"signed", signed_program,
         "kvpack build: --tool: tool.exe is signed (a certificate table of 1200 bytes at offset " +
             std::to_string(table) +
             "); a package would break the signature: pack the unsigned program, then sign\n"},
        {"malformed certificate entry", malformed,
         "kvpack build: --tool: tool.exe has a malformed signature (the certificate table at "
         "offset " +
             std::to_string(table) + ", 1208 bytes, runs past the file's end (" +
             std::to_string(malformed.size()) + " bytes)): pack the unsigned program, then sign\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_bytes(dir / "tool.exe", r.tool);
        std::string out;
        EXPECT_EQ(kvpack({"build", "package.json", "--tool", "tool.exe", "-o", "out.exe"}, &out),
                  1);
        EXPECT_EQ(out, r.line + "kvpack build: 1 problem, nothing written\n");
        EXPECT_FALSE(fs::exists(dir / "out.exe"));
    }

    // A packed file whose certificate entry is malformed: its package is not read.
    std::string out;
    ASSERT_EQ(kvpack({"build", "package.json", "--tool", "program.exe", "-o", "packed.exe"}, &out),
              0)
        << out;
    bytes file = read_bytes(dir / "packed.exe");
    const uint32_t at = sign(file);
    put32(file, CERTIFICATE_ENTRY, at + 4);
    put32(file, CERTIFICATE_ENTRY + 4, 1196);
    write_bytes(dir / "bad.exe", file);
    EXPECT_EQ(kvpack({"inspect", "bad.exe"}, &out), 1);
    EXPECT_EQ(out, "kvpack inspect: bad.exe: malformed package (malformed signature: the "
                   "certificate table at offset " +
                       std::to_string(at + 4) + " is not 8-byte aligned)\n");
}

TEST_F(KvpackSignature, VersionIsTheProjects) {
    std::string out;
    EXPECT_EQ(kvpack({"--version"}, &out), 0);
    EXPECT_EQ(out, std::string("kvpack ") + KV_VERSION_TEXT + "\n");
}

} // namespace
