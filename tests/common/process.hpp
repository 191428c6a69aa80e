// Runs a program with an argument vector and captures its standard output, standard error and
// exit status, for tests of what the real binary prints and returns.
#pragma once

#include "core/qvl_fs_path.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvl_test {

// This process's id, for names of temporary files and folders.
inline unsigned long process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// What the platform names a loadable library: ext/<name>.so on Linux, ext\<name>.dll on Windows.
#ifdef _WIN32
constexpr const char* kLibSuffix = ".dll";
constexpr const char* kExtPrefix = "ext\\";
#else
constexpr const char* kLibSuffix = ".so";
constexpr const char* kExtPrefix = "ext/";
#endif
inline std::string ext_file(const std::string& name) {
    return std::string(kExtPrefix) + name + kLibSuffix;
}

// Sets (or, with a null value, removes) a variable of this process's environment.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

// Skips a test, or the rest of one, that needs what only Linux offers here (file-size and
// address-space limits, device files, signals, symbolic links without privileges, Linux programs).
#ifdef _WIN32
#define QVL_SKIP_ON_WINDOWS(why) GTEST_SKIP() << why << " (Linux only; not on Windows)"
#else
#define QVL_SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

// Text as the program wrote it, with the platform's line ends ("\r\n" on Windows, where the
// program's output streams are in text mode, as a console program's are there) made "\n", so
// tests spell lines once for every platform.
inline std::string lines_of(std::string text) {
#ifdef _WIN32
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
    return plain;
#else
    return text;
#endif
}

// The bytes of a text file the program writes in text mode (the radar text): lines end as the
// platform ends them.
inline std::string text_file(const std::string& lines) {
#ifdef _WIN32
    std::string out;
    for (const char c : lines) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
#else
    return lines;
#endif
}

struct run_result {
    int status = -1; // exit status, or -1 when the program did not exit normally
    int signal = 0;  // the signal that ended it, when one did
    std::string out;
    std::string err;
};

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The environment a run gets: this process's without the console's colour settings, plus the
// "NAME=value" texts of env.
inline std::vector<std::string> program_environment(const std::vector<std::string>& env = {}) {
    std::vector<std::string> storage;
#ifdef _WIN32
    if (wchar_t* all = GetEnvironmentStringsW()) {
        for (const wchar_t* e = all; *e; e += wcslen(e) + 1) {
            const std::string entry = std::filesystem::path(e).string();
            if (entry.rfind("QVL_COLOR=", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) continue;
            storage.push_back(entry);
        }
        FreeEnvironmentStringsW(all);
    }
#else
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QVL_COLOR=", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) continue;
        storage.push_back(entry);
    }
#endif
    storage.insert(storage.end(), env.begin(), env.end());
    return storage;
}

#ifdef _WIN32
// One argument as the C runtime's command-line parser reads it back: quoted, with backslashes
// doubled only before a quote.
inline std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

// The tests' texts are UTF-8, as the program's are (a plain char string would be read in the
// system's narrow encoding).
inline std::wstring wide(const std::string& text) {
    return qvl::fs_path(text).wstring();
}
#endif

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& s : texts) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

#ifdef _WIN32
// A program started and not yet waited for, its standard output and error going to files (one
// file for both with `shared_log`, as `> log 2>&1` does).
struct started_program {
    unsigned long pid = 0; // the process id while it runs
    HANDLE process = nullptr;
    unsigned long start_error = 0; // why the program could not be started
    std::filesystem::path out_path;
    std::filesystem::path err_path;

    started_program(const std::string& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd = {}, const std::vector<std::string>& env = {},
                    bool shared_log = false) {
        namespace fs = std::filesystem;
        static int serial = 0;
        const fs::path dir = fs::temp_directory_path() / ("qvl_run_" + std::to_string(process_id()));
        fs::create_directories(dir);
        out_path = dir / ("out" + std::to_string(serial));
        err_path = shared_log ? out_path : dir / ("err" + std::to_string(serial));
        ++serial;
        std::wstring line = quote_argument(wide(program));
        for (const auto& a : args) line += L" " + quote_argument(wide(a));
        std::wstring block;
        for (const auto& e : program_environment(env)) block += wide(e) + L'\0';
        block += L'\0';
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const auto create = [&](const fs::path& p, DWORD access, DWORD disposition) {
            return CreateFileW(p.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        HANDLE out = create(out_path, GENERIC_WRITE, CREATE_ALWAYS);
        HANDLE err = shared_log ? out : create(err_path, GENERIC_WRITE, CREATE_ALWAYS);
        HANDLE in = create("NUL", GENERIC_READ, OPEN_EXISTING);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = err;
        PROCESS_INFORMATION pi{};
        const std::wstring folder = cwd.empty() ? std::wstring() : cwd.wstring();
        // Under Wine on a loaded machine a start now and then fails for want of a moment's
        // resources; it is tried a few times, and a start that never happens says why.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                               block.data(), folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
                CloseHandle(pi.hThread);
                process = pi.hProcess;
                pid = pi.dwProcessId;
                break;
            }
            start_error = GetLastError();
            Sleep(100);
        }
        CloseHandle(out);
        if (!shared_log) CloseHandle(err);
        CloseHandle(in);
    }
    started_program(const started_program&) = delete;
    started_program& operator=(const started_program&) = delete;
    // A program still running when the test gives up is ended, so that the test ends too.
    ~started_program() {
        if (process) {
            TerminateProcess(process, 1);
            wait();
        }
    }

