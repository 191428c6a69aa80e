// Small helpers the fuzz targets share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace qvl_fuzz {

// The loader's reports and summaries would drown the fuzzer's own output: both console streams
// go to /dev/null (the fuzzer and the sanitizers keep writing to their descriptors).
inline bool silence_console() {
    static FILE* quiet = std::fopen("/dev/null", "w");
    if (quiet) {
        stdout = quiet;
        stderr = quiet;
    }
    return true;
}

// Writes bytes to path whole; a file the fuzzer cannot write is a broken set-up, not a finding.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

} // namespace qvl_fuzz
