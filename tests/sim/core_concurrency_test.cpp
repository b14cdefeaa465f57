// Threads talking to different drives at once, and the inspection interface that
// records what each driver received.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/sim.h"
#include "win/win.h"

namespace {

using namespace win;

// Sends device requests to simulated disks and compares what the callers saw with what the drivers
// kept. The first test starts one thread per disk, each with its own Worker, and reads the
// counters after waiting for the threads. It then walks the drivers' records to check the order of
// requests. The second test works from one thread and checks a single recorded request field by
// field, then the cases that must add no record. Both load a machine first, because that decides
// which disks exist, and both compare the open handle count with the one taken just after loading.
constexpr int kRounds = 200;

// One Worker belongs to one thread, which alone writes the counters until the main thread has
// waited for it. That is why plain ints do without a lock.
struct Worker {
    DWORD disk = 0;
    int wrong = 0;
    int failed = 0;
};

// Thread entry point. p must point to a Worker that outlives the thread. Problems are counted
// rather than asserted here, and the test checks the counters later.
DWORD hammer(LPVOID p) {
    auto* w = static_cast<Worker*>(p);
    std::string path = "\\\\.\\PhysicalDrive" + std::to_string(w->disk);
    for (int i = 0; i < kRounds; ++i) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        // A failed open counts once and skips both requests of this round, so the driver's record
        // would also come out short.
        if (h == INVALID_HANDLE_VALUE) {
            ++w->failed;
            continue;
        }
        BYTE out[12] = {};
        DWORD n = 0;
        if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, out, sizeof out, &n,
                             nullptr)) {
            ++w->failed;
        } else {
            // The 12 bytes of output are three DWORDs: device type, device number, partition
            // number. The number is therefore at offset 4, and memcpy reads it without asking for
            // alignment.
            DWORD number = 0;
            std::memcpy(&number, out + 4, 4);
            w->wrong += number != w->disk;
        }
        // An unknown request is refused by the driver, and the refusal is per thread.
        SetLastError(0);
        // Success counts as wrong, and so does a failure that leaves the last error at the 0 set
        // just before. n is passed although nothing is returned, because a call without it is
        // refused before it reaches the driver.
        if (DeviceIoControl(h, 0x00229999, nullptr, 0, nullptr, 0, &n, nullptr) ||
            GetLastError() == 0)
            ++w->wrong;
        CloseHandle(h);
    }
    return 0;
}

// The text gives no disk numbers, so the five disks must come out as 0 to 4 for the workers to
// open them. The first two controllers have two disks, so their drivers also serve two threads at
// once.
TEST(CoreConcurrent, ThreadsOnDifferentDrivesAndOneController) {
    kvsim::load_machine_text(R"({"controllers": [
        {"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "a"}}, {"drive": {"kind": "nvme", "id": "b"}}]},
        {"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "c"}}, {"drive": {"kind": "ata", "id": "d"}}]},
        {"kind": "sas_hba", "disks": [{"drive": {"kind": "scsi", "id": "e"}}]}]})");
    const size_t handles_before = kvsim::open_handle_count();
    // The vector gets its full size here because the threads keep pointers to its elements;
    // growing it later would move them.
    std::vector<Worker> workers(5);
    std::vector<HANDLE> threads;
    for (DWORD i = 0; i < workers.size(); ++i) {
        workers[i].disk = i;
        threads.push_back(CreateThread(nullptr, 0, hammer, &workers[i], 0, nullptr));
        ASSERT_NE(threads.back(), nullptr);
    }
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    for (const Worker& w : workers) {
        EXPECT_EQ(w.failed, 0) << "disk " << w.disk;
        EXPECT_EQ(w.wrong, 0) << "disk " << w.disk;
    }
    EXPECT_EQ(kvsim::open_handle_count(), handles_before);

    // Every request is on record with its driver, in the order each thread sent it.
    auto cs = kvsim::controllers();
    // Disks per controller. With two requests a round, the drivers must hold 2 * 200 * 2 = 800,
    // again 800, and 400 records.
    size_t per_disk[] = {2, 2, 1};
    for (size_t c = 0; c < cs.size(); ++c) {
        auto reqs = cs[c]->driver->requests();
        ASSERT_EQ(reqs.size(), per_disk[c] * kRounds * 2) << cs[c]->kind;
        // One counter per disk of this controller. target.disk indexes it, so it is the position
        // within the controller and not the number in the PhysicalDrive path.
        std::vector<int> seen(cs[c]->disks.size());
        for (auto& r : reqs) {
            ASSERT_EQ(r.target.kind, kvsim::OpenTarget::Kind::Disk);
            int& k = seen[static_cast<size_t>(r.target.disk)];
            // Two threads may interleave in one driver's list, but a disk has a single thread.
            // Counted per disk, even records are therefore the device number request and odd ones
            // the refused request.
            if (k++ % 2 == 0) {
                EXPECT_EQ(r.code, IOCTL_STORAGE_GET_DEVICE_NUMBER);
                EXPECT_EQ(r.error, ERROR_SUCCESS);
            } else {
                EXPECT_EQ(r.code, 0x00229999u);
                EXPECT_NE(r.error, ERROR_SUCCESS);
            }
        }
    }
}

