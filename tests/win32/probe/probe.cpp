// The library the loading tests look for: one entry whose answer shows it was this
// library that loaded.
extern "C" __declspec(dllexport) int kvwin32_probe_answer() {
    return 42;
}
