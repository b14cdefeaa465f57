// The Windows process start of kvcapture: a console program, so the line it prints and
// its exit code reach the console or script that started it. The capture gets the
// command line as Windows keeps it, without the program's name, as kvupdate's WinMain
// gets it: the user's quotes stay in place, and the capture's parser keeps a quoted path
// with blanks together. The argv the C runtime builds is not used, since joining it
// again would lose those quotes.
// clang-format off
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// clang-format on

#include "kvcapture/capture.h"

namespace {

// The C runtime's rule for the program's name: it runs to the first blank or control
// character outside double quotes; the blanks after it go too.
const char* after_program_name(const char* line) {
    bool quoted = false;
    while (*line != '\0' && (quoted || static_cast<unsigned char>(*line) > ' ')) {
        if (*line == '"')
            quoted = !quoted;
        ++line;
    }
    while (*line != '\0' && static_cast<unsigned char>(*line) <= ' ')
        ++line;
    return line;
}

} // namespace

int main() {
    return kvcapture_main(after_program_name(::GetCommandLineA()));
}
