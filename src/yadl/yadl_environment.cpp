// Which Windows the process runs on. Detected once, at the first question, and kept
// for the rest of the process.
#include "yadl/yadl_environment.h"

#include <atomic>

#include "common/log.h"
#include "win/win.h"

namespace {

// Threads that ask their first question at the same time all detect and store the
// same values; atomics make those concurrent stores well-defined.
struct flags {
    // Each member mirrors the yadl_environment field of the same name. A flag added here also has
    // to be added to store, or it stays unknown and ask runs detection again at every question.
    std::atomic<uint32_t> winpe{YADL_ENVIRONMENT_UNKNOWN};
    std::atomic<uint32_t> windows7{YADL_ENVIRONMENT_UNKNOWN};
    std::atomic<uint32_t> server2008r2{YADL_ENVIRONMENT_UNKNOWN};
    std::atomic<uint32_t> windows8{YADL_ENVIRONMENT_UNKNOWN};
    std::atomic<uint32_t> server2012{YADL_ENVIRONMENT_UNKNOWN};
    std::atomic<uint32_t> windows81{YADL_ENVIRONMENT_UNKNOWN};
    std::atomic<uint32_t> server2012r2{YADL_ENVIRONMENT_UNKNOWN};
    std::atomic<uint32_t> windows10{YADL_ENVIRONMENT_UNKNOWN};
    std::atomic<uint32_t> server2016{YADL_ENVIRONMENT_UNKNOWN};
};
flags g_env;

constexpr const char* kWinPEKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE";

// VerifyVersionInfoW compares major, minor and service pack as one ordered version, so 10.0 passes
// a test for 6.1 although its minor number is lower. The minimum of service pack 0 makes the test
// independent of the installed service pack.
bool version_or_greater(win::DWORD major, win::DWORD minor) {
    win::OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = 0;
    win::ULONGLONG mask = 0;
    // Each call adds one comparison to the mask built so far, so its result is fed into the next.
    // The fields named here and in the VerifyVersionInfoW call below must stay the same three.
    mask = win::VerSetConditionMask(mask, win::VER_MAJORVERSION, win::VER_GREATER_EQUAL);
    mask = win::VerSetConditionMask(mask, win::VER_MINORVERSION, win::VER_GREATER_EQUAL);
    mask = win::VerSetConditionMask(mask, win::VER_SERVICEPACKMAJOR, win::VER_GREATER_EQUAL);
    return win::VerifyVersionInfoW(
               &info, win::VER_MAJORVERSION | win::VER_MINORVERSION | win::VER_SERVICEPACKMAJOR,
               mask) != win::FALSE;
}

// A plain server and a domain controller both carry a product type other than workstation, so
// either one fails the equality test and is counted as a server.
bool is_workstation() {
    win::OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.wProductType = win::VER_NT_WORKSTATION;
    const win::ULONGLONG mask = win::VerSetConditionMask(0, win::VER_PRODUCT_TYPE, win::VER_EQUAL);
    return win::VerifyVersionInfoW(&info, win::VER_PRODUCT_TYPE, mask) != win::FALSE;
}

struct release_test {
    win::DWORD major;
    win::DWORD minor;
    uint32_t yadl_environment::*workstation;
    uint32_t yadl_environment::*server;
};

// Newest first: the tests are version-or-greater tests, so the first that holds names
// the release.
constexpr release_test kReleases[] = {
    {10, 0, &yadl_environment::windows10, &yadl_environment::server2016},
    {6, 3, &yadl_environment::windows81, &yadl_environment::server2012r2},
    {6, 2, &yadl_environment::windows8, &yadl_environment::server2012},
    {6, 1, &yadl_environment::windows7, &yadl_environment::server2008r2},
};

// Detection is worked out in full before anything is stored, so a thread that reads a
// flag another thread is detecting sees either "unknown" or the final value, never an
// intermediate 0.
void store(const yadl_environment& e) {
    // Relaxed order is enough because each flag is read on its own and guards no other data. The
    // nine stores are not one step, though: a concurrent snapshot can see some flags final and
    // others still unknown.
    g_env.winpe.store(e.winpe, std::memory_order_relaxed);
    g_env.windows7.store(e.windows7, std::memory_order_relaxed);
    g_env.server2008r2.store(e.server2008r2, std::memory_order_relaxed);
    g_env.windows8.store(e.windows8, std::memory_order_relaxed);
    g_env.server2012.store(e.server2012, std::memory_order_relaxed);
    g_env.windows81.store(e.windows81, std::memory_order_relaxed);
    g_env.server2012r2.store(e.server2012r2, std::memory_order_relaxed);
    g_env.windows10.store(e.windows10, std::memory_order_relaxed);
    g_env.server2016.store(e.server2016, std::memory_order_relaxed);
}

// Detection stores 0 or 1 in every flag before it returns, so the second load finds an answer and
// no retry loop is needed.
uint32_t ask(std::atomic<uint32_t> flags::*flag) {
    uint32_t v = (g_env.*flag).load(std::memory_order_relaxed);
    if (v == YADL_ENVIRONMENT_UNKNOWN) {
        yadl_environment_init();
        v = (g_env.*flag).load(std::memory_order_relaxed);
    }
    return v;
}

} // namespace

