// The program offers its whole toolkit to extensions by name (the names its C headers declare),
// and the default extension binds the toolkit functions it calls from the program.
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Names in a file's symbol table: `which` is nm's selection ("--defined-only", "--undefined-only");
// the dynamic table unless `dynamic` is false.
std::set<std::string> symbols(const std::string& file, const char* which, bool dynamic = true) {
    const auto r =
        qvl_test::run_program("/usr/bin/nm", dynamic ? std::vector<std::string>{"-D", which, file}
                                                     : std::vector<std::string>{"-g", which, file});
    std::set<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        std::string name = line.substr(space + 1);
        if (const auto at = name.find('@'); at != std::string::npos)
            name.resize(at); // versioned runtime names
        names.insert(name);
    }
    return names;
}

// The C names the host's headers declare: every function and every extern object at file scope
// of each host/<folder>/*.h, read from the text (comments, preprocessor lines and braced bodies
// dropped, statements split at semicolons).
std::set<std::string> declared_names() {
    std::set<std::string> names;
    for (const auto& folder : fs::directory_iterator(fs::path(QVL_SOURCE_DIR) / "host")) {
        for (const auto& file : fs::directory_iterator(folder.path())) {
            if (file.path().extension() != ".h") continue;
            const std::string text = qvl_test::slurp(file.path());
            std::string code;
            int depth = 0;
            for (size_t i = 0; i < text.size(); ++i) {
                if (text.compare(i, 2, "/*") == 0) {
                    i = text.find("*/", i + 2) + 1;
                } else if (text.compare(i, 2, "//") == 0 ||
                           (text[i] == '#' && (i == 0 || text[i - 1] == '\n'))) {
                    while (i < text.size() && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
                    code += ' ';
                } else if (text[i] == '{') {
                    ++depth;
                } else if (text[i] == '}') {
                    --depth;
                } else if (depth == 0) {
                    code += text[i] == '\n' ? ' ' : text[i];
                }
            }
            std::istringstream statements(code);
            std::string s;
            while (std::getline(statements, s, ';')) {
                for (const char* macro : {"QVL_EXTERN_C_BEGIN", "QVL_EXTERN_C_END"})
                    for (size_t at; (at = s.find(macro)) != std::string::npos;)
                        s.erase(at, std::strlen(macro));
                const size_t start = s.find_first_not_of(' ');
                if (start == std::string::npos) continue;
                s = s.substr(start);
                if (s.starts_with("typedef") || s.starts_with("QVL_STATIC_ASSERT")) continue;
                const size_t paren = s.find('(');
                const bool object = s.starts_with("extern ");
                if (paren == std::string::npos && !object) continue;
                size_t end = paren != std::string::npos ? paren : s.find('[');
                if (end == std::string::npos) end = s.size();
                while (end > 0 && s[end - 1] == ' ') --end;
                size_t begin = end;
                while (begin > 0 &&
                       (std::isalnum(static_cast<unsigned char>(s[begin - 1])) || s[begin - 1] == '_'))
                    --begin;
                if (begin < end) names.insert(s.substr(begin, end - begin));
            }
        }
    }
    return names;
}

// The C names the host's own objects define (the program also exports what the C runtime, the
// entry point and, in sanitizer builds, the sanitizer runtime bring).
std::set<std::string> host_c_names() {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(QVL_BUILD_DIR) / "CMakeFiles")) {
        const std::string path = entry.path().generic_string();
        if (entry.path().extension() != ".o" || path.find("/host/") == std::string::npos ||
            path.find("/CMakeFiles/qvl_") == std::string::npos)
            continue;
        for (const std::string& name : symbols(path, "--defined-only", false))
            if (!name.starts_with('_') && name.find('.') == std::string::npos) names.insert(name);
    }
    return names;
}

TEST(Exports, TheProgramExportsExactlyTheNamesItsHeadersDeclare) {
    QVL_SKIP_ON_WINDOWS(
        "reads ELF symbol tables with nm; on Windows the extensions link Quorvel.exe's import library");
    const auto declared = declared_names();
    // The reading above must find the toolkit, or the comparison below proves nothing.
    for (const char* known : {"qvl_argp", "qvl_argc", "valve_fs_get_s", "fs_global", "qvl_msaa_8rook",
                              "qvl_draw", "qvl_write_txt", "vmf_api"})
        ASSERT_TRUE(declared.count(known)) << known << " was not read from the headers";

    const auto exported = symbols(QVL_BIN, "--defined-only");
    ASSERT_FALSE(exported.empty()) << "nm printed nothing for " << QVL_BIN;
    for (const std::string& name : declared) EXPECT_TRUE(exported.count(name)) << name << " is not exported";
    const auto defined = host_c_names();
    ASSERT_TRUE(defined.count("qvl_argp")) << "the host's objects were not found under " << QVL_BUILD_DIR;
    for (const std::string& name : defined)
        EXPECT_TRUE(declared.count(name)) << name << " has C linkage in the host but no header declares it";
}

TEST(Exports, DefaultExtensionOffersItsEntriesAndBindsTheHostsToolkit) {
    QVL_SKIP_ON_WINDOWS(
        "reads ELF symbol tables with nm; on Windows the extensions link Quorvel.exe's import library");
    const std::string ext = QVL_BUILD_DIR "/ext/qvl_substance.so";
    const auto offered = symbols(ext, "--defined-only");
    for (const char* name : {"qvl_ext_main", "qvl_ext_exit", "draw_buffers", "save_layers", "frag_gbuffer",
                             "frag_gbuffer_clear", "shader_gbuffer", "min_height", "remapping_range"}) {
        EXPECT_TRUE(offered.count(name)) << name << " is not exported by the extension";
    }
    const auto host = symbols(QVL_BIN, "--defined-only");
    std::set<std::string> from_host;
    for (const auto& name : symbols(ext, "--undefined-only")) {
        if (host.count(name)) from_host.insert(name);
    }
    // The whole-target steps stay for extensions that run them one by one (draw_buffers, save_layers);
    // the extension's own run draws in bands. The layer rules are the host's, shared with the radar
    // extension; the fit is qvl_layers_fit's loop with each layer's display list recorded on the way.
    for (const char* name :
         {"qvl_target_geometry", "qvl_rt_clear",       "qvl_rt_free",    "qvl_auto_fit",
          "qvl_layer_prepare",   "qvl_tool_filter",    "qvl_vmf_render", "vmf_load_models",
          "qvl_rt_save_c32f",    "qvl_rt_save_tga",    "log_warn",       "qvl_dl_create",
          "qvl_dl_vmf_bounds",   "qvl_dl_place_props", "qvl_dl_free",    "qvl_render_bands",
          "qvl_pfm_open",        "qvl_tga_open",       "qvl_band_save",  "qvl_image_close"}) {
        EXPECT_TRUE(from_host.count(name)) << "the extension does not bind " << name << " from the host";
    }
}

} // namespace
