// Bounds-checked reading of binary files held in memory. Every format reader of the host (packages,
// models) goes through these, so no format code follows an offset it has not checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace qvl {

using bytes = std::span<const uint8_t>;

// True when [offset, offset + count * size) lies inside a buffer of `total` bytes. Offsets and counts
// come from files, so the arithmetic is done in 64 bits and negative values are refused.
constexpr bool fits(uint64_t total, int64_t offset, int64_t count, uint64_t size) {
    if (offset < 0 || count < 0) return false;
    const uint64_t start = static_cast<uint64_t>(offset);
    if (start > total) return false;
    const uint64_t n = static_cast<uint64_t>(count);
    if (size != 0 && n > (total - start) / size) return false;
    return true;
}

// Reads a little-endian trivially copyable value at `offset`; nothing when it does not fit.
template <typename T>
std::optional<T> read_at(bytes data, int64_t offset) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!fits(data.size(), offset, 1, sizeof(T))) return std::nullopt;
    T value;
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

// The sub-span of `count` records of `size` bytes at `offset`; nothing when it does not fit.
inline std::optional<bytes> sub_records(bytes data, int64_t offset, int64_t count, uint64_t size) {
    if (!fits(data.size(), offset, count, size)) return std::nullopt;
    return data.subspan(static_cast<size_t>(offset),
                        static_cast<size_t>(static_cast<uint64_t>(count) * size));
}

// A cursor that reads forward and remembers the first failure; callers check ok() once at the end.
class reader {
public:
    explicit reader(bytes data, uint64_t at = 0)
        : data_(data), at_(at <= data.size() ? at : data.size()), ok_(at <= data.size()) {}

    template <typename T>
    T read() {
        auto v = read_at<T>(data_, static_cast<int64_t>(at_));
        if (!v) {
            ok_ = false;
            at_ = data_.size();
            return T{};
        }
        at_ += sizeof(T);
        return *v;
    }

    // Reads a zero-terminated string; fails when no terminator lies inside the buffer.
    std::optional<std::span<const char>> cstring() {
        if (at_ >= data_.size()) {
            ok_ = false;
            return std::nullopt;
        }
        const void* end = std::memchr(data_.data() + at_, 0, data_.size() - at_);
        if (!end) {
            ok_ = false;
            at_ = data_.size();
            return std::nullopt;
        }
        const auto* start = reinterpret_cast<const char*>(data_.data() + at_);
        const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(end) - (data_.data() + at_));
        at_ += n + 1;
        return std::span<const char>(start, n);
    }

    bool skip(uint64_t n) {
        if (n > data_.size() - at_) {
            ok_ = false;
            at_ = data_.size();
            return false;
        }
        at_ += n;
        return true;
    }

    bool ok() const { return ok_; }
    uint64_t position() const { return at_; }
    uint64_t remaining() const { return data_.size() - at_; }

private:
    bytes data_;
    uint64_t at_;
    bool ok_;
};

} // namespace qvl
