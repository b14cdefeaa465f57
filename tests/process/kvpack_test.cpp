// The built kvpack: packages it writes are read back here by the published layout,
// loaded by the built tool and printed by inspect; every refused description leaves
// no output behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// KV_BIN_DIR is a string macro that must be defined when this test is compiled. Both programs have
// to be in that one folder, because kvpack takes the kvupdate beside it when no --tool is given.
const fs::path kvpack_exe = fs::path(KV_BIN_DIR) / "kvpack";
const fs::path kvupdate_exe = fs::path(KV_BIN_DIR) / "kvupdate";

// Walks from the highest byte down, shifting what it has by 8 bits before adding the next: bytes
// 01 02 with width 2 give 02, then 0201h. Reads go through at(), so an offset past the end throws
// instead of yielding a stray value. A width of 8 is the largest that fits the result.
uint64_t get_le(const bytes& b, size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | b.at(at + static_cast<size_t>(i));
    return v;
}
// Stores the lowest byte first, so 0xBEEF with width 4 becomes EF BE 00 00. The buffer isn't grown
// and the index isn't checked: the caller sizes it to the whole record first.
void put_le(bytes& b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// Copies the characters without a terminator. The fields built here end in a NUL because their
// buffers are filled with zeros beforehand and the text is shorter than its field.
void put_text(bytes& b, size_t at, const std::string& text) {
    std::memcpy(b.data() + at, text.data(), text.size());
}

// In one read: the built kvupdate is some 20 MB, too much to take a byte at a time.
bytes read_all(const fs::path& p) {
    // Opening at the end lets tellg() give the file size, so the buffer is allocated once and
    // filled after seeking back to the start.
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    bytes b(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // A short read is reported like a file that can't be opened: as an empty result, not as
    // partial contents. Callers can't tell either case from an empty file, so a test that depends
    // on the contents has to check for empty itself.
    if (!in)
        return {};
    return b;
}
void write_all(const fs::path& p, const bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// The built kvupdate, read once: several cases put packages of their own after it.
const bytes& kvupdate_bytes() {
    // A function-local static is filled on the first call and lives until the process ends, so
    // callers may keep the reference. Those that add a package must work on a copy, as
    // hand_made_package does.
    static const bytes tool = read_all(kvupdate_exe);
    return tool;
}
// A missing file gives an empty string. A program that wrote no log therefore shows up as a failed
// line check in the test, not as an error here.
std::string slurp(const fs::path& p) {
    bytes b = read_all(p);
    return std::string(b.begin(), b.end());
}

// Fills the image with a repeatable pattern modulo 256: seed 1 gives 1, 14, 27 and seed 2 gives 2,
// 15, 28. Different seeds make the images differ from their first byte, so swapped or shifted
// image data is noticed in a comparison.
bytes image_bytes(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 13 * i);
    return b;
}

// One entry of the directory at the end of a packaged file.
struct dir_entry {
    std::string name;
    uint64_t size;
    // Stays empty while the directory is being read. It can be filled only once the sizes of the
    // entries are summed, since that sum tells where the data begins.
    bytes data;
};

// Reads the package from the end of the file by the published layout: a 4040-byte
// directory (count, 100 entries of name[32] + u64 size, version, signature[32]) with
// the entry data in front of it.
std::vector<dir_entry> read_package(const bytes& file, size_t* package_start) {
    // The checks in this function are EXPECT and not ASSERT because an ASSERT returns without a
    // value, which a function with a result can't do.
    EXPECT_GE(file.size(), 4040u);
    // Start of the directory, from which the other offsets are counted: the count at 0, entries
    // from 4 to 4003 (100 times 40 bytes), the version at 4004 and the signature at 4008, which
    // ends the file at 4040.
    size_t d = file.size() - 4040;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[d + 4008]), 31),
              std::string("YEXTPACKBIN DIRECTORY SIGNATURE"));
    // The signature text has 31 characters, so the last byte of its 32-byte field, and with it of
    // the whole file, is the terminating NUL.
    EXPECT_EQ(file[d + 4039], 0);
    EXPECT_EQ(get_le(file, d + 4004, 4), 0xDBDBDBDBu);
    uint32_t count = static_cast<uint32_t>(get_le(file, d, 4));
    EXPECT_LE(count, 100u);
    std::vector<dir_entry> entries;
    uint64_t total = 0;
    // The second bound keeps the loop inside the table even when the count is wrong, as the check
    // above records a failure but lets the function go on.
    for (uint32_t i = 0; i < count && i < 100; ++i) {
        const char* name = reinterpret_cast<const char*>(&file[d + 4 + 40 * i]);
        // A name may fill its 32 bytes without a terminator, so its length is taken with strnlen.
        // The size follows it at offset 32 of the 40-byte entry.
        entries.push_back(
            {std::string(name, strnlen(name, 32)), get_le(file, d + 4 + 40 * i + 32, 8), {}});
        total += entries.back().size;
    }
    // Slots beyond the count must be zero throughout, name and size alike, so nothing left over
    // from kvpack's memory gets into the package unnoticed.
    for (size_t i = count; i < 100; ++i)
        for (size_t k = 0; k < 40; ++k)
            EXPECT_EQ(file[d + 4 + 40 * i + k], 0) << "unused entry " << i;
    // The directory holds no offsets. The data lies back to back and ends where the directory
    // begins, so the start is found by subtraction: one 6-byte entry starts at file size - 4040 -
    // 6, and whatever is in front of that is the tool.
    size_t at = d - total;
    *package_start = at;
    // Second pass, in directory order: each entry begins where the one before it ended, so after
    // the last one the position is back at the directory.
    for (dir_entry& e : entries) {
        e.data.assign(file.begin() + static_cast<long>(at),
                      file.begin() + static_cast<long>(at + e.size));
        at += e.size;
    }
    return entries;
}

