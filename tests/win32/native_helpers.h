#pragma once
// Test set-up the surface does not offer, done with the system's own calls.
#include <string>

#include "win/win.h"

namespace kvwin32_test {

// Stores a string property on a device (SetupDiSetDevicePropertyW); false on failure.
bool set_string_property(win::HDEVINFO set, const win::SP_DEVINFO_DATA& info,
                         const win::DEVPROPKEY& key, const std::u16string& value);

} // namespace kvwin32_test
