// The files a run has written, kept for its closing summary.
#include "core/qvl_outputs.hpp"

#include "core/qvl_core.h"

#include <mutex>

namespace {

std::mutex g_lock; // extensions may write their files from several threads
std::vector<qvl::output_file> g_outputs;

} // namespace

namespace qvl {

void note_output(const char* path, bool empty) {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_outputs.push_back({path ? path : "", empty});
}

std::vector<output_file> outputs() {
    const std::lock_guard<std::mutex> hold(g_lock);
    return g_outputs;
}

void clear_outputs() {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_outputs.clear();
}

} // namespace qvl

extern "C" void qvl_note_output(const char* path, int32_t empty) {
    qvl::note_output(path, empty != 0);
}
