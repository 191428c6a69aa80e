// Number lists of planes and displacement rows, read with the KeyValues tokenizer's rules.
#include "brush/solidgen_detail.hpp"
#include "core/qvl_narrow.hpp"

#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

constexpr std::array<bool, 256> kSeparator = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {' ', '\t', '(', ')', '[', ']'}) table[c] = true;
    return table;
}();

// Bytes that end a token: a separator or the end of the text.
constexpr std::array<bool, 256> kTokenEnd = [] {
    std::array<bool, 256> table = kSeparator;
    table[0] = true;
    return table;
}();

// Only the first 63 bytes of a token are converted, as in the KeyValues tokenizer.
constexpr size_t kTokenMax = 63;

// Powers of ten that a double holds exactly.
constexpr std::array<double, 23> kExactPowers = [] {
    std::array<double, 23> p{};
    double v = 1;
    for (double& e : p) e = v, v *= 10;
    return p;
}();
constexpr uint64_t kExactMantissa = uint64_t{1} << 53;

// Plain decimals such as "-0.0934632" or "512", read straight from the text: when the digits fit
// in 2^53 and at most 22 of them follow the point, the value is one division of two exact
// doubles, which rounds once and so gives what strtod gives. Returns the end of the number, or
// null when the token needs the general path (exponents, long digit runs, other bytes).
const unsigned char* convert_plain(const unsigned char* p, double& out) {
    const unsigned char* start = p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    uint64_t mantissa = 0;
    int significant = 0;
    const unsigned char* digits = p;
    while (*p == '0') ++p;
    for (; static_cast<unsigned>(*p - '0') < 10; ++p, ++significant)
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    bool any = p != digits;
    int scale = 0;
    if (*p == '.') {
        ++p;
        const unsigned char* fraction = p;
        if (mantissa == 0)
            while (*p == '0') ++p;
        for (; static_cast<unsigned>(*p - '0') < 10; ++p, ++significant)
            mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        scale = static_cast<int>(p - fraction);
        any = any || p != fraction;
    }
    // The token must end here, and not beyond the bytes the tokenizer keeps.
    if (!any || significant > 19 || (*p && !kSeparator[*p]) || static_cast<size_t>(p - start) > kTokenMax)
        return nullptr;
    if (mantissa > kExactMantissa || scale >= static_cast<int>(kExactPowers.size())) return nullptr;
    const double magnitude =
        scale == 0 ? static_cast<double>(mantissa) : static_cast<double>(mantissa) / kExactPowers[scale];
    out = negative ? -magnitude : magnitude;
    return p;
}

// The sign as a bit rather than a branch: it is as often one way as the other in a row of normals.
inline double with_sign(double magnitude, bool negative) {
    return std::bit_cast<double>(std::bit_cast<uint64_t>(magnitude) |
                                 (static_cast<uint64_t>(negative) << 63));
}

// Short plain decimals, at most seven digits before and after the point, eight bytes at a time:
// tokens of this shape are what the editor writes for planes and displacement rows, and reading
// their digits without a loop per byte keeps the branches predictable. The value is the same
// exact quotient convert_plain forms. Needs eight readable bytes at each digit run; returns null
// when the token has another shape.
inline size_t digit_run(uint64_t bytes) {
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u, kDigitHigh = 0x3030303030303030u;
    // A byte is a digit when its high nibble is 3 and stays 3 after adding 6. A carry out of a
    // byte only happens for a non-digit, which ends the run before the byte the carry reaches.
    const uint64_t other =
        ((bytes & kHigh) ^ kDigitHigh) | (((bytes + 0x0606060606060606u) & kHigh) ^ kDigitHigh);
    return other ? static_cast<size_t>(std::countr_zero(other)) / 8 : 8;
}

// Value of the first n (1 to 8) digit bytes, the first byte being the most significant.
inline uint32_t digits_value(uint64_t bytes, size_t n) {
    constexpr uint64_t kZeros = 0x3030303030303030u;
    // The digit bytes borrow nothing, so what the other bytes borrow stays above them and is
    // shifted out with them; the zero bytes shifted in are leading zeros.
    uint64_t v = (bytes - kZeros) << (8 * (8 - n));
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
        32;
    return static_cast<uint32_t>(v);
}

