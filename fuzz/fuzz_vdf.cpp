// Parses arbitrary bytes as KeyValues text, writes the tree out and frees it. When no text in
// the tree holds a double quote, the written text must also read back into the same tree:
// writing it a second time gives the same bytes.
#include "core/qvl_core.h"
#include "fixtures/kv_tree.h"
#include "keyvalues/vdf.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

FILE* sink() {
    static FILE* file = std::fopen("/dev/null", "w");
    return file;
}

// The parser's reports would drown the fuzzer's own output. The C library lets the stderr
// stream variable be pointed elsewhere; the fuzzer keeps printing to the stream it took at
// start-up and the sanitizers write to the descriptor, so only the console log goes quiet.
bool silence_console() {
    if (FILE* quiet = sink()) stderr = quiet;
    return true;
}

std::string write_to_memory(const vdf_node* root) {
    char* data = nullptr;
    size_t size = 0;
    FILE* memory = open_memstream(&data, &size);
    if (!memory) std::abort();
    vdf_out(root, -1, 0, memory);
    std::fclose(memory);
    std::string text(data, size);
    std::free(data);
    return text;
}

bool has_quote(const char* text) {
    return text && std::strchr(text, '"');
}

// Quotes are written unescaped, so only trees free of them are expected to survive the writer.
bool quote_free(const vdf_node* root) {
    std::vector<const vdf_node*> pending{root};
    while (!pending.empty()) {
        const vdf_node* node = pending.back();
        pending.pop_back();
        if (node != root && has_quote(node->name)) return false;
        for (uint32_t i = 0; i < qvl_sb_count(node->pairs); ++i)
            if (has_quote(node->pairs[i].key) || has_quote(node->pairs[i].value)) return false;
        for (uint32_t i = 0; i < qvl_sb_count(node->children); ++i) pending.push_back(node->children[i]);
    }
    return true;
}

vdf_node* parse(char* text, uint32_t* errors) {
    qvl_fixture::kv_parse parse;
    parse.feed(text);
    if (std::memchr(parse.ctx.name, 0, sizeof parse.ctx.name) == nullptr) std::abort();
    if (errors) *errors = parse.ctx.errors;
    return parse.root.release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool silenced = silence_console();
    (void)silenced;
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    vdf_node* root = parse(text.data(), nullptr);
    vdf_out(root, -1, 0, sink());
    if (quote_free(root)) {
        const std::string first = write_to_memory(root);
        std::string buffer = first; // the parser cuts its input in place
        uint32_t errors = 0;
        vdf_node* again = parse(buffer.data(), &errors);
        if (errors != 0) std::abort();
        if (write_to_memory(again) != first) std::abort();
        vdf_free_r(again);
    }
    vdf_free_r(root);
    return 0;
}
