#pragma once
// The Windows side of the device record: opening, closing, copying and releasing the
// handles a record owns, and the one open every discovery pass and record uses.
#include "common/error.h"
#include "win/types.h"
#include "yadl/yadl_record.h"

// Opens a device path for commands: read and write, shared for read and write, so that
// a probe, a copy or another pass holding the same device is never locked out.
win::HANDLE yadl_windows_open_shared(const char* path);
// A zero-filled record carries a null handle, which no open ever returns; counting it
// as valid would close or send commands to a handle the record never opened.
bool yadl_windows_handle_valid(win::HANDLE h);

// Logs the record and closes its handles (and the RST port handle of an Intel RST
// disk), leaving them INVALID_HANDLE_VALUE.
void yadl_windows_dev_cleanup(yadl_dev* dev);
// After the byte copy: opens handles of the destination's own for every handle the
// source holds. 0 on success, 1 when a handle cannot be opened.
int yadl_windows_dev_copy(yadl_dev* dst, const yadl_dev* src);
// Opens `handle_path` (and `rst_path` for an Intel RST disk); error family 4 with the
// system error code when a path cannot be opened.
int yadl_windows_dev_open(error_record* err, yadl_dev* dev);
// Closes the valid handles; always succeeds.
int yadl_windows_dev_close(error_record* err, yadl_dev* dev);
bool yadl_windows_dev_is_open(const yadl_dev* dev);
