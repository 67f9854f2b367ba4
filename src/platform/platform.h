#pragma once

// The operating-system layer. Everything here is plain C++ (UTF-8 std::string), so the
// Windows half builds without Qt. One implementation per system lives in linux/ and win/;
// CMake picks the one that matches the target.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace marlune::platform {

// Full, resolved path of the running executable; empty when the system cannot tell.
std::string executablePath();

// The running program's product version text as built into it ("1.2.0+3"): on Windows the
// ProductVersion of the executable's version resource, on Linux the version compiled in.
// Empty when there is none.
std::string productVersion();

// Fills `buf` with bytes from the operating system's cryptographically secure random
// source. Throws std::runtime_error when the source cannot be used.
void secureRandom(void* buf, std::size_t size);

// Protection of secrets at rest, bound to this machine: on Windows DPAPI with machine
// scope, on Linux an authenticated cipher keyed by a private key file mixed with the
// machine id. The protected text is printable ASCII and starts with a tag that a plain
// value cannot be mistaken for once the payload is checked.
class SecretProtector {
public:
    virtual ~SecretProtector() = default;

    enum class Outcome {
        NotProtected, // not in the protected form at all: the text is a plain value
        Unprotected,  // protected form, authenticated: `plain` holds the secret
        Unreadable,   // protected form, but it does not open on this machine
    };

    // Returns the protected form of `plain`. Throws std::runtime_error on failure.
    virtual std::string protect(std::string_view plain) = 0;
    virtual Outcome unprotect(std::string_view text, std::string& plain) = 0;
};

// `dataDir` is where the Linux key file lives (created on first use, owner-only);
// Windows ignores it.
std::unique_ptr<SecretProtector> makeMachineSecretProtector(const std::string& dataDir);

// Children must not outlive the manager. Windows: puts the manager into a job object that
// kills every process of the job when the last handle closes (children inherit it); call
// once at start-up. Linux: nothing to do here, see prepareChildProcess.
void bindChildrenToOwnLifetime();

// Runs in a freshly forked child just before exec (POSIX only; must be async-signal-safe):
// on Linux asks the kernel to kill the child when the manager dies. No-op on Windows.
void prepareChildProcess();

// Ends what a child started along with it. Linux: every child leads a process group of its
// own (see the application's child setup), so `pid`'s whole group gets SIGTERM (`force`
// false) or SIGKILL; nothing happens when `pid` leads no group. Windows: nothing here (the
// child itself is ended through its handle; the job object ends the rest with the manager).
void endProcessGroup(long long pid, bool force);

// Starts `program` with `arguments` detached from the manager: no pipes, not waited for,
// not ended with the manager. Returns an empty text on success, else the error's text.
std::string startDetached(const std::string& program, const std::vector<std::string>& arguments);

// Lets another process bring its window to the front (a second start hands over to the
// manager already running). Windows: AllowSetForegroundWindow(ASFW_ANY), which only the
// foreground process may grant; nothing to do on Linux.
void allowOtherProcessToTakeForeground();

// The "start with the system" entry for `executable`. Windows: the Run value under HKCU
// through reg.exe. Linux: an XDG autostart entry. True when written (on) or removed (off).
// Waits for reg.exe: a caller on an event loop runs the commands below as a child instead.
bool setStartWithSystem(bool on, const std::string& executable);

// Whether the "start with the system" entry exists now.
bool startsWithSystem();

// The Windows entry as commands of reg.exe, one element per argument: the value
// "MarlunePOSServer" (REG_SZ) under HKCU\Software\Microsoft\Windows\CurrentVersion\Run,
// whose data is the executable's full path in double quotes. Pure, the same on every
// system. `startEntryRegAdd` is empty for a path that no entry can hold: an empty one, or
// one with a double quote, which would end the quoted path early.
std::vector<std::string> startEntryRegAdd(const std::string& executable);
std::vector<std::string> startEntryRegDelete();
std::vector<std::string> startEntryRegQuery();

// The system's own reg.exe (Windows), never one placed beside the program or in the
// working folder; empty on other systems.
std::string systemRegProgram();

} // namespace marlune::platform
