// The extension's -x keys after the help text (--extension=<name> --help).
#include "app/qvl_api.h"
#include "app/qvl_options.hpp"
#include "core/qvl_text.hpp"

#include <cstdio>
#include <string>

namespace qvl {

bool print_extension_keys(const char* extension) {
    // The help text is the output here; the loader's usual line would only be noise in it.
    const int32_t verbosity = qvl_verbosity();
    qvl_set_verbosity(-1);
    void* library = qvl_libopen(extension);
    qvl_set_verbosity(verbosity);
    if (!library) {
        qvl_liberr();
        return false;
    }
    auto* keys_of = reinterpret_cast<qvl_ext_keys_fn>(qvl_get_proc(library, "qvl_ext_keys"));
    const std::string name = printable(extension, kShownPath);
    int32_t count = 0;
    const qvl_ext_key* keys = keys_of ? keys_of(&count) : nullptr;
    if (!keys || count <= 0) {
        std::printf("The extension %s takes no -x options.\n", name.c_str());
    } else {
        std::printf("Options of the extension %s (-x key=value):\n", name.c_str());
        for (int32_t i = 0; i < count; ++i) {
            const qvl_ext_key& k = keys[i];
            const std::string option = std::string(k.key ? k.key : "") + "=" + (k.values ? k.values : "");
            std::printf("   -x %-27s %s", option.c_str(), k.meaning ? k.meaning : "");
            if (k.fallback && k.fallback[0]) std::printf(" (default: %s)", k.fallback);
            std::fputc('\n', stdout);
        }
    }
    qvl_libclose(library);
    return true;
}

} // namespace qvl