// What one finished run of a program left behind: its exit code and the full text of both output
// streams.
struct result {
    int code;
    std::string out;
    std::string err;
};

// gtest creates a fresh fixture for each test, so tests share no files. Within one test the folder
// persists between runs, and a test that builds repeatedly has to remove out.exe itself where a
// leftover could hide a failure.
class Kvpack : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = process_run::test_folder("kvpack_");
        fs::create_directories(dir / "images");
        // The two images differ in size as well as in pattern, and the read-back test relies on
        // that: it picks the expected file by whether the entry has 4096 bytes.
        write_all(dir / "images" / "a.bin", image_bytes(4096, 1));
        write_all(dir / "images" / "b.bin", image_bytes(1000, 2));
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the program with the test folder as its working directory, so relative names such as
    // package.json work in the arguments. Output is captured in two files inside that folder.
    result run(const fs::path& exe, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
        fs::path out_file = dir / ".stdout", err_file = dir / ".stderr";
        int code = process_run::run_in(
            dir, exe, args, "", {.output = out_file, .error_output = err_file, .environment = env});
        result r{code, slurp(out_file), slurp(err_file)};
        // The capture files go before the result is returned. Otherwise they would appear in
        // files_in_dir() and break the comparisons that look for files kvpack left behind.
        fs::remove(out_file);
        fs::remove(err_file);
        return r;
    }

    // Writes the description over any earlier package.json and builds out.exe from it. The tool is
    // the default one unless extra names another with --tool.
    result build(const std::string& description, const std::vector<std::string>& extra = {}) {
        // The stream is a temporary, closed at the end of this statement. The description is
        // therefore on disk before kvpack starts.
        std::ofstream(dir / "package.json") << description;
        std::vector<std::string> args = {"build", (dir / "package.json").string(), "-o",
                                         (dir / "out.exe").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(kvpack_exe, args);
    }
    // Lists the top level only, so changes inside images aren't seen. The names are sorted because
    // a directory iterator promises no order and the callers compare whole lists.
    std::vector<std::string> files_in_dir() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Absolute or not, this path is the base for files the test itself opens, while the programs
    // under test are started inside it.
    fs::path dir;
};

// Each strategy with its fwconfig entry built here from the record layouts.
struct strategy_case {
    const char* name;
    std::string description;
    // The exact bytes the fwconfig entry must have, header and records, made without help from
    // kvpack so that the two can disagree.
    bytes fwconfig;
    // Whole lines that inspect must print, spacing included. They are a selection, and other lines
    // in the output don't matter.
    std::vector<std::string> inspect_lines;
    // Lines the packaged tool must write to its own log, which shows that it understood the same
    // fields.
    std::vector<std::string> log_lines;
};

