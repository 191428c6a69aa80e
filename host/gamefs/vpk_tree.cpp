// Package directory tree: header check, path splitting, the linear lookup and the lookup index.
#include "gamefs/vpk_tree.hpp"

#include <bit>
#include <unordered_set>

namespace qvl::vpk {

namespace {

// Version 1 headers hold signature, version and tree size; version 2 adds the sizes of the
// embedded data, the two checksum sections and the signature section.
constexpr uint64_t k_header_v1 = 12;
// The three 32-bit fields of version 1 plus four more 32-bit sizes: 12 + 16 = 28.
constexpr uint64_t k_header_v2 = 28;

// Offsets into the directory are kept in 32 bits by the index.
constexpr uint64_t k_max_directory = UINT32_MAX;

// The 64-bit FNV-1a offset basis and prime.
constexpr uint64_t k_fnv_offset = 0xcbf29ce484222325ull;
constexpr uint64_t k_fnv_prime = 0x100000001b3ull;

// Takes the running hash so that several strings can be chained; the multiplication is meant to
// wrap modulo 2^64.
uint64_t fnv(uint64_t h, std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * k_fnv_prime;
    return h;
}

// The three names joined with a byte that cannot occur inside a zero-terminated name.
uint64_t key_hash(std::string_view ext, std::string_view folder, std::string_view name) {
    uint64_t h = fnv(k_fnv_offset, ext);
    // XOR with 0 changes nothing, but the extra multiplication still marks the boundary, so "ab" +
    // "c" and "a" + "bc" are hashed as different byte sequences.
    h = (h ^ 0) * k_fnv_prime;
    h = fnv(h, folder);
    h = (h ^ 0) * k_fnv_prime;
    h = fnv(h, name);
    // 0 is given up because the table behind first_pack_for uses a zero hash for an empty slot.
    return h ? h : 1;
}

// True when the zero-terminated string at `at` in `dir` equals `s`. Strings of a checked tree are
// terminated inside it, so the comparison never leaves the buffer.
bool same_text(bytes dir, uint32_t at, std::string_view s) {
    // Room for the terminator is required too: a 5-character text at offset 10 needs at least 16
    // bytes. The sum is taken in 64 bits so it cannot wrap.
    if (static_cast<uint64_t>(at) + s.size() >= dir.size()) return false;
    const auto* p = reinterpret_cast<const char*>(dir.data() + at);
    // Without the terminator check, "model" would match a stored "models".
    return std::memcmp(p, s.data(), s.size()) == 0 && p[s.size()] == '\0';
}

// The result points into the directory's own bytes, not at a copy; read_entry depends on this to
// turn it back into an offset and find the preload bytes behind it.
const vpk_entry* entry_pointer(bytes dir, uint64_t at) {
    if (!fits(dir.size(), static_cast<int64_t>(at), 1, k_entry_size)) return nullptr;
    return reinterpret_cast<const vpk_entry*>(dir.data() + at);
}

} // namespace

header_result read_header(bytes dir) {
    header_result out;
    const auto sig = read_at<uint32_t>(dir, 0);
    const auto version = read_at<uint32_t>(dir, 4);
    const auto tree_size = read_at<uint32_t>(dir, 8);
    if (!sig || !version || !tree_size) {
        out.reason = "shorter than a package header";
        return out;
    }
    if (*sig != k_signature) {
        char text[64];
        std::snprintf(text, sizeof text, "signature 0x%08x is not 0x55aa1234", *sig);
        out.reason = text;
        return out;
    }
    layout at;
    at.version = *version;
    if (*version == 1) {
        at.tree_begin = k_header_v1;
    } else if (*version == 2) {
        at.tree_begin = k_header_v2;
    } else {
        out.reason = "version " + std::to_string(*version) + " is neither 1 nor 2";
        return out;
    }
    if (dir.size() > k_max_directory) {
        out.reason = "larger than 4 GiB";
        return out;
    }
    // Added in 64 bits, so a tree size near 4 GiB cannot wrap and slip under the next check. A
    // tree ending exactly at the end of the file is accepted.
    at.tree_end = at.tree_begin + *tree_size;
    if (at.tree_end > dir.size()) {
        out.reason = "tree of " + std::to_string(*tree_size) + " bytes runs past the end of the file";
        return out;
    }
    out.value = at;
    return out;
}

// "models/props/crate.mdl" gives extension "mdl", folder "models/props" and name "crate". Letter
// case is kept, so callers wanting a lowercase match pass a lowercase path. The views are valid
// only as long as the caller's text.
std::optional<wanted> split_path(const char* path) {
    if (!path) return std::nullopt;
    const size_t len = strnlen(path, k_path_capacity);
    if (len >= k_path_capacity) return std::nullopt;
    const std::string_view whole(path, len);
    const size_t dot = whole.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // The slash is sought only before the last dot, so "a.b/c" is refused: its left part is "a",
    // which has no slash.
    const std::string_view left = whole.substr(0, dot);
    const size_t slash = left.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return wanted{whole.substr(dot + 1), left.substr(0, slash), left.substr(slash + 1)};
}

const vpk_entry* find_linear(bytes dir, const layout& at, const wanted& w) {
    if (at.tree_end > dir.size() || at.tree_begin > at.tree_end) return nullptr;
    // The reader ends at tree_end, so no string can run on into the embedded data.
    reader r(dir.first(static_cast<size_t>(at.tree_end)), at.tree_begin);
    auto next = [&](std::string_view& out) {
        auto s = r.cstring();
        if (!s) return false;
        out = std::string_view(s->data(), s->size());
        return true;
    };
    std::string_view ext, folder, name;
    for (;;) {
        if (!next(ext) || ext.empty()) return nullptr;
        // Groups carry no length, so a group that does not match must still be read record by
        // record to reach the next one.
        const bool ext_match = ext == w.ext;
        for (;;) {
            if (!next(folder)) return nullptr;
            if (folder.empty()) break;
            const bool folder_match = ext_match && folder == w.folder;
            for (;;) {
                if (!next(name)) return nullptr;
                if (name.empty()) break;
                const uint64_t entry_at = r.position();
                const auto entry = r.read<vpk_entry>();
                if (!r.ok()) return nullptr;
                if (folder_match && name == w.name) return entry_pointer(dir, entry_at);
                // Preload bytes sit between this entry and the next name; left unskipped, they
                // would be read as names.
                if (!r.skip(entry.preload_bytes)) return nullptr;
            }
            // A later group repeating this folder is not searched, the same rule index::build
            // applies through its sets.
            if (folder_match) return nullptr;
        }
        if (ext_match) return nullptr;
    }
}

// Works in two passes: the walk collects the reachable records, then a table sized from their
// number is filled by linear probing.
void index::build(bytes dir, const layout& at) {
    struct collector {
        std::vector<slot> found;
        std::unordered_set<std::string_view> exts;
        std::unordered_set<std::string_view> folders; // of the current extension group
        uint32_t ext_at = 0, folder_at = 0;
        bool ext_reachable = false, folder_reachable = false;
        std::string_view ext, folder;

        void ext_group(std::string_view e, uint64_t offset) {
            ext = e;
            ext_at = static_cast<uint32_t>(offset);
            // The insertion fails for an extension seen before, which makes that whole repeated
            // group unreachable.
            ext_reachable = exts.insert(e).second;
            // Folder names need to be unique only within one extension, so the same folder under
            // the next extension must count as new.
            folders.clear();
            folder_reachable = false;
        }
        void folder_group(std::string_view f, uint64_t offset) {
            folder = f;
            folder_at = static_cast<uint32_t>(offset);
            folder_reachable = ext_reachable && folders.insert(f).second;
        }
    };
    struct visitor {
        collector& c;
        void ext(std::string_view e, uint64_t offset) { c.ext_group(e, offset); }
        void folder(std::string_view f, uint64_t offset) { c.folder_group(f, offset); }
        void file(const record& rec) {
            if (!c.folder_reachable) return;
            c.found.push_back(slot{key_hash(c.ext, c.folder, rec.name), c.ext_at, c.folder_at,
                                   static_cast<uint32_t>(rec.name_at), static_cast<uint32_t>(rec.entry_at)});
        }
    };
    collector c;
    // The returned fault text is ignored because open_directory has already walked the same bytes
    // without a fault before calling build.
    walk(dir, at, visitor{c});

    // At least twice the record count keeps half the slots empty, so each probe loop meets an
    // empty slot and ends. A power of two lets the mask replace a modulo: 100 records give 200,
    // rounded up to 256, with mask 255.
    const uint64_t capacity = std::bit_ceil(std::max<uint64_t>(16, c.found.size() * 2));
    slots_.assign(static_cast<size_t>(capacity), slot{});
    mask_ = capacity - 1;
    count_ = 0;
    for (const slot& s : c.found) {
        const std::string_view name(reinterpret_cast<const char*>(dir.data() + s.name_at));
        const std::string_view folder(reinterpret_cast<const char*>(dir.data() + s.folder_at));
        const std::string_view ext(reinterpret_cast<const char*>(dir.data() + s.ext_at));
        uint64_t i = s.hash & mask_;
        bool present = false;
        // Records come in file order, so the first record of a name keeps its slot.
        for (; slots_[i].entry_at != 0; i = (i + 1) & mask_) {
            const slot& o = slots_[i];
            // Equal hashes do not prove equal paths, so the three names are compared before a
            // record is dropped as a duplicate.
            if (o.hash == s.hash && same_text(dir, o.ext_at, ext) && same_text(dir, o.folder_at, folder) &&
                same_text(dir, o.name_at, name)) {
                present = true;
                break;
            }
        }
        if (present) continue;
        slots_[i] = s;
        ++count_;
    }
}

uint64_t hash_of(const wanted& w) {
    return key_hash(w.ext, w.folder, w.name);
}

const vpk_entry* index::find(bytes dir, const wanted& w) const {
    return find(dir, w, key_hash(w.ext, w.folder, w.name));
}

const vpk_entry* index::find(bytes dir, const wanted& w, uint64_t h) const {
    // Before build there are no slots and the mask is 0, so the loop would read slot 0 of an empty
    // vector.
    if (slots_.empty()) return nullptr;
    // Slots are never removed one by one, so the first empty slot on the probe path proves the key
    // is absent.
    for (uint64_t i = h & mask_; slots_[i].entry_at != 0; i = (i + 1) & mask_) {
        const slot& s = slots_[i];
        if (s.hash == h && same_text(dir, s.name_at, w.name) && same_text(dir, s.folder_at, w.folder) &&
            same_text(dir, s.ext_at, w.ext))
            return entry_pointer(dir, s.entry_at);
    }
    return nullptr;
}

// The tree is walked twice: once to check it with a visitor that does nothing, then again in
// build, which relies on terminated strings and in-range offsets. The order must stay. `reason`
// may be null.
std::optional<directory> open_directory(bytes dir, std::string* reason) {
    header_result header = read_header(dir);
    if (!header.value) {
        if (reason) *reason = header.reason;
        return std::nullopt;
    }
    struct nothing {
        void ext(std::string_view, uint64_t) {}
        void folder(std::string_view, uint64_t) {}
        void file(const record&) {}
    };
    std::string fault = walk(dir, *header.value, nothing{});
    if (!fault.empty()) {
        if (reason) *reason = fault;
        return std::nullopt;
    }
    directory out{dir, *header.value, {}};
    out.lookup.build(dir, out.at);
    return out;
}

} // namespace qvl::vpk
