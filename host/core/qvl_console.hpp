// How the console log decides on colour codes (internal to the host).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qvl {

// Whether lines on a stream carry colour codes. QVL_COLOR=always or never decides outright;
// otherwise colour shows only on a terminal and while NO_COLOR is unset or empty.
bool colour_wanted(bool terminal, const char* no_color, const char* qvl_color);

// The decision for a stream as the process sees it now (its file descriptor and the environment).
bool stream_coloured(FILE* stream);

class held_lines;
// Keeps a line in `held` (the log's own use).
void hold_line(held_lines* held, bool error, const void* label, std::string text);

// While one is alive, the lines logged on its thread are kept in it instead of printed, so that a
// step whose complaints may be noise (a file that turns out not to be what it claims) can show
// only the first of them, or all of them once.
class held_lines {
public:
    struct line {
        bool error; // an error or a warning, else an info or success line
        const void* label;
        std::string text;
    };
    held_lines();
    ~held_lines();
    held_lines(const held_lines&) = delete;
    held_lines& operator=(const held_lines&) = delete;

    // Stops holding (further lines are printed) and hands the lines kept.
    std::vector<line> release();
    // Prints a kept line as it would have been printed.
    static void print(const line& kept);

private:
    held_lines* outer_;
    std::vector<line> lines_;
    bool holding_ = true;
    friend void hold_line(held_lines*, bool, const void*, std::string);
};

} // namespace qvl
