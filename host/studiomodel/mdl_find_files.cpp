// Loading a model by its path: the strip, vertex and model files are fetched in that order
// through the game's file system and turned into one mesh.
#include "studiomodel/studiomodel.h"

#include "core/qvl_core.h"
#include "gamefs/valve_fs.h"
#include "studiomodel/mdl_loader.hpp"

#include <cstring>
#include <memory>
#include <string_view>

namespace {

// Size of both the stem and the name buffer, terminating null included.
constexpr size_t kPathBuffer = 512;

// Some games and mods ship only the plain strip file.
constexpr const char* kStripSuffixes[] = {".dx90.vtx", ".vtx"};
// Has to stay the longest suffix appended below, since the length check reserves room for it
// alone: 502 + 9 + 1 = 512 passes, a 503-character path fails.
constexpr std::string_view kLongestSuffix = ".dx90.vtx";

// Owns one fetched buffer and hands it back to the source it came from, so the source must outlive
// it; copying is deleted because two owners would release the same buffer twice.
class fetched_file {
public:
    fetched_file(const qvl::mdl_file_source& source, const char* path) : source_(&source) {
        int64_t size = 0;
        data_ = source.get(path, &size);
        // A negative size counts as a failed fetch; cast to unsigned it would become a huge
        // length.
        if (data_ && size < 0) reset();
        size_ = data_ ? static_cast<uint64_t>(size) : 0;
    }
    fetched_file(const fetched_file&) = delete;
    fetched_file& operator=(const fetched_file&) = delete;
    ~fetched_file() { reset(); }

    // Tests the pointer, not the size: an empty file with a buffer counts as found and ends the
    // suffix search.
    explicit operator bool() const { return data_ != nullptr; }
    qvl::bytes bytes() const { return {data_, static_cast<size_t>(size_)}; }

private:
    void reset() {
        if (data_) source_->release(data_);
        data_ = nullptr;
    }

    const qvl::mdl_file_source* source_;
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

} // namespace

namespace qvl {

int32_t mdl_load_from(const char* path, mdl_mesh* mesh, const mdl_file_source& source) {
    auto fail = [mesh] {
        mdl_error(mesh);
        return 0;
    };
    if (!path) return fail();
    const size_t length = std::strlen(path);
    if (length + kLongestSuffix.size() + 1 > kPathBuffer) return fail();

    char stem[kPathBuffer];
    std::memcpy(stem, path, length + 1);
    qvl_stripext(stem);
    const size_t stem_length = std::strlen(stem);

    char name[kPathBuffer];
    // Each call overwrites `name`, so a result is good only until the next call.
    auto with_suffix = [&](const char* suffix) {
        std::memcpy(name, stem, stem_length);
        std::memcpy(name + stem_length, suffix, std::strlen(suffix) + 1);
        return name;
    };

    // Held by pointer because a fetched_file cannot be reassigned; storing the next attempt
    // destroys the previous one.
    std::unique_ptr<fetched_file> vtx;
    for (const char* suffix : kStripSuffixes) {
        vtx = std::make_unique<fetched_file>(source, with_suffix(suffix));
        if (*vtx) break;
    }
    if (!*vtx) return fail();
    const fetched_file vvd(source, with_suffix(".vvd"));
    if (!vvd) return fail();
    const fetched_file mdl(source, with_suffix(".mdl"));
    if (!mdl) return fail();
    // The mesh gets its own copies of vertices and indices, so the three buffers can be released
    // on return.
    return mdl_build(mdl.bytes(), vvd.bytes(), vtx->bytes(), mesh);
}

} // namespace qvl

extern "C" {

int32_t mdl_from_find_files(const char* path, mdl_mesh* mesh) {
    static const qvl::mdl_file_source game_files{
        [](const char* name, int64_t* size) { return valve_fs_get_s(name, size); },
        [](uint8_t* buffer) { vpk_free(buffer); }};
    return qvl::mdl_load_from(path, mesh, game_files);
}

} // extern "C"
