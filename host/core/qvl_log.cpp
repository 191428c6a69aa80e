// Console log with coloured level labels, and the text progress bar.
#include "core/qvl_core.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr const char* kReset = "\x1b[0m";

void log_to(FILE* stream, const char* prefix, const char* fmt, va_list args) {
    std::fputs(prefix, stream);
    std::vfprintf(stream, fmt, args);
    std::fputs(kReset, stream);
}

constexpr int kTrack = 40;
constexpr const char* kTrain =
    "\xF0\x9F\x9A\x82\xF0\x9F\x9A\x83\xF0\x9F\x9A\x83\xF0\x9F\x9A\x83\xF0\x9F\x9A\x83";

void spaces(int n) {
    for (int i = 0; i < n; ++i) std::fputc(' ', stdout);
}

} // namespace

extern "C" {

const char* qvl_prog_msg = nullptr;

void log_success(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_to(stdout, "\x1b[32msuccess\x1b[37m| \x1b[32m", fmt, args);
    va_end(args);
}

void log_info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_to(stdout, "\x1b[0m   info\x1b[37m| \x1b[0m", fmt, args);
    va_end(args);
}

void log_warn(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_to(stdout, "\x1b[33m   warn\x1b[37m| \x1b[33m", fmt, args);
    va_end(args);
}

void log_error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_to(stderr, "\x1b[31m  error\x1b[37m| \x1b[31m", fmt, args);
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
}

void qvl_prog_end(void) {
    std::printf("\r %s %d%% |", qvl_prog_msg ? qvl_prog_msg : "", 100);
    std::fputs(kTrain, stdout);
    spaces(kTrack);
    std::fputc('|', stdout);
    std::fflush(stdout);
    std::fputc('\n', stdout);
}

} // extern "C"
