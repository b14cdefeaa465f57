// CNG through the surface, against the real bcrypt.dll (Wine's): FIPS 180-4's SHA-256
// examples, data fed in pieces, and the checks CNG makes of its callers; and the
// file rename the run report uses.
#include "win/bcrypt.h"
#include "win/console.h"
#include "win/win.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks hashing by running the provider's whole call sequence and comparing the digest, as
// lowercase hex text, with known answers. The helper opens the algorithm, asks how much memory a
// hash object takes, creates the hash in a buffer of that size, feeds the message, finishes, and
// closes the handles in reverse order. The refusal test walks the same sequence itself so that it
// can pass wrong arguments on the way. The rename test shares nothing with the hashing ones and
// works on two small files in a temporary folder.
std::string hex(const win::UCHAR* digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 32; ++i) {
        // High four bits first, so the byte 0xba becomes "ba".
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 15]);
    }
    return text;
}

// Hashes `message` in pieces of `piece` bytes (0: at once).
std::string sha256(const std::string& message, size_t piece) {
    win::BCRYPT_ALG_HANDLE algorithm = nullptr;
    // EXPECT, not ASSERT, throughout this helper: a failed ASSERT does a bare return, which a
    // function returning a string cannot compile.
    EXPECT_EQ(
        win::BCryptOpenAlgorithmProvider(&algorithm, win::BCRYPT_SHA256_ALGORITHM, nullptr, 0),
        win::STATUS_SUCCESS);
    win::ULONG length = 0, got = 0;
    EXPECT_EQ(win::BCryptGetProperty(algorithm, win::BCRYPT_OBJECT_LENGTH,
                                     reinterpret_cast<win::PUCHAR>(&length), sizeof length, &got,
                                     0),
              win::STATUS_SUCCESS);
    EXPECT_EQ(got, sizeof(win::ULONG));
    // The hash works inside this buffer, so it has to stay alive and unmoved until
    // BCryptDestroyHash.
    std::vector<win::UCHAR> object(length);
    win::BCRYPT_HASH_HANDLE hash = nullptr;
    EXPECT_EQ(win::BCryptCreateHash(algorithm, &hash, object.data(), length, nullptr, 0, 0),
              win::STATUS_SUCCESS);
    // BCryptHashData takes a non-const pointer although the data is input only, hence the cast.
    auto* data = reinterpret_cast<win::PUCHAR>(const_cast<char*>(message.data()));
    // An empty message hashed at once makes the step 0, but the loop is then never entered, so it
    // cannot spin; the digest comes from a hash that was fed nothing.
    const size_t step = piece == 0 ? message.size() : piece;
    for (size_t at = 0; at < message.size(); at += step) {
        // The last piece may be shorter: 1000000 bytes in steps of 61 give 16393 full pieces and
        // one of 27.
        const size_t n = std::min(step, message.size() - at);
        EXPECT_EQ(win::BCryptHashData(hash, data + at, static_cast<win::ULONG>(n), 0),
                  win::STATUS_SUCCESS);
    }
    win::UCHAR digest[32] = {};
    EXPECT_EQ(win::BCryptFinishHash(hash, digest, sizeof digest, 0), win::STATUS_SUCCESS);
    EXPECT_EQ(win::BCryptDestroyHash(hash), win::STATUS_SUCCESS);
    EXPECT_EQ(win::BCryptCloseAlgorithmProvider(algorithm, 0), win::STATUS_SUCCESS);
    return hex(digest);
}

TEST(Bcrypt, Sha256KnownAnswers) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 16));
        EXPECT_EQ(sha256(c.message, 0), c.digest);
        // The same digest whatever the pieces' length (one that crosses blocks unevenly).
        EXPECT_EQ(sha256(c.message, 61), c.digest);
    }
}

TEST(Bcrypt, RefusesWhatCngRefuses) {
    win::BCRYPT_ALG_HANDLE algorithm = nullptr;
    EXPECT_FALSE(win::BCRYPT_SUCCESS(
        win::BCryptOpenAlgorithmProvider(&algorithm, u"NO-SUCH-HASH", nullptr, 0)));
    // ASSERT from here on, since the later calls need a valid handle.
    ASSERT_EQ(
        win::BCryptOpenAlgorithmProvider(&algorithm, win::BCRYPT_SHA256_ALGORITHM, nullptr, 0),
        win::STATUS_SUCCESS);
    win::ULONG length = 0, got = 0;
    ASSERT_EQ(win::BCryptGetProperty(algorithm, win::BCRYPT_OBJECT_LENGTH,
                                     reinterpret_cast<win::PUCHAR>(&length), sizeof length, &got,
                                     0),
              win::STATUS_SUCCESS);
    std::vector<win::UCHAR> object(length);
    win::BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(win::BCryptCreateHash(algorithm, &hash, object.data(), length, nullptr, 0, 0),
              win::STATUS_SUCCESS);
    // The digest buffer must be the digest's length.
    win::UCHAR digest[33] = {};
    EXPECT_FALSE(win::BCRYPT_SUCCESS(win::BCryptFinishHash(hash, digest, 31, 0)));
    // The array has 33 bytes so that even this length stays within real memory.
    EXPECT_FALSE(win::BCRYPT_SUCCESS(win::BCryptFinishHash(hash, digest, 33, 0)));
    EXPECT_EQ(win::BCryptDestroyHash(hash), win::STATUS_SUCCESS);
    EXPECT_EQ(win::BCryptCloseAlgorithmProvider(algorithm, 0), win::STATUS_SUCCESS);
}

TEST(MoveFileEx, ReplacesOnlyWhenAsked) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "kvwin32_move";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string from = (dir / "new.json").string(), to = (dir / "report.json").string();
    // The unnamed stream closes at the end of the statement, so the text is on file and the handle
    // gone before the move.
    std::ofstream(from) << "new";
    std::ofstream(to) << "old";
    EXPECT_FALSE(win::MoveFileExA(from.c_str(), to.c_str(), 0));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
    // The refused move must have left the source in place, or this second try would have nothing
    // to move.
    EXPECT_TRUE(win::MoveFileExA(from.c_str(), to.c_str(),
                                 win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH));
    std::stringstream s;
    s << std::ifstream(to).rdbuf();
    EXPECT_EQ(s.str(), "new");
    EXPECT_FALSE(fs::exists(from));
    fs::remove_all(dir);
}

} // namespace
