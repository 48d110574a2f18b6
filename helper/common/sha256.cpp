/*
 * Computes SHA-256 digests with libsodium, in one call for bytes in memory and in successive
 * updates for a file, and turns both into hexadecimal through the same helper. The comparison
 * works on that text form.
 */
#include "common/sha256.hpp"

#include <array>
#include <cerrno>
#include <span>

#include <fcntl.h>
#include <unistd.h>

#include <sodium.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace vesparol_common::sha256 {

namespace {

// Taking the array by reference lets the compiler reject a buffer of any other size.
std::string to_hex(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
    return encoding::hex(std::span<const unsigned char>(digest, crypto_hash_sha256_BYTES));
}

}  // namespace

std::string hex(std::string_view bytes) {
    (void)encoding::sodium_ready();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return to_hex(digest);
}

std::expected<std::string, std::string> file_hex(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(files::error_text(errno));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::array<unsigned char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(files::error_text(err));
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    ::close(fd);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return to_hex(digest);
}

// Only `expected_hex` is lowered, so `hex_digest` must already be lower-case, as `hex` and
// `file_hex` return it. The length test of 64 digits keeps two empty strings from counting as
// equal.
bool same_digest(std::string_view hex_digest, std::string_view expected_hex) {
    return hex_digest.size() == 2 * crypto_hash_sha256_BYTES && text::to_lower_ascii(expected_hex) == hex_digest;
}

}  // namespace vesparol_common::sha256
