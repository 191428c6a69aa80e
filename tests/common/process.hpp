// Runs a program with an argument vector and captures its standard output, standard error and
// exit status, for tests of what the real binary prints and returns.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace qvl_test {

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
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QVL_COLOR=", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) continue;
        storage.push_back(entry);
    }
    storage.insert(storage.end(), env.begin(), env.end());
    return storage;
}

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& s : texts) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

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
        std::filesystem::remove(out_path);
        std::filesystem::remove(err_path);
        return result;
    }
};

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
               ("qvl_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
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
