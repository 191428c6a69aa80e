// The program offers its whole toolkit to extensions by name, and the default extension binds the
// toolkit functions it calls from the program.
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> symbols(const std::string& file, const char* which) {
    const auto r = qvl_test::run_program("/usr/bin/nm", {"-D", which, file});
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

constexpr const char* kHostExports[] = {
    // command line, console, files, libraries, memory, run sequence
    "qvl_argp", "qvl_arg", "qvl_opt", "qvl_opt_arg", "qvl_long_opt", "qvl_long_opt_arg", "log_success",
    "log_info", "log_warn", "log_error", "qvl_prog_begin", "qvl_prog_update", "qvl_prog_end", "qvl_prog_msg",
    "qvl_prog_wanted", "fs_file_size", "fs_disk_open_read", "fs_disk_load_text", "qvl_asset_read",
    "qvl_asset_read_s", "qvl_textasset_read", "qvl_textasset_read_s", "qvl_findext", "qvl_findsep",
    "qvl_stripext", "qvl_downlvl", "qvl_filename", "qvl_path_is_abs", "qvl_comb_init", "qvl_comb",
    "qvl_libopen", "qvl_get_proc", "qvl_libclose", "qvl_liberr", "qvl_malloc", "qvl_calloc", "qvl_sb_raw",
    "qvl_sb_count", "qvl_sb_cap", "qvl_sb_use", "qvl_sb_inc", "qvl_sb_reserve", "qvl_sb_free", "qvl_sb_clear",
    "djb2", "qvl_write_txt",
    // KeyValues
    "vdf_next", "kv_get", "kv_iter", "vdf_str_to_int", "vdf_str_to_float", "vdf_str_to_double",
    "kv_parse_array", "kv_int_array", "kv_float_array", "kv_double_array", "kv_get_int", "kv_get_float",
    "vdf_create_node", "vdf_kv_append", "vdf_free_r", "vdf_newln", "vdf_endl", "vdf_line_control",
    "vdf_wait_endl", "vdf_parse_string", "vdf_parse_structure", "vdf_parse_begin_token",
    "vdf_parse_feedbuffer", "vdf_load_into", "vdf_open_file", "vdf_out_indent", "vdf_out", "vdf_save",
    "vdf_print",
    // game files and models
    "fs_set_gameinfo", "fs_exit", "fs_global", "vpk_free", "vpk_find", "valve_fs_get", "GetVertexData",
    "pVertexVTX", "pIndexVTX", "pStripVTX", "pStripGroupVTX", "pMeshVTX", "pLODVTX", "pModelVTX",
    "pBodyPartVTX", "vtx_count_indices", "studiomodel_pMesh", "mstudiobodyparts_pModel",
    "studiohdr_pBodypart", "mdl_free", "mdl_error", "mdl_from_find_files",
    // map scene
    "vmf_init", "vmf_free", "vmf_init_subvmf", "vmf_load_all_instances", "vmf_get_mdl", "vmf_class_is_prop",
    "vmf_populate_models", "vmf_index_models", "vmf_entity_transform", "vmf_visgroup_id",
    "vmf_visgroup_match", "vmf_load_models",
    // brush geometry
    "solidgen_ctx_init", "solidgen_ctx_reset", "solidgen_ctx_free", "solidgen_bounds", "vmf_addbisector",
    "vmf_clearbisectors", "vmf_ignore_mat", "vmf_clearignore", "mat_blacklisted", "face_add_indice",
    "vmf_api", "sort_coplanar", "solidgen_push", "solid_has_displacement", "solid_disp_tri",
    // rasterizer and writers
    "qvl_create_target", "qvl_update_subsamples", "qvl_rt_free", "qvl_rt_clear", "qvl_auto_fit", "qvl_msaa_1",
    "qvl_msaa_2x2", "qvl_msaa_2x2rgss", "qvl_msaa_8rook", "simple_raster", "qvl_draw", "qvl_vmf_render",
    "qvl_filter_update_from_strings", "qvl_32f_write", "qvl_tga_write", "qvl_write_filerr",
    "qvl_rt_save_c32f", "qvl_rt_save_tga",
    // banded rendering and band writers
    "qvl_target_geometry", "qvl_dl_create", "qvl_dl_free", "qvl_dl_draw", "qvl_dl_vmf", "qvl_render_bands",
    "qvl_set_threads", "qvl_pfm_open", "qvl_tga_open", "qvl_band_save", "qvl_image_close",
    // space
    "qvl_space_build", "qvl_space_free", "qvl_space_get_info", "qvl_space_fill", "qvl_space_fill_entities",
    "qvl_space_get_leak", "qvl_space_point_inside", "qvl_space_face_inside", "qvl_space_walk",
    "qvl_space_reach_floor", "qvl_space_floor_reached", "qvl_space_reach_bounds", "qvl_space_set_band",
    "qvl_space_cut", "qvl_space_clip", "qvl_space_triangle_inside", "qvl_dl_each", "vmf_ignore_prefix"};

TEST(Exports, EveryHostNameIsInTheProgramsDynamicSymbolTable) {
    const auto exported = symbols(QVL_BIN, "--defined-only");
    ASSERT_FALSE(exported.empty()) << "nm printed nothing for " << QVL_BIN;
    for (const char* name : kHostExports) EXPECT_TRUE(exported.count(name)) << name << " is not exported";
}

TEST(Exports, DefaultExtensionOffersItsEntriesAndBindsTheHostsToolkit) {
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
    // the extension's own run draws in bands.
    for (const char* name :
         {"qvl_target_geometry", "qvl_rt_clear", "qvl_rt_free", "qvl_auto_fit", "qvl_vmf_render",
          "qvl_filter_update_from_strings", "vmf_load_models", "qvl_rt_save_c32f", "qvl_rt_save_tga",
          "log_warn", "qvl_dl_create", "qvl_dl_vmf", "qvl_dl_free", "qvl_render_bands", "qvl_pfm_open",
          "qvl_tga_open", "qvl_band_save", "qvl_image_close"}) {
        EXPECT_TRUE(from_host.count(name)) << "the extension does not bind " << name << " from the host";
    }
}

} // namespace
