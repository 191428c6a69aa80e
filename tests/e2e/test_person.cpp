// The run as a person meets it, through the real program: interrupts, failed writes, the order and
// amount of the log, mistakes on the command line and what the help shows.
#include "common/process.hpp"
#include "common/terminal.hpp"
#include "fixtures/vmf_writer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

// What the Windows run of the suite cannot do, said by the tests it skips.
[[maybe_unused]] constexpr const char* kNoSignals =
    "signals; a Windows program takes Ctrl-C as a console event, and under Wine the tests have no console to "
    "send one";
[[maybe_unused]] constexpr const char* kNoPermissions = "a folder the user may not write (POSIX permissions)";

namespace fs = std::filesystem;
using namespace qvl_fixture;
using qvl_test::contains;
using qvl_test::error_line;
using qvl_test::info_line;
using qvl_test::run_program;
using qvl_test::warn_line;

// A sealed room 1024 units across with a wall in the visgroup "walls" and a spawn: enough for
// both extensions.
vmf_document small_map() {
    // Tests build on this map by position and count: the wall is pushed last, so
    // world_solids.back() is the wall, and the world holds seven solids in total, the number the
    // layer listing is compared with.
    vmf_document doc;
    doc.visgroups = {{"walls", 1, {}}};
    // Six boxes 16 units thick: floor, ceiling, the two walls across x at full length, then the
    // two across y. The last two run from x -496 to 496, so they fit between the other walls
    // without overlapping them.
    doc.world_solids = {
        vmf_box({-512, -512, -16}, {512, 512, 0}),  vmf_box({-512, -512, 256}, {512, 512, 272}),
        vmf_box({-512, -512, 0}, {-496, 512, 256}), vmf_box({496, -512, 0}, {512, 512, 256}),
        vmf_box({-496, -512, 0}, {496, -496, 256}), vmf_box({-496, 496, 0}, {496, 512, 256}),
    };
    // 512 units wide, 32 thick and 128 high, so it reaches half-way up to the ceiling at 256.
    vmf_solid wall = vmf_box({-256, 256, 0}, {256, 288, 128});
    // The number is the id given to "walls" above; the link goes by id, so a test that replaces
    // doc.visgroups has to keep id 1 or set these ids again.
    wall.visgroup_ids = {1};
    doc.world_solids.push_back(wall);
    doc.entities.push_back(vmf_entity_of("info_player_terrorist").origin({0, 0, 16}));
    return doc;
}

// Gives a test a folder of its own with small_map() written into it. The map's path is built from
// dir, so dir has to stay declared before map. The write is checked with EXPECT because ASSERT
// cannot be used in a constructor: a failed write marks the test as failed but lets it run on.
struct person_fixture {
    qvl_test::temp_dir dir{"person"};
    fs::path map;
    explicit person_fixture(const std::string& name = "small") {
        map = dir.path / (name + ".vmf");
        EXPECT_TRUE(small_map().write(map));
    }
    // Returns a prefix, not a file: the program adds endings to it, so out() + "_all.pfm" names
    // the image and out() + ".txt" the text. The default is the map's own base name.
    std::string out(const std::string& name = "small") const { return (dir.path / name).string(); }
};

// Every file in a folder (names), and the contents of the regular ones.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
    // Two of these maps compare equal when the same names hold the same bytes, which lets one
    // comparison show that nothing was added, removed or changed. A subfolder counts by its name
    // alone; changes inside it are not seen.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder))
        files[e.path().filename().string()] = e.is_regular_file() ? qvl_test::slurp(e.path()) : "(folder)";
    return files;
}

// Recognises an unfinished output by ".part-" in its name. It looks at the folder itself and not
// below it. Its callers all sit in blocks left out on Windows, hence the attribute.
[[maybe_unused]] bool has_temporary(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
        if (contains(e.path().filename().string(), ".part-")) return true;
    }
    return false;
}

// Both halves follow one pattern: record the folder, interrupt a run, then compare the exit
// status, the whole error stream and the folder. The equality of the folder covers leftover
// temporaries, damaged earlier files and half-made outputs at once.
TEST(Interrupt, EachSignalRemovesTheRunsTemporariesKeepsEarlierFilesAndSaysSoOnce) {
    QVL_SKIP_ON_WINDOWS(kNoSignals);
#ifndef _WIN32
    struct {
        int signal;
        const char* name;
    } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per signal, so what one case leaves behind cannot reach the next.
        person_fixture f;
        // Finished files of an earlier run under the same names, and a file of someone else's.
        qvl_test::write_file(f.out() + "_all.pfm", "earlier image");
        // A second earlier output, next to the image, so that the comparison also covers a file
        // that is not an image.
        qvl_test::write_file(f.out() + "_ext.bin", "earlier file");
        qvl_test::write_file(f.dir.path / "notes.txt", "someone's file");
        // Has to come after the three writes above, since this is the state both interrupted runs
        // must leave behind.
        const auto before = folder_contents(f.dir.path);
        // The complete expected error stream. It is compared for equality below, so a second copy
        // of the line or any other error fails the test.
        const std::string line =
            error_line(std::string("Interrupted (") + c.name + "): the run's unfinished files are removed\n");

        {
            SCOPED_TRACE("the host's own image writers, half-way through a large image");
            // Started without waiting, so the test can act while it draws. The large size with
            // multi-sampling keeps the run busy long enough for the signal to arrive before it
            // finishes.
            qvl_test::started_program run(
                QVL_BIN, {f.map.string(), "-r", "8192", "--multi-sample=8r", "-j", "2", "-o", f.out()});
            // The signal goes in once the run has its temporary files.
            for (int i = 0; i < 20000 && !has_temporary(f.dir.path); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(has_temporary(f.dir.path)) << "the run made no temporary file";
            kill(run.pid, c.signal);
            const auto r = run.wait();
            // A process killed by the signal would report it here. Zero together with the status
            // below means that the program caught the signal, cleaned up and exited by itself.
            EXPECT_EQ(r.signal, 0) << "the program ends itself";
            // The shell's convention: SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143,
            // SIGHUP is 1 and gives 129.
            EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(folder_contents(f.dir.path), before);
        }
        {
            SCOPED_TRACE("an extension writing through the host's exported writer");
            // The test sends nothing here: the number of the signal goes to the extension as its
            // option, and run_program waits for the end. The working folder is the one whose ext/
            // holds the test extensions.
            const auto r = run_program(QVL_BIN,
                                       {f.map.string(), "--extension=qvl_testext_interrupt", "-x",
                                        "signal=" + std::to_string(c.signal), "-o", f.out()},
                                       QVL_TEST_LIB_DIR);
            EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(folder_contents(f.dir.path), before);
        }
    }
#endif
}

