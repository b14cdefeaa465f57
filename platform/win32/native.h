#pragma once
// The meeting point of the two declarations of the Win32 API in the Windows build:
// the `win` surface the tool is written against, and the system headers.
//
// The surface keeps its own widths (DWORD and ULONG are 32-bit unsigned int, LONG a
// 32-bit int; the system headers make them long), so the tool's printf formats are
// the same on both builds. The forwarders convert at this one border: scalars by
// value, DWORD and ULONG out-parameters through a native local, structures field by
// field, and pointers to caller buffers whose layout the checks below hold equal.
//
// The surface headers come first: the system headers turn many of its names
// (GENERIC_READ, INFINITE, TRUE, ...) into macros, so below this point the forwarders
// spell values the system's way and never name a `win` constant.
#include "win/win.h"

// The surface's values the forwarders need, taken while their names are still ours.
namespace kvwin32::surface {
constexpr win::DWORD load_search_application_dir = win::LOAD_LIBRARY_SEARCH_APPLICATION_DIR;
constexpr win::DWORD load_search_system32 = win::LOAD_LIBRARY_SEARCH_SYSTEM32;
} // namespace kvwin32::surface

// clang-format off
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
// clang-format on

#include <cstddef>
#include <cstring>

static_assert(sizeof(void*) == 4, "the Windows build is the 32-bit program");

// Scalars that cross by value.
static_assert(sizeof(win::DWORD) == sizeof(::DWORD));
static_assert(sizeof(win::ULONG) == sizeof(::ULONG));
static_assert(sizeof(win::LONG) == sizeof(::LONG));
static_assert(sizeof(win::BOOL) == sizeof(::BOOL));
static_assert(sizeof(win::SIZE_T) == sizeof(::SIZE_T));
static_assert(sizeof(win::ULONGLONG) == sizeof(::ULONGLONG));
static_assert(sizeof(win::HANDLE) == sizeof(::HANDLE));
static_assert(sizeof(win::WCHAR) == sizeof(::WCHAR));

// GUIDs are passed by pointer: the same bytes.
static_assert(sizeof(win::GUID) == sizeof(::GUID));
static_assert(offsetof(win::GUID, Data1) == offsetof(::GUID, Data1));
static_assert(offsetof(win::GUID, Data2) == offsetof(::GUID, Data2));
static_assert(offsetof(win::GUID, Data3) == offsetof(::GUID, Data3));
static_assert(offsetof(win::GUID, Data4) == offsetof(::GUID, Data4));

// The interface detail is a caller buffer of variable length that Windows fills in
// place, so it is handed through as it is.
static_assert(sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A) ==
              sizeof(::SP_DEVICE_INTERFACE_DETAIL_DATA_A));
static_assert(offsetof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) ==
              offsetof(::SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));

// The fixed structures are copied field by field; their sizes still have to agree,
// because the tool's cbSize goes to Windows unchanged and Windows checks it.
static_assert(sizeof(win::SP_DEVINFO_DATA) == sizeof(::SP_DEVINFO_DATA));
static_assert(offsetof(win::SP_DEVINFO_DATA, ClassGuid) == offsetof(::SP_DEVINFO_DATA, ClassGuid));
static_assert(offsetof(win::SP_DEVINFO_DATA, DevInst) == offsetof(::SP_DEVINFO_DATA, DevInst));
static_assert(offsetof(win::SP_DEVINFO_DATA, Reserved) == offsetof(::SP_DEVINFO_DATA, Reserved));
static_assert(sizeof(win::SP_DEVICE_INTERFACE_DATA) == sizeof(::SP_DEVICE_INTERFACE_DATA));
static_assert(offsetof(win::SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid) ==
              offsetof(::SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid));
static_assert(offsetof(win::SP_DEVICE_INTERFACE_DATA, Flags) ==
              offsetof(::SP_DEVICE_INTERFACE_DATA, Flags));
static_assert(offsetof(win::SP_DEVICE_INTERFACE_DATA, Reserved) ==
              offsetof(::SP_DEVICE_INTERFACE_DATA, Reserved));
static_assert(sizeof(win::DEVPROPKEY) == sizeof(::DEVPROPKEY));
static_assert(offsetof(win::DEVPROPKEY, pid) == offsetof(::DEVPROPKEY, pid));
static_assert(sizeof(win::OSVERSIONINFOEXW) == sizeof(::OSVERSIONINFOEXW));
static_assert(offsetof(win::OSVERSIONINFOEXW, dwMajorVersion) ==
              offsetof(::OSVERSIONINFOEXW, dwMajorVersion));
static_assert(offsetof(win::OSVERSIONINFOEXW, dwMinorVersion) ==
              offsetof(::OSVERSIONINFOEXW, dwMinorVersion));
static_assert(offsetof(win::OSVERSIONINFOEXW, dwBuildNumber) ==
              offsetof(::OSVERSIONINFOEXW, dwBuildNumber));
