// The embedded files: the pakfile lump is a zip archive (entries stored, deflated or
// LZMA-compressed), read with libzip. Its models are looked for before the game's.
#include "bsp/bsp_detail.hpp"

#include "core/qvl_core.h"
#include "core/qvl_text.hpp"

#include <lzma.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qvl::bsp {

namespace {

// Largest entry read: far beyond any model's files, and a bound on what a crafted archive can
// make the reader inflate.
constexpr uint64_t kMaxEntry = uint64_t{256} << 20;

// The archive and the copy of the lump it reads from, alive as long as the map.
struct archive {
    std::vector<uint8_t> bytes;
    zip_t* zip = nullptr;
    ~archive() {
        if (zip) zip_discard(zip);
    }
};

uint8_t* fetch(archive& a, const char* path, int64_t* size) {
    if (!path) return nullptr;
    std::string name(path);
    for (char& c : name)
        if (c == '\\') c = '/';
    const zip_int64_t index = zip_name_locate(a.zip, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(a.zip, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        return nullptr;
    if (st.size > kMaxEntry) {
        log_warn("Embedded file '%s' is %llu bytes; files over %llu bytes are not read\n",
                 printable(name, kShownPath).c_str(), static_cast<unsigned long long>(st.size),
                 static_cast<unsigned long long>(kMaxEntry));
        return nullptr;
    }
    const bool lzma = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_LZMA;
    // LZMA entries are decoded here with liblzma: libzip reads them only when built with it.
    zip_file_t* file = zip_fopen_index(a.zip, static_cast<zip_uint64_t>(index), lzma ? ZIP_FL_COMPRESSED : 0);
    if (!file) {
        log_warn("Embedded file '%s' cannot be read (%s)\n", printable(name, kShownPath).c_str(),
                 zip_strerror(a.zip));
        return nullptr;
    }
    const uint64_t stored = lzma ? st.comp_size : st.size;
    std::vector<uint8_t> raw;
    uint8_t* buffer = nullptr;
    if (lzma) {
        if (!(st.valid & ZIP_STAT_COMP_SIZE) || stored > kMaxEntry) {
            zip_fclose(file);
            return nullptr;
        }
        raw.resize(stored);
    } else {
        buffer = static_cast<uint8_t*>(std::malloc(st.size ? st.size : 1));
        if (!buffer) {
            zip_fclose(file);
            return nullptr;
        }
    }
    const zip_int64_t got = zip_fread(file, lzma ? raw.data() : buffer, stored);
    bool whole = got >= 0 && static_cast<uint64_t>(got) == stored;
    std::string why = whole ? std::string() : std::string(zip_file_strerror(file));
    zip_fclose(file);
    if (whole && lzma) {
        // The entry's data: the coder's version (2 bytes), the size of its properties (2 bytes, 5),
        // the properties, then the stream.
        try {
            if (raw.size() < 9 || raw[2] != 5 || raw[3] != 0) refuse("its LZMA header is not the usual one");
            std::vector<uint8_t> data =
                decode_lzma_stream({raw.data() + 9, raw.size() - 9}, raw.data() + 4, st.size, "its stream");
            if ((st.valid & ZIP_STAT_CRC) && lzma_crc32(data.data(), data.size(), 0) != st.crc)
                refuse("its checksum does not match");
            buffer = static_cast<uint8_t*>(std::malloc(data.size() ? data.size() : 1));
            if (buffer) std::memcpy(buffer, data.data(), data.size());
            whole = buffer != nullptr;
        } catch (const damaged& d) {
            whole = false;
            why = d.what();
        }
    }
    if (!whole) {
        log_warn("Embedded file '%s' is damaged (%s)\n", printable(name, kShownPath).c_str(), why.c_str());
        std::free(buffer);
        return nullptr;
    }
    *size = static_cast<int64_t>(st.size);
    return buffer;
}

bool ends_with_mdl(const char* name) {
    const size_t n = std::strlen(name);
    return n >= 4 && (name[n - 4] == '.') && (name[n - 3] | 0x20) == 'm' && (name[n - 2] | 0x20) == 'd' &&
           (name[n - 1] | 0x20) == 'l';
}

// Opens the archive over `data` (kept by the caller); refuses one that is not a zip archive.
zip_t* open_archive(bytes data) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (!zip) {
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        if (source) zip_source_free(source);
        refuse(lump_name(bsp_format::kPakFile) + " is not a usable zip archive (" + why + ")");
    }
    zip_error_fini(&error);
    return zip;
}

} // namespace

file_counts read_embedded_files(bytes lump, vmf_built& built) {
    if (lump.empty()) return {};
    file_counts counts;
    {
        archive borrowed; // over the file's bytes, only to count
        borrowed.zip = open_archive(lump);
        const zip_int64_t entries = zip_get_num_entries(borrowed.zip, 0);
        counts.files = static_cast<uint64_t>(entries > 0 ? entries : 0);
        for (zip_int64_t i = 0; i < entries; ++i) {
            const char* name = zip_get_name(borrowed.zip, static_cast<zip_uint64_t>(i), 0);
            if (name && ends_with_mdl(name)) ++counts.models;
        }
    }
    // Only an archive with models is kept: without one, models come from the game as a map file's
    // do (and a run without -g says so once).
    if (counts.models == 0) return counts;
    auto a = std::make_shared<archive>();
    a->bytes.assign(lump.begin(), lump.end());
    a->zip = open_archive({a->bytes.data(), a->bytes.size()});
    built.files.get = [a](const char* path, int64_t* size) { return fetch(*a, path, size); };
    built.files.release = [](uint8_t* buffer) { std::free(buffer); };
    return counts;
}

} // namespace qvl::bsp
