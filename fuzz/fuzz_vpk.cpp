// Package directory fuzzer: the input is a directory file. Checks that the header and tree checks,
// the linear walk, the index and the fetch stay inside the bytes, and that the index answers exactly
// as the walk for every record's path and near misses of it.
#include "core/qvl_core.h"
#include "gamefs/valve_fs.h"
#include "gamefs/vpk_tree.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qvl::vpk;

constexpr size_t k_max_paths = 256;
constexpr size_t k_max_fetches = 32;

// Archive 000 beside the fuzzed directory, so archive reads run too.
std::string prepare_archive() {
    char dir_template[] = "/tmp/fuzz_vpk_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) std::abort();
    const std::string base = std::string(dir) + "/pak01";
    FILE* f = std::fopen((base + "_000.vpk").c_str(), "wb");
    if (!f) std::abort();
    for (int i = 0; i < 4096; ++i) std::fputc(i * 31 & 0xff, f);
    std::fclose(f);
    return base + "_dir.vpk";
}

struct lister {
    std::vector<std::string> paths;
    std::vector<const vpk_entry*> entries;
    const uint8_t* base;
    std::string ext_name, folder_name;
    void ext(std::string_view e, uint64_t) { ext_name = e; }
    void folder(std::string_view f, uint64_t) { folder_name = f; }
    void file(const record& r) {
        if (paths.size() >= k_max_paths) return;
        paths.push_back(folder_name + "/" + std::string(r.name) + "." + ext_name);
        entries.push_back(reinterpret_cast<const vpk_entry*>(base + r.entry_at));
    }
};

void check_same(const directory& d, const std::string& path) {
    const auto w = split_path(path.c_str());
    if (!w) return;
    if (d.lookup.find(d.data, *w) != find_linear(d.data, d.at, *w)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir_path = prepare_archive();
    const qvl::bytes input(data, size);

    // The walk alone must stay in bounds on any header it accepts, checked or not.
    const header_result header = read_header(input);
    if (header.value) {
        const wanted probe{"mdl", "models/props", "crate"};
        (void)find_linear(input, *header.value, probe);
    }

    std::string why;
    const auto d = open_directory(input, &why);
    if (!d) return 0;

    lister list{{}, {}, data, {}, {}};
    if (!walk(d->data, d->at, list).empty()) std::abort(); // a checked tree walks cleanly
    for (const std::string& path : list.paths) {
        check_same(*d, path);
        std::string near = path;
        near.back() = static_cast<char>(near.back() ^ 1);
        check_same(*d, near);
        check_same(*d, path.substr(0, path.size() - 1));
    }

    // Fetch through fs_global from a private copy, so reads past the input would be caught.
    auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!copy) return 0;
    std::memcpy(copy, data, size);
    fs_global.vpk_dir = copy;
    fs_global.vpk_dir_size = static_cast<int64_t>(size);
    std::snprintf(fs_global.vpk_dir_path, sizeof fs_global.vpk_dir_path, "%s", dir_path.c_str());
    const directory* held = fs_directory();
    if (!held) std::abort(); // the same bytes passed open_directory above
    for (size_t i = 0; i < list.paths.size() && i < k_max_fetches; ++i) {
        // Other archives do not exist; their report would only slow the run down.
        auto readable = [](const vpk_entry* e) {
            const vpk_entry v = *e;
            return v.length == 0 || v.archive_index == 0 || v.archive_index == k_embedded_archive;
        };
        const auto w = split_path(list.paths[i].c_str());
        const vpk_entry* found = w ? held->lookup.find(held->data, *w) : nullptr;
        if (found && readable(found)) {
            int64_t got = 0;
            uint8_t* file = valve_fs_get_s(list.paths[i].c_str(), &got);
            if (file && got < 0) std::abort();
            vpk_free(file);
        }
        const vpk_entry* listed = reinterpret_cast<const vpk_entry*>(
            held->data.data() + (reinterpret_cast<const uint8_t*>(list.entries[i]) - data));
        if (readable(listed)) {
            int64_t got = 0;
            uint8_t* file = read_entry(*held, listed, &got);
            if (file && got != static_cast<int64_t>(listed->preload_bytes) + listed->length) std::abort();
            std::free(file);
        }
    }
    vpk_free(copy);
    fs_global.vpk_dir = nullptr;
    fs_global.vpk_dir_size = 0;
    return 0;
}
