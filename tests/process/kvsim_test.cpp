// The built kvsim: machine files it writes, shows and power-cycles, images it makes
// (read back here by their header layout), and its command-line errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// KV_BIN_DIR must be defined at compile time. The path carries its folder, so kvsim is not looked
// up in PATH.
const fs::path kvsim_exe = fs::path(KV_BIN_DIR) / "kvsim";

// code keeps the value -1 for a child that did not exit by itself, for instance one killed by a
// signal, so it can't be mistaken for an exit code.
struct Outcome {
    int code = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    return process_run::read_file(p);
}

class Kvsim : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/kvsim_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs kvsim with a time limit, so that a hang fails the test instead of the suite.
    Outcome run(std::vector<std::string> args) {
        fs::path out = dir / "stdout", err = dir / "stderr";
        args.insert(args.begin(), {"60", kvsim_exe.string()});
        Outcome r;
        r.code =
            process_run::run_in(dir, "timeout", std::move(args), "",
                                {.output = out, .inherit_environment = true, .error_output = err});
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    fs::path write(const std::string& name, const std::string& text) {
        fs::path p = dir / name;
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before a child reads it. An existing file of that name is replaced.
        std::ofstream(p) << text;
        return p;
    }

    fs::path dir;
};

uint32_t u32(const std::string& b, size_t at) {
    // The bytes are little-endian: E8 03 00 00 gives 232 + 3 * 256 = 1000. Without the cast to
    // uint8_t, E8 could be taken as a negative char. at() throws on an image that is too short.
    auto c = [&](size_t i) { return uint32_t{static_cast<uint8_t>(b.at(at + i))}; };
    return c(0) | c(1) << 8 | c(2) << 16 | c(3) << 24;
}
std::string field(const std::string& b, size_t at, size_t len) {
    std::string s = b.substr(at, len);
    // The text ends at the first zero byte. When it fills all len bytes, find returns npos and
    // substr keeps the whole field.
    return s.substr(0, s.find('\0'));
}

