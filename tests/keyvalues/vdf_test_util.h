// Helpers shared by the KeyValues tests: owning tree pointer, a compact tree dump, parsing a
// string with the console's error stream captured.
#pragma once

#include "keyvalues/vdf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vdf_test {

struct tree_deleter {
    void operator()(vdf_node* node) const {
        if (node) vdf_free_r(node);
    }
};
using tree_ptr = std::unique_ptr<vdf_node, tree_deleter>;

// Pairs as key=value, children as name{...}, separated by spaces, in stored order.
inline std::string dump(const vdf_node* node) {
    std::string out;
    auto sep = [&] {
        if (!out.empty() && out.back() != '{') out += ' ';
    };
    for (uint32_t i = 0; i < qvl_sb_count(node->pairs); ++i) {
        sep();
        out += std::string(node->pairs[i].key) + "=" + node->pairs[i].value;
    }
    for (uint32_t i = 0; i < qvl_sb_count(node->children); ++i) {
        const vdf_node* child = node->children[i];
        sep();
        out += std::string(child->name ? child->name : "(null)") + "{" + dump(child) + "}";
    }
    return out;
}

// The exact bytes log_error writes for one message to a file (no colour codes there).
inline std::string error_line(const std::string& message) {
    return "  error| " + message;
}

struct parse_result {
    tree_ptr root;
    uint32_t errors = 0;
    uint32_t lines = 0;
    std::string stderr_text;
};

inline parse_result parse_text(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    parse_result result;
    result.root.reset(vdf_create_node(nullptr, nullptr));
    vdf_ctx ctx{};
    ctx.root = result.root.get();
    ctx.current = result.root.get();
    ctx.lines = 1;
    testing::internal::CaptureStderr();
    vdf_parse_feedbuffer(&ctx, buffer.data());
    result.stderr_text = testing::internal::GetCapturedStderr();
    result.errors = ctx.errors;
    result.lines = ctx.lines;
    return result;
}

} // namespace vdf_test
