// Loading a package of 50 images of 1 MiB through the loader, beside one plain read
// of the same file: the loader should cost little more than reading the file once,
// and hold little more than the file's size. Its memory is counted through its
// allocation hook: the sum of every block it asks for during one load, which bounds
// its peak from above (frees only lower it).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/update_config.h"
#include "yextpackbin/pack.h"

namespace {

constexpr int IMAGE_COUNT = 50;
constexpr size_t IMAGE_SIZE = 1 << 20;
constexpr size_t MONB_RECORD = 91;

void put_le(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A stand-in for the tool's bytes, the configuration, the images and the directory,
// written once per process.
const std::string& package_file() {
    static const std::string path = [] {
        std::string p = "/tmp/kv_bench_package_" + std::to_string(::getpid()) + ".exe";
        std::vector<uint8_t> file(2 << 20, 0x90);
        std::vector<std::string> names;
        std::vector<uint8_t> config = {1, 0, 0, 1, 0, IMAGE_COUNT};
        config.resize(6 + IMAGE_COUNT * MONB_RECORD, 0);
        for (int i = 0; i < IMAGE_COUNT; ++i) {
            names.push_back("image_" + std::to_string(i));
            std::memcpy(&config[6 + i * MONB_RECORD + 59], names.back().data(),
                        names.back().size());
        }
        std::vector<uint8_t> dir(PACKBIN_DIRECTORY_SIZE, 0);
        put_le(dir, 0, IMAGE_COUNT + 1, 4);
        std::memcpy(&dir[4], "fwconfig", 8);
        put_le(dir, 4 + 32, config.size(), 8);
        file.insert(file.end(), config.begin(), config.end());
        for (int i = 0; i < IMAGE_COUNT; ++i) {
            size_t at = 4 + 40 * static_cast<size_t>(i + 1);
            std::memcpy(&dir[at], names[i].data(), names[i].size());
            put_le(dir, at + 32, IMAGE_SIZE, 8);
            file.insert(file.end(), IMAGE_SIZE, static_cast<uint8_t>(i));
        }
        put_le(dir, 4004, PACKBIN_VERSION, 4);
        std::memcpy(&dir[4008], PACKBIN_SIGNATURE, sizeof PACKBIN_SIGNATURE);
        file.insert(file.end(), dir.begin(), dir.end());
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size())
            std::abort();
        std::fclose(f);
        std::atexit([] { std::remove(package_file().c_str()); });
        return p;
    }();
    return path;
}

size_t allocated = 0;
void* counting_malloc(size_t size) {
    allocated += size;
    return std::malloc(size);
}

void BM_LoadPackage(benchmark::State& state) {
    const std::string& path = package_file();
    size_t most = 0;
    for (auto _ : state) {
        allocated = 0;
        packbin_malloc = counting_malloc;
        update_config config{};
        if (load_package_from_file(&config, path.c_str()) != 0 ||
            config.binary_count != IMAGE_COUNT) {
            state.SkipWithError("the package did not load");
            break;
        }
        packbin_malloc = std::malloc;
        if (allocated > most)
            most = allocated;
        benchmark::DoNotOptimize(config.binaries[IMAGE_COUNT - 1].data);
        update_config_release(&config);
    }
    packbin_malloc = std::malloc;
    const double size = file_size(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    state.counters["file_MiB"] = size / (1 << 20);
    state.counters["peak_MiB"] = static_cast<double>(most) / (1 << 20);
    state.counters["peak_per_file"] = static_cast<double>(most) / size;
}

void BM_PlainReadOfTheSameFile(benchmark::State& state) {
    const std::string& path = package_file();
    for (auto _ : state) {
        int32_t size = file_size(path.c_str());
        auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
        if (buffer == nullptr ||
            read_file(path.c_str(), buffer, static_cast<uint32_t>(size)) != 0) {
            std::free(buffer);
            state.SkipWithError("the file could not be read");
            break;
        }
        benchmark::DoNotOptimize(buffer[size - 1]);
        std::free(buffer);
    }
    state.SetBytesProcessed(state.iterations() * file_size(path.c_str()));
}

BENCHMARK(BM_LoadPackage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadOfTheSameFile)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
