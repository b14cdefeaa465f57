// CNG hashing over bcrypt.dll (Vista and later).
#include "win/bcrypt.h"
#include "win32/native.h"

#include <bcrypt.h>

namespace win {

namespace {
// Only the pointer's type changes: nothing is copied or converted, so the text must already be
// UTF-16, and a null stays null.
const wchar_t* wide(LPCWSTR text) {
    return reinterpret_cast<const wchar_t*>(text);
}
} // namespace

// A null pszImplementation reaches CNG as null and selects the default provider for the algorithm.
// A handle opened here is released with BCryptCloseAlgorithmProvider.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                     LPCWSTR pszImplementation, ULONG dwFlags) {
    return ::BCryptOpenAlgorithmProvider(phAlgorithm, wide(pszAlgId), wide(pszImplementation),
                                         dwFlags);
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags) {
    return ::BCryptCloseAlgorithmProvider(hAlgorithm, dwFlags);
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
                           ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    ::ULONG result = 0;
    // The size goes through a local of Windows' own ULONG type; a caller that passed null has null
    // passed on, not the local's address.
    NTSTATUS status = ::BCryptGetProperty(hObject, wide(pszProperty), pbOutput, cbOutput,
                                          pcbResult != nullptr ? &result : nullptr, dwFlags);
    // Copied back whatever the status, so after a failure the caller reads 0 unless CNG wrote a
    // size. A DWORD property such as the object length gives 4.
    if (pcbResult != nullptr)
        *pcbResult = result;
    return status;
}

// A caller's pbHashObject buffer holds the hash's state and must outlive the handle, until
// BCryptDestroyHash.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash,
                          PUCHAR pbHashObject, ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret,
                          ULONG dwFlags) {
    return ::BCryptCreateHash(hAlgorithm, phHash, pbHashObject, cbHashObject, pbSecret, cbSecret,
                              dwFlags);
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
    return ::BCryptHashData(hHash, pbInput, cbInput, dwFlags);
}

// cbOutput must equal the algorithm's digest length exactly, 32 for SHA-256.
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput,
                          ULONG dwFlags) {
    return ::BCryptFinishHash(hHash, pbOutput, cbOutput, dwFlags);
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
    return ::BCryptDestroyHash(hHash);
}

} // namespace win
