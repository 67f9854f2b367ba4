// The DPAPI protector's text form and the blobs behind it.

// clang-format off
#include "win_test_support.h"
#include <dpapi.h>
#include <wincrypt.h>
// clang-format on

#include "check.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>

using namespace marlune;
using namespace marlune::test;
using Outcome = platform::SecretProtector::Outcome;

namespace {

std::string base64(const std::string& bytes) {
    DWORD len = 0;
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    const auto size = static_cast<DWORD>(bytes.size());
    ::CryptBinaryToStringA(data, size, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &len);
    std::string out(len, '\0');
    ::CryptBinaryToStringA(data, size, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, out.data(), &len);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string unbase64(const std::string& b64) {
    DWORD len = 0;
    const auto n = static_cast<DWORD>(b64.size());
    ::CryptStringToBinaryA(b64.data(), n, CRYPT_STRING_BASE64, nullptr, &len, nullptr, nullptr);
    std::string out(len, '\0');
    ::CryptStringToBinaryA(b64.data(), n, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(out.data()), &len,
                           nullptr, nullptr);
    out.resize(len);
    return out;
}

// A DPAPI blob's start as Windows writes it: version 1 and the provider GUID.
const std::string
    kWindowsHeader("\x01\x00\x00\x00\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb", 20);

} // namespace

TEST_CASE(protected_text_is_the_tag_and_base64_of_a_dpapi_blob) {
    auto p = platform::makeMachineSecretProtector("");
    const std::string text = p->protect("hunter2");
    REQUIRE(text.rfind("DPAPI:", 0) == 0);
    const std::string blob = unbase64(text.substr(6));
    CHECK_EQ(base64(blob), text.substr(6)); // canonical base64, padding included
    // What CryptUnprotectData makes of the blob directly: the secret, so the blob is DPAPI's own.
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{};
    REQUIRE(::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    CHECK_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), std::string("hunter2"));
    ::LocalFree(out.pbData);
}

TEST_CASE(blob_from_windows_has_the_provider_header_and_machine_scope) {
    if (underWine()) {
        SKIP("Wine writes blobs of its own format without machine binding (checked on Windows before "
             "release)");
    }
    auto p = platform::makeMachineSecretProtector("");
    const std::string text = p->protect("hunter2");
    CHECK(text.rfind("DPAPI:AQAAANCMnd8BFdERjHoAwE/Cl+s", 0) == 0);
    const std::string blob = unbase64(text.substr(6));
    REQUIRE(blob.size() > 44);
    CHECK_EQ(blob.substr(0, 20), kWindowsHeader);
    // dwFlags follows the master key's version and GUID.
    std::uint32_t flags = 0;
    std::memcpy(&flags, blob.data() + 40, 4);
    CHECK((flags & CRYPTPROTECT_LOCAL_MACHINE) != 0);
}

TEST_CASE(a_blob_made_by_dpapi_without_the_tag_is_still_plain) {
    auto p = platform::makeMachineSecretProtector("");
    const std::string text = p->protect("hunter2");
    std::string plain;
    CHECK_EQ(p->unprotect(text.substr(6), plain), Outcome::NotProtected);
}

TEST_CASE(tag_with_base64_that_is_no_dpapi_blob_is_plain) {
    auto p = platform::makeMachineSecretProtector("");
    std::string random(64, '\0');
    platform::secureRandom(random.data(), random.size());
    const std::vector<std::string> payloads = {
        base64(random),                         // long enough, wrong header
        base64(kWindowsHeader),                 // the header and nothing after it
        base64(std::string(1, '\x01') + "abc"), // too short
    };
    for (const auto& payload : payloads) {
        std::string plain = "untouched";
        CHECK_EQ(p->unprotect("DPAPI:" + payload, plain), Outcome::NotProtected);
        CHECK_EQ(plain, std::string("untouched"));
    }
}

TEST_CASE(header_followed_by_garbage_is_unreadable) {
    auto p = platform::makeMachineSecretProtector("");
    // The right start (as this system writes it) and then bytes DPAPI never wrote.
    const std::string header = unbase64(p->protect("x").substr(6)).substr(0, 20);
    std::string garbage(80, '\0');
    platform::secureRandom(garbage.data(), garbage.size());
    std::string plain = "untouched";
    CHECK_EQ(p->unprotect("DPAPI:" + base64(header + garbage), plain), Outcome::Unreadable);
    CHECK_EQ(plain, std::string("untouched"));
}

TEST_CASE(every_byte_after_the_header_is_sealed) {
    auto p = platform::makeMachineSecretProtector("");
    const std::string blob = unbase64(p->protect("the shop's ngrok authtoken").substr(6));
    std::vector<std::size_t> opened; // positions whose change went unnoticed
    for (std::size_t i = 20; i < blob.size(); ++i) {
        std::string changed = blob;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        std::string plain;
        if (p->unprotect("DPAPI:" + base64(changed), plain) != Outcome::Unreadable) {
            opened.push_back(i);
        }
    }
    if (underWine()) {
        // Wine checks the encrypted data and its hash, which end the blob, but not every
        // field before them: there the last 48 bytes must be sealed, the rest is for Windows.
        const std::size_t tail = blob.size() - 48;
        CHECK(std::none_of(opened.begin(), opened.end(), [&](std::size_t i) { return i >= tail; }));
        SKIP("Wine's DPAPI leaves " + std::to_string(opened.size()) +
             " header bytes unchecked (checked on Windows before release)");
    }
    CHECK_EQ(opened, std::vector<std::size_t>{});
}

int main() {
    return runAll();
}
