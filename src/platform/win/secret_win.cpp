// Secrets at rest on Windows: DPAPI with machine scope (any account of this PC can open
// them, no other PC can). Protected form: "DPAPI:" + standard base64 (with padding) of the
// CryptProtectData blob. A value counts as protected only when the rest after the tag is
// valid base64 of something that starts with a DPAPI blob's header, so a plain value that
// happens to start with the tag is still taken as plain.

// clang-format off
#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>
// clang-format on

#include "platform/platform.h"
#include "platform/win/win_util.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace marlune::platform {
namespace {

constexpr std::string_view kTag = "DPAPI:";

// dwVersion 1 and the DPAPI provider {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}, as every blob
// that CryptProtectData makes begins.
constexpr unsigned char kBlobHeader[] = {0x01, 0x00, 0x00, 0x00, 0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15,
                                         0xd1, 0x11, 0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
// Wine's DPAPI writes its own blobs: dwVersion 1 and the text "Wine Crypt32 ok" in place of
// the provider. They are accepted only when running under Wine, where the layer is tested.
constexpr unsigned char kWineBlobHeader[] = {0x01, 0x00, 0x00, 0x00, 'W', 'i', 'n', 'e', ' ', 'C',
                                             'r',  'y',  'p',  't',  '3', '2', ' ', 'o', 'k', 0x00};
static_assert(sizeof kBlobHeader == sizeof kWineBlobHeader);

bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool looksLikeBlob(const std::string& blob) {
    if (blob.size() <= sizeof kBlobHeader) {
        return false;
    }
    if (std::memcmp(blob.data(), kBlobHeader, sizeof kBlobHeader) == 0) {
        return true;
    }
    static const bool wine = underWine();
    return wine && std::memcmp(blob.data(), kWineBlobHeader, sizeof kWineBlobHeader) == 0;
}

bool isStrictBase64(std::string_view s) {
    if (s.empty() || s.size() % 4 != 0) {
        return false;
    }
    std::size_t pad = 0;
    while (pad < 2 && s[s.size() - 1 - pad] == '=') {
        ++pad;
    }
    for (std::size_t i = 0; i < s.size() - pad; ++i) {
        const char c = s[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string toBase64(const BYTE* data, DWORD size) {
    DWORD len = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!::CryptBinaryToStringA(data, size, flags, nullptr, &len)) {
        throw std::runtime_error("base64 encoding failed");
    }
    std::string out(len, '\0');
    if (!::CryptBinaryToStringA(data, size, flags, out.data(), &len)) {
        throw std::runtime_error("base64 encoding failed");
    }
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool fromBase64(std::string_view b64, std::string& out) {
    if (!isStrictBase64(b64) || b64.size() > 0x7fffffffu) {
        return false;
    }
    DWORD len = 0;
    const auto n = static_cast<DWORD>(b64.size());
    if (!::CryptStringToBinaryA(b64.data(), n, CRYPT_STRING_BASE64, nullptr, &len, nullptr, nullptr)) {
        return false;
    }
    out.assign(len, '\0');
    if (!::CryptStringToBinaryA(b64.data(), n, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(out.data()), &len,
                                nullptr, nullptr)) {
        return false;
    }
    out.resize(len);
    return true;
}

class DpapiProtector final : public SecretProtector {
public:
    std::string protect(std::string_view plain) override {
        if (plain.size() > 0x7fffffffu) {
            throw std::runtime_error("secret too long");
        }
        static BYTE empty = 0;
        DATA_BLOB in{static_cast<DWORD>(plain.size()),
                     plain.empty() ? &empty : reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
        DATA_BLOB out{};
        if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            throw std::runtime_error("CryptProtectData: " + win::errorText(::GetLastError()));
        }
        std::string text;
        try {
            text = std::string(kTag) + toBase64(out.pbData, out.cbData);
        } catch (...) {
            ::LocalFree(out.pbData);
            throw;
        }
        ::LocalFree(out.pbData);
        return text;
    }

    Outcome unprotect(std::string_view text, std::string& plain) override {
        if (text.substr(0, kTag.size()) != kTag) {
            return Outcome::NotProtected;
        }
        std::string blob;
        if (!fromBase64(text.substr(kTag.size()), blob) || !looksLikeBlob(blob)) {
            return Outcome::NotProtected;
        }
        DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
        DATA_BLOB out{};
        if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            return Outcome::Unreadable;
        }
        plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
        ::SecureZeroMemory(out.pbData, out.cbData);
        ::LocalFree(out.pbData);
        return Outcome::Unprotected;
    }
};

} // namespace

std::unique_ptr<SecretProtector> makeMachineSecretProtector(const std::string& /*dataDir*/) {
    return std::make_unique<DpapiProtector>();
}

} // namespace marlune::platform
