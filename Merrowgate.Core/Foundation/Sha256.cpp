/*
 * Wraps OpenSSL's digest interface as a SHA-256 that takes its input in pieces. The context lives
 * in Impl, so callers of the header never see OpenSSL types. Update feeds that context, Final
 * closes the digest and calls Begin to leave the object ready for new input, and the hex helpers
 * are built on those two.
 */
#include "Foundation/Sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "Foundation/Errors.h"

namespace Merrowgate {

struct Sha256::Impl {
    Impl() : Context(EVP_MD_CTX_new()) {
        if (!Context) throw InvalidOperationException("SHA-256 is not available.");
        Begin();
    }
    ~Impl() { EVP_MD_CTX_free(Context); }
    void Begin() {
        if (EVP_DigestInit_ex(Context, EVP_sha256(), nullptr) != 1) throw InvalidOperationException("SHA-256 is not available.");
    }
    EVP_MD_CTX* Context;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const std::byte> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(impl_->Context, bytes.data(), bytes.size());
}

void Sha256::Update(std::string_view bytes) { Update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

Sha256::Digest Sha256::Final() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(impl_->Context, digest.data(), &length);
    impl_->Begin();
    return digest;
}

std::string Sha256::FinalHex() { return ToHex(Final()); }

std::string Sha256::ToHex(const Digest& digest) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(DigestSize * 2);
    for (unsigned char byte : digest) {
        // High nibble first: byte 0xA7 gives Digits[10] and then Digits[7], so "a7".
        text += Digits[byte >> 4];
        text += Digits[byte & 0x0F];
    }
    return text;
}

std::string Sha256::Hex(std::string_view bytes) {
    Sha256 hash;
    hash.Update(bytes);
    return hash.FinalHex();
}

std::string Sha256::FileHex(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw IoException("Cannot open " + path.string(), std::error_code(errno, std::generic_category()));
    Sha256 hash;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and sets the fail state, but gcount still tells how
        // many bytes arrived, so they are hashed before the loop ends.
        hash.Update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end sets eof and fail, not bad; bad means a real read error.
    if (in.bad()) throw IoException("Cannot read " + path.string());
    return hash.FinalHex();
}

} // namespace Merrowgate