void yadl_environment_init() {
    if (log_level >= LOG_DETAIL)
        log_printf("initialize yadl_environment\n");
    yadl_environment e{};

    win::HKEY key = nullptr;
    // The presence of the key decides; no value under it is read. A key that cannot be opened, for
    // whatever reason, counts as not WinPE.
    if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, kWinPEKey, 0, win::KEY_READ, &key) ==
        static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
        e.winpe = 1;
        win::RegCloseKey(key);
        // WinPE ends detection here with the release flags stored as 0, so
        // yadl_environment_is_windows10 answers 0 there whatever the version number is.
        store(e);
        if (log_level >= LOG_DETAIL)
            log_printf("Detected WinPE via registry.\n");
        return;
    }

    for (const release_test& r : kReleases) {
        if (!version_or_greater(r.major, r.minor))
            continue;
        // On version 6.3 the 10.0 row fails and the 6.3 row holds, so a client sets windows81 and
        // a server sets server2012r2. Without the break the 6.2 and 6.1 rows would set their flags
        // too. Later systems that still report 10.0, such as Windows 11, land on the first row.
        e.*(is_workstation() ? r.workstation : r.server) = 1;
        break;
    }
    // A version below 6.1 matches no row. Nine zeros are stored then, which still counts as
    // detected, so ask does not repeat the work.
    store(e);

    if (log_level >= LOG_DETAIL) {
        log_printf("Environment Keys:\n");
        log_printf("Windows 10:  %u\n", e.windows10);
        log_printf("Windows 8.1: %u\n", e.windows81);
        log_printf("Windows 8:   %u\n", e.windows8);
        log_printf("Windows 7:   %u\n", e.windows7);
        log_printf("Windows Server 2012r2: %u\n", e.server2012r2);
        log_printf("Windows Server 2016:   %u\n", e.server2016);
        log_printf("Windows Server 2012:   %u\n", e.server2012);
        log_printf("Windows Server 2008r2: %u\n", e.server2008r2);
    }
}

uint32_t yadl_environment_is_windows10() {
    return ask(&flags::windows10);
}
uint32_t yadl_environment_is_windows81() {
    return ask(&flags::windows81);
}
uint32_t yadl_environment_is_server2016() {
    return ask(&flags::server2016);
}

// Does not detect: before the first question it returns nine unknown values. The initializer is
// positional and the fields share one type, so a swapped pair would still compile; keep it in the
// declaration order of yadl_environment.
yadl_environment yadl_environment_snapshot() {
    const auto get = [](const std::atomic<uint32_t>& f) {
        return f.load(std::memory_order_relaxed);
    };
    return yadl_environment{get(g_env.winpe),        get(g_env.windows7),   get(g_env.server2008r2),
                            get(g_env.windows8),     get(g_env.server2012), get(g_env.windows81),
                            get(g_env.server2012r2), get(g_env.windows10),  get(g_env.server2016)};
}

void yadl_environment_reset_for_tests() {
    for (std::atomic<uint32_t>* f :
         {&g_env.winpe, &g_env.windows7, &g_env.server2008r2, &g_env.windows8, &g_env.server2012,
          &g_env.windows81, &g_env.server2012r2, &g_env.windows10, &g_env.server2016})
        f->store(YADL_ENVIRONMENT_UNKNOWN, std::memory_order_relaxed);
}
