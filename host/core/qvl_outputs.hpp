// The files a run has written, for its closing summary (internal to the host).
#pragma once

#include <string>
#include <vector>

namespace qvl {

struct output_file {
    std::string path;
    bool empty; // an image in which nothing was drawn
};

// Called once a file is complete on disk; safe from any thread.
void note_output(const char* path, bool empty);

// The files noted so far, in the order they were completed.
std::vector<output_file> outputs();

void clear_outputs();

} // namespace qvl
