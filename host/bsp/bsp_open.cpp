// Opening a compiled map: the file read whole, its lumps turned into the tree and the built faces
// a map file gives, the file's bytes released once read.
#include "bsp/bsp_read.hpp"

#include "bsp/bsp_detail.hpp"
#include "core/qvl_core.h"
#include "core/qvl_fs_path.hpp"
#include "core/qvl_memory.hpp"
#include "core/qvl_text.hpp"
#include "keyvalues/vdf.h"
#include "map/vmf_built.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace qvl::bsp {

namespace {

// Appended to the root only after every lump has been read, so none of the readers below see it in
// the tree.
constexpr const char* kPathKey = "qvl_path";

// The buffer from qvl_asset_read_s is released with std::free, which the default deleter's delete
// must not stand in for.
struct free_deleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

std::string unreadable(const char* path, const std::string& reason) {
    return "Could not load BSP '" + std::string(path) + "' (" + reason + ")";
}

} // namespace

// Neither `path` nor the bytes are checked here: the caller gives a non-null path and keeps `data`
// alive for the call. `error` and `out` may be null, and `out` is written on success only. A
// refusal anywhere in the try block arrives as `damaged`; the built faces are then freed by their
// unique_ptr and the tree by hand.
vmf_map* read_compiled_map(bytes data, const char* path, std::string* error, summary* out) {
    vdf_node* root = nullptr;
    auto built = std::make_unique<vmf_built>();
    summary s;
    try {
        map_file file(data);
        s.version = file.version();
        s.revision = file.revision();
        s.version_first = file.version_first();
        // Counts without decoding. The length is tested first, so the offset of an empty lump is
        // never used.
        for (int i = 0; i < bsp_format::kLumpCount; ++i)
            s.compressed_lumps +=
                file.entry(i).length > 0 &&
                        compressed(file.data().subspan(static_cast<size_t>(file.entry(i).offset),
                                                       static_cast<size_t>(file.entry(i).length)))
                    ? 1
                    : 0;
        // The entities come first because read_geometry looks in this tree for the world and for
        // entities whose model is "*N", and hangs solids under them. The static props are appended
        // after that, so its entity walk does not pass over them.
        root = read_entities(file.lump(bsp_format::kEntities));
        const geometry_counts g = read_geometry(file, root, *built);
        s.faces = g.faces;
        s.faces_drawn = g.drawn;
        s.displacements = g.displacements;
        s.brushes = g.brushes;
        s.models = g.models;
        const prop_counts props = read_static_props(file, root);
        s.prop_version = props.version;
        s.static_props = props.props;
        const file_counts files = read_embedded_files(file.lump(bsp_format::kPakFile), *built);
        s.embedded_files = files.files;
        s.embedded_models = files.models;
    } catch (const damaged& d) {
        // Still null when the directory or the entity lump itself was refused.
        if (root) vdf_free_r(root);
        if (error) *error = "'" + std::string(path) + "' is not a usable compiled map: " + d.what();
        return nullptr;
    }
    vdf_kv_append(root, kPathKey, path);
    auto* map = static_cast<vmf_map*>(qvl_calloc(sizeof(vmf_map)));
    map->root = root;
    // The map now owns both halves. They belong together: read_geometry stored group numbers in
    // the nodes' xref_index, and these count into this object's group_first.
    map->built = built.release();
    vmf_index_models(map);
    if (out) *out = s;
    return map;
}

// A null path gives null and leaves `error` untouched; the other failures set a message. The
// file's bytes are freed on return, so nothing in the returned map may point into them.
vmf_map* open_compiled_map(const char* path, std::string* error, summary* out) {
    if (!path) return nullptr;
    std::error_code ec;
    // The error_code form reports a failure instead of throwing. Looking at the kind first gives a
    // directory its own message and keeps pipes and devices from being read.
    const auto st = std::filesystem::status(qvl::fs_path(path), ec);
    std::string why;
    if (ec) {
        why = ec.message();
    } else if (std::filesystem::is_directory(st)) {
        why = std::strerror(EISDIR);
    } else if (!std::filesystem::is_regular_file(st)) {
        why = "not a regular file";
    }
    int64_t size = 0;
    std::unique_ptr<uint8_t, free_deleter> data;
    if (why.empty()) {
        // Cleared so that a value left by an earlier call is not reported as the reason; if it is
        // still 0 after a failed read, the general text is used.
        errno = 0;
        data.reset(qvl_asset_read_s(path, &size));
        if (!data) why = errno ? std::strerror(errno) : "it could not be read";
    }
    if (!why.empty()) {
        if (error) *error = unreadable(path, why);
        return nullptr;
    }
    // A local summary, since the log line needs the counts even when the caller passes no `out`.
    summary s;
    vmf_map* map = read_compiled_map({data.get(), static_cast<size_t>(size)}, path, error, &s);
    if (!map) return nullptr;
    // The temporary string behind c_str() lives until the end of the full call, long enough for
    // the formatting.
    log_info(
        "Compiled map, version %d: %llu of %llu faces drawn (%llu displaced), %llu brushes, %llu models, "
        "%u static props%s, %llu embedded files (%llu models)\n",
        s.version, static_cast<unsigned long long>(s.faces_drawn), static_cast<unsigned long long>(s.faces),
        static_cast<unsigned long long>(s.displacements), static_cast<unsigned long long>(s.brushes),
        static_cast<unsigned long long>(s.models), s.static_props,
        s.prop_version ? (" (version " + std::to_string(s.prop_version) + ")").c_str() : "",
        static_cast<unsigned long long>(s.embedded_files),
        static_cast<unsigned long long>(s.embedded_models));
    if (out) *out = s;
    return map;
}

// The name is tested before the file is opened, so a path ending in ".bsp" answers true even when
// nothing can be read there. Setting bit 0x20 folds ASCII case: 'B' is 0x42 and becomes 0x62, 'b'.
bool names_compiled_map(const char* path) {
    if (!path) return false;
    const size_t n = std::strlen(path);
    if (n >= 4 && path[n - 4] == '.' && (path[n - 3] | 0x20) == 'b' && (path[n - 2] | 0x20) == 's' &&
        (path[n - 1] | 0x20) == 'p')
        return true;
    return bsp_is_compiled(path) == 1;
}

} // namespace qvl::bsp

extern "C" {

// The message holds the path and text about the file's contents, so it goes through printable
// before it is logged. A null path leaves it empty and logs nothing.
vmf_map* bsp_init(const char* path) {
    std::string error;
    vmf_map* map = qvl::bsp::open_compiled_map(path, &error);
    if (!map && !error.empty()) log_error("%s\n", qvl::printable(error, qvl::kShownPath).c_str());
    return map;
}

// A file that cannot be opened or is shorter than four bytes also gives 0, so 0 does not tell a
// missing file from another format.
int32_t bsp_is_compiled(const char* path) {
    if (!path) return 0;
    FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    unsigned char head[4] = {};
    const size_t got = std::fread(head, 1, 4, file);
    std::fclose(file);
    return got == 4 && std::memcmp(head, "VBSP", 4) == 0 ? 1 : 0;
}

} // extern "C"
