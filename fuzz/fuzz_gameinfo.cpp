// Game search path fuzzer: the input is a gameinfo.txt, read from a private game folder that
// holds a mod folder beside a base game folder (with a loose file and a sub-folder), so that
// relative, parent and wildcard search paths find something. Each run sets the search paths
// from it, fetches a file through them and releases everything.
#include "fuzz_util.hpp"
#include "core/qvl_core.h"
#include "gamefs/valve_fs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const void* bytes, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(bytes, 1, size, f);
    std::fclose(f);
}

const fs::path& folder() {
    static const fs::path path = [] {
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        const fs::path base = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
        fs::path p = base / ("qvl_fuzz_gameinfo_" + std::to_string(getpid()));
        fs::create_directories(p / "mod/custom/extra");
        fs::create_directories(p / "hl2/models");
        write(p / "hl2/models/box.mdl", "IDST", 4);
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = qvl_fuzz::silence_console();
    (void)quiet;
    const fs::path gameinfo = folder() / "mod/gameinfo.txt";
    write(gameinfo, data, size);
    fs_set_gameinfo(gameinfo.c_str());
    int64_t got = 0;
    if (uint8_t* file = valve_fs_get_s("models/box.mdl", &got)) vpk_free(file);
    fs_exit();
    return 0;
}
