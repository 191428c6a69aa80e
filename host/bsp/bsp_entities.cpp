// The entity lump: the same KeyValues text as a map file's entities, with its blocks unnamed.
#include "bsp/bsp_detail.hpp"

#include "core/qvl_text.hpp"
#include "keyvalues/vdf.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvl::bsp {

void append_number(std::string& out, double value) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

vdf_node* read_entities(bytes lump) {
    // The text ends at its first zero byte, as the game reads it.
    const void* zero = std::memchr(lump.data(), 0, lump.size());
    const size_t length =
        zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - lump.data()) : lump.size();
    const auto* text = reinterpret_cast<const char*>(lump.data());

    // Each block at the top level gets the name a map file gives it, so the parser reads the lump
    // as it reads a map. Quoted texts end at their quote or at the line's end, as in the parser.
    std::string named;
    named.reserve(length + length / 8 + 16);
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (quoted) {
            quoted = !(c == '"' || c == '\n' || c == '\r');
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{') {
            if (depth == 0) named += "entity\n";
            ++depth;
        } else if (c == '}') {
            depth = depth > 0 ? depth - 1 : 0;
        } else if (c == '/' && i + 1 < length && text[i + 1] == '/') {
            while (i < length && text[i] != '\n') named.push_back(text[i++]);
            if (i == length) break;
        }
        named.push_back(text[i]);
    }

    vdf_node* root = vdf_create_node(nullptr, nullptr);
    vdf_ctx ctx{};
    ctx.root = root;
    ctx.current = root;
    ctx.lines = 1;
    vdf_parse_feedbuffer(&ctx, named.data());

    uint32_t it = 0;
    while (vdf_node* e = vdf_next(root, "entity", &it)) {
        if (std::strcmp(kv_get(e, "classname", ""), "worldspawn") != 0) continue;
        std::free(e->name);
        e->name = copy_text("world");
        break;
    }
    return root;
}

} // namespace qvl::bsp
