// The registry of the run's temporary files (see qvl_temp_files.hpp).
#include "core/qvl_temp_files.hpp"

#include <cstdio>
#include <mutex>
#include <unordered_set>

namespace {

std::mutex g_lock;
std::unordered_set<std::string>* g_files = nullptr; // never freed: the interrupt path may run at exit

std::unordered_set<std::string>& files() {
    if (!g_files) g_files = new std::unordered_set<std::string>();
    return *g_files;
}

} // namespace

namespace qvl {

bool temp_create(const std::string& temp, const std::function<bool()>& create) {
    const std::lock_guard<std::mutex> hold(g_lock);
    files(); // allocated before the file exists, so recording it cannot fail half-way
    if (!create()) return false;
    files().insert(temp);
    return true;
}

void temp_finish(const std::string& temp, const std::function<void()>& finish) {
    const std::lock_guard<std::mutex> hold(g_lock);
    finish();
    files().erase(temp);
}

void temp_remove_all() {
    g_lock.lock(); // held until the process ends
    for (const std::string& temp : files()) std::remove(temp.c_str());
    files().clear();
}

size_t temp_count() {
    const std::lock_guard<std::mutex> hold(g_lock);
    return files().size();
}

} // namespace qvl
