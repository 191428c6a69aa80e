// The operating system's services the host uses, behind one interface (internal to the host).
// Each platform has its side: qvl_platform_linux.cpp (POSIX) and qvl_platform_windows.cpp
// (Win32). Paths are UTF-8 text with '/' or '\' between their parts; failures give errno values
// (the Windows side maps its error codes onto them), so messages read the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace qvl::os {

// What a path names, without following a final symbolic link.
enum class path_kind { missing, regular, link, folder, other };
path_kind kind_of(const char* path);

// A file opened for writing by a descriptor: create_new makes one that must not exist yet,
// open_existing writes into one that does (a device). -1 with errno set on failure.
int create_new(const char* path);
int open_existing(const char* path);
// Writes every byte at `offset` (several threads may write one descriptor at once); 0 or errno.
int write_at(int fd, const void* data, size_t bytes, uint64_t offset);
// A buffered stream over the descriptor, which it then owns (null with errno on failure); a text
// stream writes the platform's line ends.
FILE* stream_of(int fd, bool text);
int close_file(int fd); // 0 or errno
// Opens a file for reading only when it is a regular file (see qvl::open_regular_file): a FIFO,
// device or socket is refused with ENXIO without waiting for a writer, a folder with EISDIR.
FILE* open_regular(const char* path);
// Stream size and position in 64 bits (a file of 4 GiB and more must not pass for a smaller one).
int64_t stream_size(FILE* file);
bool stream_seek(FILE* file, uint64_t offset);

int remove_file(const char* path); // 0 or errno
// Puts `from` in the place of `to` (replacing a file there) in one step; 0 or errno.
int replace_file(const char* from, const char* to);

// The file a path leads to, the same for every spelling of the path and every link to the file.
struct file_identity {
    uint64_t device;
    uint64_t index;
};
std::optional<file_identity> identify(const char* path);

uint64_t process_id();
// Folder of the running program with its trailing separator, empty when the system does not say.
std::string program_folder();
// Bytes of physical memory, 0 when the system does not say.
uint64_t physical_memory();

// Dynamic libraries (the search for extensions is qvl_dynlib.cpp's): the file suffix and the
// separator of library paths, a path of the working folder as the loader must be given it, and the
// loader's calls, each giving the loader's own reason on failure (naming the file as `shown`).
extern const char library_suffix[];
extern const char path_separator;
std::string in_working_folder(const char* path);
void* library_load(const char* path, const char* shown, std::string& reason);
void* library_symbol(void* library, const char* name, std::string& reason);
bool library_free(void* library);

// Buffers of hundreds of megabytes (render targets), freed with free_large.
void* allocate_large(uint64_t bytes);
void free_large(void* p);
// A buffer from the C library (calloc) that is about to be written nearly whole: its whole huge
// pages are offered to the system as such, which takes most of the page-fault cost out of the
// writing. Where the system has no huge pages for it, nothing changes.
void expect_written(void* p, uint64_t bytes);

// Whether a stream is an interactive terminal (a console on Windows), and whether that terminal
// shows colour codes as colour (a Windows console before Windows 10 would print them as text).
bool is_terminal(FILE* stream);
bool shows_colour_codes(FILE* stream);
// Prepares the console once at start (on Windows: UTF-8 output, colour codes).
void console_setup();

} // namespace qvl::os
