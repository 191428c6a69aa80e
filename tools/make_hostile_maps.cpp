// Writes one of the small hostile inputs of the map side into a folder and prints the map to run.
//
//   make_hostile_maps <alias|chain|double|planes|huge|small|escape|outside> <folder> [n]
//
// n: depth of "chain" (100000), levels of "double" (30), sides of "planes" (512), bytes of
// "huge" (4 GiB + 300).
#include "fixtures/hostile_maps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace qvl_fixture;

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: make_hostile_maps <alias|chain|double|planes|huge|small|escape|outside> "
                             "<folder> [n]\n");
        return 2;
    }
    const char* kind = argv[1];
    const std::filesystem::path dir = argv[2];
    const long long n = argc > 3 ? std::atoll(argv[3]) : -1;
    auto or_default = [&](long long d) { return n > 0 ? n : d; };
    std::filesystem::path map;
    if (!std::strcmp(kind, "alias"))
        map = hostile_alias_cycle(dir);
    else if (!std::strcmp(kind, "chain"))
        map = hostile_instance_chain(dir, static_cast<int>(or_default(100000)));
    else if (!std::strcmp(kind, "double"))
        map = hostile_doubling_chain(dir, static_cast<int>(or_default(30)));
    else if (!std::strcmp(kind, "planes"))
        map = hostile_concurrent_planes(dir, static_cast<int>(or_default(512)));
    else if (!std::strcmp(kind, "huge"))
        map = hostile_huge_map(dir, static_cast<uint64_t>(or_default((4LL << 30) + 300)));
    else if (!std::strcmp(kind, "small"))
        map = hostile_small_map(dir);
    else if (!std::strcmp(kind, "escape"))
        map = hostile_escape_map(dir);
    else if (!std::strcmp(kind, "outside"))
        map = hostile_outside_reference(dir);
    else {
        std::fprintf(stderr, "make_hostile_maps: unknown input '%s'\n", kind);
        return 2;
    }
    std::printf("%s\n", map.c_str());
    return 0;
}
