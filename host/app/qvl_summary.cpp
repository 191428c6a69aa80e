// The closing lines of a finished run: which layers came out empty, what was written, how long it took.
#include "app/qvl_summary.hpp"

#include "core/qvl_core.h"

#include <algorithm>
#include <cstdio>

namespace qvl {

namespace {

// Files listed by name up to this many; past it the line gives their count and folder.
constexpr size_t kListed = 3;

// Strips the prefix and the last extension: with output path "out/map", "out/map_low.png" gives
// "low" and "out/map_a.b.png" gives "a.b". The dot must lie past the prefix, so a name with
// nothing between the underscore and the extension falls back to the whole path.
std::string layer_of(const std::string& path, const std::string& output_path) {
    const std::string prefix = output_path + "_";
    const size_t dot = path.rfind('.');
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        dot != std::string::npos && dot > prefix.size())
        return path.substr(prefix.size(), dot - prefix.size());
    return path;
}

} // namespace

std::vector<std::string> empty_layers(const std::vector<output_file>& files, const std::string& output_path) {
    std::vector<std::string> names;
    for (const output_file& file : files) {
        if (!file.empty) continue;
        std::string name = layer_of(file.path, output_path);
        // Two empty images that differ only in extension yield the same name; the search keeps the
        // first, so the order of writing survives where a sorted set would lose it.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::string summary_line(const std::vector<output_file>& files, const std::string& folder, double seconds) {
    char time[64];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    if (files.empty()) return std::string("Finished in ") + time + "; no files written\n";
    std::string line = "Wrote ";
    if (files.size() <= kListed) {
        for (size_t i = 0; i < files.size(); ++i) {
            // Three files read "a, b and c": i = 1 adds a comma, i = 2 is the last and adds "and".
            if (i > 0) line += i + 1 == files.size() ? " and " : ", ";
            line += files[i].path;
        }
    } else {
        line += std::to_string(files.size()) + " files in " +
                (folder.empty() ? std::string("the working folder") : "'" + folder + "'");
    }
    return line + " in " + time + "\n";
}

void report_summary(const std::string& output_path, const std::string& folder, double seconds) {
    const std::vector<output_file> files = outputs();
    for (const std::string& name : empty_layers(files, output_path))
        log_warn("layer '%s' holds no geometry\n", name.c_str());
    // The line goes through "%s" because it contains file paths, where a percent sign would
    // otherwise be read as a format.
    log_success("%s", summary_line(files, folder, seconds).c_str());
}

} // namespace qvl
