#pragma once
// Which Windows the process runs on, detected once, at the first question asked.
#include <cstdint>

// Each flag is 0xFFFFFFFF until detection has run, then 0 or 1.
struct yadl_environment {
    uint32_t winpe;
    uint32_t windows7;
    uint32_t server2008r2;
    uint32_t windows8;
    uint32_t server2012;
    uint32_t windows81;
    uint32_t server2012r2;
    uint32_t windows10;
    uint32_t server2016;
};

constexpr uint32_t YADL_ENVIRONMENT_UNKNOWN = 0xFFFFFFFFu;

// Detects and stores all nine flags.
void yadl_environment_init();
// 0 or 1; detect first when the flag is still unknown.
uint32_t yadl_environment_is_windows10();
uint32_t yadl_environment_is_windows81();
uint32_t yadl_environment_is_server2016();

// Test support: the flags as they stand now, and forgetting them so the next question
// detects again (a test loads another machine between releases).
yadl_environment yadl_environment_snapshot();
void yadl_environment_reset_for_tests();