// Builds one case per strategy. The 6-byte header is the same for the four: strategy number,
// customer number, internal release flag, silent flag, a zero, and the number of records. So {2,
// 1, 1, 0, 0, 1} is monmb for Ostrin, an internal release, not silent, with one record.
std::vector<strategy_case> strategy_cases() {
    std::vector<strategy_case> cases;

    bytes monb = {1, 0, 0, 0, 0, 2};
    // A monb record is 91 bytes: model at 0 (41), old firmware at 41 (9), new firmware at 50 (9),
    // image name at 59 (32). Each width counts the terminating NUL, so the longest texts are 40,
    // 8, 8 and 31 characters. Two records follow the header, 188 bytes together.
    monb.resize(6 + 2 * 91, 0);
    put_text(monb, 6, "KORVALE KVN-3000 1TB");
    put_text(monb, 6 + 41, "KV010000");
    put_text(monb, 6 + 50, "KV020000");
    put_text(monb, 6 + 59, "nvme_fw");
    // The second record starts at 6 + 91 = 97. Its model and image name have the greatest length
    // that fits, 40 and 31 characters, so a limit that is off by one shows up here as a refused
    // build or as a lost terminator.
    put_text(monb, 97, std::string(40, 'M'));
    put_text(monb, 97 + 41, "A1");
    put_text(monb, 97 + 50, "A2");
    put_text(monb, 97 + 59, std::string(31, 'x'));
    cases.push_back(
        {"monb",
         R"({"strategy": "monb", "customer": "Generic", "entries": [
                         {"model": "KORVALE KVN-3000 1TB", "old_firmware": "KV010000",
                          "new_firmware": "KV020000", "image": "nvme_fw"},
                         {"model": ")" +
             std::string(40, 'M') + R"(", "old_firmware": "A1", "new_firmware": "A2", "image": ")" +
             std::string(31, 'x') + R"("}],
                       "images": {"nvme_fw": "images/a.bin", ")" +
             std::string(31, 'x') + R"(": "images/b.bin"}})",
         monb,
         {"  strategy:          monb (1)", "  customer:          Generic (0)",
          "    model:             KORVALE KVN-3000 1TB", "    old firmware:      KV010000",
          "    new firmware:      KV020000", "    image:             nvme_fw", "  passed"},
         {"    Customer: Generic", "    Strategy: monb", "        Model: KORVALE KVN-3000 1TB",
          "        Name:  nvme_fw"}});

    bytes monmb = {2, 1, 1, 0, 0, 1};
    // A monmb record is 132 bytes: the monb fields with a 41-byte new model inserted at 59, which
    // moves the image name to 100.
    monmb.resize(6 + 132, 0);
    put_text(monmb, 6, "KORVALE KS500 512GB");
    put_text(monmb, 6 + 41, "KS01A100");
    put_text(monmb, 6 + 50, "KS02A100");
    put_text(monmb, 6 + 59, "KORVALE KS510 512GB");
    put_text(monmb, 6 + 100, "ks510");
    cases.push_back({"monmb",
                     R"({"strategy": "monmb", "customer": "Ostrin", "internal_release": true,
                       "entries": [{"model": "KORVALE KS500 512GB", "old_firmware": "KS01A100",
                                    "new_firmware": "KS02A100",
                                    "new_model": "KORVALE KS510 512GB", "image": "ks510"}],
                       "images": {"ks510": "images/a.bin"}})",
                     monmb,
                     {"  strategy:          monmb (2)", "  customer:          Ostrin (1)",
                      "  internal release:  1", "    new model:         KORVALE KS510 512GB"},
                     {"    Customer: Ostrin", "    Strategy: monmb",
                      "        New Model: KORVALE KS510 512GB"}});

    bytes brem = {3, 2, 0, 1, 0, 1};
    // A bremcidonb record is 63 bytes: component id at 0 (13), old firmware at 13 (9), new
    // firmware at 22 (9) and image name at 31 (32).
    brem.resize(6 + 63, 0);
    put_text(brem, 6, "KVCID0000001");
    put_text(brem, 6 + 13, "KV010000");
    put_text(brem, 6 + 22, "KV020000");
    put_text(brem, 6 + 31, "brem_fw");
    cases.push_back(
        {"bremcidonb",
         R"({"strategy": "bremcidonb", "customer": "Brem", "silent": true,
                       "entries": [{"component_id": "KVCID0000001", "old_firmware": "KV010000",
                                    "new_firmware": "KV020000", "image": "brem_fw"}],
                       "images": {"brem_fw": "images/b.bin"}})",
         brem,
         {"  strategy:          bremcidonb (3)", "  customer:          Brem (2)",
          "  silent:            1", "    component id:      KVCID0000001"},
         {"    Customer: Brem", "    Strategy: bremcidonb", "        CID:  KVCID0000001"}});

    bytes df = {4, 0, 0, 0, 0, 1};
    // A dfmonmb record is 158 bytes: product id at 0 (4), model at 4 (41), old firmware at 45
    // (20), new firmware at 65 (20), new model at 85 (41) and image name at 126 (32). The model is
    // empty in this case, so its bytes stay zero.
    df.resize(6 + 158, 0);
    // The description gives the same number in decimal: 0xBEEF is 48879. A value with two
    // different bytes also shows a wrong byte order.
    put_le(df, 6, 0xBEEF, 4);
    // Eighteen letters and the star make 19 characters, the longest pattern that leaves room for
    // the NUL in 20 bytes.
    put_text(df, 6 + 45, std::string(18, 'K') + "*");
    put_text(df, 6 + 65, "KS02A100");
    put_text(df, 6 + 85, "KORVALE KS500 512GB");
    put_text(df, 6 + 126, "df_fw");
    cases.push_back({"dfmonmb",
                     R"({"strategy": "dfmonmb", "customer": "Generic",
                       "entries": [{"global_product_id": 48879, "model": "",
                                    "old_firmware": ")" +
                         std::string(18, 'K') + R"(*",
                                    "new_firmware": "KS02A100",
                                    "new_model": "KORVALE KS500 512GB", "image": "df_fw"}],
                       "images": {"df_fw": "images/a.bin"}})",
                     df,
                     {"  strategy:          dfmonmb (4)", "    global product id: 48879",
                      "    old firmware:      " + std::string(18, 'K') + "*"},
                     {"    Strategy: dfmonmb", "        New Model: KORVALE KS500 512GB",
                      "        Name:      df_fw"}});
    return cases;
}

// Formats a number as inspect does in its table, right-aligned in 12 columns: 188 becomes nine
// spaces and 188. The value must have no more than 12 digits, or the count of spaces would wrap
// around.
std::string right(size_t value) {
    std::string s = std::to_string(value);
    return std::string(12 - s.size(), ' ') + s;
}

using test_support::has_line;