// Compares the complete listing, so a change to the wording, the column widths or small_map() has
// to be carried over into the expected text.
TEST(Layers, ListLayersShowsVisgroupsWithNestingAndClassesThroughInstancesWithoutDrawing) {
    person_fixture f;
    // An instance file with a crate prop and a buy zone, placed twice.
    vmf_document house;
    // The buy zone has one solid and stands in a file that is placed twice, so its class is
    // expected with 2 entities and 2 solids.
    vmf_entity zone = vmf_entity_of("func_buyzone");
    zone.solids.push_back(vmf_box({0, 0, 0}, {64, 64, 64}));
    house.entities = {vmf_prop("prop_static", "models/crate.mdl"), zone};
    ASSERT_TRUE(house.write(f.dir.path / "instances" / "house.vmf"));
    vmf_document doc = small_map();
    // Replaces the groups of small_map(): "inner" is nested in "walls", and "props" is a second
    // top-level group that will hold an entity but no solid.
    doc.visgroups = {{"walls", 1, {{"inner", 3, {}}}}, {"props", 2, {}}};
    // The room's inner wall joins both the parent and the nested group, which is why each of their
    // two lines counts 1 solid.
    doc.world_solids.back().visgroup_ids = {1, 3};
    vmf_entity barrel = vmf_prop("prop_static", "models/barrel.mdl", {100, 0, 0});
    barrel.visgroup_ids = {2};
    doc.entities.push_back(barrel);
    doc.entities.push_back(vmf_func_instance("instances/house.vmf", {-200, 0, 0}));
    doc.entities.push_back(vmf_func_instance("instances/house.vmf", {200, 0, 0}));
    ASSERT_TRUE(doc.write(f.map));
    // Taken after the map was written again, so that this write does not count as a change made by
    // the run.
    const auto before = folder_contents(f.dir.path);

    // An output name is given although nothing is to be drawn, so the comparison of the folder at
    // the end would show files written under it.
    const auto r = run_program(QVL_BIN, {f.map.string(), "--list-layers", "-o", f.out()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The counts follow from the setup: prop_static is the barrel plus one crate from each of two
    // placements, 3 in all, and func_instance counts the two placements themselves. The world line
    // has the seven solids of small_map(); the solids of the two buy zones are listed under their
    // class.
    EXPECT_EQ(r.out,
              "Visgroups of " + f.map.string() +
                  " (a layer name draws that visgroup):\n"
                  "  walls                          1 solid, 0 entities, 0 props\n"
                  "    inner                        1 solid, 0 entities, 0 props\n"
                  "  props                          0 solids, 1 entity, 1 prop\n"
                  "  (nested visgroups are shown under their parent; only top-level ones are layers)\n"
                  "Entity classes, instances included (a layer name, or -e <class>, draws that class):\n"
                  "  func_buyzone                   2 solids, 2 entities, 0 props\n"
                  "  func_instance                  0 solids, 2 entities, 0 props\n"
                  "  info_player_terrorist          0 solids, 1 entity, 0 props\n"
                  "  prop_static                    0 solids, 3 entities, 3 props\n"
                  "World brushes of the map: 7 solids\n");
    EXPECT_EQ(folder_contents(f.dir.path), before) << "nothing drawn or written";
}

TEST(Layers, ANameThatMatchesNothingIsDrawnAndWarnedAboutWithTheClosestNames) {
    person_fixture f;
    // The cases cover a name that differs in case alone, a misspelt class, a misspelt name given
    // through -e, a name with nothing close enough to suggest, and two good names that must give
    // no warning.
    struct {
        std::vector<std::string> layers;
        std::string warning; // empty: none
    } cases[] = {
        {{"Walls"},
         "Layer 'Walls' matches no visgroup and no entity class of the map; closest: 'walls'; "
         "--list-layers lists them\n"},
        {{"info_player_terorist"},
         "Layer 'info_player_terorist' matches no visgroup and no entity class of the "
         "map; closest: 'info_player_terrorist'; --list-layers lists them\n"},
        {{"-e", "wals"},
         "Layer 'wals' matches no visgroup and no entity class of the map; closest: 'walls'; "
         "--list-layers lists them\n"},
        {{"zzzzzzzz"},
         "Layer 'zzzzzzzz' matches no visgroup and no entity class of the map; --list-layers lists "
         "them\n"},
        {{"walls", "-e", "info_player_terrorist"}, ""},
    };
    for (const auto& c : cases) {
        // The last argument is the layer's name in each case, also where -e stands before it:
        // {"-e", "wals"} gives "wals". The name of the expected image below relies on the same
        // order.
        SCOPED_TRACE(c.layers.back());
        std::vector<std::string> args = {f.map.string(), "-r", "32", "-o", f.out()};
        args.insert(args.end(), c.layers.begin(), c.layers.end());
        const auto r = run_program(QVL_BIN, args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.warning.empty()) {
            EXPECT_FALSE(contains(r.out, "matches no visgroup")) << r.out;
        } else {
            EXPECT_TRUE(contains(r.out, warn_line(c.warning))) << r.out;
            // Still its layer, as named.
            EXPECT_TRUE(fs::exists(f.out() + "_" + c.layers.back() + ".pfm"));
        }
    }
}

// Polls until `done` holds or `seconds` pass; whether it held.
template <typename F>
bool eventually(F&& done, double seconds) {
    // The steady clock does not jump when the system time is set, so the limit holds its length.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tried before the clock is read. It is therefore tested at least once, and
    // once more after the last sleep, before the function gives up.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Saves a file as editors do: a new file renamed over the old one.
void save_by_rename(const fs::path& path, const std::string& text) {
    // The new file is written in full first and lies in the same folder, so the rename stays on
    // one file system and the program cannot read a half-written map under the real name.
    qvl_test::write_file(path.string() + ".new", text);
    fs::rename(path.string() + ".new", path);
}

// One watching process lives through the whole test, and the blocks depend on their order: each
// expects one more "Wrote" line than the one before and compares against the image the previous
// block stored.
TEST(Watch, ASaveRendersAgainSoonASaveOfSeveralFilesOnceAFailedRunKeepsTheFilesAndCtrlCEndsIt) {
#if defined(QVL_SANITIZED)
    const double soon = 5.0; // instrumented builds run several times slower
#else
    const double soon = 0.5;
#endif
    person_fixture f;
    vmf_document house;
    house.world_solids.push_back(vmf_box({0, 0, 0}, {64, 64, 64}));
    ASSERT_TRUE(house.write(f.dir.path / "instances" / "house.vmf"));
    vmf_document doc = small_map();
    // Outside the room, whose ceiling covers what is inside it.
    doc.entities.push_back(vmf_func_instance("instances/house.vmf", {-800, 0, 0}));
    ASSERT_TRUE(doc.write(f.map));
    const std::string pfm = f.out() + "_all.pfm";

    // Error lines are looked for in out_path further down, so the error stream has to land in that
    // same file.
    qvl_test::started_program run(QVL_BIN, {f.map.string(), "--watch", "-r", "64", "-o", f.out()}, {}, {},
                                  true);
    // Reads the file again on every call, so each check, and each message of a failed one, sees
    // the log as it is then.
    const auto log = [&] { return qvl_test::lines_of(qvl_test::slurp(run.out_path)); };
    // The two files are the map and the instance it places. The wait is long because it also
    // covers start-up and the first render.
    ASSERT_TRUE(eventually([&] { return contains(log(), "Watching 2 files for saves"); }, 20)) << log();
    ASSERT_EQ(count_of(log(), "success| Wrote "), 1u) << log();
    std::string image = qvl_test::slurp(pfm);

    {
        SCOPED_TRACE("a saved change to the map");
        // Stands outside the room, where the ceiling does not hide it, so the new image must
        // differ from the first.
        doc.world_solids.push_back(vmf_box({600, 600, 0}, {700, 700, 64}));
        // Read before the save, so the measured time includes writing the file and the steps of
        // the polling.
        const auto saved = std::chrono::steady_clock::now();
        save_by_rename(f.map, doc.text());
        // Waits generously first and checks the strict limit afterwards, so a slow run is reported
        // with its time instead of as a missing change.
        ASSERT_TRUE(eventually([&] { return qvl_test::slurp(pfm) != image; }, 20)) << log();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - saved;
        EXPECT_LT(took.count(), soon) << "the outputs changed " << took.count() << " s after the save";
        // The image can change before the log has its closing line, so the run's end is awaited
        // before the image is stored for the next block.
        ASSERT_TRUE(eventually([&] { return count_of(log(), "success| Wrote ") == 2; }, 20)) << log();
        image = qvl_test::slurp(pfm);
    }
    {
        SCOPED_TRACE("an instance file and the map saved together: one run");
        // Stacks a second box on the house, raising its top from 64 to 128. The map is saved with
        // the same text as before, so the changed image has to come from the instance.
        house.world_solids.push_back(vmf_box({0, 0, 64}, {64, 64, 128}));
        // Written in place, while the map is replaced by a rename: the two saves reach the watcher
        // in different ways and must still lead to one run.
        qvl_test::write_file(f.dir.path / "instances" / "house.vmf", house.text());
        save_by_rename(f.map, doc.text());
        ASSERT_TRUE(eventually([&] { return count_of(log(), "success| Wrote ") == 3; }, 20)) << log();
        // Gives a wrongly started second run time to finish and log its line; without the pause
        // the count could be right merely because it was read too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(count_of(log(), "success| Wrote "), 3u) << log();
        EXPECT_NE(qvl_test::slurp(pfm), image);
        image = qvl_test::slurp(pfm);
    }
    {
        SCOPED_TRACE("a save that breaks the map");
        save_by_rename(f.map, "not a map\n");
        ASSERT_TRUE(
            eventually([&] { return contains(log(), "the files of the last good run are kept"); }, 20))
            << log();
        EXPECT_TRUE(contains(
            log(), error_line("'" + f.map.string() + "' is not a VMF map (no world or entity block)\n")))
            << log();
        // Still the image of the third run: the failed one must not have replaced or emptied it.
        EXPECT_EQ(qvl_test::slurp(pfm), image);
    }
#ifndef _WIN32 // no Ctrl-C to send to a Windows program without a console; the run is ended
    kill(run.pid, SIGINT);
    const auto r = run.wait();
    // 128 plus 2, the number of SIGINT, as for an interrupted run that does not watch.
    EXPECT_EQ(r.status, 130);
    EXPECT_TRUE(r.out.size() >= 2 &&
                r.out.rfind(error_line("Interrupted (SIGINT)"), std::string::npos) != std::string::npos)
        << r.out;
    EXPECT_FALSE(has_temporary(f.dir.path));
    // Runs after the first show their closing line, not the usual lines again.
    EXPECT_EQ(count_of(r.out, "output_path: '"), 1u) << r.out;
#endif
}

// The README's first commands, as a person copies them from a fresh clone: the radar of the
// example level as a PNG first, its geometry buffers second.
TEST(Readme, TheFirstCommandsDrawTheExampleRadarAsAPngThenTheGeometryBuffers) {
    const std::string readme = qvl_test::slurp(QVL_SOURCE_DIR "/README.md");
    std::vector<std::vector<std::string>> commands;
    // The search for commands starts at this heading, so examples higher up in the README are not
    // taken.
    size_t at = readme.find("## Quick start");
    ASSERT_NE(at, std::string::npos);
    while (commands.size() < 2) {
        // Matches a line indented by four spaces, as in a code block. The leading newline ties the
        // match to the start of a line.
        at = readme.find("\n    build/release/Quorvel examples/", at);
        ASSERT_NE(at, std::string::npos) << "fewer than two example commands in the quick start";
        std::string line;
        // Skips the newline that begins the match, so the text starts at the command itself.
        size_t end = at + 1;
        for (;;) {
            const size_t eol = readme.find('\n', end);
            std::string part = readme.substr(end, eol - end);
            end = eol + 1;
            // A backslash at the end of a line continues the command, as in a shell. It is dropped
            // and the next line is joined with a space, so "a \" followed by "b" becomes words a
            // and b.
            const bool more = !part.empty() && part.back() == '\\';
            if (more) part.pop_back();
            line += part + " ";
            if (!more) break;
        }
        // The search goes on behind the newline that ends this command, and the pattern needs a
        // newline of its own, so at least one other line has to stand between two commands.
        at = end;
        std::vector<std::string> words;
        // Splits at spaces and skips the empty words that indentation and runs of spaces would
        // give. Each joined part ended with a space, so find succeeds for every word, the last one
        // included. Quotes have no meaning here, so the commands must do without them.
        for (size_t w = 0; w < line.size();) {
            const size_t space = line.find(' ', w);
            if (space != w) words.push_back(line.substr(w, space - w));
            w = space + 1;
        }
        commands.push_back(words);
    }
    qvl_test::temp_dir out("readme");
    // Takes the words by value, so the changes for this run leave the parsed commands as they
    // were.
    const auto run = [&](std::vector<std::string> words) {
        // The build folder of this test run stands for build/release, the output goes to a folder
        // of the test's own under the name as written; everything else is as written.
        for (std::string& w : words) {
            // 14 is the length of "build/release/", so "build/release/Quorvel" keeps "Quorvel" and
            // gets the real build folder in front.
            if (w.rfind("build/release/", 0) == 0) w = std::string(QVL_BUILD_DIR "/") + w.substr(14);
        }
        // Stops one short of the end because the word after "-o" is the one replaced. Of the
        // output path just the file name is kept, which moves the result out of the source tree.
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "-o") words[i + 1] = (out.path / fs::path(words[i + 1]).filename()).string();
        }
        const std::string program = words.front();
        words.erase(words.begin());
        // Runs in the source folder because the README's paths, such as examples/, are relative to
        // a clone.
        return run_program(program, words, QVL_SOURCE_DIR);
    };
    const auto radar = run(commands[0]);
    EXPECT_EQ(radar.status, 0) << radar.out << radar.err;
    // The eight bytes that open every PNG file, so the check looks at the format and not merely at
    // the name.
    EXPECT_EQ(qvl_test::slurp(out.path / "qvl_example_radar.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    const std::string radar_text = qvl_test::slurp(out.path / "qvl_example.txt");
    EXPECT_NE(radar_text.find("CTSpawn_x"), std::string::npos) << radar_text;
    // Has to follow the radar's run into the same folder, since the last check compares the text
    // from before and after this command.
    const auto gbuffer = run(commands[1]);
    EXPECT_EQ(gbuffer.status, 0) << gbuffer.out << gbuffer.err;
    EXPECT_TRUE(fs::exists(out.path / "qvl_example_gbuffers_all.pfm"));
    EXPECT_TRUE(fs::exists(out.path / "qvl_example_gbuffers_all.tga"));
    EXPECT_EQ(qvl_test::slurp(out.path / "qvl_example.txt"), radar_text) << "the radar's text is kept";
}

TEST(Interrupt, CtrlCOnTheTerminalEndsTheBarsLineAndLeavesNoTemporary) {
    QVL_SKIP_WITHOUT_TERMINAL();
#ifndef _WIN32
    person_fixture f;
    qvl_test::terminal_session session(
        QVL_BIN, {f.map.string(), "-r", "8192", "--multi-sample=8r", "-j", "2", "-o", f.out()});
    ASSERT_GT(session.pid, 0);
    // The bar proves that drawing has begun. A key sent earlier could arrive before there was a
    // bar's line to end.
    ASSERT_TRUE(session.read_until("\r Drawing ", 60)) << session.output;
    // The byte that Ctrl-C produces. No signal is sent from here: the terminal turns the key into
    // SIGINT, as it does for a person.
    session.type("\x03");
    EXPECT_EQ(session.wait(), 130) << session.output;
    // The line after the bar (and the terminal's own echo of the key) starts on a line of its own.
    const size_t at = session.output.find("\x1b[31m  error\x1b[37m| \x1b[31mInterrupted (SIGINT): the run's "
                                          "unfinished files are removed");
    ASSERT_NE(at, std::string::npos) << session.output;
    EXPECT_LT(session.output.find("\r Drawing "), at);
    // A terminal turns a newline into "\r\n", so these two characters directly before the message
    // show that it does not continue the bar's line.
    EXPECT_EQ(session.output.substr(at - 2, 2), "\r\n") << session.output;
    EXPECT_FALSE(has_temporary(f.dir.path));
    // No earlier run wrote here, so a file under the final name could only be an unfinished image.
    EXPECT_FALSE(fs::exists(f.out() + "_all.pfm"));
#endif
}

TEST(Watch, NothingThatCanBeWatchedEndsTheWatchInsteadOfWaitingForEver) {
    qvl_test::temp_dir dir("person_nowatch");
    // Neither the map nor its folder exists, so there is nothing to wait on. run_program returns
    // when the program ends, so a watch that kept waiting would show as a hanging test.
    const auto r = run_program(QVL_BIN, {(dir.path / "gone" / "map.vmf").string(), "--watch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, error_line("Nothing to watch: no file of the run can be watched\n")))
        << r.err;
}

// Runs the program as a user who cannot write the folder (root writes everywhere, so as root the
// run takes the unprivileged user's identity).
[[maybe_unused]] qvl_test::run_result run_unprivileged(const std::vector<std::string>& args) {
#ifdef _WIN32
    return run_program(QVL_BIN, args);
#else
    if (geteuid() != 0) return run_program(QVL_BIN, args);
    // Clears the extra groups as well, since a group kept from root could still open a folder.
    // Callers running as root check beforehand that setpriv exists.
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", QVL_BIN};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/setpriv", all);
#endif
}

TEST(FailedWrites, EachFileSaysWhyOnceWithTheSystemsReason) {
    QVL_SKIP_ON_WINDOWS(kNoPermissions);
#ifndef _WIN32
    if (geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    person_fixture f;
    const fs::path locked = f.dir.path / "locked";
    fs::create_directories(locked);
    fs::permissions(f.dir.path, fs::perms::all, fs::perm_options::add); // the other user reaches it
    // Everyone may list and enter the folder and no one may write, its owner included, so the test
    // also works when it runs as an ordinary user who owns the folder.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
    struct {
        std::vector<std::string> extension;
        std::vector<std::string> files;
    } cases[] = {
        {{}, {"_all.pfm", "_all.tga", ".txt"}},
        {{"--extension=qvl_radar", "-r", "64"}, {"_radar.png", "_radar.dds", ".txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files[0]);
        std::vector<std::string> args = {f.map.string(), "-r", "32", "-o", (locked / "small").string()};
        args.insert(args.end(), c.extension.begin(), c.extension.end());
        const auto r = run_unprivileged(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::string expected;
        // Builds the whole error stream, one line per file in the order in which the files are
        // written. Equality then rules out repeats, extra errors and another order.
        for (const auto& file : c.files)
            expected += error_line("File write error (Permission denied): '" + (locked / "small").string() +
                                   file + "'\n");
        EXPECT_EQ(r.err, expected);
        // Also rules out a temporary left behind by the failed writes.
        EXPECT_TRUE(fs::is_empty(locked));
    }
#endif
}

TEST(Log, RedirectedToOneFileTheLinesKeepTheirOrder) {
    person_fixture f;
    // A folder where the radar text goes: its error comes after the info lines of the run and
    // before nothing else.
    fs::create_directories(f.out() + ".txt");
    // Both streams go to one file, so the positions of lines in the text tell the order in which
    // they were written.
    const auto r = qvl_test::run_program_shared_log(QVL_BIN, {f.map.string(), "-r", "32", "-o", f.out()});
    EXPECT_EQ(r.status, 1) << r.out;
    const size_t loading = r.out.find(info_line("Loading dynamic library"));
    const size_t error = r.out.find(error_line("File write error (Is a directory): '" + f.out() + ".txt'\n"));
    ASSERT_NE(loading, std::string::npos) << r.out;
    ASSERT_NE(error, std::string::npos) << r.out;
    EXPECT_LT(r.out.find(info_line("output_path:")), loading) << r.out;
    EXPECT_LT(loading, error) << r.out;
    // The first write error in the log is the one about the text, so no image failed before it.
    EXPECT_EQ(r.out.find(error_line("File write error")), error) << r.out;
}

TEST(Log, QuietShowsOnlyWarningsAndErrorsAndVerboseAddsTheSteps) {
    person_fixture f;
    // Lines a normal run shows and a quiet one leaves out; the steps below appear with --verbose
    // alone.
    const std::vector<std::string> specified = {"output_path: '", "vmf_name: 'small'", "Indexing all models",
                                                "Loading dynamic library"};
    const std::vector<std::string> steps = {"Drawing in bands of", "qvl_radar: the level's space filled",
                                            "qvl_radar: default section drawn"};
    struct {
        std::vector<std::string> options;
        bool usual;
        bool detail;
    } cases[] = {
        {{}, true, false},
        {{"--verbose"}, true, true},
        {{"-q"}, false, false},
        {{"--quiet"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
        std::vector<std::string> args = {f.map.string(), "-r", "64", "--extension=qvl_radar", "-o", f.out()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = run_program(QVL_BIN, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Comparing with the flag checks both directions: the line has to be there where the case
        // expects it and absent where it does not.
        for (const auto& line : specified) EXPECT_EQ(contains(r.out, line), c.usual) << line << "\n" << r.out;
        EXPECT_EQ(contains(r.out, "success| Wrote "), c.usual) << r.out;
        for (const auto& line : steps) EXPECT_EQ(contains(r.out, line), c.detail) << line << "\n" << r.out;
        if (!c.usual) {
            EXPECT_EQ(r.out + r.err, "") << "a clean quiet run prints nothing";
        }
    }
    // Quiet still warns, and on a terminal draws no bar.
    const auto warned = run_program(QVL_BIN, {f.map.string(), "-r", "32", "-q", "nothing", "-o", f.out()});
    EXPECT_EQ(warned.status, 0);
    EXPECT_EQ(warned.out.rfind(warn_line("layer 'nothing' holds no geometry\n")) != std::string::npos, true)
        << warned.out;
#ifndef _WIN32 // no pseudo-terminal for a Windows program
    // An empty output on a terminal rules out the bar and also stray colour or cursor codes.
    const auto tty = qvl_test::run_on_terminal(QVL_BIN, {f.map.string(), "-r", "32", "-q", "-o", f.out()});
    EXPECT_EQ(tty.status, 0);
    EXPECT_EQ(tty.output, "");
#endif
}

// Lines of a log, each counted.
std::map<std::string, int> line_counts(const std::string& log) {
    std::map<std::string, int> counts;
    size_t at = 0;
    while (at < log.size()) {
        // Without a closing newline end is npos, and substr then takes the rest, so the last line
        // still counts. A closing newline adds no empty line: "a\nb\na\n" gives a 2 and b 1.
        const size_t end = log.find('\n', at);
        ++counts[log.substr(at, end - at)];
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return counts;
}

TEST(Mistakes, AWrongGameIsOneLineAndAFileThatIsNoGameinfoAFew) {
    person_fixture f;
    vmf_document doc = small_map();
    // Forty different names, m0 to m39, so the summary's count, its first name and the last name
    // of the verbose list can each be checked.
    for (int i = 0; i < 40; ++i)
        doc.entities.push_back(
            vmf_prop("prop_static", "models/other/m" + std::to_string(i) + ".mdl", {0, 0, 0}));
    ASSERT_TRUE(doc.write(f.map));
    // Another game: a real gameinfo.txt whose folders hold none of the map's models.
    const fs::path game = f.dir.path / "othergame";
    // The file is well formed and its one search path is its own folder, which holds no models.
    // The warnings therefore come from missing models and not from a faulty file.
    qvl_test::write_file(game / "gameinfo.txt",
                         "\"GameInfo\"\n{\n\tFileSystem\n\t{\n\t\tSearchPaths\n\t\t{\n\t\t\tgame\t"
                         "|gameinfo_path|.\n\t\t}\n\t}\n}\n");
    const std::string gameinfo = (game / "gameinfo.txt").string();
    // The part that the short and the verbose warning share. It stops after the first model's name
    // because the two go on differently: one points to --verbose, the other just closes the
    // bracket.
    const std::string summary = "40 of 40 prop models not loaded from the search paths of '" + gameinfo +
                                "' (first: models/other/m0.mdl";
    auto r = run_program(QVL_BIN, {f.map.string(), "-r", "32", "-g", gameinfo, "-o", f.out()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        contains(r.out, warn_line(summary + "; --verbose lists them); is -g the gameinfo.txt of the game "
                                            "the map was made for?\n")))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Failed to load model")) << r.out;
    r = run_program(QVL_BIN, {f.map.string(), "-r", "32", "-g", gameinfo, "--verbose", "-o", f.out()});
    // The last of the forty names, so the verbose list has not been cut short.
    EXPECT_TRUE(contains(r.out, warn_line("Failed to load model: models/other/m39.mdl\n"))) << r.out;
    EXPECT_TRUE(contains(r.out, warn_line(summary + ")"))) << r.out;

    // A file that is no gameinfo.txt at all: the parser's first complaint with its line, one line
    // naming the file, one for the models, each once.
    const std::string readme = QVL_SOURCE_DIR "/README.md";
    r = run_program(QVL_BIN, {f.map.string(), "-r", "32", "-g", readme, "-o", f.out()});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto errors = line_counts(r.err);
    // Counts different lines, so a repeated error would not show here; the loop at the end catches
    // that by asking for a count of 1.
    EXPECT_EQ(errors.size(), 2u) << r.err;
    EXPECT_TRUE(contains(r.err, "(Line: ")) << r.err;
    EXPECT_TRUE(contains(r.err, error_line("'" + readme +
                                           "' is not a game's gameinfo.txt (it has no GameInfo block with a "
                                           "FileSystem block); stock models will not load\n")))
        << r.err;
    EXPECT_TRUE(contains(r.out, warn_line("40 prop models not loaded: -g names no game's gameinfo.txt\n")))
        << r.out;
    for (const auto& [line, n] : line_counts(r.out + r.err)) EXPECT_EQ(n, 1) << line;
}

TEST(Mistakes, OutputNamesAndFoldersThatCannotTakeTheFiles) {
    person_fixture f;
    const fs::path out = f.dir.path / "out";
    fs::create_directories(out);
    // With and without a closing slash: the message repeats the name as given, while its
    // suggestion is the same for both.
    for (const std::string& given : {out.string(), out.string() + "/"}) {
        SCOPED_TRACE(given);
        const auto r = run_program(QVL_BIN, {f.map.string(), "-r", "32", "-o", given});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, error_line("Unusable output name '" + given +
                                    "': it names a folder; add the name the files begin with, such as '" +
                                    out.string() + "/small'\n"));
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::is_empty(out));
    // The file that would appear beside the folder if its name were taken as a plain prefix.
    EXPECT_FALSE(fs::exists(f.dir.path / "out_all.pfm"));

    // Without -o the files go beside the map; a folder the user cannot write stops the run first.
    QVL_SKIP_ON_WINDOWS(kNoPermissions);
#ifndef _WIN32
    if (geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    const fs::path system = f.dir.path / "system";
    fs::create_directories(system);
    fs::copy_file(f.map, system / "small.vmf");
    fs::permissions(f.dir.path, fs::perms::all, fs::perm_options::add);
    fs::permissions(system, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                fs::perms::group_read | fs::perms::group_exec);
    const auto r = run_unprivileged({(system / "small.vmf").string(), "-r", "32"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_line("Cannot write the map's folder '" + system.string() +
                                "/' (Permission denied); give an output name with -o, such as -o small\n"));
    EXPECT_FALSE(contains(r.out, "Loading dynamic library")) << "stopped before drawing:\n" << r.out;
#endif
}

TEST(Mistakes, ValuesThatMakeNoPictureNameTheValue) {
    person_fixture f;
    // An entry that ends in a newline checks its message to the end of the line; the second one
    // checks just the beginning.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        // The map is 1024 units across: a padding of -512 or less leaves nothing.
        {{"--padding=-2000"},
         "Unusable --padding=-2000: the fitted square has no area (what is drawn is 1024 units across, so "
         "the "
         "padding must be above -512)\n"},
        {{"--padding=-512", "--extension=qvl_radar", "-r", "64"}, "Unusable --padding=-512"},
        {{"--min=100", "--max=50"}, "Unusable height range: --min=100 is above --max=50\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {f.map.string(), "-r", "32", "-o", f.out()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_program(QVL_BIN, args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        // The status is 2 for values that cannot be used, unlike the 1 that failed loads and
        // writes give elsewhere in these tests.
        EXPECT_TRUE(contains(r.err, error_line(c.err))) << r.err;
        EXPECT_FALSE(contains(r.out, "Wrote ")) << r.out;
        for (const char* file : {"_all.pfm", "_radar.png", ".txt"}) EXPECT_FALSE(fs::exists(f.out() + file));
    }
    // The padding may shrink the square as long as something is left.
    const auto shrunk = run_program(QVL_BIN, {f.map.string(), "-r", "32", "--padding=-500", "-o", f.out()});
    EXPECT_EQ(shrunk.status, 0) << shrunk.err;
}

// The loader's reason for a file that is no library.
#ifdef _WIN32
constexpr const char* kNotALibrary = ": "; // the system's message, in the system's language
#else
constexpr const char* kNotALibrary = ": file too short\n";
#endif

TEST(Mistakes, AnExtensionThatCannotBeLoadedSaysWhereItWasLookedForAndWhy) {
    person_fixture f;
    // A folder without an ext/ of its own, so the first run finds nothing there and the second
    // finds just the file written below.
    qvl_test::temp_dir cwd("person_ext");
    const auto missing =
        run_program(QVL_BIN, {f.map.string(), "--extension=nowhere", "-o", f.out()}, cwd.path);
    EXPECT_EQ(missing.status, 1);
    // The expected text breaks off after the first place, because the further places tried depend
    // on where the program lies.
    EXPECT_TRUE(contains(missing.err,
                         error_line("Could not load that DLL (Windows unkown)\n") +
                             error_line("No such file: tried '" + qvl_test::ext_file("nowhere") + "', '")))
        << missing.err;
    // A file that is there but is no library: the loader's own reason, naming it.
    qvl_test::write_file(cwd.path / qvl_test::ext_file("broken"), "not a library");
    const auto broken = run_program(QVL_BIN, {f.map.string(), "--extension=broken", "-o", f.out()}, cwd.path);
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(contains(broken.err, error_line("Could not load that DLL (Windows unkown)\n") +
                                         error_line(qvl_test::ext_file("broken") + kNotALibrary)))
        << broken.err;
}

TEST(Help, SpellsItsOptionsAndListsTheExtensionsKeys) {
    // Kept for the whole test: the later runs must begin with exactly this text, and what follows
    // it is the extension's part.
    const auto plain = run_program(QVL_BIN, {"--help"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(contains(plain.out, "Minimum height to render\n")) << plain.out;
    EXPECT_TRUE(contains(plain.out, "Maximum height to render\n")) << plain.out;
    for (const char* option : {"--list-layers", "--watch", "-q --quiet", "--verbose"})
        EXPECT_TRUE(contains(plain.out, option)) << option;
    EXPECT_FALSE(contains(plain.out, "Options of the extension")) << plain.out;

    // Wherever --extension stands, its keys follow, each with its values and default.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--extension=qvl_radar", "--help"},
                                                 std::vector<std::string>{"-h", "--extension=qvl_radar"}}) {
        const auto r = run_program(QVL_BIN, args);
        EXPECT_EQ(r.status, 0);
        // rfind with position 0 looks at the very start and nowhere else, so this asks whether the
        // output begins with the plain help.
        EXPECT_EQ(r.out.rfind(plain.out, 0), 0u) << "the help text comes first";
        const std::string keys = r.out.substr(plain.out.size());
        EXPECT_TRUE(contains(keys, "Options of the extension qvl_radar (-x key=value):\n")) << keys;
        EXPECT_TRUE(contains(keys, "   -x reach=on|off|strict ")) << keys;
        EXPECT_TRUE(contains(keys, "(default: on)\n")) << keys;
        EXPECT_TRUE(contains(keys, "   -x sections=Z1,Z2,...|auto ")) << keys;
        EXPECT_TRUE(contains(keys, "   -x skybox=keep|leave ")) << keys;
        EXPECT_EQ(r.err, "");
    }
    const auto none = run_program(QVL_BIN, {"--extension=qvl_substance", "--help"});
    EXPECT_TRUE(contains(none.out, "The extension qvl_substance takes no -x options.\n")) << none.out;
    // An extension that cannot be loaded gets the help text, the loader's reason and status 1.
    const auto missing = run_program(QVL_BIN, {"--extension=missing", "--help"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out.rfind(plain.out, 0), 0u) << missing.out;
    EXPECT_TRUE(contains(missing.err, qvl_test::ext_file("missing"))) << missing.err;
}

// Folders and names in any script (a designer's own language, an accented user name): the map, its
// instance and the output are found and written under their names, and the log shows them.
TEST(Paths, NamesOutsideAsciiAreReadAndWrittenAsTheyAre) {
    qvl_test::temp_dir dir("paths");
    const std::string folder = "Karten \xc3\xbc \xd0\xba\xd0\xb0\xd1\x80\xd1\x82\xd1\x8b"; // "Karten ü карты"
    // Going through u8string tells the path that the bytes are UTF-8. A plain string would be read
    // in the system's own narrow encoding, which on Windows can be another one.
    const fs::path maps = dir.path / fs::path(std::u8string(folder.begin(), folder.end()));
    std::error_code ec;
    // Takes an error code instead of throwing, so a system that refuses the name leads to a
    // skipped test and not to a failed one.
    fs::create_directories(maps / "instances", ec);
    if (ec)
        GTEST_SKIP() << "this system cannot hold such a name here (" << ec.message()
                     << "; Wine takes a UTF-8 locale)";
    vmf_document part;
    part.world_solids.push_back(vmf_box({0, 0, 0}, {64, 64, 64}));
    ASSERT_TRUE(part.write(maps / "instances" / fs::path(u8"d\u00e9cor.vmf")));
    vmf_document doc = small_map();
    // The literal is split after the accented letter because a hex escape takes in as many hex
    // digits as follow, and the "c" of "cor" is one.
    doc.entities.push_back(vmf_func_instance("instances/d\xc3\xa9"
                                             "cor.vmf",
                                             {512, 512, 0}));
    ASSERT_TRUE(doc.write(maps / fs::path(u8"\u00e9t\u00e9.vmf")));
    const std::string map = qvl::fs_text(maps / fs::path(u8"\u00e9t\u00e9.vmf"));
    for (const char* extension : {"qvl_substance", "qvl_radar"}) {
        SCOPED_TRACE(extension);
        // Without -o the files go beside the map, so the output names carry the accented folder
        // and map name too.
        const auto r = run_program(QVL_BIN, {map, std::string("--extension=") + extension, "-r", "64"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(contains(r.err, "instance")) << r.err;
        EXPECT_TRUE(contains(r.out, "\xc3\xa9t\xc3\xa9")) << r.out;
        EXPECT_TRUE(fs::exists(maps / fs::path(u8"\u00e9t\u00e9.txt")));
    }
    // One image from each extension: the loop runs both on the same map, and their endings differ.
    EXPECT_TRUE(fs::exists(maps / fs::path(u8"\u00e9t\u00e9_all.pfm")));
    EXPECT_TRUE(fs::exists(maps / fs::path(u8"\u00e9t\u00e9_radar.png")));
}

TEST(Console, EscapeBytesFromTheCommandLineAreShownEscaped) {
    person_fixture f;
    const std::string red = "\x1b[31m";
    // Four ways for such bytes to reach the log: the output name, an extension's option, a map
    // that does not exist and the name of an extension.
    struct {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{f.map.string(), "-o", f.out("x" + red + "y")}, "x\\x1b[31my"},
        {{f.map.string(), "--extension=qvl_radar", "-x", "reach=" + red}, "'reach=\\x1b[31m' is not usable"},
        {{(f.dir.path / ("gone" + red + ".vmf")).string()}, "gone\\x1b[31m.vmf"},
        {{f.map.string(), "--extension=no" + red}, qvl_test::ext_file("no\\x1b[31m")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto r = run_program(QVL_BIN, c.args);
        // No escape byte may appear anywhere, which includes colours of the program's own. The
        // status is left unchecked because the cases are there for their messages, and several of
        // them are meant to fail.
        EXPECT_FALSE(contains(r.out + r.err, "\x1b")) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, c.shown)) << r.out << r.err;
    }
}

} // namespace