    // Waits for the program and reads what it printed.
    run_result wait() {
        run_result result;
        if (process) {
            WaitForSingleObject(process, INFINITE);
            DWORD code = 0;
            if (GetExitCodeProcess(process, &code)) result.status = static_cast<int>(code);
            CloseHandle(process);
            process = nullptr;
            pid = 0;
        }
        result.out = lines_of(slurp(out_path));
        result.err = err_path == out_path ? std::string() : lines_of(slurp(err_path));
        if (result.status == -1 && start_error)
            result.err += "(the program could not be started: error " + std::to_string(start_error) + ")\n";
        // A program that crashed may still have its files held (a debugger starting, say): what it
        // printed and its status are the answer, not the removal's failure.
        std::error_code ec;
        std::filesystem::remove(out_path, ec);
        std::filesystem::remove(err_path, ec);
        return result;
    }
};

#else
// A program started and not yet waited for, its standard output and error going to files (one
// file for both with `shared_log`, as `> log 2>&1` does).
struct started_program {
    pid_t pid = -1;
    std::filesystem::path out_path;
    std::filesystem::path err_path;

    started_program(const std::string& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd = {}, const std::vector<std::string>& env = {},
                    bool shared_log = false) {
        namespace fs = std::filesystem;
        static int serial = 0;
        const fs::path dir = fs::temp_directory_path() / ("qvl_run_" + std::to_string(getpid()));
        fs::create_directories(dir);
        out_path = dir / ("out" + std::to_string(serial));
        err_path = shared_log ? out_path : dir / ("err" + std::to_string(serial));
        ++serial;
        std::vector<std::string> storage{program};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv = c_strings(storage);
        std::vector<std::string> env_storage = program_environment(env);
        std::vector<char*> envp = c_strings(env_storage);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (shared_log)
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string cwd_text = cwd.string();
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    started_program(const started_program&) = delete;
    started_program& operator=(const started_program&) = delete;
    // A program still running when the test gives up is ended, so that the test ends too.
    ~started_program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait();
        }
    }

    // Waits for the program and reads what it printed.
    run_result wait() {
        run_result result;
        if (pid > 0) {
            int wstatus = 0;
            waitpid(pid, &wstatus, 0);
            result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
            pid = -1;
        }
        result.out = slurp(out_path);
        result.err = err_path == out_path ? std::string() : slurp(err_path);
        // A program that crashed may still have its files held (a debugger starting, say): what it
        // printed and its status are the answer, not the removal's failure.
        std::error_code ec;
        std::filesystem::remove(out_path, ec);
        std::filesystem::remove(err_path, ec);
        return result;
    }
};

#endif

// Runs program with args (argv[0] is the program) in the folder cwd (empty: the current one). The
// program sees this process's environment without the console's colour settings, plus the
// "NAME=value" texts of env.
inline run_result run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd = {},
                              const std::vector<std::string>& env = {}) {
    started_program started(program, args, cwd, env);
    return started.wait();
}

// The same with standard output and standard error in one file, as `> log 2>&1` leaves them; the
// log is in `out`.
inline run_result run_program_shared_log(const std::string& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& cwd = {}) {
    started_program started(program, args, cwd, {}, true);
    return started.wait();
}

// Log lines as they reach a file or a pipe (no colour codes there), so tests can spell them plainly.
inline std::string success_line(const std::string& text) {
    return "success| " + text;
}
inline std::string info_line(const std::string& text) {
    return "   info| " + text;
}
inline std::string warn_line(const std::string& text) {
    return "   warn| " + text;
}
inline std::string error_line(const std::string& text) {
    return "  error| " + text;
}

// A fresh temporary folder, removed when the object goes.
struct temp_dir {
    std::filesystem::path path;
    explicit temp_dir(const std::string& tag) {
        static int serial = 0;
        path = std::filesystem::temp_directory_path() /
               ("qvl_" + tag + "_" + std::to_string(process_id()) + "_" + std::to_string(serial++));
        remove(path);
        std::filesystem::create_directories(path);
    }
    ~temp_dir() { remove(path); }
    // Removes a folder and everything in it, paths longer than Windows' 260 characters included
    // (there they are removed through the "\\?\" form, which has no such limit).
    static void remove(const std::filesystem::path& folder) {
        std::error_code ec;
#ifdef _WIN32
        const std::filesystem::path whole = std::filesystem::absolute(folder, ec);
        if (!ec) {
            std::filesystem::remove_all(L"\\\\?\\" + whole.wstring(), ec);
            return;
        }
#endif
        std::filesystem::remove_all(folder, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

} // namespace qvl_test