static_assert(offsetof(win::OSVERSIONINFOEXW, dwPlatformId) ==
              offsetof(::OSVERSIONINFOEXW, dwPlatformId));
static_assert(offsetof(win::OSVERSIONINFOEXW, szCSDVersion) ==
              offsetof(::OSVERSIONINFOEXW, szCSDVersion));
static_assert(offsetof(win::OSVERSIONINFOEXW, wServicePackMajor) ==
              offsetof(::OSVERSIONINFOEXW, wServicePackMajor));
static_assert(offsetof(win::OSVERSIONINFOEXW, wServicePackMinor) ==
              offsetof(::OSVERSIONINFOEXW, wServicePackMinor));
static_assert(offsetof(win::OSVERSIONINFOEXW, wSuiteMask) ==
              offsetof(::OSVERSIONINFOEXW, wSuiteMask));
static_assert(offsetof(win::OSVERSIONINFOEXW, wProductType) ==
              offsetof(::OSVERSIONINFOEXW, wProductType));
static_assert(offsetof(win::OSVERSIONINFOEXW, wReserved) ==
              offsetof(::OSVERSIONINFOEXW, wReserved));

namespace kvwin32 {

// Opaque handles: the same pointer under another type name.
template <typename Native, typename Ours> inline Native native(Ours handle) {
    return reinterpret_cast<Native>(handle);
}

inline const ::GUID* native_guid(const win::GUID* guid) {
    return reinterpret_cast<const ::GUID*>(guid);
}

// A DWORD-sized out-parameter: Windows writes a native local, the caller's word gets
// its value afterwards. A null pointer stays null.
template <typename Ours, typename Native = ::DWORD> class out_word {
  public:
    explicit out_word(Ours* target) : target_(target), value_(target ? *target : 0) {}
    out_word(const out_word&) = delete;
    out_word& operator=(const out_word&) = delete;
    ~out_word() {
        if (target_ != nullptr)
            *target_ = static_cast<Ours>(value_);
    }
    Native* get() { return target_ != nullptr ? &value_ : nullptr; }

  private:
    Ours* target_;
    Native value_;
};

// SP_DEVINFO_DATA in and out: the tool's cbSize, class and instance go to Windows,
// and what Windows filled comes back, Reserved included (Windows keeps its own
// reference there and needs it again when the record is handed back).
class devinfo_io {
  public:
    explicit devinfo_io(win::SP_DEVINFO_DATA* ours) : ours_(ours) {
        if (ours_ == nullptr)
            return;
        theirs_.cbSize = ours_->cbSize;
        std::memcpy(&theirs_.ClassGuid, &ours_->ClassGuid, sizeof theirs_.ClassGuid);
        theirs_.DevInst = ours_->DevInst;
        theirs_.Reserved = ours_->Reserved;
    }
    devinfo_io(const devinfo_io&) = delete;
    devinfo_io& operator=(const devinfo_io&) = delete;
    ~devinfo_io() {
        if (ours_ == nullptr)
            return;
        ours_->cbSize = theirs_.cbSize;
        std::memcpy(&ours_->ClassGuid, &theirs_.ClassGuid, sizeof ours_->ClassGuid);
        ours_->DevInst = theirs_.DevInst;
        ours_->Reserved = static_cast<win::DWORD>(theirs_.Reserved);
    }
    ::SP_DEVINFO_DATA* get() { return ours_ != nullptr ? &theirs_ : nullptr; }

  private:
    win::SP_DEVINFO_DATA* ours_;
    ::SP_DEVINFO_DATA theirs_{};
};

class interface_io {
  public:
    explicit interface_io(win::SP_DEVICE_INTERFACE_DATA* ours) : ours_(ours) {
        if (ours_ == nullptr)
            return;
        theirs_.cbSize = ours_->cbSize;
        std::memcpy(&theirs_.InterfaceClassGuid, &ours_->InterfaceClassGuid,
                    sizeof theirs_.InterfaceClassGuid);
        theirs_.Flags = ours_->Flags;
        theirs_.Reserved = ours_->Reserved;
    }
    interface_io(const interface_io&) = delete;
    interface_io& operator=(const interface_io&) = delete;
    ~interface_io() {
        if (ours_ == nullptr)
            return;
        ours_->cbSize = theirs_.cbSize;
        std::memcpy(&ours_->InterfaceClassGuid, &theirs_.InterfaceClassGuid,
                    sizeof ours_->InterfaceClassGuid);
        ours_->Flags = theirs_.Flags;
        ours_->Reserved = static_cast<win::DWORD>(theirs_.Reserved);
    }
    ::SP_DEVICE_INTERFACE_DATA* get() { return ours_ != nullptr ? &theirs_ : nullptr; }

  private:
    win::SP_DEVICE_INTERFACE_DATA* ours_;
    ::SP_DEVICE_INTERFACE_DATA theirs_{};
};

} // namespace kvwin32
