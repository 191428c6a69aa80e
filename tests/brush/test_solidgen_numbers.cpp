// The brush builder's number-list reader gives exactly what the KeyValues tokenizer and the C
// library's conversion give, token for token and bit for bit.
#include "brush/solidgen_detail.hpp"
#include "keyvalues/vdf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds the same text to the KeyValues array parser and to the brush builder's readers, as doubles
// and as floats, and requires identical memory afterwards. One helper does the comparison and also
// checks the returned count; the tests supply it with hand-picked edge cases and then random
// decimals.
constexpr uint32_t kSlots = 24;

// Reads `text` both ways into pre-filled arrays and compares every slot's bits and the counts.
void expect_same(const std::string& text, uint32_t count = kSlots) {
    SCOPED_TRACE("text: " + text);
    // The -7.5 filler makes untouched slots comparable, so a reader that writes too far or stops
    // early shows up. A count above kSlots would overrun these arrays.
    std::vector<double> want(kSlots, -7.5), got(kSlots, -7.5);
    kv_parse_array(text.c_str(), sizeof(double), count, vdf_str_to_double, want.data());
    const uint32_t n = qvl::brush::read_doubles(text.c_str(), count, got.data());
    // Comparing bytes tells -0 from 0 and lets identical NaNs match, which == would not.
    EXPECT_EQ(std::memcmp(want.data(), got.data(), kSlots * sizeof(double)), 0);
    std::vector<float> want_f(kSlots, -7.5f), got_f(kSlots, -7.5f);
    kv_parse_array(text.c_str(), sizeof(float), count, vdf_str_to_float, want_f.data());
    EXPECT_EQ(qvl::brush::read_floats(text.c_str(), count, got_f.data()), n);
    EXPECT_EQ(std::memcmp(want_f.data(), got_f.data(), kSlots * sizeof(float)), 0);
    // Counts tokens independently of both parsers. Only blanks, tabs, parentheses and brackets
    // separate, so "1,2,3 4" is two tokens and "1\n2\r3\v4" is one.
    uint32_t tokens = 0;
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && std::strchr(" \t()[]", text[i])) ++i;
        if (i < text.size()) ++tokens;
        while (i < text.size() && !std::strchr(" \t()[]", text[i])) ++i;
    }
    EXPECT_EQ(n, std::min(tokens, count));
}

} // namespace

TEST(SolidgenNumbers, MatchesTheKeyValuesTokenizer) {
    const std::string texts[] = {
        "(0 64 64) (64 64 64) (64 0 64)",
        "(-1024.5 -0.0934632 17) (3.25 -0 +5) (.5 5. -.25)",
        "[0 0 1 0] 0.25",
        "1,2,3 4",
        "12abc -x 1.5.3 0x1A 1e5 -4.04823e-006 1E+2 inf -nan .",
        "- + -. 00012.500 0.000000000000000000001 0.0000000000000000000000001",
        "9007199254740993 9007199254740992 18446744073709551617 12345678901234567890.5",
        "1234567890123456789 0.1234567890123456789 99999999999999999999",
        "1e400 -1e400 1e-400 4.9e-324 3.5e38 -3.5e38 3.4028235e38 3.4028236e38",
        "\t\t  ((7))  [[8]] ",
        "",
        "   ",
        std::string(70, '1'),
        "0." + std::string(70, '3'),
        "-" + std::string(62, '0') + "5 6",
        "-" + std::string(63, '0') + "5 6",
        "1\n2\r3\v4",
    };
    for (const std::string& t : texts) expect_same(t);
    // Ten numbers with room for nine: the tenth slot must keep its filler.
    expect_same("1 2 3 4 5 6 7 8 9 10", 9);
    expect_same("1 2 3", 0);
}

TEST(SolidgenNumbers, MatchesOnEditorStyleDecimals) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int k = 0; k < 12; ++k) {
            if (!text.empty()) text += ' ';
            if (rng() % 2) text += '-';
            // Zero to seven whole digits and up to 23 decimals, so a bare "-" or "." can occur as
            // well.
            const int whole = static_cast<int>(rng() % 8);
            for (int d = 0; d < whole; ++d) text += static_cast<char>('0' + rng() % 10);
            if (rng() % 3) {
                text += '.';
                const int frac = static_cast<int>(rng() % 24);
                for (int d = 0; d < frac; ++d) text += static_cast<char>('0' + rng() % 10);
            }
        }
        expect_same(text);
        // Stops at the first mismatching text instead of reporting up to 2000.
        if (HasFailure()) break;
    }
}
