// KeyValues tree: nodes, pair storage, child and value look-up, the number tokenizer.
#include "keyvalues/vdf.h"

#include "core/qvl_core.h"
#include "core/qvl_memory.hpp"
#include "core/qvl_narrow.hpp"
#include "core/qvl_sb.hpp"
#include "core/qvl_text.hpp"
#include "keyvalues/vdf_pair.hpp"

#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Allocation sizes are formed in 64 bits; a request beyond what the allocator takes is
// treated like exhausted memory.
char* alloc_text(uint64_t bytes) {
    // Without this check the cast below would wrap: a request for 4294967297 bytes would become
    // one for a single byte.
    if (bytes > UINT32_MAX) qvl::out_of_memory("a text of the tree", bytes);
    return static_cast<char*>(qvl_malloc(static_cast<uint32_t>(bytes)));
}

bool same(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// Scans the pairs in stored order, so the first of several equal keys wins; later duplicates are
// reachable only through kv_iter. Matching is case-sensitive.
const vdf_kv* first_pair(const vdf_node* node, const char* key) {
    if (!node || !node->pairs) return nullptr;
    for (const vdf_kv& kv : qvl::sb_span(node->pairs))
        if (same(kv.key, key)) return &kv;
    return nullptr;
}

int32_t text_to_int(const char* text) {
    // strtol saturates at the long range; keep the result inside 32 bits the same way.
    const long value = std::strtol(text, nullptr, 10);
    // Text "3000000000" ends up as 2147483647. Parsing stops at the first character that doesn't
    // fit, so "12abc" gives 12 and "abc" gives 0.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

constexpr bool is_number_separator(unsigned char c) {
    return c == ' ' || c == '\t' || c == '(' || c == ')' || c == '[' || c == ']';
}

// Longest token handed to a converter; longer runs keep only their first bytes.
constexpr size_t kTokenMax = 63;

// One level of the walk in vdf_free_r. The entry stays on the stack until next_child has passed
// the last child, and only then is the node's own record freed.
struct release_entry {
    vdf_node* node;
    uint32_t next_child;
};

void release_pairs(vdf_node* node) {
    // Key and value share one block made by append_pair, and the key points at its start, so this
    // frees both. The value must never be freed by itself.
    for (vdf_kv& kv : qvl::sb_span(node->pairs)) std::free(kv.key);
}

// The pair texts and the child nodes must be released before this call, because the arrays freed
// here hold the pointers to them.
void release_record(vdf_node* node) {
    qvl_sb_free(node->pairs);
    qvl_sb_free(node->children);
    std::free(node->name);
    std::free(node);
}

} // namespace

namespace qvl::vdf {

// Stores both texts in one block: key "id" and value "7" take 2 + 1 + 2 = 5 bytes, with the value
// at offset 3. The returned pointer belongs to the node and stays valid when the pairs array
// grows, since only the vdf_kv records move.
char* append_pair(vdf_node* node, std::string_view key, std::string_view value) {
    char* block = alloc_text(static_cast<uint64_t>(key.size()) + value.size() + 2);
    std::memcpy(block, key.data(), key.size());
    block[key.size()] = '\0';
    char* stored = block + key.size() + 1;
    std::memcpy(stored, value.data(), value.size());
    stored[value.size()] = '\0';
    qvl::sb_push(node->pairs, vdf_kv{block, stored});
    return stored;
}

} // namespace qvl::vdf

extern "C" {

// A node with a parent is owned by it and goes when vdf_free_r is called on the parent. The zeroed
// record starts with null arrays, which stand for no pairs and no children.
vdf_node* vdf_create_node(vdf_node* parent, const char* name) {
    auto* node = static_cast<vdf_node*>(qvl_calloc(sizeof(vdf_node)));
    if (name) node->name = qvl::copy_text(name);
    if (parent) {
        node->parent = parent;
        qvl::sb_push(parent->children, node);
    }
    return node;
}

// Both texts must be non-null, as their lengths are measured on conversion to string_view.
char* vdf_kv_append(vdf_node* node, const char* key, const char* value) {
    return qvl::vdf::append_pair(node, key, value);
}

// Frees the node and everything below it, children before parents. The parent's children array is
// not updated, so it still holds the pointer if the node was attached.
void vdf_free_r(vdf_node* node) {
    // Parsed trees may nest as deep as the input says; walk with an explicit stack so that
    // depth costs heap, not call stack.
    release_entry* stack = nullptr;
    release_pairs(node);
    qvl::sb_push(stack, release_entry{node, 0});
    while (uint32_t depth = qvl_sb_count(stack)) {
        release_entry& top = stack[depth - 1];
        vdf_node* current = top.node;
        if (top.next_child < qvl_sb_count(current->children)) {
            // The index moves on before the push below, which may reallocate the stack and leave
            // top dangling.
            vdf_node* child = current->children[top.next_child++];
            release_pairs(child);
            qvl::sb_push(stack, release_entry{child, 0});
            continue;
        }
        release_record(current);
        // Pops by writing the count that qvl_sb_count reads; the array keeps its capacity for the
        // next push.
        qvl_sb_raw(stack)[1] = depth - 1;
    }
    qvl_sb_free(stack);
}

// Start the iterator at 0 and pass it again for each further match; without one the first match is
// returned. A null name accepts every child, while an unnamed child matches only a null name. When
// nothing is found the iterator keeps its value.
vdf_node* vdf_next(const vdf_node* node, const char* name, uint32_t* iterator) {
    if (!node) return nullptr;
    const uint32_t start = iterator ? *iterator : 0;
    if (!node->children) return nullptr;
    const uint32_t count = qvl_sb_count(node->children);
    for (uint32_t i = start; i < count; ++i) {
        vdf_node* child = node->children[i];
        if (name && (!child->name || !same(child->name, name))) continue;
        if (iterator) *iterator = i + 1;
        return child;
    }
    return nullptr;
}

const char* kv_get(const vdf_node* node, const char* key, const char* def) {
    const vdf_kv* kv = first_pair(node, key);
    return kv ? kv->value : def;
}

// Needs a non-null iterator, unlike vdf_next, and moves it past pairs that don't match too, so it
// ends at the pair count.
const char* kv_iter(const vdf_node* node, const char* key, uint32_t* iterator) {
    if (!node || !node->pairs) return nullptr;
    const uint32_t count = qvl_sb_count(node->pairs);
    for (uint32_t i = *iterator; i < count; ++i) {
        *iterator = i + 1;
        if (same(node->pairs[i].key, key)) return node->pairs[i].value;
    }
    return nullptr;
}

// The default covers only a missing key; a value that isn't a number gives 0.
int32_t kv_get_int(const vdf_node* node, const char* key, int32_t def) {
    const vdf_kv* kv = first_pair(node, key);
    return kv ? text_to_int(kv->value) : def;
}

float kv_get_float(const vdf_node* node, const char* key, float def) {
    const vdf_kv* kv = first_pair(node, key);
    return kv ? qvl::narrow_to_float(std::strtod(kv->value, nullptr)) : def;
}

void vdf_str_to_int(const char* token, void* element) {
    const int32_t value = text_to_int(token);
    // Copying bytes lets element have any alignment.
    std::memcpy(element, &value, sizeof value);
}

void vdf_str_to_float(const char* token, void* element) {
    const float value = qvl::narrow_to_float(std::strtod(token, nullptr));
    std::memcpy(element, &value, sizeof value);
}

void vdf_str_to_double(const char* token, void* element) {
    const double value = std::strtod(token, nullptr);
    std::memcpy(element, &value, sizeof value);
}

// Splits text at blanks and brackets and converts up to count tokens, stride bytes apart. "[1 0 0
// 64] 0.25" with count 5 and stride 4 fills offsets 0, 4, 8, 12 and 16. With fewer tokens the
// remaining elements stay untouched, so callers set their defaults beforehand.
void kv_parse_array(const char* text, uint32_t stride, uint32_t count, vdf_converter converter, void* out) {
    if (!text || count == 0) return;
    char token[kTokenMax + 1];
    size_t length = 0;
    bool open = false;
    uint32_t converted = 0;
    auto emit = [&] {
        token[length] = '\0';
        converter(token, static_cast<char*>(out) + static_cast<size_t>(stride) * converted);
        ++converted;
        length = 0;
        open = false;
    };
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (is_number_separator(*p)) {
            // Adjacent separators, such as "] " after 64, produce no empty token.
            if (!open) continue;
            emit();
            if (converted == count) return;
            continue;
        }
        open = true;
        // Length stops at 63, leaving room for the terminator; the dropped bytes still belong to
        // the same token, so a long run fills one element.
        if (length < kTokenMax) token[length++] = static_cast<char>(*p);
    }
    // The last token may end with the text instead of a separator. There is room for it, as the
    // loop returns once count is reached.
    if (open) emit();
}

void kv_int_array(const vdf_node* node, const char* key, uint32_t count, int32_t* out) {
    const vdf_kv* kv = first_pair(node, key);
    // The stride has to match the size the converter writes. A missing key leaves out unchanged.
    if (kv) kv_parse_array(kv->value, sizeof(int32_t), count, vdf_str_to_int, out);
}

void kv_float_array(const vdf_node* node, const char* key, uint32_t count, float* out) {
    const vdf_kv* kv = first_pair(node, key);
    if (kv) kv_parse_array(kv->value, sizeof(float), count, vdf_str_to_float, out);
}

void kv_double_array(const vdf_node* node, const char* key, uint32_t count, double* out) {
    const vdf_kv* kv = first_pair(node, key);
    if (kv) kv_parse_array(kv->value, sizeof(double), count, vdf_str_to_double, out);
}

} // extern "C"
