// Lists of pinned checksums ("<sha256>  <name>" a line, as sha256sum writes them), read and
// written by the tests that pin output files.
#pragma once

#include "common/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

namespace qvl_test {

// name -> checksum; empty when the list is absent.
inline std::map<std::string, std::string> read_checksums(const std::filesystem::path& list) {
    std::map<std::string, std::string> sums;
    std::istringstream lines(slurp(list));
    std::string line;
    while (std::getline(lines, line)) {
        const auto gap = line.find("  ");
        if (gap != std::string::npos) sums[line.substr(gap + 2)] = line.substr(0, gap);
    }
    return sums;
}

inline void write_checksums(const std::filesystem::path& list,
                            const std::map<std::string, std::string>& sums) {
    std::ostringstream text;
    for (const auto& [name, sum] : sums) text << sum << "  " << name << "\n";
    write_file(list, text.str());
}

// Every pinned file written with its checksum, and nothing written that is not pinned; `target`
// names the build target that writes the list anew when a change is meant.
inline void expect_pinned(const std::map<std::string, std::string>& want,
                          const std::map<std::string, std::string>& got, const char* target) {
    for (const auto& [name, sum] : want) {
        const auto it = got.find(name);
        if (it == got.end()) {
            ADD_FAILURE() << name << " was not written";
        } else {
            EXPECT_EQ(it->second, sum)
                << name << " differs from its pinned checksum; if the change is meant, "
                << "run: cmake --build --preset default --target " << target;
        }
    }
    for (const auto& [name, sum] : got) EXPECT_TRUE(want.count(name)) << name << " has no pinned checksum";
}

} // namespace qvl_test
