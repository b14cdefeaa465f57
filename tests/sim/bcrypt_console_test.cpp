// The simulator's CNG hashing and console calls through the win surface: FIPS 180-4's
// SHA-256 examples and the callers CNG refuses, and the rename and console writes the
// run report and the help texts use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win/base.h"
#include "win/bcrypt.h"
#include "win/console.h"

namespace {

namespace fs = std::filesystem;

// Checks the simulated CNG SHA-256 calls and a few Win32 file and console calls by their return
// codes, last errors and visible effects. The provider opens the algorithm, asks how large a hash
// object must be and allocates that buffer, then closes the handle when it goes out of scope. The
// sha256 helper runs the whole sequence of create, hash, finish and destroy on top of it, and the
// refusal test uses the same provider to try each call with bad arguments. A hash works inside the
// provider's buffer, so it has to be destroyed before the provider is.
struct provider {
    win::BCRYPT_ALG_HANDLE algorithm = nullptr;
    win::ULONG object_length = 0;
    std::vector<win::UCHAR> object;
    provider() {
        // EXPECT is used because a fatal gtest assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_EQ(
            win::BCryptOpenAlgorithmProvider(&algorithm, win::BCRYPT_SHA256_ALGORITHM, nullptr, 0),
            win::STATUS_SUCCESS);
        win::ULONG got = 0;
        EXPECT_EQ(win::BCryptGetProperty(algorithm, win::BCRYPT_OBJECT_LENGTH,
                                         reinterpret_cast<win::PUCHAR>(&object_length),
                                         sizeof object_length, &got, 0),
                  win::STATUS_SUCCESS);
        EXPECT_EQ(got, sizeof(win::ULONG));
        // The size comes from the property query, so this must follow it; before that
        // object_length is 0.
        object.resize(object_length);
    }
    ~provider() { EXPECT_EQ(win::BCryptCloseAlgorithmProvider(algorithm, 0), win::STATUS_SUCCESS); }
};

// Returns the digest as 64 lowercase hex digits. The provider is declared first and so outlives
// the hash that uses its buffer.
std::string sha256(const std::string& message) {
    provider p;
    win::BCRYPT_HASH_HANDLE hash = nullptr;
    EXPECT_EQ(
        win::BCryptCreateHash(p.algorithm, &hash, p.object.data(), p.object_length, nullptr, 0, 0),
        win::STATUS_SUCCESS);
    // In two pieces, the first crossing a block's end unevenly.
    const size_t half = std::min<size_t>(message.size(), 61);
    // The cast drops const only because the CNG parameter type lacks it; the input is not
    // modified.
    auto* data = reinterpret_cast<win::PUCHAR>(const_cast<char*>(message.data()));
    EXPECT_EQ(win::BCryptHashData(hash, data, static_cast<win::ULONG>(half), 0),
              win::STATUS_SUCCESS);
    EXPECT_EQ(
        win::BCryptHashData(hash, data + half, static_cast<win::ULONG>(message.size() - half), 0),
        win::STATUS_SUCCESS);
    win::UCHAR digest[32] = {};
    EXPECT_EQ(win::BCryptFinishHash(hash, digest, sizeof digest, 0), win::STATUS_SUCCESS);
    EXPECT_EQ(win::BCryptDestroyHash(hash), win::STATUS_SUCCESS);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Each byte gives its high digit first, so BAh becomes "ba".
    for (win::UCHAR b : digest)
        text += {digits[b >> 4], digits[b & 15]};
    return text;
}

