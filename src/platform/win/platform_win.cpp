// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "platform/platform.h"
#include "platform/win/win_util.h"

#include <stdexcept>
#include <string>

namespace marlune::platform {

namespace {

std::wstring ownModulePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return {};
        }
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        if (buf.size() >= 32768) {
            return {};
        }
        buf.resize(buf.size() * 2); // the path was cut: try again with more room
    }
}

// The kill-on-close job the manager runs in; open for the whole life of the process, so
// the system closes it (and kills what is left in it) when the process ends.
HANDLE g_job = nullptr;

} // namespace

namespace win {
bool inOwnJob() {
    return g_job != nullptr;
}
} // namespace win

std::string executablePath() {
    return win::narrow(ownModulePath()).value_or(std::string());
}

std::string productVersion() {
    const std::wstring path = ownModulePath();
    if (path.empty()) {
        return {};
    }
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return {};
    }
    std::string block(size, '\0');
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        return {};
    }
    // The string table named by the first translation entry; US English/Unicode when the
    // resource has no translation list.
    std::wstring table = L"040904b0";
    struct Translation {
        WORD language;
        WORD codePage;
    };
    void* ptr = nullptr;
    UINT len = 0;
    if (::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &ptr, &len) &&
        len >= sizeof(Translation)) {
        const auto* t = static_cast<const Translation*>(ptr);
        wchar_t hex[9];
        ::swprintf(hex, 9, L"%04x%04x", t->language, t->codePage);
        table = hex;
    }
    const std::wstring query = L"\\StringFileInfo\\" + table + L"\\ProductVersion";
    if (!::VerQueryValueW(block.data(), query.c_str(), &ptr, &len) || len == 0) {
        return {};
    }
    std::wstring_view value(static_cast<const wchar_t*>(ptr), len);
    while (!value.empty() && value.back() == L'\0') {
        value.remove_suffix(1);
    }
    return win::narrow(value).value_or(std::string());
}

void secureRandom(void* buf, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
        const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        const NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            throw std::runtime_error("BCryptGenRandom failed");
        }
        p += chunk;
        size -= chunk;
    }
}

void bindChildrenToOwnLifetime() {
    if (g_job != nullptr) {
        return;
    }
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // Everything left in the job dies when its last handle (ours) closes, that is when the
    // manager ends in whatever way. Breakaway stays allowed for the installer, which must
    // outlive the manager.
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) ||
        !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
        ::CloseHandle(job);
        return;
    }
    g_job = job; // never closed: the system closes it at process exit
}

void prepareChildProcess() {}

void endProcessGroup(long long, bool) {}

std::string startDetached(const std::string& program, const std::vector<std::string>& arguments) {
    std::wstring wprogram;
    std::vector<std::wstring> wargs;
    std::wstring line;
    try {
        wprogram = win::widen(program);
        for (const auto& a : arguments) {
            wargs.push_back(win::widen(a));
        }
        line = win::buildCommandLine(wprogram, wargs);
    } catch (const std::exception& e) {
        return e.what();
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    BOOL ok = ::CreateProcessW(wprogram.c_str(), line.data(), nullptr, nullptr, FALSE,
                               flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
    if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED && !win::inOwnJob()) {
        // A job the manager was started in (not its own) forbids breakaway. The child then
        // stays in that job, which is no worse than the manager's own situation.
        ok = ::CreateProcessW(wprogram.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                              &si, &pi);
    }
    if (!ok) {
        // Inside its own job without breakaway the child would die with the manager: an
        // installer killed half-way is worse than one that did not start, so report it.
        return win::errorText(::GetLastError());
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

void allowOtherProcessToTakeForeground() {
    ::AllowSetForegroundWindow(ASFW_ANY);
}

bool setStartWithSystem(bool on, const std::string& executable) {
    return win::setStartWithSystemUsing(win::systemRegExe(), on, executable);
}

bool startsWithSystem() {
    DWORD size = 0;
    return ::RegGetValueW(HKEY_CURRENT_USER, win::kRunKey, win::kRunValue, RRF_RT_REG_SZ, nullptr, nullptr,
                          &size) == ERROR_SUCCESS;
}

std::string systemRegProgram() {
    return win::narrow(win::systemRegExe()).value_or(std::string());
}

} // namespace marlune::platform