TEST(CoreInspection, RequestsAreRecordedWithTheirInput) {
    kvsim::load_machine_text(
        R"({"controllers": [{"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "a"}}]}]})");
    const size_t handles_before = kvsim::open_handle_count();
    HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto handles = kvsim::open_handles();
    // An assertion that stops the test, since back() on the next line needs a list that is not
    // empty.
    ASSERT_EQ(handles.size(), handles_before + 1);
    const kvsim::OpenHandleInfo& mine = handles.back(); // the newest handle
    EXPECT_EQ(mine.path, "\\\\.\\PhysicalDrive0");
    EXPECT_EQ(mine.share, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(mine.target.rfind("disk 0 on PCI\\VEN_1E4B&DEV_5016", 0), 0u) << mine.target;

    // The 0xAB at offset 8 lies behind the two zero DWORDs of the header, so the comparison below
    // shows that the bytes after the header are recorded too.
    BYTE query[12] = {0, 0, 0,    0, 0, 0,
                      0, 0, 0xAB, 0, 0, 0}; // StorageDeviceProperty, standard, extra byte
    BYTE out[40];
    DWORD n = 0;
    // The answer itself is not judged here. It is kept to compare with the same request sent while
    // recording is off.
    const BOOL answered = DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, out,
                                          sizeof out, &n, nullptr);
    auto reqs = kvsim::controllers()[0]->driver->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].code, IOCTL_STORAGE_QUERY_PROPERTY);
    EXPECT_EQ(reqs[0].in, std::vector<uint8_t>(query, query + 12));
    EXPECT_EQ(reqs[0].out_len, 40u);
    EXPECT_EQ(reqs[0].returned, n);
    ASSERT_EQ(kvsim::controllers()[0]->driver->received.size(), 1u);
    EXPECT_EQ(kvsim::controllers()[0]->driver->received[0].in,
              nullptr); // the caller's buffer is not kept

    // Buffers the I/O manager cannot reach never get to the driver.
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, nullptr, 12, out, sizeof out, &n,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, out,
                                 sizeof out, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kvsim::controllers()[0]->driver->requests().size(), 1u);

    // With recording off a request is answered as before and not kept.
    kvsim::Driver::set_recording(false);
    DWORD unrecorded = 0;
    EXPECT_EQ(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, out, sizeof out,
                              &unrecorded, nullptr),
              answered);
    EXPECT_EQ(unrecorded, reqs[0].returned);
    kvsim::Driver::set_recording(true);
    EXPECT_EQ(kvsim::controllers()[0]->driver->requests().size(), 1u);
    EXPECT_EQ(kvsim::controllers()[0]->driver->received.size(), 1u);
    CloseHandle(h);
    EXPECT_EQ(kvsim::open_handle_count(), handles_before);
}

} // namespace
