/*
 * Pins what callers and log readers see of an error record: how ERROR_SET and error_set fill it,
 * what error_clear leaves behind and how error_print lays it out. Each test works on a local
 * record, and the printing test reads the logged lines back through log_capture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/error.h"
#include "support/log_capture.h"

namespace {

constexpr const char* kv_source = "yadl/windows/yadl_nvme_windows";

// The name is part of a check: the test below expects it in err.function.
int failing_operation(error_record* err, uint32_t status) {
    return ERROR_SET(err, ERROR_CODE_DEVICE, status, "status %02xh", status);
}

// The families are numbers in every printed record and log a field engineer reads; the
// tests elsewhere name them, so their values are pinned here once.
TEST(ErrorRecord, FamiliesKeepTheirNumbers) {
    EXPECT_EQ(ERROR_CODE_GENERAL, 1u);
    EXPECT_EQ(ERROR_CODE_NOT_SUPPORTED, 2u);
    EXPECT_EQ(ERROR_CODE_NO_INTERFACE, 3u);
    EXPECT_EQ(ERROR_CODE_OS, 4u);
    EXPECT_EQ(ERROR_CODE_LIBRARY, 5u);
    EXPECT_EQ(ERROR_CODE_DEVICE, 6u);
}

TEST(ErrorRecord, SetFillsEveryFieldAndReturnsOne) {
    error_record err;
    // Filled with 'x' rather than zeros, so that a field left unwritten or a text without its
    // terminator shows.
    std::memset(&err, 'x', sizeof err);
    EXPECT_EQ(failing_operation(&err, 0x81), 1);
    EXPECT_TRUE(error_is_set(&err));
    EXPECT_EQ(err.code, ERROR_CODE_DEVICE);
    EXPECT_EQ(err.subcode, 0x81u);
    EXPECT_STREQ(err.file, "yadl/windows/yadl_nvme_windows");
    EXPECT_STREQ(err.function, "failing_operation");
    EXPECT_GT(err.line, 0u);
    EXPECT_STREQ(err.message, "status 81h");
    // With no record to fill the result is still 1, so a caller can return it directly as its
    // failure code.
    EXPECT_EQ(error_set(nullptr, 1, 0, "f", "g", 1, "x"), 1);
}

TEST(ErrorRecord, TextsAreCutToTheirFields) {
    error_record err = {};
    std::string long_name(300, 'n');
    std::string long_message(5000, 'm');
    error_set(&err, 1, 0, long_name.c_str(), long_name.c_str(), 7, "%s", long_message.c_str());
    // Of 300 characters 127 stay, and of the 5000 in the message 4095.
    EXPECT_EQ(std::string(err.file), std::string(127, 'n'));
    EXPECT_EQ(std::string(err.function), std::string(127, 'n'));
    EXPECT_EQ(std::string(err.message), std::string(4095, 'm'));
}

TEST(ErrorRecord, MissingTextsKeepTheEarlierOnesAndClearKeepsAll) {
    error_record err = {};
    error_set(&err, 4, 5, "first/file", "first_function", 10, "first");
    // Null file and function keep the earlier texts, while line and message are replaced.
    error_set(&err, 2, 0, nullptr, nullptr, 20, "second");
    EXPECT_STREQ(err.file, "first/file");
    EXPECT_STREQ(err.function, "first_function");
    EXPECT_EQ(err.line, 20u);
    EXPECT_STREQ(err.message, "second");

    // Only code and subcode go back to zero, so a leftover message is no sign of an error.
    EXPECT_EQ(error_clear(&err), 0);
    EXPECT_FALSE(error_is_set(&err));
    EXPECT_EQ(err.code, 0u);
    EXPECT_EQ(err.subcode, 0u);
    EXPECT_STREQ(err.file, "first/file");
    EXPECT_STREQ(err.message, "second");
}

TEST(ErrorRecord, PrintLogsFourLinesWhateverTheLevel) {
    log_capture capture;
    error_record err = {};
    error_set(&err, 4, 1117, "yadl/yadl_dev", "yadl_dev_open", 42, "open failed");
    error_print(&err);
    const std::vector<std::string> expected = {
        "error code:    4\n",
        "error subcode: 1117\n",
        "message: open failed\n",
        "location: yadl/yadl_dev :: yadl_dev_open (line 42)\n",
    };
    // Comparing the whole vector pins the order and number of the sink calls as well as their
    // text.
    EXPECT_EQ(log_capture::lines(), expected);
}

} // namespace
