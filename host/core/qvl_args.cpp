// Argument scanner: walks the argument vector one option letter or argument at a time.
#include "core/qvl_core.h"
#include "core/qvl_args.hpp"

#include <cstdlib>
#include <cstring>

extern "C" {

// Keeps the scan position in globals that persist between calls: an argument index, a letter index
// within it, and the position of the previous pass. A caller loops on qvl_argp, and in each pass
// tries the option and argument readers, which match at the current position. A match either moves
// the letter index or sets a flag that makes a later qvl_argp step over an argument. A pass that
// matches nothing leaves the position unchanged, which the next qvl_argp treats as an unknown
// option.
int32_t qvl_argc = 0;
char** qvl_argv = nullptr;
int32_t qvl_argi = 1;
int32_t qvl_argj = 1;
int32_t qvl_consume_next = 0;
int32_t delta_i = 0;
int32_t delta_j = 0;

} // extern "C"

namespace {

const char* current() {
    return qvl_argi < qvl_argc ? qvl_argv[qvl_argi] : nullptr;
}

bool is_short_group(const char* arg) {
    return arg && arg[0] == '-' && arg[1] != '-';
}

bool is_long(const char* arg) {
    return arg && arg[0] == '-' && arg[1] == '-';
}

// True while the current short-option group still has letters to offer.
bool group_has_letters() {
    const char* arg = current();
    // Index 1 means no letter has been taken yet. Without that test a plain "file" would seem to
    // have letters left and would not be stepped over.
    return qvl_argj != 1 && arg && arg[qvl_argj] != '\0';
}

} // namespace

namespace qvl {

void report_unknown_option() {
    const char* arg = current();
    if (!arg) return;
    const char c = arg[qvl_argj];
    if (c == '-')
        log_error("Unknown opt '--%s'\n", arg + qvl_argj + 1);
    else if (c == '\0')
        log_error("Unknown opt '%s'\n", arg);
    else
        log_error("Unknown opt '-%c'\n", c);
}

// qvl_argp does not rewind, so a second scan in the same process needs this first.
void scanner_reset() {
    qvl_argc = 0;
    qvl_argv = nullptr;
    qvl_argi = 1;
    qvl_argj = 1;
    qvl_consume_next = 0;
    delta_i = 0;
    delta_j = 0;
}

} // namespace qvl

extern "C" {

int32_t qvl_argp(int32_t argc, char** argv) {
    qvl_argc = argc;
    qvl_argv = argv;
    const char* arg = current();
    // After "-r" is matched the letter index is 2, at the terminator, so the scan moves to the
    // next argument.
    if (qvl_argj != 1 && arg && arg[qvl_argj] == '\0') {
        qvl_argi += 1;
        qvl_argj = 1;
    }
    // A value-taking letter in the middle of a group (-rg x) leaves the letters after it to the
    // following passes; the value argument is stepped over once the group is used up.
    if (qvl_consume_next && !group_has_letters()) {
        qvl_consume_next = 0;
        qvl_argi += 1;
    }
    if (qvl_argi >= qvl_argc) return 0;
    // The first pass cannot match, since the saved position starts at 0, 0 and the scan at 1, 1.
    if (qvl_argi == delta_i && qvl_argj == delta_j) {
        qvl::report_unknown_option();
        std::exit(qvl::kExitUsage);
    }
    delta_i = qvl_argi;
    delta_j = qvl_argj;
    return 1;
}

const char* qvl_arg(void) {
    const char* arg = current();
    if (!arg || arg[0] == '-') return nullptr;
    qvl_consume_next = 1;
    return arg;
}

int32_t qvl_opt(char letter) {
    const char* arg = current();
    // Letter '\0' is refused because it would match the terminator and push the index past the
    // string.
    if (!is_short_group(arg) || arg[qvl_argj] != letter || letter == '\0') return 0;
    qvl_argj += 1;
    return 1;
}

const char* qvl_opt_arg(char letter) {
    const char* arg = current();
    if (!is_short_group(arg) || arg[qvl_argj] != letter || letter == '\0') return nullptr;
    qvl_argj += 1;
    // A following argument that starts with '-' counts as a missing value, so "-n -5" ends the
    // process.
    if (qvl_argi < qvl_argc - 1 && qvl_argv[qvl_argi + 1][0] != '-') {
        qvl_consume_next = 1;
        return qvl_argv[qvl_argi + 1];
    }
    log_error("Option '%c' requires argument!\n", letter);
    std::exit(qvl::kExitUsage);
}

int32_t qvl_long_opt(const char* name) {
    const char* arg = current();
    if (!is_long(arg) || std::strcmp(arg + 2, name) != 0) return 0;
    qvl_consume_next = 1;
    return 1;
}

const char* qvl_long_opt_arg(const char* name) {
    const char* arg = current();
    if (!is_long(arg)) return nullptr;
    const char* typed = arg + 2;
    if (const char* eq = std::strchr(typed, '=')) {
        const size_t k = static_cast<size_t>(eq - typed);
        // Only the typed characters are compared, so "--wi=5" matches "width" and yields "5", a
        // pointer into the argument itself.
        if (std::strncmp(name, typed, k) != 0) return nullptr;
        qvl_consume_next = 1;
        return eq + 1;
    }
    if (typed[0] == '\0' || std::strncmp(name, typed, std::strlen(typed)) == 0) {
        qvl_consume_next = 1;
        log_error("Long option '%s' requires argument\n", name);
    }
    return nullptr;
}

} // extern "C"