TEST_F(Kvpack, BuiltPackagesReadBackLoadInTheToolAndInspect) {
    const bytes& tool = kvupdate_bytes();
    // read_all gives an empty result for a tool that can't be read. Stopping here keeps the later
    // comparisons from being made against nothing.
    ASSERT_FALSE(tool.empty());
    for (const strategy_case& c : strategy_cases()) {
        SCOPED_TRACE(c.name);
        // The strategies share one folder, so the output of the previous round is removed first.
        // What is read below can then only come from this build.
        fs::remove(dir / "out.exe");
        result r = build(c.description);
        ASSERT_EQ(r.code, 0) << r.err;

        const bytes out = read_all(dir / "out.exe");
        size_t start = 0;
        std::vector<dir_entry> entries = read_package(out, &start);
        // The tool's bytes unchanged in front of the package.
        ASSERT_EQ(start, tool.size());
        // This form of std::equal takes the length from the tool alone. The ASSERT on start before
        // it guarantees that the output is at least that long.
        EXPECT_TRUE(std::equal(tool.begin(), tool.end(), out.begin()));
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, "fwconfig");
        EXPECT_EQ(entries[0].data, c.fwconfig);
        // Images are matched by size and not by position, so the test doesn't depend on the order
        // in which kvpack stores them.
        for (size_t i = 1; i < entries.size(); ++i) {
            const bytes expected =
                read_all(dir / "images" / (entries[i].data.size() == 4096 ? "a.bin" : "b.bin"));
            EXPECT_EQ(entries[i].data, expected) << entries[i].name;
        }
        struct stat st {};
        ASSERT_EQ(::stat((dir / "out.exe").c_str(), &st), 0);
        struct stat tool_st {};
        ASSERT_EQ(::stat(kvupdate_exe.c_str(), &tool_st), 0);
        // The output has to carry the tool's permission bits, the execute bit among them, because
        // it is started directly further down.
        EXPECT_EQ(st.st_mode & 0777, tool_st.st_mode & 0777);
        EXPECT_NE(st.st_mode & S_IXUSR, 0u);

        result shown = run(kvpack_exe, {"inspect", (dir / "out.exe").string()});
        EXPECT_EQ(shown.code, 0) << shown.err;
        // Entry 0 at the end of the tool's bytes: index, name, size, offset.
        EXPECT_TRUE(has_line(shown.out, "  0   fwconfig" + std::string(24, ' ') + " " +
                                            right(c.fwconfig.size()) + " " + right(tool.size())))
            << shown.out;
        // The summary after the table is decoded from the fwconfig bytes, so these lines check the
        // reading direction of the layout that the byte comparison above checked for writing.
        for (const std::string& line : c.inspect_lines)
            EXPECT_TRUE(has_line(shown.out, line)) << line << "\n" << shown.out;

        // The built tool loads its own package.
        std::ofstream(dir / "machine.json") << "{}";
        // Without this, the log of the previous strategy could satisfy the checks if the tool
        // wrote none this time.
        fs::remove(dir / "run.log");
        // The exit code isn't checked: the machine description is an empty object, and the point
        // here is what the log says about the package that was loaded.
        run(dir / "out.exe", {"/s", "/log=" + (dir / "run.log").string()},
            {"KVSIM_MACHINE=" + (dir / "machine.json").string()});
        const std::string log = slurp(dir / "run.log");
        EXPECT_TRUE(has_line(log, "Detected embedded binary configuration.")) << log;
        for (const std::string& line : c.log_lines)
            EXPECT_TRUE(has_line(log, line)) << line << "\n" << log;
    }
}

TEST_F(Kvpack, DefaultToolIsTheKvupdateBesideKvpack) {
    std::ofstream(dir / "package.json")
        << R"({"strategy": "monb", "customer": "Generic", "entries": [], "images": {}})";
    // Relative names and no --tool: the files are found through the working directory, while the
    // tool must be found beside the kvpack program, since the test folder holds no kvupdate.
    result r = run(kvpack_exe, {"build", "package.json", "-o", "out.exe"});
    ASSERT_EQ(r.code, 0) << r.err;
    size_t start = 0;
    std::vector<dir_entry> entries = read_package(read_all(dir / "out.exe"), &start);
    EXPECT_EQ(start, fs::file_size(kvupdate_exe));
    ASSERT_EQ(entries.size(), 1u);
    // An empty entry list still gives the 6-byte header, with a record count of 0. With no images
    // either, fwconfig is the package's single entry.
    EXPECT_EQ(entries[0].data, (bytes{1, 0, 0, 0, 0, 0}));

    // Building again over an existing output replaces it whole.
    ASSERT_EQ(run(kvpack_exe, {"build", "package.json", "-o", "out.exe"}).code, 0);
    // Tool, 6 bytes of fwconfig and one directory. If the second build had added its package to
    // the existing file, the size would be larger.
    EXPECT_EQ(fs::file_size(dir / "out.exe"), start + 6 + 4040);
}

