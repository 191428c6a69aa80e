// The benchmarks' quiet console: the program's lines of every load and build would swamp the
// benchmark's own table, so stdout and stderr go to /dev/null while one of these lives.
#pragma once

#include <cstdio>

struct quiet_console {
    FILE* out = stdout;
    FILE* err = stderr;
    FILE* sink = std::fopen("/dev/null", "w");
    quiet_console() {
        if (sink) stdout = stderr = sink;
    }
    ~quiet_console() {
        stdout = out;
        stderr = err;
        if (sink) std::fclose(sink);
    }
    quiet_console(const quiet_console&) = delete;
    quiet_console& operator=(const quiet_console&) = delete;
};
