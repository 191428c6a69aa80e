// Map and instance loading: the instance table, entity tags, "qvl_path" pairs, failure reports,
// and how nested instance references are found on disk.
#include "common/process.hpp"
#include "fixtures/vmf_writer.h"
#include "map/map_test_util.hpp"
#include "map/vmf_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace qvl_fixture;
using namespace map_test;
namespace fs = std::filesystem;

namespace {

// Whether the file system matches names whatever their letter case (Windows'), so a reference
// finds its file under the spelling it was written with.
#ifdef _WIN32
constexpr bool kCaseBlind = true;
#else
constexpr bool kCaseBlind = false;
#endif

// The report of an instance reference that was not loaded: the fixed line, then the reason.
std::string failed_line(const std::string& path, const std::string& reason = "No such file or directory") {
    // The default reason is the text for a file that does not exist; a test passes another only
    // when the lookup fails for a different cause. Tests compare the whole of log.err with this
    // string, so joining two calls also checks the order of the reports and that nothing else was
    // logged.
    return qvl_test::error_line("Failed to load instance file: " + path + "\n") +
           qvl_test::error_line("Could not load VMF '" + path + "' (" + reason + ")\n");
}

// Entities keep the order of the list and duplicates stay in, because the tests read xref_index by
// entity position and count on repeated references reaching the loader.
vmf_document with_instances(std::initializer_list<std::string> files) {
    vmf_document doc;
    for (const std::string& f : files) doc.entities.push_back(vmf_func_instance(f));
    return doc;
}

// A failed ASSERT returns only from this helper, so the calling test goes on. Callers pass nested
// paths without creating the folders first and rely on the document writer to do it.
void write(const fs::path& path, const vmf_document& doc) {
    ASSERT_TRUE(doc.write(path)) << path;
}

// Each test gets its own fixture, hence its own folder. at() joins without normalising, so a
// spelling such as "parts/./door.vmf" reaches the loader as written.
struct MapLoad : testing::Test {
    qvl_test::temp_dir dir{"vmfload"};
    std::string at(const std::string& relative) const { return (dir.path / relative).string(); }
};

// Loading through vmf_init is silent on a missing top map: the null result is the only sign of it.
// Null is also a valid argument to both vmf_init and vmf_free.
TEST_F(MapLoad, UnreadableMapGivesNullAndLogsNothing) {
    auto [map, log] = load(at("missing.vmf"));
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(log.out, "");
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(vmf_init(nullptr), nullptr);
    vmf_free(nullptr);
}

// Writes content that vmf_document would not produce. Binary mode keeps "\r\n" and the other bytes
// as given, and the temporary stream closes at the end of the statement, so the file is complete
// before a test loads it.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// What a file must hold to be taken as a map, and what is said when it is not.
TEST_F(MapLoad, FilesThatAreNotMapsAreRefusedWithTheReason) {
    // The zero bytes come from a counted string because a plain literal would end at the first of
    // them. The result is 8 + 8 + 4 = 20 bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(8, '\0') + "IHDR";
    struct file_case {
        const char* name;
        std::string bytes; // nothing written when empty and `folder` is false
        bool folder;
        bool loads;
        std::string message; // "%s" stands for the path
    };
    const file_case cases[] = {
        {"missing.vmf", "", false, false, "Could not load VMF '%s' (No such file or directory)"},
        {"folder.vmf", "", true, false, "Could not load VMF '%s' (Is a directory)"},
        {"picture.vmf", png, false, false, "'%s' is not a VMF map (no world or entity block)"},
        {"empty.vmf", " ", false, false, "'%s' is not a VMF map (no world or entity block)"},
        {"settings.vmf", "versioninfo\n{\n\"editorversion\" \"400\"\n}\n", false, false,
         "'%s' is not a VMF map (no world or entity block)"},
        {"entities.vmf", "entity\n{\n\"classname\" \"info_target\"\n}\n", false, true, ""},
        {"world.vmf", "world\n{\n\"classname\" \"worldspawn\"\n}\n", false, true, ""},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at(c.name);
        if (c.folder) fs::create_directories(path);
        // A single space in the table stands for a file of zero bytes, since an empty string
        // already means that nothing is written. So "empty.vmf" exists without content, while
        // "missing.vmf" is never created.
        if (!c.bytes.empty()) write_bytes(path, c.bytes == " " ? "" : c.bytes);
        // The marker text shows that open_map leaves the caller's string alone on success; on
        // failure it must be replaced by the reason.
        std::string error = "unchanged";
        vmf_map* map = nullptr;
        const captured log = capture([&] { map = qvl::map::open_map(path.c_str(), &error); });
        EXPECT_EQ(map != nullptr, c.loads);
        std::string expected = c.message;
        // Cases that load have no message and so no "%s"; the check keeps replace() from being
        // called with npos, which would throw.
        if (const size_t at_path = expected.find("%s"); at_path != std::string::npos)
            expected.replace(at_path, 2, path);
        EXPECT_EQ(error, c.loads ? "unchanged" : expected);
        EXPECT_EQ(log.err.find("VMF"), std::string::npos) << log.err; // the caller reports it
        // open_map hands over a raw pointer that the caller must free. Refused files pass null
        // here, which vmf_free accepts.
        vmf_free(map);
    }
}

// A file cut short inside a block still gives what it holds, with one warning naming the line.
TEST_F(MapLoad, MapEndingInsideABlockIsWarnedAboutAndStillLoads) {
    write_bytes(at("cut.vmf"),
                "entity\n{\n\"classname\" \"info_target\"\n}\nworld\n{\nsolid\n{\n\"id\" \"1\"\n");
    auto [map, log] = load(at("cut.vmf"));
    ASSERT_NE(map, nullptr);
    EXPECT_NE(vdf_next(map->root, "world", nullptr), nullptr);
    const std::string warning = qvl_test::warn_line(
        "'" + at("cut.vmf") + "' ends inside a block (line 10): the file may be cut short\n");
    // Position 0 means the warning comes before all other output, and the search from offset 1
    // finds no second copy. The log is not compared whole because loading also prints the model
    // index lines.
    EXPECT_EQ(log.out.find(warning), 0u) << log.out;
    EXPECT_EQ(log.out.find(warning, 1), std::string::npos) << log.out;
    EXPECT_EQ(log.err, "");
}

// An instance file that is not a map is reported once, naming it, and its references stay plain.
TEST_F(MapLoad, InstanceThatIsNotAMapIsReportedOnceAndSkipped) {
    write_bytes(at("instances/Picture.vmf"), "\x89PNG\r\n");
    write(at("level.vmf"), with_instances({"instances/picture.vmf", "instances/picture.vmf"}));
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(log.err,
              qvl_test::error_line("Failed to load instance file: " + at("instances/picture.vmf") + "\n") +
                  qvl_test::error_line("'" +
                                       at(kCaseBlind ? "instances/picture.vmf" : "instances/Picture.vmf") +
                                       "' is not a VMF map (no world or entity block)\n"));
    for (const vdf_node* e : entities(map->root)) EXPECT_EQ(e->xref_flags, 0);
    EXPECT_EQ(vmf_init_subvmf(map.get(), at("instances/Picture.vmf").c_str()), 0);
}

TEST_F(MapLoad, MapWithoutEntitiesHasNoInstancesAndOnlyTheReservedModel) {
    write(at("empty.vmf"), vmf_document{});
    auto [map, log] = load(at("empty.vmf"));
    ASSERT_NE(map, nullptr);
    ASSERT_NE(map->root, nullptr);
    // Without instances the table pointer stays null rather than pointing to an empty array, so
    // code that walks it has to allow for null.
    EXPECT_EQ(map->instances, nullptr);
    ASSERT_EQ(model_count(map.get()), 1u);
    EXPECT_EQ(map->models[0].name, nullptr);
    EXPECT_EQ(map->models[0].hash, 0u);
    EXPECT_EQ(map->models[0].mesh.vertices, nullptr);
    // The loader appends "qvl_path" after the pairs the root already has, which is why the test
    // looks at the last pair.
    EXPECT_STREQ(last_pair_key(map->root), "qvl_path");
    EXPECT_STREQ(last_pair_value(map->root), at("empty.vmf").c_str());
}

TEST_F(MapLoad, NestedInstancesLoadDepthFirstAndTagTheirEntities) {
    // level -> a -> b -> c/c, then level -> d; paths relative to the containing file's folder.
    write(at("maps/level.vmf"), with_instances({"instances/a.vmf", "instances/d.vmf"}));
    write(at("maps/instances/a.vmf"), with_instances({"b.vmf"}));
    write(at("maps/instances/b.vmf"), with_instances({"c/c.vmf"}));
    write(at("maps/instances/c/c.vmf"), vmf_document{});
    write(at("maps/instances/d.vmf"), vmf_document{});

    auto [map, log] = load(at("maps/level.vmf"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(log.err, "");
    const std::vector<std::string> expected = {at("maps/instances/a.vmf"), at("maps/instances/b.vmf"),
                                               at("maps/instances/c/c.vmf"), at("maps/instances/d.vmf")};
    // This must stop the test on a mismatch, since the loop below indexes the table up to the
    // expected size.
    ASSERT_EQ(instance_count(map.get()), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const vmf_instance& entry = map->instances[i];
        EXPECT_EQ(entry.path, expected[i]);
        // The hash is taken over the full resolved path, not over the text of the reference.
        EXPECT_EQ(entry.hash, djb2(expected[i].c_str()));
        ASSERT_NE(entry.root, nullptr);
        EXPECT_STREQ(last_pair_key(entry.root), "qvl_path");
        EXPECT_EQ(last_pair_value(entry.root), expected[i]);
    }
    const auto top = entities(map->root);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0]->xref_flags, VMF_XREF_INSTANCE);
    EXPECT_EQ(top[0]->xref_index, 0);
    EXPECT_EQ(top[1]->xref_flags, VMF_XREF_INSTANCE);
    // The second reference gets 3, not 1: the first one's whole subtree is stored before it, with
    // a at 0, b at 1 and c at 2.
    EXPECT_EQ(top[1]->xref_index, 3);
    // Entities inside an instance are tagged with positions in the same map-wide table, not in a
    // table of their own.
    EXPECT_EQ(entities(map->instances[0].root)[0]->xref_index, 1);
    EXPECT_EQ(entities(map->instances[1].root)[0]->xref_index, 2);
}

TEST_F(MapLoad, OneEntryPerResolvedPath) {
    // Twice in the map, and once more from an instance in the same folder: one entry, one tree.
    write(at("level.vmf"), with_instances({"parts/door.vmf", "parts/room.vmf", "parts/door.vmf"}));
    write(at("parts/room.vmf"), with_instances({"door.vmf"}));
    write(at("parts/door.vmf"), vmf_document{});
    // The same file written two ways is one entry, under the path it was first read from.
    write(at("twice.vmf"),
          with_instances({"parts/door.vmf", "parts/../parts/door.vmf", "./parts//door.vmf"}));

    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    // Four references lead to two entries. The first door takes 0, room takes 1, the second door
    // finds 0 again, and the "door.vmf" inside room resolves against parts/ to that same entry.
    ASSERT_EQ(instance_count(map.get()), 2u);
    EXPECT_EQ(map->instances[0].path, at("parts/door.vmf"));
    EXPECT_EQ(map->instances[1].path, at("parts/room.vmf"));
    const auto top = entities(map->root);
    EXPECT_EQ(top[0]->xref_index, 0);
    EXPECT_EQ(top[1]->xref_index, 1);
    EXPECT_EQ(top[2]->xref_index, 0);
    EXPECT_EQ(entities(map->instances[1].root)[0]->xref_index, 0);

    auto [twice, twice_log] = load(at("twice.vmf"));
    ASSERT_NE(twice, nullptr);
    ASSERT_EQ(instance_count(twice.get()), 1u);
    EXPECT_EQ(twice->instances[0].path, at("parts/door.vmf"));
    for (const vdf_node* entity : entities(twice->root)) {
        EXPECT_EQ(entity->xref_flags, VMF_XREF_INSTANCE);
        EXPECT_EQ(entity->xref_index, 0);
    }
    // So does the exported loader: a spelling of a known file gives that file's entry.
    EXPECT_EQ(vmf_init_subvmf(twice.get(), at("parts/./door.vmf").c_str()), 1);
    // The count is unchanged, so the call above found the entry instead of appending one; its
    // result of 1 is index 0 plus one.
    EXPECT_EQ(instance_count(twice.get()), 1u);
}

TEST_F(MapLoad, ReferencesStayInTheMapsFolderTree) {
    struct tree_case {
        const char* map;       // the top map, under the test folder
        const char* reference; // its one instance reference
        bool followed;
    };
    const tree_case cases[] = {
        // with a "maps" folder, the tree is the folder that holds it
        {"game/maps/a/level.vmf", "../../materials/x.vmf", true},
        {"game/maps/a/level.vmf", "../../../x.vmf", false},
        {"game/Maps/level.vmf", "../x.vmf", true},
        // without one, the folder that holds the map's folder
        {"work/level.vmf", "../x.vmf", true},
        {"work/level.vmf", "../../x.vmf", false},
        {"work/level.vmf", "sub/../../../x.vmf", false},
    };
    for (const tree_case& c : cases) {
        SCOPED_TRACE(std::string(c.map) + " -> " + c.reference);
        const fs::path top = dir.path / c.map;
        // The target is written where the reference really leads, so a reference that is not
        // followed fails because of the tree rule and not because the file is absent. For example,
        // "../../materials/x.vmf" from game/maps/a gives game/materials/x.vmf.
        const fs::path target = (top.parent_path() / c.reference).lexically_normal();
        write(target, vmf_document{});
        write(top, with_instances({c.reference}));
        auto [map, log] = load(top.string());
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(entities(map->root)[0]->xref_flags, c.followed ? VMF_XREF_INSTANCE : 0);
        EXPECT_EQ(instance_count(map.get()), c.followed ? 1u : 0u);
        // The word "refused" has to appear exactly when the reference is not followed, which tells
        // this outcome from an ordinary failure to find the file.
        EXPECT_EQ(log.err.find("refused") != std::string::npos, !c.followed) << log.err;
        // Two of the "work" cases put the target beside the test folder rather than in it: from
        // work, "../../x.vmf" climbs past the test folder. Removing it here also keeps one case's
        // file from serving a later case.
        fs::remove(target);
    }
}

TEST_F(MapLoad, UnreadableInstanceIsReportedOnceAndStaysPlain) {
    write(at("level.vmf"), with_instances({"gone.vmf", "gone.vmf", "here.vmf"}));
    // This reference climbs out of the test folder and back in, so it names the same missing file
    // by a different spelling.
    write(at("here.vmf"), with_instances({"../" + dir.path.filename().string() + "/gone.vmf"}));
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    // Three references to the missing file give two reports: the two equal ones share the first,
    // and the other spelling gets its own. Spellings are merged only for files that exist, as
    // OneEntryPerResolvedPath shows.
    EXPECT_EQ(log.err, failed_line(at("gone.vmf")) +
                           failed_line(at("../" + dir.path.filename().string() + "/gone.vmf")));
    const auto top = entities(map->root);
    // Index 0 is also a valid table position, so a plain entity is told apart by its zero flags
    // and not by its index.
    for (int i : {0, 1}) {
        EXPECT_EQ(top[i]->xref_flags, 0) << i;
        EXPECT_EQ(top[i]->xref_index, 0) << i;
    }
    EXPECT_EQ(top[2]->xref_flags, VMF_XREF_INSTANCE);
    ASSERT_GE(instance_count(map.get()), 2u);
    // The failed file keeps an entry with a null root. Code that walks the table must expect such
    // entries, and positions count them: here.vmf sits at 1, so asking for it below returns 2.
    EXPECT_EQ(map->instances[0].path, at("gone.vmf"));
    EXPECT_EQ(map->instances[0].root, nullptr);

    // Asking again is silent and still fails; a good file gives its index plus one.
    vmf_map* scene = map.get(); // clang 14 cannot capture a structured binding
    const captured again = capture([&] {
        EXPECT_EQ(vmf_init_subvmf(scene, at("gone.vmf").c_str()), 0);
        EXPECT_EQ(vmf_init_subvmf(scene, at("here.vmf").c_str()), 2);
    });
    EXPECT_EQ(again.err, "");
}

// A file must already be findable in the table while its own references are being followed, or
// these cycles would never end. The depth-first order gives self 0, ping 1, pong 2 and level 3.
TEST_F(MapLoad, InstancesThatNameThemselvesOrEachOtherLoadOnce) {
    write(at("level.vmf"), with_instances({"self.vmf", "ping.vmf"}));
    write(at("self.vmf"), with_instances({"self.vmf"}));
    write(at("ping.vmf"), with_instances({"pong.vmf"}));
    write(at("pong.vmf"), with_instances({"ping.vmf", "level.vmf"}));
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(log.err, "");
    // The map itself is not an entry: naming it loads it once more, as an instance.
    ASSERT_EQ(instance_count(map.get()), 4u);
    EXPECT_EQ(map->instances[0].path, at("self.vmf"));
    EXPECT_EQ(map->instances[1].path, at("ping.vmf"));
    EXPECT_EQ(map->instances[2].path, at("pong.vmf"));
    EXPECT_EQ(map->instances[3].path, at("level.vmf"));
    EXPECT_EQ(entities(map->instances[0].root)[0]->xref_index, 0);
    EXPECT_EQ(entities(map->instances[2].root)[0]->xref_index, 1);
    // The second entity of the level loaded as an instance names ping.vmf, which is found at 1;
    // this second reading of the level adds no further entries.
    EXPECT_EQ(entities(map->instances[3].root)[1]->xref_index, 1);
}

TEST_F(MapLoad, OnlyDirectFuncInstanceEntitiesWithAFileAreResolved) {
    vmf_document doc;
    // The class is taken from the first "classname" pair, so the later pair does not turn this
    // func_brush into an instance.
    doc.entities.push_back(vmf_entity_of("func_brush").add("classname", "func_instance").file("a.vmf"));
    doc.entities.push_back(vmf_entity_of("func_instance"));                     // no "file"
    doc.entities.push_back(vmf_entity_of("func_instance_parms").file("a.vmf")); // not exactly the class
    vmf_entity hidden = vmf_func_instance("a.vmf");
    hidden.hidden = true; // saved inside a "hidden" block: not built, not looked into
    doc.entities.push_back(hidden);
    // This entity sits one level down, inside a "group" block, and so is not a direct child of the
    // root.
    doc.extra =
        "group\n{\n\tentity\n\t{\n\t\t\"classname\" \"func_instance\"\n\t\t\"file\" \"a.vmf\"\n\t}\n}\n";
    write(at("level.vmf"), doc);
    // The file exists, so a reference followed by mistake would load it and leave an entry in the
    // table instead of failing quietly.
    write(at("a.vmf"), vmf_document{});
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(map->instances, nullptr);
    for (const vdf_node* e : entities(map->root)) EXPECT_EQ(e->xref_flags, 0);
}

TEST_F(MapLoad, MapPathWithoutSeparatorResolvesAgainstTheWorkingFolder) {
    write(at("level.vmf"), with_instances({"sub/a.vmf"}));
    write(at("sub/a.vmf"), vmf_document{});
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    auto [map, log] = load("level.vmf");
    // The working folder belongs to the whole process. It is put back before the first ASSERT,
    // because a failed ASSERT leaves the test at once and later tests would then run in this
    // folder.
    fs::current_path(before);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(instance_count(map.get()), 1u);
    // The resolved path stays relative, with neither the working folder nor "./" put in front.
    EXPECT_STREQ(map->instances[0].path, "sub/a.vmf");
    EXPECT_STREQ(last_pair_value(map->root), "level.vmf");
}

// Real instance files name their neighbours from the maps folder or the top map's folder, and
// not always in the letter case of the files on disk.
struct InstanceLookup : MapLoad {};

// Only the maps folder leads to the file: the containing folder would give
// content/maps/shared/shared/inner.vmf and the top map's folder
// content/maps/arena/shared/inner.vmf, and neither exists. Candidates that miss are not logged
// once a later one is found.
TEST_F(InstanceLookup, NestedReferenceFromTheMapsFolder) {
    write(at("content/maps/arena/level.vmf"), with_instances({"../shared/outer.vmf"}));
    write(at("content/maps/shared/outer.vmf"), with_instances({"shared/inner.vmf"}));
    write(at("content/maps/shared/inner.vmf"), vmf_document{});
    auto [map, log] = load(at("content/maps/arena/level.vmf"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(log.err, "");
    ASSERT_EQ(instance_count(map.get()), 2u);
    EXPECT_EQ(map->instances[1].path, at("content/maps/shared/inner.vmf"));
    EXPECT_EQ(entities(map->instances[0].root)[0]->xref_flags, VMF_XREF_INSTANCE);
}

// The containing folder would give instances/instances/inner.vmf, which is absent here, so the
// folder of level.vmf is what finds the file.
TEST_F(InstanceLookup, NestedReferenceFromTheTopMapsFolder) {
    write(at("level.vmf"), with_instances({"instances/outer.vmf"}));
    write(at("instances/outer.vmf"), with_instances({"instances/inner.vmf"}));
    write(at("instances/inner.vmf"), vmf_document{});
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(log.err, "");
    ASSERT_EQ(instance_count(map.get()), 2u);
    EXPECT_EQ(map->instances[1].path, at("instances/inner.vmf"));
    EXPECT_STREQ(last_pair_value(map->instances[1].root), at("instances/inner.vmf").c_str());
}

TEST_F(InstanceLookup, TheContainingFolderWinsOverTheOthers) {
    write(at("level.vmf"), with_instances({"instances/outer.vmf"}));
    write(at("instances/outer.vmf"), with_instances({"instances/inner.vmf"}));
    write(at("instances/inner.vmf"), vmf_document{});
    // Same set-up as the test before, except that the containing folder's candidate now exists too
    // and has to be preferred.
    write(at("instances/instances/inner.vmf"), vmf_document{});
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(instance_count(map.get()), 2u);
    EXPECT_EQ(map->instances[1].path, at("instances/instances/inner.vmf"));
}

TEST_F(InstanceLookup, LetterCaseAndBackslashesAreMatchedToTheFileOnDisk) {
    write(at("level.vmf"),
          with_instances({"Instances/DOOR.vmf", "instances/door.vmf", "instances\\Door.VMF"}));
    write(at("instances/door.vmf"), with_instances({"instances/Door.vmf"})); // itself, via the top folder
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(log.err, "");
    ASSERT_EQ(instance_count(map.get()), 1u);
    // Windows' file system finds the file under the first spelling itself.
    const std::string found = at(kCaseBlind ? "Instances/DOOR.vmf" : "instances/door.vmf");
    EXPECT_EQ(map->instances[0].path, found);
    EXPECT_STREQ(last_pair_value(map->instances[0].root), found.c_str());
    for (const vdf_node* e : entities(map->root)) {
        EXPECT_EQ(e->xref_flags, VMF_XREF_INSTANCE);
        EXPECT_EQ(e->xref_index, 0);
    }
}

TEST_F(InstanceLookup, FailureNamesTheFirstCandidateOnce) {
    write(at("level.vmf"), with_instances({"instances/outer.vmf"}));
    write(at("instances/outer.vmf"), with_instances({"instances/nowhere.vmf", "instances/nowhere.vmf"}));
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    // The report names the candidate in the containing folder, which is the first one tried, and
    // the second identical reference adds nothing.
    EXPECT_EQ(log.err, failed_line(at("instances/instances/nowhere.vmf")));
    for (const vdf_node* e : entities(map->instances[0].root)) EXPECT_EQ(e->xref_flags, 0);
}

TEST_F(InstanceLookup, PathsThatDoNotFitAreRefused) {
    // 600 characters: more than a 512-byte path buffer holds, even though the system could open it.
    const std::string deep =
        std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(190, 'c');
    // The file really exists, with each folder name at 200 characters or less, so the length of
    // the whole path is the only reason left to refuse it.
    write(at(deep + "/x.vmf"), vmf_document{});
    write(at("level.vmf"), with_instances({deep + "/x.vmf"}));
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    // The limit of 511 bytes leaves one byte of the 512 for the terminator. The path is reported
    // in full, not cut to the buffer.
    EXPECT_EQ(log.err, failed_line(at(deep + "/x.vmf"), "the path is longer than 511 bytes"));
    EXPECT_EQ(entities(map->root)[0]->xref_flags, 0);
}

TEST_F(InstanceLookup, AFolderNamedLikeTheFileIsNotAnInstance) {
    fs::create_directories(dir.path / "instances" / "door.vmf");
    write(at("level.vmf"), with_instances({"instances/door.vmf"}));
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    // The lookup passes over folders, so the reason is that there is no such file. Opening a
    // folder as the top map gives "Is a directory" instead.
    EXPECT_EQ(log.err, failed_line(at("instances/door.vmf")));
}

} // namespace
