// The command line: the bare-file-name rule and the split into options.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "app/update_options.h"

namespace {

// Room the run keeps beyond the received text, so that "/D:" can be inserted in place.
constexpr size_t COMMAND_LINE_ROOM = 257;

// The source need not end at length, so the terminator is added here. Returns null when memory
// runs out; otherwise the caller owns the copy.
char* copy_text(const char* begin, size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, begin, length);
        copy[length] = '\0';
    }
    return copy;
}

// Freeing the earlier value lets an option be repeated, with the last one winning. The new text
// must not point into the old field, which is gone before the copy is made.
void replace_text(char** field, const char* begin, size_t length) {
    std::free(*field);
    *field = copy_text(begin, length);
}

// The length is compared first because a token is a slice of the whole line: without that test a
// short token could match using characters of the next one.
bool starts_with(const char* token, size_t length, const char* prefix) {
    size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(token, prefix, n) == 0;
}

// Puts "/D:" in front of the token holding the first occurrence of the extension,
// unless that token is an option. Returns whether it inserted.
bool insert_binary_prefix(char* text, const char* extension) {
    char* found = std::strstr(text, extension);
    if (found == nullptr || found == text)
        return false;
    // Walks back to the start of the token. In "fw.bin /s" the extension is at 2 and p stops at 0,
    // giving "/D:fw.bin /s". A blank followed by a slash, or a slash at the very start, means the
    // extension sits in an option such as "/T:a.bin", and nothing is inserted.
    for (char* p = found - 1;; --p) {
        if (p[0] == ' ' && p[1] == '/')
            return false;
        char* insert_at = nullptr;
        if (p[0] == ' ')
            insert_at = p + 1;
        else if (p == text) {
            if (text[0] == '/')
                return false;
            insert_at = text;
        }
        if (insert_at != nullptr) {
            // The ranges overlap, hence memmove, and the extra byte carries the terminator along.
            // The text grows by 3, which the buffer's spare room must cover.
            std::memmove(insert_at + 3, insert_at, std::strlen(insert_at) + 1);
            std::memcpy(insert_at, "/D:", 3);
            return true;
        }
    }
}

// The options an administrator deploying the tool adds; "/report=" drops quotes as
// "/log=" does.
void apply_admin_option(update_options* options, const char* token, size_t length) {
    auto equals = [&](const char* option) {
        return length == std::strlen(option) && std::memcmp(token, option, length) == 0;
    };
    if (equals("/check")) {
        options->check = 1;
    } else if (equals("/?") || equals("/h") || equals("/help")) {
        options->help = 1;
    } else if (equals("/version")) {
        options->version = 1;
    } else if (starts_with(token, length, "/report=")) {
        const char* value = token + 8;
        size_t value_length = length - 8;
        if (value_length > 0 && value[0] == '"') {
            ++value;
            --value_length;
        }
        if (value_length > 0 && value[value_length - 1] == '"')
            --value_length;
        replace_text(&options->report_path, value, value_length);
    }
}

void apply_option(update_options* options, const char* token, size_t length) {
    if (length == 2 && std::memcmp(token, "/s", 2) == 0) {
        options->silent = 1;
    } else if (starts_with(token, length, "/log=")) {
        const char* value = token + 5;
        size_t value_length = length - 5;
        if (value_length > 0 && value[0] == '"') {
            ++value;
            --value_length;
        }
        if (value_length > 0 && value[value_length - 1] == '"')
            --value_length;
        replace_text(&options->log_path, value, value_length);
    } else if (starts_with(token, length, "/debug")) {
        options->debug = 1;
    } else if (starts_with(token, length, "/D:")) {
        replace_text(&options->binary, token + 3, length - 3);
    } else if (starts_with(token, length, "/T:")) {
        replace_text(&options->target, token + 3, length - 3);
    } else if (starts_with(token, length, "/C:")) {
        const char* value = token + 3;
        size_t value_length = length - 3;
        const char* comma = static_cast<const char*>(std::memchr(value, ',', value_length));
        std::free(options->scsi_port);
        std::free(options->sas_address);
        options->scsi_port = nullptr;
        options->sas_address = nullptr;
        if (comma != nullptr) {
            const char* second = comma + 1;
            size_t rest = value_length - static_cast<size_t>(second - value);
            const char* next = static_cast<const char*>(std::memchr(second, ',', rest));
            size_t second_length = next != nullptr ? static_cast<size_t>(next - second) : rest;
            options->scsi_port = copy_text(value, static_cast<size_t>(comma - value));
            options->sas_address = copy_text(second, second_length);
        }
    } else if (starts_with(token, length, "/FIA")) {
        options->firmware_activate = 1;
    } else {
        apply_admin_option(options, token, length);
    }
}

} // namespace

// Returns a buffer the caller frees, or null when memory runs out. A null command line counts as
// empty.
char* prepare_command_line(const char* command_line) {
    if (command_line == nullptr)
        command_line = "";
    size_t length = std::strlen(command_line);
    char* text = static_cast<char*>(std::calloc(length + COMMAND_LINE_ROOM, 1));
    if (text == nullptr)
        return nullptr;
    std::memcpy(text, command_line, length);

    if (std::strstr(text, "/D:") != nullptr || std::strstr(text, "/d:") != nullptr)
        return text;
    // Stops at the first insertion, so at most one prefix is added. An extension found only inside
    // an option does not end the search; the next one is tried.
    for (const char* extension : {".tavk", ".bin", ".TAVK", ".BIN"})
        if (insert_binary_prefix(text, extension))
            break;
    return text;
}

int parse_command_line(update_options* options, const char* text) {
    *options = update_options{};
    if (text == nullptr)
        return 0;

    // Tokens are cut at every blank that is followed by a slash; only that blank goes.
    const char* start = text;
    // In "/D:fw.bin /s" the separator is at 9, so the first token is "/D:fw.bin" and the next
    // starts at "/s". Blanks not followed by a slash stay in the token, so "/D:my fw.bin" remains
    // whole.
    for (;;) {
        const char* separator = std::strstr(start, " /");
        size_t length =
            separator != nullptr ? static_cast<size_t>(separator - start) : std::strlen(start);
        // Reached with empty text or text that begins with a blank and a slash; later tokens start
        // at their slash and are never empty.
        if (length == 0)
            break;
        apply_option(options, start, length);
        if (separator == nullptr)
            break;
        start = separator + 1;
    }
    return 0;
}
