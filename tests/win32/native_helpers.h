#pragma once
// Test set-up the surface does not offer, done with the system's own calls.
#include <string>

#include "win/win.h"

namespace kvwin32_test {

// Stores a string property on a device (SetupDiSetDevicePropertyW); false on failure.
bool set_string_property(win::HDEVINFO set, const win::SP_DEVINFO_DATA& info,
                         const win::DEVPROPKEY& key, const std::u16string& value);

// An anonymous pipe with `data` written into it, both ends open; false on failure.
bool make_pipe_holding(const std::string& data, win::HANDLE* read_end, win::HANDLE* write_end);

} // namespace kvwin32_test