TEST_F(Kvpack, RefusedDescriptionsLeaveNoOutput) {
    const std::string ok_image = R"("images": {"a": "images/a.bin"})";
    // Wraps entries and images in an otherwise valid monb description, so that the part under test
    // is the only reason for a refusal.
    auto monb = [&](const std::string& entry, const std::string& images) {
        return R"({"strategy": "monb", "customer": "Generic", "entries": [)" + entry + "], " +
               images + "}";
    };
    // Gives one entry as JSON text, with a fixed valid new firmware. The arguments are pasted in
    // unescaped, which lets the NUL case pass the six characters of a JSON escape that becomes a
    // NUL only when kvpack parses it.
    auto entry = [](const std::string& model, const std::string& old_fw, const std::string& image) {
        return R"({"model": ")" + model + R"(", "old_firmware": ")" + old_fw +
               R"(", "new_firmware": "N1", "image": ")" + image + R"("})";
    };
    // Both lists go one past a limit. The record count is a single byte in fwconfig, so 255
    // entries fit and 256 don't. The directory has 100 slots and fwconfig takes one, so 99 images
    // fit and 100 don't.
    std::string many_entries, many_images;
    for (int i = 0; i < 256; ++i)
        many_entries += (i ? "," : "") + entry("m", "o", "a");
    for (int i = 0; i < 100; ++i)
        many_images += (i ? ", \"i" : "\"i") + std::to_string(i) + R"(": "images/b.bin")";

    struct row {
        const char* what;
        std::string description;
        // The complete set of problems: the messages are searched for one by one, and their number
        // must equal the count kvpack prints. An extra problem that isn't listed here therefore
        // fails the row too.
        std::vector<std::string> problems;
    } rows[] = {
        {"model too long",
         monb(entry(std::string(41, 'M'), "o", "a"), ok_image),
         {"entries[0].model: 41 characters, at most 40 fit"}},
        {"firmware too long",
         monb(entry("m", "123456789", "a"), ok_image),
         {"entries[0].old_firmware: 9 characters, at most 8 fit"}},
        {"two problems at once",
         monb(entry("m", "123456789", "zz"), ok_image),
         {"entries[0].old_firmware: 9 characters, at most 8 fit",
          "entries[0].image: no image named \"zz\" in images"}},
        {"dfmonmb pattern too long",
         R"({"strategy": "dfmonmb", "customer": "Generic", "entries": [{"global_product_id": 1,
             "model": "", "old_firmware": ")" +
             std::string(20, '?') +
             R"(", "new_firmware": "n", "new_model": "m", "image": "a"}], )" + ok_image + "}",
         {"entries[0].old_firmware: 20 characters, at most 19 fit"}},
        {"product id above 16 bits",
         R"({"strategy": "dfmonmb", "customer": "Generic", "entries": [{"global_product_id": 65536,
             "model": "", "old_firmware": "*", "new_firmware": "n", "new_model": "m",
             "image": "a"}], )" +
             ok_image + "}",
         {"entries[0].global_product_id: must be a whole number from 0 to 65535"}},
        {"component id too long",
         R"({"strategy": "bremcidonb", "customer": "Brem", "entries": [{"component_id":
             "1234567890123", "old_firmware": "o", "new_firmware": "n", "image": "a"}], )" +
             ok_image + "}",
         {"entries[0].component_id: 13 characters, at most 12 fit"}},
        {"new model too long",
         R"({"strategy": "monmb", "customer": "Generic", "entries": [{"model": "m",
             "old_firmware": "o", "new_firmware": "n", "new_model": ")" +
             std::string(41, 'N') + R"(", "image": "a"}], )" + ok_image + "}",
         {"entries[0].new_model: 41 characters, at most 40 fit"}},
        {"image name too long",
         monb(entry("m", "o", "a"), R"("images": {"a": "images/a.bin", ")" + std::string(32, 'n') +
                                        R"(": "images/b.bin"})"),
         {"images." + std::string(32, 'n') + ": the name has 32 characters, at most 31 fit"}},
        {"256 entries", monb(many_entries, ok_image), {"entries: 256 entries, at most 255 fit"}},
        {"100 images",
         monb("", "\"images\": {" + many_images + "}"),
         {"images: 100 images, at most 99 fit beside the configuration"}},
        {"image named twice",
         monb(entry("m", "o", "a"), R"("images": {"a": "images/a.bin", "a": "images/b.bin"})"),
         {"images.a: given twice"}},
        {"image named fwconfig",
         monb("", R"("images": {"fwconfig": "images/a.bin"})"),
         {"images.fwconfig: the name fwconfig is the configuration's own"}},
        {"image file missing",
         monb(entry("m", "o", "a"), R"("images": {"a": "images/none.bin"})"),
         {"images.a: cannot read " + (dir / "images" / "none.bin").string() +
          ": No such file or directory"}},
        {"image file is a folder",
         monb(entry("m", "o", "a"), R"("images": {"a": "images"})"),
         {"images.a: cannot read " + (dir / "images").string() + ": is a directory"}},
        {"unknown strategy",
         R"({"strategy": "cli", "customer": "Generic", "entries": []})",
         {"strategy: \"cli\" is none of monb, monmb, bremcidonb, dfmonmb"}},
        {"unknown customer",
         R"({"strategy": "monb", "customer": "Acme", "entries": []})",
         {"customer: \"Acme\" is none of Generic, Brem, Ostrin"}},
        {"misspelt field",
         monb(R"({"modle": "m", "model": "m", "old_firmware": "o", "new_firmware": "n",
                  "image": "a"})",
              ok_image),
         {"entries[0].modle: unknown field"}},
        {"missing field",
         monb(R"({"model": "m", "new_firmware": "n", "image": "a"})", ok_image),
         {"entries[0].old_firmware: missing"}},
        {"silent not a flag",
         R"({"strategy": "monb", "customer": "Generic", "silent": 1, "entries": []})",
         {"silent: must be true or false"}},
        {"image file is a device",
         monb(entry("m", "o", "a"), R"("images": {"a": "/dev/null"})"),
         {"images.a: cannot read /dev/null: not a regular file"}},
        {"image without a file",
         monb(entry("m", "o", "a"), R"("images": {"a": 7})"),
         {"images.a: must name the image file"}},
        {"image with an empty name",
         monb("", R"("images": {"": "images/a.bin"})"),
         {"images.: an image name must not be empty"}},
        {"images not an object",
         monb("", R"("images": ["images/a.bin"])"),
         {"images: must be an object of image name to file"}},
        {"text not a text",
         monb(R"({"model": 5, "old_firmware": "o", "new_firmware": "n",
                                      "image": "a"})",
              ok_image),
         {"entries[0].model: must be a text"}},
        {"NUL inside a text",
         monb(entry("m\\u0000x", "o", "a"), ok_image),
         {"entries[0].model: must not contain a NUL character"}},
        {"entry not an object", monb("\"m\"", ok_image), {"entries[0]: must be an object"}},
        {"product id missing",
         R"({"strategy": "dfmonmb", "customer": "Generic", "entries": [{"model": "",
             "old_firmware": "*", "new_firmware": "n", "new_model": "m", "image": "a"}], )" +
             ok_image + "}",
         {"entries[0].global_product_id: missing"}},
        {"nothing but an object",
         "{}",
         {"strategy: missing; one of monb, monmb, bremcidonb, dfmonmb",
          "customer: missing; one of Generic, Brem, Ostrin",
          "entries: missing; a list of the strategy's entries"}},
        {"strategy given twice",
         R"({"strategy": "monb", "strategy": "monmb", "customer": "Generic", "entries": []})",
         {"strategy: given twice"}},
        {"not an object", "[]", {"description: must be a JSON object"}},
        {"not JSON", "{\"strategy\": ", {"description: not valid JSON"}},
        // A number beyond a double's range is an error of its own to the JSON parser,
        // which once ended kvpack with an uncaught exception (found by the description
        // fuzz target).
        {"number out of range",
         "{\"strategy\": 77E7777777}",
         {"description: not valid JSON: [json.exception.out_of_range.406] number overflow "
          "parsing '77E7777777'"}},
    };
    // The refusals are the description's: a small tool (an image file) spares each build
    // reading the 20 MB kvupdate.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::ofstream(dir / "package.json") << r.description;
        // Taken after package.json is written, so that file is in both lists and a difference can
        // come only from the kvpack run.
        const std::vector<std::string> before = files_in_dir();
        result res = run(kvpack_exe, {"build", (dir / "package.json").string(), "-o",
                                      (dir / "out.exe").string(), "--tool",
                                      (dir / "images" / "a.bin").string()});
        EXPECT_EQ(res.code, 1) << res.err;
        // Each problem on a line of its own (the JSON parser's text follows its label).
        for (const std::string& p : r.problems)
            EXPECT_NE(res.err.find("kvpack build: " + p), std::string::npos) << p << "\n"
                                                                             << res.err;
        // The closing line counts the problems, with the singular for one: the row with a long
        // firmware and an unknown image must end in "2 problems, nothing written". This also shows
        // that kvpack goes on after the first problem.
        EXPECT_TRUE(has_line(res.err, "kvpack build: " + std::to_string(r.problems.size()) +
                                          (r.problems.size() == 1 ? " problem" : " problems") +
                                          ", nothing written"))
            << res.err;
        // Neither the output nor a temporary file beside it.
        EXPECT_EQ(files_in_dir(), before);
        EXPECT_FALSE(fs::exists(dir / "out.exe"));
    }
}