inline uint64_t load8(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

const unsigned char* convert_short(const unsigned char* p, const unsigned char* text_end, double& out) {
    if constexpr (std::endian::native != std::endian::little) return nullptr;
    const bool negative = *p == '-';
    p += (*p == '-') | (*p == '+');
    if (text_end - p < 7) return nullptr;
    uint64_t bytes = load8(p);
    const size_t whole = digit_run(bytes);
    if (whole == 8) return nullptr;
    uint64_t mantissa = whole ? digits_value(bytes, whole) : 0;
    p += whole;
    size_t scale = 0;
    if (*p == '.') {
        ++p;
        if (text_end - p < 7) return nullptr;
        bytes = load8(p);
        scale = digit_run(bytes);
        if (scale == 8) return nullptr;
        if (scale)
            mantissa = mantissa * static_cast<uint64_t>(kExactPowers[scale]) + digits_value(bytes, scale);
        p += scale;
    }
    if (whole + scale == 0 || (*p && !kSeparator[*p])) return nullptr;
    out =
        with_sign(scale ? static_cast<double>(mantissa) / kExactPowers[scale] : static_cast<double>(mantissa),
                  negative);
    return p;
}

// Tokens of at most eight bytes after the sign, such as "-0.12345", "87.12345" or "64", from one
// eight-byte load: the digit bytes are found and the point taken out in the register, so the
// value is read with a single pass over the digits. Gives the digits and power of the same exact
// quotient as convert_short; needs nine readable bytes at p; returns null when the token has
// another shape.
struct compact_number {
    uint32_t mantissa;
    uint32_t scale;
    bool negative;
};

inline const unsigned char* convert_compact(const unsigned char* p, compact_number& out) {
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u, kDigitHigh = 0x3030303030303030u;
    const uint64_t bytes = load8(p);
    const unsigned first = static_cast<unsigned>(bytes & 0xFF);
    const unsigned sign = (first == '-') | (first == '+');
    // The bytes after the sign; the zero bytes shifted in count as non-digits.
    const uint64_t body = sign ? bytes >> 8 : bytes;
    const uint64_t other =
        ((body & kHigh) ^ kDigitHigh) | (((body + 0x0606060606060606u) & kHigh) ^ kDigitHigh);
    if (!other) return nullptr;
    const unsigned point = static_cast<unsigned>(std::countr_zero(other)) / 8;
    unsigned end = point;
    uint64_t digits = body;
    size_t scale = 0;
    if (((body >> (8 * point)) & 0xFF) == '.') {
        // Every byte up to the point is a digit, so no carry reaches the bytes after it.
        const uint64_t past = point < 7 ? other & (~uint64_t{0} << (8 * point + 8)) : 0;
        end = past ? static_cast<unsigned>(std::countr_zero(past)) / 8 : 8;
        const uint64_t below = (uint64_t{1} << (8 * point)) - 1;
        digits = (body & below) | ((body >> 8) & ~below);
        scale = end - point - 1;
    }
    const size_t count = end - (end != point);
    if (count == 0 || count > 7 || sign + end > 8 || !kTokenEnd[p[sign + end]]) return nullptr;
    const uint32_t mantissa = digits_value(digits, count);
    out.mantissa = mantissa;
    out.scale = static_cast<uint32_t>(scale);
    out.negative = first == '-';
    return p + sign + end;
}

// Powers of ten that a float holds exactly, as far as the compact reader's scales go.
constexpr std::array<float, 8> kExactFloatPowers = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};

// The value of a compact token in the element type. Mantissa (below 10^7) and power are exact in
// single precision, and a quotient of two single-precision values rounded to double and then to
// single equals the quotient rounded to single once (double has more than twice the digits plus
// two), so the single-precision division gives what the double division and narrowing give.
inline void store_compact(const compact_number& n, double* out) {
    const double magnitude =
        n.scale ? static_cast<double>(n.mantissa) / kExactPowers[n.scale] : static_cast<double>(n.mantissa);
    *out = with_sign(magnitude, n.negative);
}

inline void store_compact(const compact_number& n, float* out) {
    const float magnitude = static_cast<float>(n.mantissa) / kExactFloatPowers[n.scale];
    *out = n.negative ? -magnitude : magnitude;
}

// The text-to-number conversion of the C library on one token. from_chars rounds exactly as strtod
// does for the plain decimal forms it accepts in full; anything else (a sign "+", hex, infinities,
// trailing bytes, out of range) goes to strtod itself so the result stays the same.
double convert(const char* start, size_t length) {
    double value = 0;
    const auto [end, ec] = std::from_chars(start, start + length, value);
    if (ec == std::errc() && end == start + length && std::isfinite(value)) return value;
    char token[kTokenMax + 1];
    std::memcpy(token, start, length);
    token[length] = '\0';
    return std::strtod(token, nullptr);
}

void store(double value, double* out) {
    *out = value;
}

void store(double value, float* out) {
    *out = qvl::narrow_to_float(value);
}

template <typename T>
uint32_t read_numbers(const char* text, uint32_t count, T* out) {
    if (!text || count == 0) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* text_end = p + std::strlen(text);
    uint32_t converted = 0;
    for (;;) {
        while (kSeparator[*p]) ++p;
        if (!*p) break;
        // A lone digit is the commonest token of displacement rows ("0 0 1" normals, "0" distances).
        if (const unsigned digit = static_cast<unsigned>(*p - '0'); digit < 10 && kTokenEnd[p[1]]) {
            out[converted] = static_cast<T>(digit);
            ++p;
            if (++converted == count) break;
            continue;
        }
        if (text_end - p >= 8) {
            compact_number number;
            if (const unsigned char* end = convert_compact(p, number)) {
                store_compact(number, out + converted);
                p = end;
                if (++converted == count) break;
                continue;
            }
        }
        double plain;
        const unsigned char* end = convert_short(p, text_end, plain);
        if (!end) end = convert_plain(p, plain);
        if (end) {
            store(plain, out + converted);
            p = end;
            if (++converted == count) break;
            continue;
        }
        const unsigned char* start = p;
        while (*p && !kSeparator[*p]) ++p;
        const size_t length =
            static_cast<size_t>(p - start) < kTokenMax ? static_cast<size_t>(p - start) : kTokenMax;
        store(convert(reinterpret_cast<const char*>(start), length), out + converted);
        ++converted;
        if (converted == count) break;
    }
    return converted;
}

} // namespace

namespace qvl::brush {

uint32_t read_doubles(const char* text, uint32_t count, double* out) {
    return read_numbers(text, count, out);
}

uint32_t read_floats(const char* text, uint32_t count, float* out) {
    return read_numbers(text, count, out);
}

} // namespace qvl::brush
