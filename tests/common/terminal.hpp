// A pseudo-terminal, so tests can see what the program prints when its output is a terminal.
#pragma once

#ifdef _WIN32
// A Windows program's console cannot be stood in for here (the suite runs it under Wine, whose
// consoles tests cannot read back), so terminal tests skip on Windows; the console's platform
// side (colour codes through virtual terminal processing, NO_COLOR) is the same decision code.
#include <gtest/gtest.h>
#define QVL_SKIP_WITHOUT_TERMINAL()                                                                          \
    GTEST_SKIP() << "no pseudo-terminal for a Windows program; tested on Linux"

#include <string>
#include <vector>

namespace qvl_test {

struct terminal {
    std::string slave_name;
    bool ok() const { return false; }
    std::string read_all() const { return {}; }
};

struct terminal_run {
    int status = -1;
    std::string output;
};

inline terminal_run run_on_terminal(const std::string&, const std::vector<std::string>&,
                                    const std::string& = {}) {
    return {};
}

} // namespace qvl_test
#else
#define QVL_SKIP_WITHOUT_TERMINAL() static_cast<void>(0)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace qvl_test {

struct terminal {
    int master = -1;
    std::string slave_name;

    terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        if (const char* name = ptsname(master)) slave_name = name;
    }
    ~terminal() {
        if (master >= 0) close(master);
    }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    bool ok() const { return master >= 0 && !slave_name.empty(); }

    // Everything written to the terminal until every writer has closed it. The terminal turns
    // "\n" into "\r\n"; that is undone here so tests can compare plain lines.
    std::string read_all() const {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        std::string plain;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            plain += text[i];
        }
        return plain;
    }
};

struct terminal_run {
    int status = -1;
    std::string output; // standard output and standard error as they met on the terminal
};

// Runs program with args (argv[0] is the program) in cwd with both output streams on a fresh
// terminal, and the environment without the console's colour settings.
inline terminal_run run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& cwd = {}) {
    terminal_run result;
    terminal tty;
    if (!tty.ok()) return result;
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QVL_COLOR=", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) continue;
        env_storage.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);

    // The slave is opened here and handed over, so the terminal has a writer from the start; once
    // the program has it, only the program keeps it open and reading ends when the program does.
    const int slave = open(tty.slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, slave);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    close(slave);
    if (spawned == 0) {
        result.output = tty.read_all();
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// A program running in a session of its own on a fresh terminal (its controlling terminal), so that
// keys typed on the terminal reach it as they would from a person: Ctrl-C ("\x03") sends it SIGINT.
struct terminal_session {
    terminal tty;
    pid_t pid = -1;
    std::string output; // everything read so far, "\r\n" as the terminal sent it

    terminal_session(const std::string& program, const std::vector<std::string>& args) {
        if (!tty.ok()) return;
        std::vector<std::string> storage{program};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_storage;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("QVL_COLOR=", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) continue;
            env_storage.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& s : env_storage) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opened after the new session starts, without O_NOCTTY: it becomes the controlling terminal.
        posix_spawn_file_actions_addopen(&actions, 0, tty.slave_name.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        if (posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    terminal_session(const terminal_session&) = delete;
    terminal_session& operator=(const terminal_session&) = delete;
    ~terminal_session() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Reads until `part` has been seen or `seconds` pass; whether it was seen.
    bool read_until(const std::string& part, double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (output.find(part) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{tty.master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(tty.master, buffer, sizeof buffer);
            if (n <= 0) return false;
            output.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    void type(const std::string& keys) const { (void)!write(tty.master, keys.data(), keys.size()); }

    // The exit status once the program has ended (-1 when a signal ended it), the rest of its
    // output read.
    int wait() {
        read_until(std::string(1, '\0'), 60); // reads until the terminal closes
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        pid = -1;
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
};

} // namespace qvl_test

#endif
