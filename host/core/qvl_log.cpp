// Console log with level labels, coloured where colour shows, and the text progress bar.
#include "core/qvl_console.hpp"
#include "core/qvl_core.h"
#include "core/qvl_platform.hpp"
#include "core/qvl_text.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// Set while a drawn bar has not ended its line. The bar's drawing with the setting of the flag, and
// a line's test of the flag with its newline, each hold the console lock, so that a line logged on
// another thread (the interrupt's, an extension's) while the bar is drawn still starts on a line of
// its own.
std::mutex g_console;
bool g_bar_open = false;

// -1 quiet (warnings and errors only), 0 the usual lines, 1 verbose (with the step-by-step lines).
std::atomic<int32_t> g_verbosity{0};

// The formatted line with every control byte but the line ends shown as \xNN, as quoted file text
// is: a map path, an output name or an extension option from the command line cannot drive the
// terminal either.
std::string shown(const char* fmt, va_list args) {
    char small[512];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, args);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        text.resize(static_cast<size_t>(n));
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    }
    va_end(again);
    std::string out;
    std::string_view rest = text;
    for (;;) {
        const size_t end = rest.find('\n');
        out += qvl::printable(rest.substr(0, end), rest.size());
        if (end == std::string_view::npos) break;
        out += '\n';
        rest.remove_prefix(end + 1);
    }
    return out;
}

thread_local qvl::held_lines* g_held = nullptr;

void write_line(FILE* stream, const level_label& label, const std::string& text) {
    const std::lock_guard<std::mutex> lock(g_console);
    // A line logged while the bar is on screen would land at the end of the bar's line.
    if (std::exchange(g_bar_open, false) && qvl::os::is_terminal(stdout)) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    const bool colour = qvl::stream_coloured(stream);
    std::fputs(colour ? label.coloured : label.plain, stream);
    std::fputs(text.c_str(), stream);
    if (colour) std::fputs(kReset, stream);
    // Each line leaves at once, so that standard output (buffered when redirected) and standard
    // error meet in a shared log file in the order the lines were logged.
    std::fflush(stream);
}

void log_to(FILE* stream, const level_label& label, const char* fmt, va_list args) {
    if (g_held) {
        qvl::hold_line(g_held, &label == &kWarn || &label == &kError, &label, shown(fmt, args));
        return;
    }
    write_line(stream, label, shown(fmt, args));
}

constexpr int kTrack = 40;

// The track: `done` of its cells filled; plain characters, which every terminal and font draws.
void track(int done) {
    for (int i = 0; i < kTrack; ++i) std::fputc(i < done ? '#' : '.', stdout);
}

} // namespace

namespace qvl {

void hold_line(held_lines* held, bool error, const void* label, std::string text) {
    held->lines_.push_back({error, label, std::move(text)});
}

held_lines::held_lines() : outer_(g_held) {
    g_held = this;
}

held_lines::~held_lines() {
    if (holding_) g_held = outer_;
}

std::vector<held_lines::line> held_lines::release() {
    if (holding_) g_held = outer_;
    holding_ = false;
    return std::move(lines_);
}

void held_lines::print(const line& kept) {
    const auto* label = static_cast<const level_label*>(kept.label);
    write_line(label == &kError ? stderr : stdout, *label, kept.text);
}

bool colour_wanted(bool terminal, const char* no_color, const char* qvl_color) {
    if (qvl_color && std::strcmp(qvl_color, "always") == 0) return true;
    if (qvl_color && std::strcmp(qvl_color, "never") == 0) return false;
    return terminal && (no_color == nullptr || no_color[0] == '\0');
}

bool stream_coloured(FILE* stream) {
    // Asked per line: the streams may be redirected while the process runs (tests capture them).
    return colour_wanted(os::shows_colour_codes(stream), std::getenv("NO_COLOR"), std::getenv("QVL_COLOR"));
}

} // namespace qvl

extern "C" {

const char* qvl_prog_msg = nullptr;

void log_success(const char* fmt, ...) {
    if (g_verbosity.load(std::memory_order_relaxed) < 0) return;
    va_list args;
    va_start(args, fmt);
    log_to(stdout, kSuccess, fmt, args);
    va_end(args);
}

void log_info(const char* fmt, ...) {
    if (g_verbosity.load(std::memory_order_relaxed) < 0) return;
    va_list args;
    va_start(args, fmt);
    log_to(stdout, kInfo, fmt, args);
    va_end(args);
}

void log_verbose(const char* fmt, ...) {
    if (g_verbosity.load(std::memory_order_relaxed) < 1) return;
    va_list args;
    va_start(args, fmt);
    log_to(stdout, kInfo, fmt, args);
    va_end(args);
}

void qvl_set_verbosity(int32_t level) {
    g_verbosity.store(level < 0 ? -1 : level > 0 ? 1 : 0, std::memory_order_relaxed);
}

int32_t qvl_verbosity(void) {
    return g_verbosity.load(std::memory_order_relaxed);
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
    const std::lock_guard<std::mutex> lock(g_console);
    std::printf("\r %s %d%% |", qvl_prog_msg ? qvl_prog_msg : "", pct);
    track(kTrack - n);
    std::fputc('|', stdout);
    std::fflush(stdout);
    g_bar_open = true;
}

int32_t qvl_prog_wanted(void) {
    // A quiet run shows nothing on a clean run, the bar included.
    if (g_verbosity.load(std::memory_order_relaxed) < 0) return 0;
    return qvl::os::is_terminal(stdout) ? 1 : 0;
}

void qvl_prog_end(void) {
    const std::lock_guard<std::mutex> lock(g_console);
    std::printf("\r %s %d%% |", qvl_prog_msg ? qvl_prog_msg : "", 100);
    track(kTrack);
    std::fputc('|', stdout);
    std::fflush(stdout);
    std::fputc('\n', stdout);
    g_bar_open = false;
}

} // extern "C"
