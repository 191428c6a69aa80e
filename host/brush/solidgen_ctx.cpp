// Mesh builder context, per-face index lists and the process-wide material and bisector filters.
#include "brush/solidgen.h"

#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "core/qvl_text.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Room for a typical solid's vertices and indices before the first growth.
constexpr int32_t kInitialCapacity = 128;
// Taken from the array's own size, 512 rows, so the limit follows the struct if the table is
// resized.
constexpr uint32_t kMaxBisectors = sizeof(vmf_api_state::bisectors) / sizeof(vmf_api_state::bisectors[0]);

// Material name beginnings ignored whatever their letter case, lowered; beside the exact list of
// the shared state, whose layout extensions see.
std::vector<std::string>& ignored_prefixes() {
    // Built on the first call, so it is ready even for a caller that runs during static
    // initialisation.
    static std::vector<std::string> prefixes;
    return prefixes;
}

} // namespace

extern "C" {

vmf_api_state vmf_api = {};

// Overwrites both pointers without looking at them, so a context that still owns buffers must be
// freed first or they leak.
void solidgen_ctx_init(solidgen_ctx* ctx) {
    ctx->vertices =
        static_cast<solidgen_vert*>(qvl_sb_reserve(nullptr, kInitialCapacity, sizeof(solidgen_vert)));
    ctx->indices = static_cast<uint32_t*>(qvl_sb_reserve(nullptr, kInitialCapacity, sizeof(uint32_t)));
}

void solidgen_ctx_reset(solidgen_ctx* ctx) {
    qvl_sb_clear(ctx->vertices);
    qvl_sb_clear(ctx->indices);
}

void solidgen_ctx_free(solidgen_ctx* ctx) {
    qvl_sb_free(ctx->vertices);
    qvl_sb_free(ctx->indices);
}

// Writes the minimum x, y, z and then the maximum. Without vertices the box stays inverted,
// +infinity to -infinity, so callers can tell it from a box around a single point. A coordinate
// that is not a number fails both comparisons and leaves the box alone.
void solidgen_bounds(const solidgen_ctx* ctx, float out[6]) {
    float lo[3] = {INFINITY, INFINITY, INFINITY};
    float hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    const uint32_t count = qvl_sb_count(ctx->vertices);
    for (uint32_t i = 0; i < count; ++i) {
        const v3f& p = ctx->vertices[i].position;
        const float c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            if (c[a] < lo[a]) lo[a] = c[a];
            if (c[a] > hi[a]) hi[a] = c[a];
        }
    }
    for (int a = 0; a < 3; ++a) {
        out[a] = lo[a];
        out[3 + a] = hi[a];
    }
}

// Takes the address of the list pointer because a push can move the buffer when it grows.
void face_add_indice(uint32_t** list, uint32_t index) {
    qvl::sb_push(*list, index);
}

void vmf_ignore_mat(const char* name) {
    if (!name) return;
    // The entry owns its copy of the name until vmf_clearignore frees it; the hash is kept so that
    // look-ups rarely compare text.
    qvl::sb_push(vmf_api.ignore_list, vmf_ignore_entry{qvl::copy_text(name), djb2(name)});
}

void vmf_ignore_prefix(const char* prefix) {
    // An empty prefix would match every material in mat_blacklisted, so it is dropped here.
    if (!prefix || !*prefix) return;
    std::string lowered(prefix);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ignored_prefixes().push_back(std::move(lowered));
}

void vmf_clearignore(void) {
    // The names go before the buffer, since the entries holding their pointers live in it.
    for (vmf_ignore_entry& entry : qvl::sb_span(vmf_api.ignore_list)) std::free(entry.name);
    qvl_sb_free(vmf_api.ignore_list);
    vmf_api.ignore_list = nullptr;
    ignored_prefixes().clear();
}

int32_t mat_blacklisted(const char* name) {
    if (name && !ignored_prefixes().empty()) {
        for (const std::string& prefix : ignored_prefixes()) {
            size_t k = 0;
            // The prefix is already lowered, so only the name is folded. With the prefix "tools/",
            // "TOOLS/clip" reaches k = 6 and matches, while "tool" stops at its terminator with k
            // = 4 and does not.
            while (k < prefix.size() && name[k] &&
                   std::tolower(static_cast<unsigned char>(name[k])) == static_cast<unsigned char>(prefix[k]))
                ++k;
            if (k == prefix.size()) return 1;
        }
    }
    // The builder asks once per side; with nothing ignored there is no need to hash.
    if (!name || !vmf_api.ignore_list || qvl_sb_count(vmf_api.ignore_list) == 0) return 0;
    // Unlike the prefixes, this list is case-sensitive and needs the whole name; the text
    // comparison settles equal hashes.
    const uint32_t hash = djb2(name);
    for (const vmf_ignore_entry& entry : qvl::sb_span(vmf_api.ignore_list))
        if (entry.hash == hash && std::strcmp(entry.name, name) == 0) return 1;
    return 0;
}

void vmf_addbisector(const double plane[4]) {
    if (!plane) return;
    if (vmf_api.bisector_count >= kMaxBisectors) {
        log_error("Bisector table full (%u planes), plane not added\n", kMaxBisectors);
        return;
    }
    std::memcpy(vmf_api.bisectors[vmf_api.bisector_count], plane, sizeof(vmf_api.bisectors[0]));
    ++vmf_api.bisector_count;
}

void vmf_clearbisectors(void) {
    // Only the count is reset: the old rows stay in the table and are overwritten by later
    // additions, so readers must stop at the count.
    vmf_api.bisector_count = 0;
}

} // extern "C"