TEST_F(Kvpack, RefusedToolsAndOutputs) {
    const std::string description =
        R"({"strategy": "monb", "customer": "Generic", "entries": [], "images": {}})";
    // An output that exists stays as it was.
    write_all(dir / "out.exe", {'o', 'l', 'd'});
    // The description is valid, so the missing tool is what the build is refused for. The three
    // bytes of the old output must survive it.
    result r = build(description, {"--tool", (dir / "missing-tool").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_line(r.err, "kvpack build: --tool: cannot read " +
                                    (dir / "missing-tool").string() +
                                    ": No such file or directory"))
        << r.err;
    EXPECT_EQ(read_all(dir / "out.exe"), (bytes{'o', 'l', 'd'}));

    // A tool that already carries a package.
    fs::remove(dir / "out.exe");
    // A small tool (an image file) stands in for kvupdate where its bytes do not matter.
    const std::string small_tool = (dir / "images" / "a.bin").string();
    ASSERT_EQ(build(description, {"--tool", small_tool}).code, 0);
    // Renaming the finished package frees the name out.exe, so the check after the next build can
    // tell whether that build wrote anything.
    fs::rename(dir / "out.exe", dir / "packaged.exe");
    r = build(description, {"--tool", (dir / "packaged.exe").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_line(r.err, "kvpack build: --tool: " + (dir / "packaged.exe").string() +
                                    " already carries a package"))
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.exe"));

    // An output that is a folder: the temporary file beside it goes again.
    fs::create_directory(dir / "outdir");
    // Uses the package.json left by the build before. A file can't be renamed over a folder, so
    // this fails at the last step, when the temporary file already exists and has to be removed.
    r = run(kvpack_exe, {"build", "package.json", "-o", "outdir", "--tool", small_tool});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("kvpack build: -o: cannot rename"), std::string::npos) << r.err;
    // The full listing is compared, so a temporary file would be noticed under whatever name it
    // has.
    EXPECT_EQ(files_in_dir(),
              (std::vector<std::string>{"images", "outdir", "package.json", "packaged.exe"}));

    // A description that cannot be read.
    r = run(kvpack_exe, {"build", "none.json", "-o", "out.exe"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_line(r.err, "kvpack build: description: cannot read none.json: No such file or "
                                "directory"))
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
    // Exit code 2 stands for a wrong command line, 1 for a build that was refused. Neither of the
    // two files exists, so this also shows that the arguments are judged before a description is
    // read.
    r = run(kvpack_exe, {"build", "a.json", "b.json", "-o", "out.exe"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(has_line(r.err, "kvpack build: more than one description given")) << r.err;

    // An output folder that does not exist.
    std::ofstream(dir / "package.json") << description;
    r = run(kvpack_exe, {"build", "package.json", "-o", "nofolder/out.exe", "--tool", small_tool});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("kvpack build: -o: cannot create a temporary file in nofolder"),
              std::string::npos)
        << r.err;
}

// Builds a packaged file without kvpack, so tests can make packages that build refuses to write. A
// count_override of 0 means the true number of entries, so a false count of zero can't be asked
// for. There may be at most 100 entries, with names of up to 31 characters.
bytes hand_made_package(const std::vector<std::pair<std::string, bytes>>& entries,
                        uint32_t count_override = 0, uint32_t version = 0xDBDBDBDBu) {
    bytes out = kvupdate_bytes();
    // Holds the directory, zeroed so that names are terminated and unused slots are blank. It is a
    // byte buffer, not the fixture's folder of the same name.
    bytes dir(4040, 0);
    put_le(dir, 0, count_override ? count_override : entries.size(), 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The data is added in the same order as the directory entries. Readers find it by adding
        // up sizes, so another order would give the entries each other's bytes.
        out.insert(out.end(), entries[i].second.begin(), entries[i].second.end());
        put_text(dir, 4 + 40 * i, entries[i].first);
        put_le(dir, 4 + 40 * i + 32, entries[i].second.size(), 8);
    }
    put_le(dir, 4004, version, 4);
    put_text(dir, 4008, "YEXTPACKBIN DIRECTORY SIGNATURE");
    out.insert(out.end(), dir.begin(), dir.end());
    return out;
}

TEST_F(Kvpack, InspectRefusesFilesWithoutAGoodPackage) {
    bytes monb_naming_missing = {1, 0, 0, 0, 0, 1};
    // One complete record whose image name, at offset 59 of the record, matches no entry in the
    // package.
    monb_naming_missing.resize(6 + 91, 0);
    put_text(monb_naming_missing, 6 + 59, "absent");
    bytes short_fwconfig = {1, 0, 0, 0, 0, 2};
    // The header promises two records, but there is room for one: 6 + 91 = 97 bytes where 6 + 2 *
    // 91 = 188 would be needed.
    short_fwconfig.resize(6 + 91, 0);

    struct row {
        const char* what;
        bytes file;
        // FILE stands for the path of the inspected file, which is known only when the test runs.
        std::string err;
        std::string out; // a line inspect prints before refusing, or empty
    } rows[] = {
        {"bare tool", kvupdate_bytes(),
         "kvpack inspect: FILE: no package (packed directory signature not present in binary)", ""},
        {"entry count 101", hand_made_package({{"a", image_bytes(8, 1)}}, 101),
         "kvpack inspect: FILE: malformed package (packed directory entry count 101 exceeds the "
         "100 entries of the directory)",
         ""},
        {"fwconfig cut short", hand_made_package({{"fwconfig", short_fwconfig}}),
         "kvpack inspect: FILE: malformed package (the tool cannot load it)",
         "    The fwconfig entry of 97 bytes is too short for 2 strategy data records of 91 "
         "bytes."},
        {"image missing", hand_made_package({{"fwconfig", monb_naming_missing}}),
         "kvpack inspect: FILE: malformed package (fails the binary consistency check)",
         "    Binary is inconsistent. Packed binary absent is configured but does not exist."},
        {"unsupported version", hand_made_package({{"a", image_bytes(8, 1)}}, 0, 0xDBDBDBDAu),
         "kvpack inspect: FILE: malformed package (unsupported version DBDBDBDAh)", ""},
        {"no fwconfig", hand_made_package({{"a", image_bytes(8, 1)}}),
         "kvpack inspect: FILE: malformed package (fails the binary consistency check)",
         "    Unrecognized fwconfig strategy 0."},
    };
    const std::string file = (dir / "in.exe").string();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_all(file, r.file);
        result res = run(kvpack_exe, {"inspect", file});
        EXPECT_EQ(res.code, 1);
        std::string expected = r.err;
        // Replaces the first FILE in the message. A row's text must contain it, as replace()
        // throws when find() returns npos.
        expected.replace(expected.find("FILE"), 4, file);
        EXPECT_TRUE(has_line(res.err, expected)) << res.err;
        if (!r.out.empty()) {
            EXPECT_TRUE(has_line(res.out, r.out)) << res.out;
        }
    }
    result missing = run(kvpack_exe, {"inspect", (dir / "none").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(has_line(missing.err, "kvpack inspect: " + (dir / "none").string() +
                                          ": failed to open target " + (dir / "none").string() +
                                          " to unpack"))
        << missing.err;
}

// Keeps the order and the repeats of the matching lines. Comparing the result with a whole list
// therefore also catches a warning that is doubled, missing or out of place.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(part) != std::string::npos)
            found.push_back(l);
    return found;
}

// ATA drives take whole 512-byte blocks, NVMe drives whole dwords: build and inspect warn
// of each image that is not whole blocks, once, and end as they would without it.
TEST_F(Kvpack, ImagesThatAreNotWholeBlocksAreWarnedOf) {
    const std::string ata = "not a whole number of 512-byte blocks: ATA drives refuse it";
    const std::string ata_nvme =
        "not a whole number of 512-byte blocks nor of 4-byte dwords: ATA and NVMe drives refuse "
        "it";
    // The sizes cover three outcomes. 4096 is eight blocks and gets no warning. 4352 is eight
    // blocks and 256 bytes, but still 1088 dwords, so only ATA is named. 4098 leaves 2 bytes over
    // a dword, so both kinds of drive are named.
    struct row {
        const char* name;
        size_t size;
        std::string problem; // empty: no warning
    } rows[] = {
        {"block", 512, ""},      {"eight_blocks", 4096, ""},   {"sixteen_blocks", 8192, ""},
        {"dwords", 1000, ata},   {"old_default", 4352, ata},   {"dword", 4, ata},
        {"odd", 1001, ata_nvme}, {"two_over", 4098, ata_nvme}, {"one", 1, ata_nvme},
    };
    // Descriptions and expected warnings grow in the same loop, so the warnings are expected in
    // the order of the description, which isn't alphabetical: dwords comes before old_default, and
    // that before dword.
    std::string images;
    std::vector<std::string> expected;
    for (const row& r : rows) {
        write_all(dir / "images" / (std::string(r.name) + ".bin"), image_bytes(r.size, 3));
        images += std::string(images.empty() ? "" : ", ") + "\"" + r.name + "\": \"images/" +
                  r.name + ".bin\"";
        if (!r.problem.empty())
            expected.push_back(std::string("warning: image ") + r.name + " is " +
                               std::to_string(r.size) + " bytes, " + r.problem);
    }
    // The first entry names an image that is whole blocks, the second one that is not:
    // the warning is about the image, whether an entry names it or not.
    const std::string description =
        R"({"strategy": "monb", "customer": "Generic", "entries": [
             {"model": "m", "old_firmware": "o", "new_firmware": "n", "image": "block"},
             {"model": "m", "old_firmware": "o", "new_firmware": "n", "image": "odd"}],
           "images": {)" +
        images + "}}";

    result built = build(description);
    EXPECT_EQ(built.code, 0) << built.err;
    EXPECT_TRUE(fs::exists(dir / "out.exe"));
    std::vector<std::string> want;
    for (const std::string& e : expected)
        want.push_back("kvpack build: " + e);
    // The exact comparison also shows that fwconfig is left out: with two records it has 188
    // bytes, not a whole block, and still no warning is expected for it.
    EXPECT_EQ(lines_with(built.err, "warning"), want) << built.err;

    result shown = run(kvpack_exe, {"inspect", (dir / "out.exe").string()});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_TRUE(has_line(shown.out, "  passed")) << shown.out;
    want.clear();
    for (const std::string& e : expected)
        want.push_back("kvpack inspect: " + e);
    EXPECT_EQ(lines_with(shown.err, "warning"), want) << shown.err;
    // Warnings belong to the error stream, so the report on standard output stays free of them.
    EXPECT_EQ(lines_with(shown.out, "warning"), std::vector<std::string>{}) << shown.out;

    // A package that fails the consistency check warns too and still fails.
    bytes naming_missing = {1, 0, 0, 0, 0, 1};
    naming_missing.resize(6 + 91, 0);
    put_text(naming_missing, 6 + 59, "absent");
    write_all(dir / "in.exe",
              hand_made_package({{"fwconfig", naming_missing}, {"odd", image_bytes(1001, 1)}}));
    // No entry names the image odd, and the package is refused for the absent one. The warning has
    // to come all the same.
    result failing = run(kvpack_exe, {"inspect", (dir / "in.exe").string()});
    EXPECT_EQ(failing.code, 1);
    EXPECT_TRUE(
        has_line(failing.err, "kvpack inspect: warning: image odd is 1001 bytes, " + ata_nvme))
        << failing.err;

    // Only whole blocks: nothing to warn of.
    fs::remove(dir / "out.exe");
    result whole = build(R"({"strategy": "monb", "customer": "Generic", "entries": [],
                             "images": {"a": "images/eight_blocks.bin",
                                        "b": "images/block.bin"}})");
    EXPECT_EQ(whole.code, 0);
    // The whole error stream must be empty, not just free of warnings: a build with nothing to
    // report is silent there.
    EXPECT_EQ(whole.err, "");
    result whole_shown = run(kvpack_exe, {"inspect", (dir / "out.exe").string()});
    EXPECT_EQ(whole_shown.code, 0);
    EXPECT_EQ(whole_shown.err, "");

    // A refused description writes nothing, so there is no package to warn of.
    fs::remove(dir / "out.exe");
    // The unknown customer is what gets this refused. The image of 1001 bytes would bring a
    // warning in an accepted build, so its absence shows that warnings wait until the description
    // has passed.
    result refused = build(R"({"strategy": "monb", "customer": "Acme", "entries": [],
                               "images": {"odd": "images/odd.bin"}})");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(lines_with(refused.err, "warning"), std::vector<std::string>{}) << refused.err;
}

