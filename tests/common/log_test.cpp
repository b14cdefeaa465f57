/*
 * Pins the logger's output byte for byte: hex dumps, cutting of long lines, sinks, thresholds,
 * timestamps and the file sink. Most tests read what was logged through log_capture; those of the
 * file sink read back a file in a folder of their own. Level, sinks, path and mutex are global to
 * the logger, so a test has to start from a known state and must not leave its own settings to the
 * next.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "support/log_capture.h"
#include "win/base.h"

namespace {

std::string blanks(size_t n) {
    return std::string(n, ' ');
}

// Sixteen bytes fill a row and the 17th, 'B' (42h), opens a second. Letters and digits appear as
// themselves in the text column; the blank, the punctuation and the bytes 80h, 00h and ffh appear
// as dots, as first_row shows.
const unsigned char sixteen[17] = {'K', 'v', '0', '9',  ' ', '-', 0x80, 0x00, 'z',
                                   'Z', 'a', 'A', 0xff, '.', '_', '1',  'B'};
const char first_row[] = "\n0000: 4b 76 30 39 20 2d 80 00 7a 5a 61 41 ff 2e 5f 31 Kv09....zZaA...1";

struct dump_case {
    size_t length;
    std::string expected;
};

TEST(LogHexDump, LayoutIsByteExact) {
    // A row is 71 characters with its leading line break, and the name with its blanks is as wide
    // (4 + 67); an empty buffer gets 71 blanks after the name instead. In the 17 byte case the
    // second row lacks 15 bytes of three characters each, hence 45 blanks, then 15 more to fill
    // the text column.
    const dump_case cases[] = {
        {0, "buf:" + blanks(71) + "\n"},
        {16, "buf:" + blanks(67) + first_row + "\n"},
        {17,
         "buf:" + blanks(67) + first_row + "\n0010: 42" + blanks(45) + " B" + blanks(15) + "\n"},
    };
    for (const dump_case& c : cases) {
        log_capture capture;
        log_hex_dump("buf", sixteen, c.length);
        EXPECT_EQ(log_capture::text(), c.expected) << c.length << " bytes";
    }
}

TEST(LogHexDump, OffsetsBeyondFourDigitsKeepRowsWhole) {
    log_capture capture;
    // 10001h bytes leave a single byte for the row at offset 10000h, the first offset with five
    // digits. The extra digit takes one blank from the padding, 44 instead of 45, so the row stays
    // as wide as the others.
    std::vector<unsigned char> data(0x10001, 'a');
    log_hex_dump("big", data.data(), data.size());
    std::string text = log_capture::text();
    EXPECT_NE(text.find("\nfff0: 61"), std::string::npos);
    EXPECT_NE(text.find("\n10000: 61" + blanks(44) + " a" + blanks(15) + "\n"), std::string::npos);
}

int calloc_calls = 0;
// Exactly the second allocation fails; the first and any later ones succeed. The counter has to be
// zeroed before each use.
void* calloc_failing_second(size_t count, size_t size) {
    return ++calloc_calls == 2 ? nullptr : std::calloc(count, size);
}

TEST(LogHexDump, OutOfMemoryReplacesTheDump) {
    log_capture capture;
    calloc_calls = 0;
    log_calloc = calloc_failing_second;
    log_hex_dump("cmd", sixteen, 16);
    // Although the first allocation succeeded, no part of the dump comes out, and the message has
    // no line break.
    EXPECT_EQ(log_capture::text(), "could not dmp cmd - oom");
}

TEST(LogPrintf, CutsAt4095CharactersAndCallsSinksInOrder) {
    log_capture capture;
    // Sinks are plain function pointers, so their lambdas cannot capture; a static can be reached
    // without that. It outlives the test, hence the clear for a repeated run.
    static std::string order;
    order.clear();
    log_add_sink([](const char*) { order += "b"; });
    log_add_sink([](const char*) { order += "c"; });
    std::string long_text(5000, 'x');
    log_printf("%s", long_text.c_str());
    ASSERT_EQ(log_capture::lines().size(), 1u);
    EXPECT_EQ(log_capture::lines()[0], std::string(4095, 'x'));
    // Each sink ran once, in the order added: the long text is cut to one line, not split into
    // two, which would give "bcbc".
    EXPECT_EQ(order, "bc");
}

TEST(LogPrintf, SinkTableHolds4096) {
    // The count of 4096 holds only from an empty table, and a table left full would refuse the
    // sinks of later tests.
    log_reset_for_tests();
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(log_add_sink([](const char*) {}), 0) << i;
    EXPECT_EQ(log_add_sink([](const char*) {}), 1);
    log_reset_for_tests();
}

TEST(LogLevel, NothingIsFormattedBelowTheThreshold) {
    log_capture capture;
    int evaluated = 0;
    // The side effect shows whether LOG_AT evaluates its arguments: below the threshold it must
    // not, so costly arguments are free when the level is low.
    auto count = [&evaluated] { return ++evaluated; };
    // Level 20 passes the error and info thresholds but not detail or debug; level 0 silences even
    // errors.
    const struct {
        unsigned level;
        unsigned threshold;
        bool emitted;
    } cases[] = {
        {0, LOG_ERROR, false},   {20, LOG_ERROR, true},  {20, LOG_INFO, true},
        {20, LOG_DETAIL, false}, {20, LOG_DEBUG, false}, {40, LOG_DEBUG, true},
    };
    for (const auto& c : cases) {
        log_capture::lines().clear();
        evaluated = 0;
        log_level = c.level;
        LOG_AT(c.threshold, "value %d\n", count());
        EXPECT_EQ(evaluated, c.emitted ? 1 : 0) << c.level << "/" << c.threshold;
        EXPECT_EQ(log_capture::lines().size(), c.emitted ? 1u : 0u);
    }
}

TEST(LogTimestamp, FixedFormOfTheTime) {
    const struct {
        int wday, mon, mday, hour, min, sec, year;
        const char* expected;
    } cases[] = {
        {1, 0, 6, 14, 3, 9, 2025, "Mon Jan  6 14:03:09 2025\n"},
        {0, 11, 31, 23, 59, 59, 1999, "Sun Dec 31 23:59:59 1999\n"},
        {6, 1, 29, 0, 0, 0, 2020, "Sat Feb 29 00:00:00 2020\n"},
    };
    // The weekday comes from tm_wday as given, months count from 0 and years from 1900: 2025 is
    // stored as 125. A one-digit day is padded with a blank, not a zero.
    for (const auto& c : cases) {
        struct tm t = {};
        t.tm_wday = c.wday;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        t.tm_year = c.year - 1900;
        // Exactly enough room: 24 characters, the line break and the terminator. The 'z' filling
        // makes a missing terminator show.
        char out[26];
        std::memset(out, 'z', sizeof out);
        log_format_time(out, &t);
        EXPECT_STREQ(out, c.expected);
    }
}

TEST(LogTimestamp, LoggedFromLevel20Only) {
    log_capture capture;
    log_level = LOG_ERROR;
    log_timestamp("Start Timestamp");
    EXPECT_TRUE(log_capture::lines().empty());
    log_level = LOG_INFO;
    log_timestamp("End Timestamp");
    ASSERT_EQ(log_capture::lines().size(), 1u);
    EXPECT_TRUE(
        std::regex_match(log_capture::lines()[0],
                         std::regex("End Timestamp: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
                                    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
                                    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n")))
        << log_capture::lines()[0];
}

// Gives each test a fresh folder, named after the process and the test so that parallel runs do
// not share one.
class LogFileSink : public ::testing::Test {
  protected:
    void SetUp() override {
        // NoPathOrNoMutexWritesNothing relies on this reset, as it logs a line before it has set
        // any path.
        log_reset_for_tests();
        dir = std::filesystem::temp_directory_path() /
              ("kv_log_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = (dir / "log.txt").string();
    }
    void TearDown() override {
        log_reset_for_tests();
        std::filesystem::remove_all(dir);
    }
    // A missing file also reads as an empty string, so tests that expect no file check for its
    // existence instead.
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir;
    std::string path;
};

TEST_F(LogFileSink, AppendsEachLineAndReleasesTheMutex) {
    win::HANDLE mutex = win::CreateMutexA(nullptr, win::FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    { std::ofstream(path) << "earlier\n"; }
    log_set_mutex(mutex);
    log_set_path(path.c_str());
    log_file_sink("one\n");
    log_file_sink("two");
    EXPECT_EQ(read(), "earlier\none\ntwo");

    // The mutex must be free again, also after a line the sink could not write.
    log_set_path((dir / "missing" / "log.txt").string().c_str());
    log_file_sink("dropped\n");
    win::DWORD other = win::WAIT_FAILED;
    // A Windows mutex can be taken again by the thread that owns it, so a wait on this thread
    // would succeed even if the sink had kept it. The zero timeout makes a held mutex fail the
    // check instead of hanging the test.
    std::thread([&] {
        other = win::WaitForSingleObject(mutex, 0);
        if (other == win::WAIT_OBJECT_0)
            win::ReleaseMutex(mutex);
    }).join();
    EXPECT_EQ(other, win::WAIT_OBJECT_0);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The sink keeps its file open between lines; what reaches the file is what a sink
// that opened it per line would have written: every line whole and on disk before the
// next, a new path taking effect with the next line, and a file that could not be
// opened tried again with the next line.
TEST_F(LogFileSink, LinesReachTheFileAtOnceAndFollowThePath) {
    win::HANDLE mutex = win::CreateMutexA(nullptr, win::FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    log_set_mutex(mutex);
    const std::string later = (dir / "later" / "log.txt").string();
    log_set_path(later.c_str());
    log_file_sink("lost\n");
    std::filesystem::create_directories(dir / "later");
    log_file_sink("kept\n");
    {
        std::ifstream in(later, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        // The line that failed while the folder was missing is gone, not queued for later.
        EXPECT_EQ(s.str(), "kept\n");
    }
    log_set_path(path.c_str());
    log_file_sink("first\n");
    // Read while the sink still holds the file: the line is there already.
    EXPECT_EQ(read(), "first\n");
    log_file_sink("second");
    EXPECT_EQ(read(), "first\nsecond");
}

TEST_F(LogFileSink, NoPathOrNoMutexWritesNothing) {
    win::HANDLE mutex = win::CreateMutexA(nullptr, win::FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    log_set_mutex(mutex);
    log_file_sink("no path\n");
    log_set_mutex(nullptr);
    log_set_path(path.c_str());
    log_file_sink("no mutex\n");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LogFileSink, ConcurrentLinesNeverInterleave) {
    win::HANDLE mutex = win::CreateMutexA(nullptr, win::FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    log_set_mutex(mutex);
    log_set_path(path.c_str());
    // Here the file sink is registered, so lines reach it through log_printf as they do in a real
    // run.
    log_add_sink(log_file_sink);
    log_level = LOG_INFO;

    constexpr int per_thread = 300;
    const std::string a(300, 'a'), b(300, 'b');
    auto writer = [](char tag, const std::string* body) {
        for (int i = 0; i < per_thread; ++i)
            log_printf("%c %04d %s\n", tag, i, body->c_str());
    };
    std::thread ta(writer, 'A', &a), tb(writer, 'B', &b);
    ta.join();
    tb.join();

    std::istringstream in(read());
    std::string line;
    // The number expected next from each writer. The two may alternate in any way, but each one's
    // lines must be whole and in sequence: after "A 0006 " the next A line must begin "A 0007 ",
    // seven characters before the body.
    int next[2] = {0, 0};
    while (std::getline(in, line)) {
        ASSERT_GE(line.size(), 7u);
        int which = line[0] == 'A' ? 0 : 1;
        char expected[16];
        std::snprintf(expected, sizeof expected, "%c %04d ", line[0], next[which]);
        ASSERT_EQ(line, std::string(expected) + (which == 0 ? a : b));
        ++next[which];
    }
    // A line lost at the very end breaks no sequence; only the totals show it.
    EXPECT_EQ(next[0], per_thread);
    EXPECT_EQ(next[1], per_thread);
}

} // namespace
