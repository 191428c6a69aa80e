// Waiting for files to be saved, for --watch (internal to the host). The platform part
// (qvl_watch_linux.cpp: inotify) implements the interface; another platform plugs in its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qvl {

class file_watch {
public:
    virtual ~file_watch() = default;

    // Starts watching a file by its path. Editors save by writing in place or by renaming a new file
    // over the old one, so the file's folder is watched for that name; a file that does not exist
    // yet is seen when it is saved. False when its folder cannot be watched.
    virtual bool add(const std::string& path) = 0;
    // Stops watching every file.
    virtual void clear() = 0;
    // Blocks until a watched file is saved, then until `quiet_ms` milliseconds pass without another
    // save (an editor saving several files is one change). The paths saved, each once, in order.
    virtual std::vector<std::string> wait(int quiet_ms) = 0;
};

// The platform's watch; null (reported) when the system refuses one.
std::unique_ptr<file_watch> make_file_watch();

} // namespace qvl
