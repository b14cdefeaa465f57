/*
 * Feeds raw command lines to prepare_command_line, hands the rewritten text to parse_command_line,
 * and compares both the text and the resulting update_options with a table of expected values. The
 * order matters because the parser finds the image file by the "/D:" mark that the first call puts
 * in front of a bare file name. Both calls hand out heap strings that the caller frees. Two
 * further tests cover the zero-filled room behind the prepared copy and a null text given to the
 * parser.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/update_options.h"

namespace {

using text = std::optional<std::string>;

struct command_case {
    const char* line;
    const char* prepared;
    text log_path;
    uint32_t silent;
    uint32_t debug;
    text binary;
    text target;
    text scsi_port;
    text sas_address;
    uint32_t firmware_activate;
};

// Keeps a null pointer apart from an empty string, so that a missing log option compares as none
// while a bare "/log=" compares as an empty text.
text field(const char* value) {
    return value != nullptr ? text(value) : std::nullopt;
}

// The five strings belong to the caller after a parse. Options that were not given are null, which
// free accepts. The pointers are not reset, so the record's strings must not be read afterwards.
void release(update_options& o) {
    for (char* t : {o.log_path, o.binary, o.target, o.scsi_port, o.sas_address})
        std::free(t);
}

const text none = std::nullopt;

TEST(CommandLine, PreparedAndParsed) {
    // A repeated option overrides the earlier one: "/D:a.bin /D:b.bin" leaves b.bin, and in
    // "/C:2,abc /C:3" the second option has no comma, so both of its parts end as none.
    const command_case cases[] = {
        {"", "", none, 0, 0, none, none, none, none, 0},
        {"fw.tavk /s", "/D:fw.tavk /s", none, 1, 0, "fw.tavk", none, none, none, 0},
        {"/s fw.bin", "/s /D:fw.bin", none, 1, 0, "fw.bin", none, none, none, 0},
        {"fw.BIN", "/D:fw.BIN", none, 0, 0, "fw.BIN", none, none, none, 0},
        {"/T:nvme0 img.TAVK", "/T:nvme0 /D:img.TAVK", none, 0, 0, "img.TAVK", "nvme0", none, none,
         0},
        // The first ".bin" lies inside the option that starts the text.
        {"/log=C:\\logs\\x.bin fw.bin", "/log=C:\\logs\\x.bin fw.bin", "C:\\logs\\x.bin fw.bin", 0,
         0, none, none, none, none, 0},
        {"/s /log=a.bin", "/s /log=a.bin", "a.bin", 1, 0, none, none, none, none, 0},
        {".bin /s", ".bin /s", none, 1, 0, none, none, none, none, 0},
        {"/d:fw.bin /s", "/d:fw.bin /s", none, 1, 0, none, none, none, none, 0},
        {"/s  /debug", "/s  /debug", none, 0, 1, none, none, none, none, 0},
        {"/log=\"C:\\my logs\\k.txt\" /s", "/log=\"C:\\my logs\\k.txt\" /s", "C:\\my logs\\k.txt",
         1, 0, none, none, none, none, 0},
        {"/log=", "/log=", "", 0, 0, none, none, none, none, 0},
        {"/log=\"", "/log=\"", "", 0, 0, none, none, none, none, 0},
        {"/C:2,500605b0 /s", "/C:2,500605b0 /s", none, 1, 0, none, none, "2", "500605b0", 0},
        {"/C:1,2,3", "/C:1,2,3", none, 0, 0, none, none, "1", "2", 0},
        {"/C:,", "/C:,", none, 0, 0, none, none, "", "", 0},
        {"/C:2", "/C:2", none, 0, 0, none, none, none, none, 0},
        {"/C:2,abc /C:3", "/C:2,abc /C:3", none, 0, 0, none, none, none, none, 0},
        {"/D:a.bin /D:b.bin", "/D:a.bin /D:b.bin", none, 0, 0, "b.bin", none, none, none, 0},
        {"/D:\"fw.bin\"", "/D:\"fw.bin\"", none, 0, 0, "\"fw.bin\"", none, none, none, 0},
        // A dropped file with blanks in its path: "/D:" goes after the last blank.
        {"\"C:\\My Files\\fw.bin\"", "\"C:\\My /D:Files\\fw.bin\"", none, 0, 0, "Files\\fw.bin\"",
         none, none, none, 0},
        {"/debugging /FIAX /silent", "/debugging /FIAX /silent", none, 0, 1, none, none, none, none,
         1},
        {"/s /unknown /FIA", "/s /unknown /FIA", none, 1, 0, none, none, none, none, 1},
    };
    for (const command_case& c : cases) {
        SCOPED_TRACE(c.line);
        char* prepared = prepare_command_line(c.line);
        ASSERT_NE(prepared, nullptr);
        EXPECT_STREQ(prepared, c.prepared);
        update_options o;
        // Filled with a non-zero pattern so that a field the parser leaves unwritten shows up as
        // garbage and not as a lucky zero or null.
        std::memset(&o, 0xA5, sizeof o);
        EXPECT_EQ(parse_command_line(&o, prepared), 0);
        EXPECT_EQ(field(o.log_path), c.log_path);
        EXPECT_EQ(o.silent, c.silent);
        EXPECT_EQ(o.debug, c.debug);
        EXPECT_EQ(field(o.binary), c.binary);
        EXPECT_EQ(field(o.target), c.target);
        EXPECT_EQ(field(o.scsi_port), c.scsi_port);
        EXPECT_EQ(field(o.sas_address), c.sas_address);
        EXPECT_EQ(o.firmware_activate, c.firmware_activate);
        release(o);
        std::free(prepared);
    }
}

TEST(CommandLine, PreparedCopyKeepsItsRoomZeroFilled) {
    const std::string line = "a.bin";
    char* prepared = prepare_command_line(line.c_str());
    // For "a.bin" the text becomes "/D:a.bin", so bytes 8 to 261 are checked, beginning with the
    // terminator.
    ASSERT_NE(prepared, nullptr);
    // The received length plus 257 bytes is the copy's size; past the text it is zero.
    for (size_t i = std::strlen(prepared); i < line.size() + 257; ++i)
        ASSERT_EQ(prepared[i], '\0') << i;
    std::free(prepared);
}

TEST(CommandLine, NoTextLeavesTheRecordCleared) {
    update_options o;
    std::memset(&o, 0xA5, sizeof o);
    EXPECT_EQ(parse_command_line(&o, nullptr), 0);
    EXPECT_EQ(o.log_path, nullptr);
    EXPECT_EQ(o.binary, nullptr);
    EXPECT_EQ(o.silent, 0u);
    EXPECT_EQ(o.firmware_activate, 0u);
}

} // namespace
