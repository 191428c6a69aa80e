// File text shown in messages (see qvl_text.hpp).
#include "core/qvl_text.hpp"

namespace {

// Length of the UTF-8 sequence at the start of `t` when it is well formed and does not encode a
// C1 control (U+0080..U+009F), else 0.
size_t printable_sequence(std::string_view t) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
    const unsigned char lead = b(0);
    size_t n = 0;
    uint32_t cp = 0;
    if (lead >= 0xc2 && lead <= 0xdf)
        n = 2, cp = lead & 0x1fu;
    else if (lead >= 0xe0 && lead <= 0xef)
        n = 3, cp = lead & 0x0fu;
    else if (lead >= 0xf0 && lead <= 0xf4)
        n = 4, cp = lead & 0x07u;
    else
        return 0;
    if (t.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xc0u) != 0x80u) return 0;
        cp = (cp << 6) | (b(i) & 0x3fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return cp <= 0x9f ? 0 : n;
}

} // namespace

namespace qvl {

std::string printable(std::string_view text, size_t max_bytes) {
    static const char hex[] = "0123456789abcdef";
    const bool cut = text.size() > max_bytes;
    if (cut) text = text.substr(0, max_bytes);
    std::string out;
    out.reserve(text.size() + 3);
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (const size_t n = c >= 0x80 ? printable_sequence(text.substr(i)) : 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
    }
    if (cut) out += "...";
    return out;
}

} // namespace qvl
