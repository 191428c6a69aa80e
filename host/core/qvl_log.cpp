// Console log with level labels, coloured where colour shows, and the text progress bar.
#include "core/qvl_console.hpp"
#include "core/qvl_core.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kReset = "\x1b[0m";

// The label of one level, with and without its colour codes.
struct level_label {
    const char* coloured;
    const char* plain;
};
constexpr level_label kSuccess = {"\x1b[32msuccess\x1b[37m| \x1b[32m", "success| "};
constexpr level_label kInfo = {"\x1b[0m   info\x1b[37m| \x1b[0m", "   info| "};
constexpr level_label kWarn = {"\x1b[33m   warn\x1b[37m| \x1b[33m", "   warn| "};
constexpr level_label kError = {"\x1b[31m  error\x1b[37m| \x1b[31m", "  error| "};

// Set while a drawn bar has not ended its line (atomic: extensions may log from their threads).
std::atomic<bool> g_bar_open{false};

void log_to(FILE* stream, const level_label& label, const char* fmt, va_list args) {
    // A line logged while the bar is on screen would land at the end of the bar's line.
    if (g_bar_open.exchange(false, std::memory_order_relaxed) && isatty(STDOUT_FILENO)) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    const bool colour = qvl::stream_coloured(stream);
    std::fputs(colour ? label.coloured : label.plain, stream);
    std::vfprintf(stream, fmt, args);
    if (colour) std::fputs(kReset, stream);
}

constexpr int kTrack = 40;
constexpr const char* kTrain =
    "\xF0\x9F\x9A\x82\xF0\x9F\x9A\x83\xF0\x9F\x9A\x83\xF0\x9F\x9A\x83\xF0\x9F\x9A\x83";

void spaces(int n) {
    for (int i = 0; i < n; ++i) std::fputc(' ', stdout);
}

} // namespace

namespace qvl {

bool colour_wanted(bool terminal, const char* no_color, const char* qvl_color) {
    if (qvl_color && std::strcmp(qvl_color, "always") == 0) return true;
    if (qvl_color && std::strcmp(qvl_color, "never") == 0) return false;
    return terminal && (no_color == nullptr || no_color[0] == '\0');
}

bool stream_coloured(FILE* stream) {
    // Asked per line: the streams may be redirected while the process runs (tests capture them).
    return colour_wanted(isatty(fileno(stream)) == 1, std::getenv("NO_COLOR"), std::getenv("QVL_COLOR"));
}

} // namespace qvl

extern "C" {

const char* qvl_prog_msg = nullptr;

void log_success(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_to(stdout, kSuccess, fmt, args);
    va_end(args);
}

void log_info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_to(stdout, kInfo, fmt, args);
    va_end(args);
}

void log_warn(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_to(stdout, kWarn, fmt, args);
    va_end(args);
}

void log_error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_to(stderr, kError, fmt, args);
    va_end(args);
}

void qvl_prog_begin(const char* label) {
    qvl_prog_msg = label;
}

void qvl_prog_update(float progress) {
    // Both products are exact in double, so 0.29f (just below 0.29) shows 28%.
    const double x = progress;
    const double percent = x * 100.0;
    const double before = (1.0 - x) * kTrack;
    // Clamp before converting so that absurd progress values stay defined.
    const int pct = percent > 2e9 ? 2000000000 : percent < -2e9 ? -2000000000 : static_cast<int>(percent);
    const int n = before > 2e9 ? 2000000000 : before < -2e9 ? -2000000000 : static_cast<int>(before);
    std::printf("\r %s %d%% |", qvl_prog_msg ? qvl_prog_msg : "", pct);
    spaces(n);
    std::fputs(kTrain, stdout);
    spaces(kTrack - n);
    std::fputc('|', stdout);
    std::fflush(stdout);
    g_bar_open.store(true, std::memory_order_relaxed);
}

int32_t qvl_prog_wanted(void) {
    return isatty(STDOUT_FILENO) == 1 ? 1 : 0;
}

void qvl_prog_end(void) {
    std::printf("\r %s %d%% |", qvl_prog_msg ? qvl_prog_msg : "", 100);
    std::fputs(kTrain, stdout);
    spaces(kTrack);
    std::fputc('|', stdout);
    std::fflush(stdout);
    std::fputc('\n', stdout);
    g_bar_open.store(false, std::memory_order_relaxed);
}

} // extern "C"
