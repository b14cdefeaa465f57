// An Adaptec wrapper library built as the contract asks (docs/vendor-libraries.md):
// undecorated C exports in the KV_WRAPPER_CALL convention, 32-bit values. Its two
// drives answer from tables here; the last call's arguments and the calls counted are
// exported for the test that loads the tool against it under Wine.
#include <cstdint>
#include <cstring>

#include "win/library.h"

#define EXPORT extern "C" __declspec(dllexport)

namespace {

struct Call {
    uint32_t index, cdb_len, data_len, direction, timeout_s, sense_len;
    uint8_t cdb[16];
};
Call last{};
int32_t initialized = 0, uninitialized = 0, executed = 0;

} // namespace

EXPORT int32_t KV_WRAPPER_CALL adaptec_initialize_library(void) {
    ++initialized;
    return 0;
}
EXPORT int32_t KV_WRAPPER_CALL adaptec_uninitialize_library(void) {
    ++uninitialized;
    return 0;
}
EXPORT int32_t KV_WRAPPER_CALL adaptec_enumerate_hard_drives(void) {
    return 2;
}
EXPORT int32_t KV_WRAPPER_CALL adaptec_get_device_path(uint32_t index, char* path, uint32_t size) {
    const char* names[] = {"\\\\.\\AdaptecWine\\Drive0", "\\\\.\\AdaptecWine\\Drive1"};
    if (index > 1 || size == 0)
        return 2;
    std::strncpy(path, names[index], size - 1);
    path[size - 1] = '\0';
    return 0;
}
EXPORT int32_t KV_WRAPPER_CALL adaptec_is_ata(uint32_t index) {
    return index == 0;
}
EXPORT int32_t KV_WRAPPER_CALL adaptec_is_scsi(uint32_t index) {
    return index == 1;
}
EXPORT int32_t KV_WRAPPER_CALL adaptec_is_nvme(uint32_t) {
    return 0;
}
// TEST UNIT READY succeeds; any other CDB ends in CHECK CONDITION (result 10) with
// ILLEGAL REQUEST sense, and writes 200 sense bytes whatever room it was given, as a
// careless library would.
EXPORT int32_t KV_WRAPPER_CALL adaptec_execute_scsi_command(uint32_t index, const uint8_t* cdb,
                                                            uint32_t cdb_len, uint8_t* data,
                                                            uint32_t data_len, uint32_t direction,
                                                            uint32_t timeout_s, uint8_t* sense,
                                                            uint32_t sense_len) {
    ++executed;
    last.index = index;
    last.cdb_len = cdb_len;
    last.data_len = data_len;
    last.direction = direction;
    last.timeout_s = timeout_s;
    last.sense_len = sense_len;
    std::memcpy(last.cdb, cdb, cdb_len < 16 ? cdb_len : 16);
    (void)data;
    if (cdb[0] == 0x00)
        return 0;
    std::memset(sense, 0xEE, 200);
    sense[0] = 0x70;
    sense[2] = 0x05;
    sense[7] = 0xFF;
    sense[12] = 0x20;
    return 10;
}

// For the test only.
EXPORT void KV_WRAPPER_CALL kvtest_last_call(uint32_t* out, uint8_t* cdb) {
    out[0] = last.index;
    out[1] = last.cdb_len;
    out[2] = last.data_len;
    out[3] = last.direction;
    out[4] = last.timeout_s;
    out[5] = last.sense_len;
    std::memcpy(cdb, last.cdb, 16);
}
EXPORT void KV_WRAPPER_CALL kvtest_counts(int32_t* out) {
    out[0] = initialized;
    out[1] = uninitialized;
    out[2] = executed;
}
