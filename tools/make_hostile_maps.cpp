// Writes one of the small hostile inputs into a folder and prints the map to run (for the game
// inputs, the map and then the gameinfo.txt to give with -g).
//
//   make_hostile_maps <kind> <folder> [n] [m]
//
// Map side: alias, chain [depth, 100000], double [levels, 30], planes [sides, 512],
// huge [bytes, 4 GiB + 300], small, escape, outside, placed [placements, 200] [sides, 512].
// Game side: aliases [aliases, 10000] [props, 100], packages [folders, 10000] [props, 100],
// fifo [file under the game folder, gameinfo.txt].
#include "fixtures/hostile_maps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace qvl_fixture;

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr,
                     "usage: make_hostile_maps <alias|chain|double|planes|huge|small|escape|outside|placed|"
                     "aliases|packages|fifo> <folder> [n] [m]\n");
        return 2;
    }
    const char* kind = argv[1];
    const std::filesystem::path dir = argv[2];
    const long long n = argc > 3 ? std::atoll(argv[3]) : -1;
    const long long m = argc > 4 ? std::atoll(argv[4]) : -1;
    auto or_default = [&](long long d) { return n > 0 ? n : d; };
    auto second_or = [&](long long d) { return static_cast<int>(m > 0 ? m : d); };
    std::filesystem::path map;
    hostile_game game;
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
    else if (!std::strcmp(kind, "placed"))
        map = hostile_placed_solid(dir, second_or(512), static_cast<int>(or_default(200)));
    else if (!std::strcmp(kind, "aliases"))
        game = hostile_aliased_game(dir, static_cast<int>(or_default(10000)), 2000, second_or(100));
    else if (!std::strcmp(kind, "packages"))
        game = hostile_package_folders(dir, static_cast<int>(or_default(10000)), second_or(100));
    else if (!std::strcmp(kind, "fifo"))
        game = hostile_fifo_in_game(dir, argc > 3 ? argv[3] : "gameinfo.txt");
    else {
        std::fprintf(stderr, "make_hostile_maps: unknown input '%s'\n", kind);
        return 2;
    }
    if (!game.map.empty())
        std::printf("%s\n%s\n", game.map.string().c_str(), game.gameinfo.string().c_str());
    else
        std::printf("%s\n", map.string().c_str());
    return 0;
}
