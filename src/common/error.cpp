// The error record: filling, clearing and its four-line print.
#include "common/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace {

// Copies text into a fixed field, cut to fit and always terminated: a 128-byte field keeps at most
// 127 characters. field_size must be at least 1, since field_size - 1 would wrap at 0.
void copy_cut(char* field, size_t field_size, const char* text) {
    size_t length = std::strlen(text);
    if (length > field_size - 1)
        length = field_size - 1;
    std::memcpy(field, text, length);
    field[length] = '\0';
}

} // namespace

int error_set(error_record* err, uint32_t code, uint32_t subcode, const char* file,
              const char* function, uint32_t line, const char* format, ...) {
    if (err == nullptr)
        return 1;
    err->code = code;
    err->subcode = subcode;
    // A null file, function or format leaves the text of an earlier error in its field, while
    // code, subcode and line are overwritten.
    if (file != nullptr)
        copy_cut(err->file, sizeof err->file, file);
    if (function != nullptr)
        copy_cut(err->function, sizeof err->function, function);
    err->line = line;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // vsnprintf cuts the message to 4095 characters and terminates it.
        std::vsnprintf(err->message, sizeof err->message, format, args);
        va_end(args);
    }
    return 1;
}

int error_clear(error_record* err) {
    if (err != nullptr) {
        err->code = 0;
        err->subcode = 0;
    }
    return 0;
}

// The code alone decides, so error_clear can leave the old texts behind, and a subcode with code 0
// does not count as an error.
bool error_is_set(const error_record* err) {
    return err != nullptr && err->code != 0;
}

void error_print(const error_record* err) {
    if (err == nullptr)
        return;
    // Bounded reads: a record filled by hand may lack its terminators.
    log_printf("error code:    %u\n", err->code);
    log_printf("error subcode: %u\n", err->subcode);
    // A "%.*s" precision has to be an int, hence the casts from size_t.
    log_printf("message: %.*s\n", static_cast<int>(sizeof err->message), err->message);
    log_printf("location: %.*s :: %.*s (line %u)\n", static_cast<int>(sizeof err->file), err->file,
               static_cast<int>(sizeof err->function), err->function, err->line);
}
