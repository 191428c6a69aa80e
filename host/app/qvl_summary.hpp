// The closing lines of a finished run (internal to the host program).
#pragma once

#include "core/qvl_outputs.hpp"

#include <string>
#include <vector>

namespace qvl {

// Layer names of the empty images among the files, each once, in the order written. An image
// named output_path + "_" + name + extension gives name; any other file its whole path.
std::vector<std::string> empty_layers(const std::vector<output_file>& files, const std::string& output_path);

// The summary text: the files written (their count and folder when there are more than three) and
// the wall time in seconds. Ends with "\n".
std::string summary_line(const std::vector<output_file>& files, const std::string& folder, double seconds);

// Logs a warning for every empty layer, then the summary line.
void report_summary(const std::string& output_path, const std::string& folder, double seconds);

} // namespace qvl
