// The fuzzed driver: the reply to each request is read from the fuzz input.
#include "sim/drivers/fuzzed_driver.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "win/base.h"

namespace kvsim {
namespace {

// The input, read front to back by every wrapped driver of the process.
class ReplySource {
  public:
    void set(const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> g(mutex_);
        data_ = data;
        size_ = data != nullptr ? size : 0;
        passing_ = 0;
    }
    bool active() {
        std::lock_guard<std::mutex> g(mutex_);
        return data_ != nullptr && size_ > 0;
    }
    // Takes up to n bytes; fewer (or none) when the input ends.
    size_t take(uint8_t* to, size_t n) {
        std::lock_guard<std::mutex> g(mutex_);
        n = std::min(n, size_);
        if (n > 0) {
            std::memcpy(to, data_, n);
            data_ += n;
            size_ -= n;
        }
        return n;
    }
    // Requests still to be answered by the drivers themselves.
    void pass(uint32_t count) {
        std::lock_guard<std::mutex> g(mutex_);
        passing_ = count;
    }
    bool pass_one() {
        std::lock_guard<std::mutex> g(mutex_);
        if (passing_ == 0)
            return false;
        --passing_;
        return true;
    }
    uint32_t number(size_t bytes) {
        uint8_t b[4] = {};
        take(b, std::min<size_t>(bytes, sizeof b));
        return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }

  private:
    std::mutex mutex_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    uint32_t passing_ = 0;
};

ReplySource& source() {
    static ReplySource s;
    return s;
}

// The errors a storage driver stack answers with.
constexpr win::DWORD kErrors[] = {
    win::ERROR_SUCCESS,
    win::ERROR_INVALID_FUNCTION,
    win::ERROR_NOT_SUPPORTED,
    win::ERROR_INVALID_PARAMETER,
    win::ERROR_INSUFFICIENT_BUFFER,
    win::ERROR_MORE_DATA,
    win::ERROR_IO_DEVICE,
    win::ERROR_GEN_FAILURE,
    win::ERROR_BAD_LENGTH,
    win::ERROR_DEVICE_NOT_CONNECTED,
    win::ERROR_TIMEOUT,
    win::ERROR_ACCESS_DENIED,
};

win::DWORD error_of(uint32_t n) {
    return kErrors[n % (sizeof kErrors / sizeof kErrors[0])];
}

enum Reply : uint8_t {
    kOwnAnswer = 0, // the driver's answer as it is
    kChangedAnswer, // its answer with some bytes and the returned length replaced
    kMadeUpAnswer,  // bytes, a length and a result from the input alone
    kFailedAnswer,  // its answer, reported as failed with an error
    kReplyKinds,
};

class FuzzedDriver : public Driver {
  public:
    explicit FuzzedDriver(std::unique_ptr<Driver> real) : real_(std::move(real)) {}
    const char* name() const override { return real_->name(); }
    win::DWORD open(const OpenTarget& t, win::DWORD access, win::DWORD share) override {
        win::DWORD e = real_->open(t, access, share);
        // One open in 16 fails (when the input says so), the others as the driver says.
        uint8_t b = 0;
        if (e == win::ERROR_SUCCESS && source().take(&b, 1) == 1 && (b & 0x0F) == 0x0F) {
            real_->close_open(t, access, share);
            return error_of(b >> 4);
        }
        return e;
    }
    void close(const OpenTarget& t) override { real_->close(t); }
    void close_open(const OpenTarget& t, win::DWORD access, win::DWORD share) override {
        real_->close_open(t, access, share);
    }
    win::DWORD ioctl(const OpenTarget& t, IoRequest& r) override {
        ReplySource& in = source();
        uint8_t kind = 0;
        if (in.pass_one() || in.take(&kind, 1) == 0)
            return real_->ioctl(t, r);
        switch (kind % kReplyKinds) {
        case kOwnAnswer:
            // This request and as many after it as the next byte says: a short input
            // reaches the requests deep into a run.
            in.pass(in.number(1));
            return real_->ioctl(t, r);
        case kChangedAnswer: {
            win::DWORD e = real_->ioctl(t, r);
            uint32_t changes = in.number(1) % 8;
            for (uint32_t i = 0; i < changes && r.out_len > 0; ++i) {
                uint32_t at = in.number(2) % r.out_len;
                r.out[at] = static_cast<uint8_t>(in.number(1));
            }
            // Any length at all: a driver's count is not bounded by the buffer.
            if (in.number(1) & 1)
                r.returned = in.number(4);
            return e;
        }
        case kMadeUpAnswer: {
            uint32_t n = std::min<uint32_t>(in.number(2), r.out_len);
            n = static_cast<uint32_t>(in.take(r.out, n));
            r.returned = (in.number(1) & 1) ? in.number(4) : n;
            return error_of(in.number(1) & 0x0F ? 0 : in.number(1));
        }
        default: {
            real_->ioctl(t, r);
            return error_of(1 + in.number(1) % 11);
        }
        }
    }

  private:
    std::unique_ptr<Driver> real_;
};

} // namespace

void set_fuzzed_replies(const uint8_t* data, size_t size) {
    source().set(data, size);
}

std::unique_ptr<Driver> fuzzed_or(std::unique_ptr<Driver> driver) {
    if (!source().active())
        return driver;
    return std::make_unique<FuzzedDriver>(std::move(driver));
}

} // namespace kvsim