TEST_F(Kvsim, HelpAndCommandLineErrors) {
    Outcome help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* cmd : {"init FILE", "show FILE", "power-cycle FILE", "make-image FILE"})
        EXPECT_NE(help.out.find(cmd), std::string::npos) << cmd;

    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "usage: kvsim"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"init"}, "init: FILE is missing"},
        {{"show", "a", "b"}, "show: one FILE only"},
        {{"power-cycle", "--all"}, "power-cycle: unknown option --all"},
        {{"make-image", "x.bin", "--revision", "R1"}, "--model is missing"},
        {{"make-image", "x.bin", "--model", "KV*"}, "--revision is missing"},
        {{"make-image", "x.bin", "--model", "KV*", "--revision", "R1", "--payload-size", "12k"},
         "--payload-size"},
        {{"make-image", "x.bin", "--model"}, "--model needs a value"},
    };
    // Mistakes in the command line give exit code 2 and a message on stderr. The later tests
    // expect 1 when the command line is well formed but the work fails.
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST_F(Kvsim, InitWritesTheDefaultMachineAndKeepsAnExistingFile) {
    fs::path m = dir / "machine.json";
    Outcome r = run({"init", m.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string first = slurp(m);
    EXPECT_TRUE(json::accept(first));

    // Valid JSON that differs from the default machine, so a refusal can be told from a silent
    // overwrite.
    write("machine.json", "{\"release\": \"7\"}");
    Outcome again = run({"init", m.string()});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(m), "{\"release\": \"7\"}");

    ASSERT_EQ(run({"init", m.string(), "--force"}).code, 0);
    // Byte equality with the first run means that the default machine may hold nothing that
    // changes from run to run, such as a time or a random id.
    EXPECT_EQ(slurp(m), first);

    // Beyond being valid JSON, the default file must also be accepted by kvsim itself as a
    // machine.
    Outcome show = run({"show", m.string()});
    EXPECT_EQ(show.code, 0) << show.err;
    EXPECT_NE(show.out.find("Windows 10"), std::string::npos) << show.out;
}

TEST_F(Kvsim, MakeImageWritesTheImageHeader) {
    fs::path img = dir / "fw.bin";
    // The replaced revisions come both as a comma list and as a repeated option. Together they
    // must form one list of three, in the order given.
    Outcome r =
        run({"make-image", img.string(), "--model", "KV-SAS*", "--revision", "KS20", "--over",
             "KS10,KS11", "--over", "KS12", "--new-model", "KV-SAS2400", "--payload-size", "1000"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string b = slurp(img);
    // An ASSERT, because the fixed offsets below make sense only in an image of the full 1256
    // bytes.
    ASSERT_EQ(b.size(), 256u + 1000u);
    EXPECT_EQ(b.substr(0, 8), "KVSIMFW1");
    // The words at 8 and 12 repeat the two parts of the file size, and the word at 20 matches the
    // number of --over revisions.
    EXPECT_EQ(u32(b, 8), 256u);
    EXPECT_EQ(u32(b, 12), 1000u);
    EXPECT_EQ(u32(b, 20), 3u);
    EXPECT_EQ(field(b, 24, 40), "KV-SAS*");
    EXPECT_EQ(field(b, 64, 40), "KV-SAS2400");
    EXPECT_EQ(field(b, 104, 8), "KS20");
    // The revisions to replace sit in 8-byte slots from 112 on, so the third is at 112 + 2 * 8 =
    // 128.
    EXPECT_EQ(field(b, 112, 8), "KS10");
    EXPECT_EQ(field(b, 120, 8), "KS11");
    EXPECT_EQ(field(b, 128, 8), "KS12");

    // The first path lies in a folder that doesn't exist, the second is a folder itself, and each
    // has its own message.
    struct Unwritable {
        fs::path path;
        const char* message;
    } unwritable[] = {{dir / "no" / "such" / "dir.bin", "cannot write"}, {dir, "cannot replace"}};
    for (const Unwritable& u : unwritable) {
        Outcome w = run({"make-image", u.path.string(), "--model", "KV*", "--revision", "R1"});
        EXPECT_EQ(w.code, 1) << u.path;
        EXPECT_NE(w.err.find(u.message), std::string::npos) << w.err;
    }

    // TOOLONGREV has ten characters, too many for the 8-byte revision field.
    Outcome bad = run({"make-image", img.string(), "--model", "KV*", "--revision", "TOOLONGREV"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("longer than 8"), std::string::npos) << bad.err;
    EXPECT_EQ(slurp(img).size(), 1256u); // the earlier image stays
}

// Without --payload-size an image is 4096 bytes whatever its header, eight 512-byte
// blocks that every drive takes; a size that ATA drives (or NVMe drives too) refuse is
// still made, with one warning line.
TEST_F(Kvsim, MakeImageDefaultIsWholeBlocksAndOtherSizesAreWarnedOf) {
    const std::string ata = " bytes, not a whole number of 512-byte blocks: ATA drives refuse it\n";
    const std::string ata_nvme = " bytes, not a whole number of 512-byte blocks nor of 4-byte "
                                 "dwords: ATA and NVMe drives refuse it\n";
    struct Case {
        std::vector<std::string> extra;
        size_t header, size;
        std::string warning_tail; // after "... is SIZE"; empty: no warning
    } cases[] = {
        {{}, 256, 4096, ""},
        {{"--controller", "KC3A8R04"}, 288, 4096, ""},
        {{"--payload-size", "3840"}, 256, 4096, ""},
        {{"--payload-size", "7904", "--servo", "SV2"}, 288, 8192, ""},
        {{"--payload-size", "4096"}, 256, 4352, ata},
        {{"--payload-size", "0"}, 256, 256, ata},
        {{"--payload-size", "4096", "--overlay", "OV1"}, 288, 4384, ata},
        {{"--payload-size", "1001"}, 256, 1257, ata_nvme},
        {{"--payload-size", "3842"}, 256, 4098, ata_nvme},
    };
    const fs::path img = dir / "fw.bin";
    for (const Case& c : cases) {
        std::vector<std::string> args = {"make-image", img.string(), "--model",
                                         "KV-S500*",   "--revision", "KS500B08"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.size);
        fs::remove(img);
        Outcome r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("wrote " + img.string() + ": " + std::to_string(c.size) + " bytes"),
                  std::string::npos)
            << r.out;
        std::string b = slurp(img);
        ASSERT_EQ(b.size(), c.size);
        EXPECT_EQ(u32(b, 8), c.header);
        EXPECT_EQ(u32(b, 12), c.size - c.header);
        EXPECT_EQ(r.err, c.warning_tail.empty() ? ""
                                                : "kvsim: warning: image " + img.string() + " is " +
                                                      std::to_string(c.size) + c.warning_tail);
    }
}

// Disk 2 has an activation waiting for a power cycle, disk 3 has staged data of eight hex digits,
// that is four bytes. The tests compare this text byte for byte with the file on disk.
const char kMachine[] = R"({
  "controllers": [
    {"kind": "sas_hba", "port": 1, "disks": [
      {"disk_number": 2, "drive": {"kind": "scsi", "id": "sas0", "firmware": "KS10", "serial": "KVS77",
        "activation": "power_cycle",
        "state": {"revision": "KS10", "pending": {"revision": "KS20", "timing": "power_cycle"}}}},
      {"disk_number": 3, "drive": {"kind": "scsi", "id": "sas1", "firmware": "KS10",
        "state": {"revision": "KS10", "staged": "00112233"}}}
    ]}
  ]
})";

TEST_F(Kvsim, ShowListsControllersDisksInterfacesAndFirmwareState) {
    fs::path m = write("m.json", kMachine);
    Outcome r = run({"show", m.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // KV-SAS1200 appears nowhere in kMachine, so show has to supply the model itself for a drive
    // that gives only its firmware.
    for (const char* part :
         {"controller 0: sas_hba", "port 1", "disk 2 (\\\\.\\PhysicalDrive2)",
          "drive sas0 (scsi) KORVALE KV-SAS1200 KS10, serial KVS77", "interface \\\\?\\",
          "sas0 (scsi): active KS10 (KV-SAS1200), nothing staged, pending KS20 after power cycle",
          "sas1 (scsi): active KS10 (KV-SAS1200), staged 4 bytes, nothing pending"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    EXPECT_EQ(slurp(m), kMachine); // show writes nothing back
}

TEST_F(Kvsim, PowerCycleAppliesPendingActivationsAndRewritesTheFile) {
    fs::path m = write("m.json", kMachine);
    Outcome r = run({"power-cycle", m.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    json doc = json::parse(slurp(m));
    // The indexes below are positions in the array, not disk numbers: disks[0] is disk 2 and
    // disks[1] is disk 3.
    const json& disks = doc["controllers"][0]["disks"];
    EXPECT_EQ(disks[0]["drive"]["state"]["revision"], "KS20");
    // contains is also true for a key with a null value, so the entry must be removed, not just
    // emptied.
    EXPECT_FALSE(disks[0]["drive"]["state"].contains("pending"));
    // Four bytes are no image: the staged download is dropped, the old firmware stays.
    EXPECT_EQ(disks[1]["drive"]["state"]["revision"], "KS10");
    EXPECT_FALSE(disks[1]["drive"]["state"].contains("staged"));
    EXPECT_EQ(disks[1]["drive"]["state"]["last_rejection"], "bad magic");
    // No temporary file may be left beside the rewritten machine file.
    for (auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();

    // A new process has only the file to go by, so this shows that the new revision was saved.
    Outcome show = run({"show", m.string()});
    EXPECT_NE(show.out.find("sas0 (scsi): active KS20"), std::string::npos) << show.out;
}

TEST_F(Kvsim, UnusableMachineFilesAreNamedWithTheirProblem) {
    // The first text fails in the JSON parser. The second parses, and is refused for its firmware
    // value.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"{ not json", "not valid JSON"},
        {R"({"controllers": [{"kind": "sas_hba", "disks": [{"drive": {"kind": "scsi", "id": "s", "firmware": "TOOLONG"}}]}]})",
         "firmware"},
    };
    for (const Case& c : cases) {
        fs::path m = write("bad.json", c.text);
        // power-cycle normally rewrites its file, so it is tried as well as show: input it can't
        // use must stay unchanged.
        for (const char* cmd : {"show", "power-cycle"}) {
            Outcome r = run({cmd, m.string()});
            EXPECT_EQ(r.code, 1) << cmd;
            EXPECT_NE(r.err.find(m.string()), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(slurp(m), c.text);
        }
    }
    Outcome missing = run({"show", (dir / "none.json").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("cannot be read"), std::string::npos) << missing.err;
}

} // namespace
