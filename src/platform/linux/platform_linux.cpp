#include "marlune/version.h"
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace marlune::platform {

std::string executablePath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string productVersion() {
    return MARLUNE_PRODUCT_VERSION;
}

void secureRandom(void* buf, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void bindChildrenToOwnLifetime() {}

void prepareChildProcess() {
    // The kernel sends SIGKILL to this child when the thread that forked it (the
    // manager's one event-loop thread) dies, however the manager ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The manager may already be gone between fork and prctl.
    if (::getppid() == 1) {
        ::_exit(127);
    }
}

void endProcessGroup(long long pid, bool force) {
    if (pid <= 0) {
        return;
    }
    const pid_t leader = static_cast<pid_t>(pid);
    if (leader == ::getpgrp()) {
        return; // never the manager's own group
    }
    // A group the child leads; or, once the child itself is gone, whatever of its group is
    // left (the group keeps the child's id as long as a member lives).
    const pid_t group = ::getpgid(leader);
    if (group == leader || (group < 0 && errno == ESRCH)) {
        ::kill(-leader, force ? SIGKILL : SIGTERM);
    }
}

std::string startDetached(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: the installer must survive the manager that started it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return std::strerror(rc);
    }
    // Not waited for: the manager ends right after starting the installer, and the
    // child is then re-parented to init.
    return {};
}

namespace {

// Empty when there is no place for per-user configuration.
std::string autostartFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string dir;
    if (config && *config == '/') {
        dir = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || *home != '/') {
            return {};
        }
        dir = std::string(home) + "/.config";
    }
    return dir + "/autostart/marlune-pos-server.desktop";
}

// The Exec value of a desktop entry for one program path: quoted, with \ " ` $ escaped
// inside the quotes, then every backslash doubled again because the value itself is an
// escaped string, and % doubled because it starts a field code.
std::string desktopExec(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out;
}

bool makeParents(const std::string& file) {
    std::string path;
    std::size_t pos = 0;
    while ((pos = file.find('/', pos + 1)) != std::string::npos) {
        path = file.substr(0, pos);
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

} // namespace

void allowOtherProcessToTakeForeground() {}

bool setStartWithSystem(bool on, const std::string& executable) {
    const std::string file = autostartFile();
    if (file.empty()) {
        return false;
    }
    if (!on) {
        ::unlink(file.c_str());
        return true; // removing an entry that does not exist counts as done
    }
    if (executable.empty() || executable.find('\n') != std::string::npos || !makeParents(file)) {
        return false;
    }
    std::ofstream out(file, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=POS Marlune Server\nExec=" << desktopExec(executable)
        << "\nX-GNOME-Autostart-enabled=true\n";
    out.close();
    return static_cast<bool>(out);
}

bool startsWithSystem() {
    const std::string file = autostartFile();
    return !file.empty() && ::access(file.c_str(), F_OK) == 0;
}

std::string systemRegProgram() {
    return {};
}

} // namespace marlune::platform
