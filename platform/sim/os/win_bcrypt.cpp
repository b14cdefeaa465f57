// CNG hashing on Linux, computed by OpenSSL's libcrypto. Only the algorithms the tool
// asks for exist; handles are checked as CNG checks them.
#include <cstring>
#include <new>
#include <openssl/evp.h>

#include "win/bcrypt.h"

namespace win {

namespace {

// Serves SHA-256 hashing through opaque handles, each pointing to a heap record that begins with a
// magic number. The provider record supplies the digest method; creating a hash starts an OpenSSL
// context from it, data is fed in any number of calls, and finishing writes the digest and drops
// the context. The hash record outlives that step and has to be destroyed separately. A hash keeps
// no link to its provider, so the two may be closed in either order.
struct algorithm {
    uint32_t magic;
    const EVP_MD* md;
};
// A null ctx marks a finished hash: feeding or finishing it again gives STATUS_INVALID_HANDLE,
// while destroying it still works.
struct hash {
    uint32_t magic;
    EVP_MD_CTX* ctx;
    ULONG digest_size;
};
constexpr uint32_t ALGORITHM_MAGIC = 0x414c4721u;
constexpr uint32_t HASH_MAGIC = 0x48415348u;
// What the provider asks callers to set aside for a hash object. The state itself is
// OpenSSL's; the buffer is only checked for its length, as CNG does.
constexpr ULONG HASH_OBJECT_LENGTH = 64;

// Compares without regard to ASCII case by folding a-z to capitals, so "sha256" equals "SHA256";
// other characters must match exactly.
bool same_name(LPCWSTR a, LPCWSTR b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        char16_t ca = (*a >= u'a' && *a <= u'z') ? static_cast<char16_t>(*a - 32) : *a;
        char16_t cb = (*b >= u'a' && *b <= u'z') ? static_cast<char16_t>(*b - 32) : *b;
        if (ca != cb)
            return false;
    }
    // The loop stops at the first terminator, so the names are equal only if both ended there:
    // "SHA25" against "SHA256" compares 0 with '6' and fails.
    return *a == *b;
}

// Yields null for a null handle or a wrong magic, which the callers turn into
// STATUS_INVALID_HANDLE. A hash handle passed here fails too, since its magic differs.
algorithm* algorithm_of(BCRYPT_ALG_HANDLE h) {
    auto* a = static_cast<algorithm*>(h);
    return a != nullptr && a->magic == ALGORITHM_MAGIC ? a : nullptr;
}
hash* hash_of(BCRYPT_HASH_HANDLE h) {
    auto* x = static_cast<hash*>(h);
    return x != nullptr && x->magic == HASH_MAGIC ? x : nullptr;
}

} // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                     LPCWSTR pszImplementation, ULONG dwFlags) {
    if (phAlgorithm == nullptr || pszAlgId == nullptr || dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    *phAlgorithm = nullptr;
    // The output handle is already null at this point, so a refused name leaves the caller with no
    // stale handle.
    if (pszImplementation != nullptr || !same_name(pszAlgId, BCRYPT_SHA256_ALGORITHM))
        return STATUS_NOT_FOUND;
    auto* a = new (std::nothrow) algorithm{ALGORITHM_MAGIC, EVP_sha256()};
    if (a == nullptr)
        return STATUS_NO_MEMORY;
    *phAlgorithm = a;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG) {
    algorithm* a = algorithm_of(hAlgorithm);
    if (a == nullptr)
        return STATUS_INVALID_HANDLE;
    a->magic = 0;
    delete a;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
                           ULONG cbOutput, ULONG* pcbResult, ULONG) {
    if (algorithm_of(hObject) == nullptr)
        return STATUS_INVALID_HANDLE;
    if (pszProperty == nullptr || pcbResult == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!same_name(pszProperty, BCRYPT_OBJECT_LENGTH))
        return STATUS_NOT_FOUND;
    *pcbResult = sizeof(ULONG);
    // A null buffer is a size query: it succeeds with only the result size, 4 bytes, filled in.
    if (pbOutput == nullptr)
        return STATUS_SUCCESS;
    if (cbOutput < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG length = HASH_OBJECT_LENGTH;
    // Copied bytewise because the caller's byte buffer need not be aligned for a ULONG.
    std::memcpy(pbOutput, &length, sizeof length);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash,
                          PUCHAR pbHashObject, ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret,
                          ULONG) {
    algorithm* a = algorithm_of(hAlgorithm);
    if (a == nullptr)
        return STATUS_INVALID_HANDLE;
    // Only plain (not keyed) hashing is offered.
    if (phHash == nullptr || pbSecret != nullptr || cbSecret != 0)
        return STATUS_INVALID_PARAMETER;
    if (pbHashObject == nullptr || cbHashObject < HASH_OBJECT_LENGTH)
        return STATUS_BUFFER_TOO_SMALL;
    *phHash = nullptr;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        return STATUS_NO_MEMORY;
    // From here until the record owns the context, each failure path has to free it.
    if (EVP_DigestInit_ex(ctx, a->md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return STATUS_NO_MEMORY;
    }
    // The digest size is stored now, 32 for SHA-256, so that finishing can check the output length
    // without the provider.
    auto* h = new (std::nothrow) hash{HASH_MAGIC, ctx, static_cast<ULONG>(EVP_MD_get_size(a->md))};
    if (h == nullptr) {
        EVP_MD_CTX_free(ctx);
        return STATUS_NO_MEMORY;
    }
    *phHash = h;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG) {
    hash* h = hash_of(hHash);
    if (h == nullptr || h->ctx == nullptr)
        return STATUS_INVALID_HANDLE;
    if (pbInput == nullptr && cbInput != 0)
        return STATUS_INVALID_PARAMETER;
    // An empty input is accepted, even with a null pointer, and leaves the digest state as it was.
    if (cbInput != 0 && EVP_DigestUpdate(h->ctx, pbInput, cbInput) != 1)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG) {
    hash* h = hash_of(hHash);
    if (h == nullptr || h->ctx == nullptr)
        return STATUS_INVALID_HANDLE;
    // CNG wants exactly the digest's length.
    if (pbOutput == nullptr || cbOutput != h->digest_size)
        return STATUS_INVALID_PARAMETER;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(h->ctx, pbOutput, &length) != 1)
        return STATUS_INVALID_PARAMETER;
    // A finished hash object takes no more data.
    EVP_MD_CTX_free(h->ctx);
    h->ctx = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
    hash* h = hash_of(hHash);
    if (h == nullptr)
        return STATUS_INVALID_HANDLE;
    // The context is null if the hash was finished; freeing null does nothing, so both cases share
    // this line.
    EVP_MD_CTX_free(h->ctx);
    h->magic = 0;
    delete h;
    return STATUS_SUCCESS;
}

} // namespace win
