// The usage and version texts and where they are shown.
#include "app/help.h"

#include <cstring>

#include "app/run_state.h"
#include "win/base.h"
#include "win/console.h"

help_request help_requested(const update_options* options, const char* command_line) {
    if (command_line == nullptr)
        command_line = "";
    const char* end = std::strchr(command_line, ' ');
    size_t length =
        end != nullptr ? static_cast<size_t>(end - command_line) : std::strlen(command_line);
    auto first_word_is = [&](const char* word) {
        return length == std::strlen(word) && std::memcmp(command_line, word, length) == 0;
    };
    if (options->help || first_word_is("-h") || first_word_is("-?") || first_word_is("--help"))
        return HELP_USAGE;
    if (options->version || first_word_is("--version"))
        return HELP_VERSION;
    return HELP_NONE;
}

std::string help_version_text() {
    return std::string("kvupdate (Korvale Quillmark) version ") + KVUPDATE_VERSION + "\n";
}

std::string help_usage_text() {
    return help_version_text() +
           "\n"
           "Usage: kvupdate [fw-file.bin] [/s] [/log=PATH] [/debug] [/D:FILE] [/T:TARGET]\n"
           "                [/C:PORT,SASADDR] [/FIA] [/report=PATH] [/check]\n"
           "       kvupdate /? | /h | /help | /version | -h | -? | --help | --version\n"
           "\n"
           "  /s               silent: no window, the updates run by themselves\n"
           "  /log=PATH        log file (default kvupdlog.txt in the current folder)\n"
           "  /debug           detailed log (command dumps); only with a log file\n"
           "  /D:FILE          firmware file for a run without a package\n"
           "  /T:TARGET        the device to update in a run without a package\n"
           "                   (\\\\.\\PhysicalDriveN, or the path the device is opened by)\n"
           "  /C:PORT,SASADDR  RAID port and SAS address of that device\n"
           "  /FIA             activate the firmware in a run without a package\n"
           "  /report=PATH     write a JSON report of the run to PATH\n"
           "  /check           identify and match only: report what would be updated,\n"
           "                   send no firmware, change nothing\n"
           "  /?, /help        this text; /version: the version line\n"
           "\n"
           "A kvupdate that carries a package takes its configuration from the package;\n"
           "/s, /log=, /debug, /report= and /check still count.\n"
           "\n"
           "Exit codes:\n"
           "  0   success            1   failure or an early stop\n"
           "  10  /check: at least one device would be updated (0: none would)\n"
           "                     partial   reboot    nothing applicable\n"
           "  Generic            2         3         4 silent, 0 with a window\n"
           "  Brem               3000      1602      0\n"
           "  Ostrin, no package 0         0         1\n";
}

bool help_write_console(const std::string& text) {
    if (!win::AttachConsole(win::ATTACH_PARENT_PROCESS))
        return false;
    // A program of the GUI subsystem started from a console inherits no output handle
    // unless its output was redirected; then the console's own output is opened.
    win::HANDLE out = win::GetStdHandle(win::STD_OUTPUT_HANDLE);
    bool opened = false;
    if (out == nullptr || out == win::INVALID_HANDLE_VALUE) {
        out = win::CreateFileA("CONOUT$", win::GENERIC_READ | win::GENERIC_WRITE,
                               win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                               win::OPEN_EXISTING, 0, nullptr);
        if (out == nullptr || out == win::INVALID_HANDLE_VALUE)
            return false;
        opened = true;
    }
    const char* data = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        win::DWORD written = 0;
        if (!win::WriteFile(out, data, static_cast<win::DWORD>(left), &written, nullptr) ||
            written == 0) {
            ok = false;
            break;
        }
        data += written;
        left -= written;
    }
    if (opened)
        win::CloseHandle(out);
    return ok;
}

int help_show(help_request request) {
    const std::string text = request == HELP_VERSION ? help_version_text() : help_usage_text();
    if (!help_write_console(text))
        win::MessageBoxA(nullptr, text.c_str(), KVUPDATE_DEFAULT_TITLE,
                         win::MB_OK | win::MB_ICONINFORMATION);
    return EXIT_CODE_SUCCESS;
}
