// Loading a small library through the host's loader.
#include "common/process.hpp"
#include "core/qvl_core.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Loads a small library by its bare name, calls a function found in it and closes it, then checks
// how failed loads are reported. The loader's path starts at ext/, relative to the working
// directory, so each test first moves there with a guard, which saves the old directory before its
// constructor body changes it and restores it on scope exit.
struct cwd_guard {
    std::filesystem::path saved = std::filesystem::current_path();
    explicit cwd_guard(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~cwd_guard() { std::filesystem::current_path(saved); }
};

TEST(DynamicLibrary, LoadsFromExtFolderAndFindsSymbols) {
    cwd_guard cwd(QVL_TEST_LIB_DIR);
    testing::internal::CaptureStdout();
    void* lib = qvl_libopen("qvl_testlib");
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              qvl_test::info_line("Loading dynamic library (" + qvl_test::ext_file("qvl_testlib") + ")\n"));
    ASSERT_NE(lib, nullptr);
    using answer_fn = int32_t (*)();
    auto answer = reinterpret_cast<answer_fn>(qvl_get_proc(lib, "qvl_testlib_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(qvl_get_proc(lib, "qvl_ext_main"), nullptr);
    EXPECT_EQ(qvl_libclose(lib), 1);
}

TEST(DynamicLibrary, MissingLibraryAndOverlongName) {
    qvl_test::temp_dir dir("dynlib");
    // Declared after the temporary folder, so it is destroyed first: the process leaves the folder
    // before that is removed.
    cwd_guard cwd(dir.path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvl_libopen("no_such_library"), nullptr);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    qvl_liberr();
    const std::string err = testing::internal::GetCapturedStderr();
    // A prefix match, leaving whatever follows the first line open.
    EXPECT_EQ(err.rfind(qvl_test::error_line("Could not load that DLL (Windows unkown)\n"), 0), 0u);

    const std::string name(600, 'n');
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvl_libopen(name.c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("does not fit"), std::string::npos);
}

} // namespace