TEST_F(Kvpack, HelpAndUsage) {
    struct row {
        std::vector<std::string> args;
        int code;
        // Empty means that standard output isn't checked for this row, and in_err works the same
        // way for the error stream. Help that was asked for goes to standard output with code 0, a
        // usage error to the error stream with code 2.
        std::string first_line_out;
        std::string in_err;
    } rows[] = {
        {{"build", "--help"}, 0, "usage: kvpack build DESCRIPTION.json -o OUT [--tool PATH]", ""},
        {{"inspect", "--help"}, 0, "usage: kvpack inspect FILE", ""},
        {{"--help"}, 0, "usage: kvpack build DESCRIPTION.json -o OUT [--tool PATH]", ""},
        {{}, 2, "", "usage: kvpack build DESCRIPTION.json -o OUT [--tool PATH]"},
        {{"pack"}, 2, "", "kvpack: unknown command pack"},
        {{"build", "package.json"}, 2, "", "kvpack build: a description and -o OUT are needed"},
        {{"build", "a.json", "-o"}, 2, "", "kvpack build: unknown or incomplete option -o"},
        {{"inspect"}, 2, "", "kvpack inspect: one FILE is needed"},
    };
    for (const row& r : rows) {
        // Labels a failure with the first two arguments, allowing for rows that have one or none.
        SCOPED_TRACE(r.args.empty() ? "(none)"
                                    : r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        result res = run(kvpack_exe, r.args);
        EXPECT_EQ(res.code, r.code);
        if (!r.first_line_out.empty()) {
            // Only the first line is compared, so the help text below it can change freely. Output
            // without a newline is taken whole, because substr() accepts npos as the length.
            EXPECT_EQ(res.out.substr(0, res.out.find('\n')), r.first_line_out);
        }
        if (!r.in_err.empty()) {
            EXPECT_TRUE(has_line(res.err, r.in_err)) << res.err;
        }
    }
}

} // namespace
