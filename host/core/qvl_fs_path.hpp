// The file system's paths of the program's texts, and back (internal to the host). The program's
// paths are UTF-8 text everywhere (on Windows its arguments arrive so, and its opens widen them);
// std::filesystem reads a plain char string in the system's narrow encoding instead, which on
// Windows is not UTF-8, so a folder named outside ASCII would not be found. These go through
// char8_t, which it reads as UTF-8 on every system (on Linux byte for byte).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qvl {

inline std::filesystem::path fs_path(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string fs_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace qvl
