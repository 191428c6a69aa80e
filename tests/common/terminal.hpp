// A pseudo-terminal, so tests can see what the program prints when its output is a terminal.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace qvl_test
