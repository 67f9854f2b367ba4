// A child program for the supervisor tests and benchmarks. Its behaviour comes entirely from
// its arguments, executed left to right:
//
//   out TEXT      write TEXT to stdout (escapes: \n \r \t \\ \xHH), no terminator added
//   err TEXT      the same on stderr
//   lines N       "line 1" .. "line N", each with LF, on stdout
//   flood N       N lines of exactly 80 bytes (LF included) as fast as possible
//   bigline N     N bytes of 'x' on stdout without a terminator
//   sleep MS      pause
//   exit C        end with exit code C
//   signal S      end by signal S
//   ignore-term   ignore SIGTERM from now on
//   env NAME      print "NAME=value" or "NAME unset"
//   pwd           print the working directory
//   pid           print the process id
//   pidfile PATH  write the process id to PATH
//   umask         print the file mode mask in octal
//   stamp         print "stamp <monotonic ns>"
//   hang          wait forever
//
// Plain C++ without Qt, so that it starts in about a millisecond.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::_Exit(70);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void writeAll(int fd, const std::string& s) {
    writeAll(fd, s.data(), s.size());
}

std::string unescape(const char* in) {
    std::string out;
    for (const char* p = in; *p; ++p) {
        if (*p != '\\' || p[1] == '\0') {
            out += *p;
            continue;
        }
        ++p;
        switch (*p) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            char hex[3] = {p[1], p[1] ? p[2] : '\0', '\0'};
            out += static_cast<char>(std::strtol(hex, nullptr, 16));
            p += 2;
            break;
        }
        default:
            out += *p;
        }
    }
    return out;
}

long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void flood(long count) {
    // Each line: 7-digit sequence number, a space, filler, LF = 80 bytes.
    constexpr size_t kLine = 80;
    std::string buffer;
    buffer.reserve(kLine * 4096);
    for (long i = 1; i <= count; ++i) {
        char line[kLine + 1];
        std::snprintf(line, sizeof line, "%07ld ", i);
        std::memset(line + 8, 'a' + static_cast<int>(i % 26), kLine - 9);
        line[kLine - 1] = '\n';
        buffer.append(line, kLine);
        if (buffer.size() >= kLine * 4096) {
            writeAll(1, buffer);
            buffer.clear();
        }
    }
    writeAll(1, buffer);
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : "";
        if (cmd == "out") {
            writeAll(1, unescape(arg));
            ++i;
        } else if (cmd == "err") {
            writeAll(2, unescape(arg));
            ++i;
        } else if (cmd == "lines") {
            std::string text;
            for (long n = 1, last = std::atol(arg); n <= last; ++n) {
                text += "line " + std::to_string(n) + "\n";
            }
            writeAll(1, text);
            ++i;
        } else if (cmd == "flood") {
            flood(std::atol(arg));
            ++i;
        } else if (cmd == "bigline") {
            const std::string chunk(65536, 'x');
            for (long left = std::atol(arg); left > 0; left -= 65536) {
                writeAll(1, chunk.data(), static_cast<size_t>(left < 65536 ? left : 65536));
            }
            ++i;
        } else if (cmd == "sleep") {
            const long ms = std::atol(arg);
            timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            ++i;
        } else if (cmd == "exit") {
            std::_Exit(std::atoi(arg));
        } else if (cmd == "signal") {
            std::signal(std::atoi(arg), SIG_DFL);
            ::kill(::getpid(), std::atoi(arg));
            ::pause();
        } else if (cmd == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (cmd == "env") {
            const char* v = std::getenv(arg);
            writeAll(1, std::string(arg) + (v ? std::string("=") + v : std::string(" unset")) + "\n");
            ++i;
        } else if (cmd == "pwd") {
            char buf[4096];
            writeAll(1, std::string(::getcwd(buf, sizeof buf) ? buf : "?") + "\n");
        } else if (cmd == "pidfile") {
            FILE* f = std::fopen(arg, "w");
            if (f) {
                std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
                std::fclose(f);
            }
            ++i;
        } else if (cmd == "pid") {
            writeAll(1, std::to_string(::getpid()) + "\n");
        } else if (cmd == "umask") {
            const mode_t m = ::umask(0);
            char buf[16];
            std::snprintf(buf, sizeof buf, "%03o\n", static_cast<unsigned>(m));
            writeAll(1, buf);
        } else if (cmd == "stamp") {
            writeAll(1, "stamp " + std::to_string(monotonicNs()) + "\n");
        } else if (cmd == "hang") {
            for (;;) {
                ::pause();
            }
        } else {
            writeAll(2, "child_helper: unknown command " + cmd + "\n");
            return 64;
        }
    }
    return 0;
}
