// KeyValues text writer: quoted pairs and named blocks, one tab of indentation per level.
#include "keyvalues/vdf.h"

#include "core/qvl_core.h"
#include "core/qvl_out_file.hpp"
#include "core/qvl_sb.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

void put_tabs(int64_t count, FILE* file) {
    static constexpr char kTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    constexpr int64_t kChunk = sizeof kTabs - 1;
    while (count > 0) {
        const int64_t n = count < kChunk ? count : kChunk;
        std::fwrite(kTabs, 1, static_cast<size_t>(n), file);
        count -= n;
    }
}

void put_text(const char* text, FILE* file) {
    std::fputs(text, file);
}

// A node built by hand may have no name; it is written as an empty name so that the block
// still reads back as a block.
const char* name_of(const vdf_node* node) {
    return node->name ? node->name : "";
}

void put_header(const vdf_node* node, int64_t depth, FILE* file) {
    put_tabs(depth, file);
    std::fputc('"', file);
    put_text(name_of(node), file);
    put_text("\"\n", file);
    put_tabs(depth, file);
    put_text("{\n", file);
}

void put_footer(int64_t depth, FILE* file) {
    put_tabs(depth, file);
    put_text("}\n", file);
}

void put_pairs(const vdf_node* node, int64_t depth, FILE* file) {
    for (const vdf_kv& kv : qvl::sb_span(node->pairs)) {
        put_tabs(depth + 1, file);
        std::fputc('"', file);
        put_text(kv.key, file);
        put_text("\" \"", file);
        put_text(kv.value, file);
        put_text("\"\n", file);
    }
}

struct write_entry {
    const vdf_node* node;
    int64_t depth;
    uint32_t next_child;
    bool with_header;
};

} // namespace

extern "C" {

void vdf_out_indent(int32_t count, FILE* file) {
    put_tabs(count, file);
}

void vdf_out(const vdf_node* node, int32_t depth, int32_t with_header, FILE* file) {
    if (!node || !file) return;
    // Parsed trees nest as deep as their text says, so the walk keeps its own stack on the heap
    // rather than recursing. Depths are 64-bit so that depth + 1 cannot overflow.
    write_entry* stack = nullptr;
    auto enter = [&](const vdf_node* n, int64_t d, bool header) {
        if (header) put_header(n, d, file);
        put_pairs(n, d, file);
        qvl::sb_push(stack, write_entry{n, d, 0, header});
    };
    enter(node, depth, with_header != 0);
    while (uint32_t size = qvl_sb_count(stack)) {
        write_entry& top = stack[size - 1];
        if (top.next_child < qvl_sb_count(top.node->children)) {
            const vdf_node* child = top.node->children[top.next_child++];
            enter(child, top.depth + 1, true);
            continue;
        }
        if (top.with_header) put_footer(top.depth, file);
        qvl_sb_raw(stack)[1] = size - 1;
    }
    qvl_sb_free(stack);
}

void vdf_save(const vdf_node* node, const char* path) {
    qvl::out_file out(path);
    FILE* file = out.stream();
    if (!file) {
        log_error("Could not create file '%s' (%s)\n", path, std::strerror(out.error()));
        return;
    }
    vdf_out(node, -1, 0, file);
    // A full disk would otherwise leave a cut-off file behind without a word.
    if (std::ferror(file)) out.fail(EIO);
    if (!out.commit()) log_error("Could not write file '%s' (%s)\n", path, std::strerror(out.error()));
}

void vdf_print(const vdf_node* node) {
    vdf_out(node, -1, 0, stdout);
}

} // extern "C"
