// An extension that hands the default extension a record of a newer interface version, as a
// newer host would.
#include "app/qvl_api.h"

namespace {
void* g_library = nullptr;
qvl_ext_main_fn g_main = nullptr;
qvl_ext_exit_fn g_exit = nullptr;
} // namespace

extern "C" int32_t qvl_ext_main(qvl_api* api) {
    g_library = qvl_libopen("qvl_substance");
    if (!g_library) return 1;
    g_main = reinterpret_cast<qvl_ext_main_fn>(qvl_get_proc(g_library, "qvl_ext_main"));
    g_exit = reinterpret_cast<qvl_ext_exit_fn>(qvl_get_proc(g_library, "qvl_ext_exit"));
    if (!g_main || !g_exit) return 1;
    api->api_version = 2;
    return g_main(api);
}

extern "C" void qvl_ext_exit(qvl_api* api) {
    if (g_exit) g_exit(api);
    if (g_library) qvl_libclose(g_library);
}
