// Helpers shared by the KeyValues tests: owning tree pointer, a compact tree dump, parsing a
// string with the console's error stream captured.
#pragma once

#include "fixtures/kv_tree.h"
#include "keyvalues/vdf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vdf_test {

using qvl_fixture::tree_ptr;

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
    qvl_fixture::kv_parse p;
    testing::internal::CaptureStderr();
    p.feed(text);
    parse_result result;
    result.stderr_text = testing::internal::GetCapturedStderr();
    result.errors = p.ctx.errors;
    result.lines = p.ctx.lines;
    result.root = std::move(p.root);
    return result;
}

} // namespace vdf_test
