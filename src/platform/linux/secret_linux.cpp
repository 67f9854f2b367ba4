/*
 * Provides the Linux SecretProtector, built by makeMachineSecretProtector. protect and unprotect
 * both go through loadKey, which reads or creates the 32-byte key file once and hands its bytes to
 * derive. The derived key is then kept in key_ for the object's life and wiped when the object is
 * destroyed. protect may create the key file and throws on any key trouble, while unprotect never
 * creates it and reports a missing or damaged key as Unreadable.
 */
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Secrets at rest on Linux: XChaCha20-Poly1305 (libsodium secretbox) under a key derived
// from a random key file in the data directory (owner-only, created on first use) mixed
// with the machine id. A copy of the data folder on another machine therefore does not
// open, and nothing secret is built into the program.
//
// Protected form: "SBOX1:" + base64(nonce || ciphertext-with-tag), standard base64 with
// padding. A value that does not have exactly this shape is a plain value.

namespace marlune::platform {
namespace {

constexpr std::string_view kTag = "SBOX1:";
// Hashed into every key together with the machine id; changing this text gives a different key,
// and values protected before would then be Unreadable.
constexpr std::string_view kContext = "marlune-pos/secrets/v1";

// The first file that yields a non-empty first line wins; with neither, the id is empty and derive
// still uses it.
std::string readMachineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in && std::getline(in, id) && !id.empty()) {
            return id;
        }
    }
    return {};
}

// Retries on EINTR and after short reads; end of file (r == 0) or any other error before n bytes
// returns false, so a truncated key file counts as damaged.
bool readExact(int fd, unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

class SodiumProtector final : public SecretProtector {
public:
    explicit SodiumProtector(std::string dataDir) : keyFile_(std::move(dataDir) + "/secret.key") {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium cannot be initialised");
        }
    }
    ~SodiumProtector() override { sodium_memzero(key_, sizeof key_); }

    std::string protect(std::string_view plain) override {
        loadKey(true);
        // Layout is nonce, then ciphertext with its tag: for a 10-byte secret that is 24 + 16 + 10
        // = 50 bytes.
        std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
        auto* nonce = reinterpret_cast<unsigned char*>(out.data());
        randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
        crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                              key_);
        // The encoded length counts a terminating NUL: 50 bytes need 68 characters plus one, and
        // the resize below drops the NUL.
        std::string b64(sodium_base64_ENCODED_LEN(out.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(out.data()),
                          out.size(), sodium_base64_VARIANT_ORIGINAL);
        b64.resize(std::strlen(b64.c_str()));
        return std::string(kTag) + b64;
    }

    Outcome unprotect(std::string_view text, std::string& plain) override {
        if (text.substr(0, kTag.size()) != kTag) {
            return Outcome::NotProtected;
        }
        const std::string_view b64 = text.substr(kTag.size());
        std::string bin(b64.size(), '\0');
        std::size_t binLen = 0;
        const char* end = nullptr;
        // Bad base64, characters left after the decoded part, or fewer bytes than a nonce plus a
        // tag all mean the text is a plain value, not a damaged secret.
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), b64.data(),
                              b64.size(), nullptr, &binLen, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
            end != b64.data() + b64.size() ||
            binLen < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
            return Outcome::NotProtected;
        }
        // The key is needed only once the shape is confirmed, so plain values never touch the key
        // file; with create unset, loadKey returns false instead of throwing.
        if (!loadKey(false)) {
            return Outcome::Unreadable;
        }
        const auto* nonce = reinterpret_cast<const unsigned char*>(bin.data());
        // The length check above keeps cLen at least the tag size, so out cannot get a wrapped
        // size; an empty secret gives an empty out.
        const std::size_t cLen = binLen - crypto_secretbox_NONCEBYTES;
        std::string out(cLen - crypto_secretbox_MACBYTES, '\0');
        // Fails on a key from another machine or key file, or on any altered byte; plain is left
        // as it was.
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                       nonce + crypto_secretbox_NONCEBYTES, cLen, nonce, key_) != 0) {
            return Outcome::Unreadable;
        }
        plain = std::move(out);
        return Outcome::Unprotected;
    }

private:
    // Reads the key file, creating it when `create` is set and it does not exist yet.
    bool loadKey(bool create) {
        if (haveKey_) {
            return true;
        }
        unsigned char raw[32];
        int fd = ::open(keyFile_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            makeParents();
            // O_EXCL lets only one of two racing processes create the file; the other gets EEXIST
            // and reads that file instead.
            fd = ::open(keyFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                randombytes_buf(raw, sizeof raw);
                const bool ok =
                    ::write(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw) && ::fsync(fd) == 0;
                ::close(fd);
                // A key that did not reach the disk is removed, so no later call finds a partial
                // file.
                if (!ok) {
                    ::unlink(keyFile_.c_str());
                    throw std::runtime_error("cannot write the key file " + keyFile_);
                }
                derive(raw);
                return true;
            }
            if (errno != EEXIST) {
                throw std::runtime_error("cannot create the key file " + keyFile_ + ": " +
                                         std::strerror(errno));
            }
            fd = ::open(keyFile_.c_str(), O_RDONLY | O_CLOEXEC); // another process made it first
        }
        if (fd < 0) {
            if (create) {
                throw std::runtime_error("cannot open the key file " + keyFile_ + ": " +
                                         std::strerror(errno));
            }
            return false;
        }
        const bool ok = readExact(fd, raw, sizeof raw);
        ::close(fd);
        if (!ok) {
            if (create) {
                throw std::runtime_error("the key file " + keyFile_ + " is damaged");
            }
            return false;
        }
        derive(raw);
        return true;
    }

    // The key is a keyed BLAKE2b hash of the context line and the machine id, with the file's raw
    // bytes as the hash key; the raw bytes are wiped afterwards.
    void derive(unsigned char (&raw)[32]) {
        const std::string message = std::string(kContext) + "\n" + readMachineId();
        crypto_generichash(key_, sizeof key_, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), raw, sizeof raw);
        sodium_memzero(raw, sizeof raw);
        haveKey_ = true;
    }

    // Creates each ancestor folder owner-only; the search starts after the first character, so a
    // leading slash makes no root. Failures are ignored and show up when the open fails.
    void makeParents() {
        std::size_t pos = 0;
        while ((pos = keyFile_.find('/', pos + 1)) != std::string::npos) {
            ::mkdir(keyFile_.substr(0, pos).c_str(), 0700);
        }
    }

    std::string keyFile_;
    unsigned char key_[crypto_secretbox_KEYBYTES] = {};
    bool haveKey_ = false;
};

} // namespace

std::unique_ptr<SecretProtector> makeMachineSecretProtector(const std::string& dataDir) {
    return std::make_unique<SodiumProtector>(dataDir);
}

} // namespace marlune::platform