TEST(SimBcrypt, Sha256KnownAnswers) {
    EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // At 56 bytes the message fits in one block, but the padding byte and 8-byte length do not (56
    // + 1 + 8 = 65), so a second block is needed.
    EXPECT_EQ(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks, so the padding gets a block of its own.
    EXPECT_EQ(sha256(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(SimBcrypt, RefusesWhatCngRefuses) {
    win::BCRYPT_ALG_HANDLE none = nullptr;
    EXPECT_EQ(win::BCryptOpenAlgorithmProvider(&none, u"MD5", nullptr, 0), win::STATUS_NOT_FOUND);
    EXPECT_EQ(win::BCryptOpenAlgorithmProvider(nullptr, win::BCRYPT_SHA256_ALGORITHM, nullptr, 0),
              win::STATUS_INVALID_PARAMETER);
    // Algorithm names are compared without regard to case, as CNG does.
    win::BCRYPT_ALG_HANDLE lower = nullptr;
    EXPECT_EQ(win::BCryptOpenAlgorithmProvider(&lower, u"sha256", nullptr, 0), win::STATUS_SUCCESS);
    EXPECT_EQ(win::BCryptCloseAlgorithmProvider(lower, 0), win::STATUS_SUCCESS);

    provider p;
    win::ULONG value = 0, got = 0;
    EXPECT_EQ(win::BCryptGetProperty(p.algorithm, u"HashDigestLength",
                                     reinterpret_cast<win::PUCHAR>(&value), sizeof value, &got, 0),
              win::STATUS_NOT_FOUND);
    // Two bytes cannot hold the 4-byte ULONG, and the call must fail instead of storing part of
    // it.
    EXPECT_EQ(win::BCryptGetProperty(p.algorithm, win::BCRYPT_OBJECT_LENGTH,
                                     reinterpret_cast<win::PUCHAR>(&value), 2, &got, 0),
              win::STATUS_BUFFER_TOO_SMALL);
    // Asked without a buffer, it says how long the value is.
    EXPECT_EQ(win::BCryptGetProperty(p.algorithm, win::BCRYPT_OBJECT_LENGTH, nullptr, 0, &got, 0),
              win::STATUS_SUCCESS);
    EXPECT_EQ(got, sizeof(win::ULONG));
    // The address of a local int is non-null but was never handed out as a handle, so these calls
    // must recognise their own handles and not merely test for null.
    int not_a_handle = 0;
    EXPECT_EQ(win::BCryptGetProperty(&not_a_handle, win::BCRYPT_OBJECT_LENGTH, nullptr, 0, &got, 0),
              win::STATUS_INVALID_HANDLE);

    win::BCRYPT_HASH_HANDLE hash = nullptr;
    // One byte less than the reported length is refused, which makes that length a real minimum.
    EXPECT_EQ(win::BCryptCreateHash(p.algorithm, &hash, p.object.data(), p.object_length - 1,
                                    nullptr, 0, 0),
              win::STATUS_BUFFER_TOO_SMALL);
    win::UCHAR key[4] = {};
    // A key is only meaningful for HMAC, and the provider was opened without that flag.
    EXPECT_EQ(win::BCryptCreateHash(p.algorithm, &hash, p.object.data(), p.object_length, key,
                                    sizeof key, 0),
              win::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(win::BCryptCreateHash(&not_a_handle, &hash, p.object.data(), p.object_length, nullptr,
                                    0, 0),
              win::STATUS_INVALID_HANDLE);

    // Fatal on failure, since the remaining calls need a live hash.
    ASSERT_EQ(
        win::BCryptCreateHash(p.algorithm, &hash, p.object.data(), p.object_length, nullptr, 0, 0),
        win::STATUS_SUCCESS);
    EXPECT_EQ(win::BCryptHashData(hash, nullptr, 1, 0), win::STATUS_INVALID_PARAMETER);
    // One byte larger than a digest, so that the 33-byte request below describes a buffer that
    // really exists.
    win::UCHAR digest[33] = {};
    // The length must be exactly 32. Neither wrong length uses up the hash, because the correct
    // call after them still succeeds.
    EXPECT_EQ(win::BCryptFinishHash(hash, digest, 31, 0), win::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(win::BCryptFinishHash(hash, digest, 33, 0), win::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(win::BCryptFinishHash(hash, digest, 32, 0), win::STATUS_SUCCESS);
    // A finished hash takes no more data.
    EXPECT_EQ(win::BCryptHashData(hash, digest, 1, 0), win::STATUS_INVALID_HANDLE);
    EXPECT_EQ(win::BCryptFinishHash(hash, digest, 32, 0), win::STATUS_INVALID_HANDLE);
    // Finishing does not release the hash: it refuses further data but still has to be destroyed.
    EXPECT_EQ(win::BCryptDestroyHash(hash), win::STATUS_SUCCESS);
    EXPECT_EQ(win::BCryptDestroyHash(&not_a_handle), win::STATUS_INVALID_HANDLE);
    EXPECT_EQ(win::BCryptCloseAlgorithmProvider(&not_a_handle, 0), win::STATUS_INVALID_HANDLE);
}

TEST(SimConsole, RenameAndConsoleWrites) {
    // The process id keeps test processes running at the same time apart, and remove_all clears
    // whatever an earlier run with the same id left.
    const fs::path dir =
        fs::temp_directory_path() / ("kv_sim_console_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    const std::string from = (dir / "new").string(), to = (dir / "old").string();
    // The stream is a temporary that closes at the end of the statement, so the contents are on
    // disk before the rename.
    std::ofstream(from) << "new";
    std::ofstream(to) << "old";
    // Without the replace flag an existing target stops the move and the source stays, which the
    // next call relies on.
    EXPECT_FALSE(win::MoveFileExA(from.c_str(), to.c_str(), 0));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(win::MoveFileExA(from.c_str(), to.c_str(), win::MOVEFILE_REPLACE_EXISTING));
    std::stringstream s;
    s << std::ifstream(to).rdbuf();
    EXPECT_EQ(s.str(), "new");
    // The same call again now fails because the first one moved the source away.
    EXPECT_FALSE(win::MoveFileExA(from.c_str(), to.c_str(), win::MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(win::GetLastError(), win::ERROR_PATH_NOT_FOUND);
    // The replace flag covers files only; an existing directory as the target is still refused.
    EXPECT_FALSE(win::MoveFileExA(to.c_str(), (dir / "folder").string().c_str(),
                                  win::MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(win::MoveFileExA(nullptr, to.c_str(), 0));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    fs::remove_all(dir);

    EXPECT_TRUE(win::AttachConsole(win::ATTACH_PARENT_PROCESS));
    win::HANDLE out = win::GetStdHandle(win::STD_OUTPUT_HANDLE);
    ::testing::internal::CaptureStdout();
    win::DWORD written = 0;
    EXPECT_TRUE(win::WriteFile(out, "text\n", 5, &written, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "text\n");
    EXPECT_EQ(written, 5u);
    // -10 is the standard input handle, which this surface does not provide.
    EXPECT_EQ(win::GetStdHandle(static_cast<win::DWORD>(-10)), win::INVALID_HANDLE_VALUE);
    int other = 0;
    EXPECT_FALSE(win::WriteFile(&other, "x", 1, &written, nullptr));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    // written still held 5 from the successful write, so a failed one must reset it to 0.
    EXPECT_EQ(written, 0u);
    ::testing::internal::CaptureStderr();
    // The message box becomes text on stderr, title first, and returns IDOK without waiting for
    // anyone, so it can run unattended.
    EXPECT_EQ(
        win::MessageBoxA(nullptr, "the text", "the title", win::MB_OK | win::MB_ICONINFORMATION),
        win::IDOK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the title\nthe text\n");
}

} // namespace
