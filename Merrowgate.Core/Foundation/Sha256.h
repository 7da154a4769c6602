#pragma once
// SHA-256, fed in pieces: a file is hashed block by block and never read whole into memory.
//   Sha256 hash;
//   hash.Update(part1);
//   hash.Update(part2);
//   std::string hex = hash.FinalHex();
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace Merrowgate {

class Sha256 {
public:
    static constexpr std::size_t DigestSize = 32;
    using Digest = std::array<unsigned char, DigestSize>;

    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void Update(std::span<const std::byte> bytes);
    void Update(std::string_view bytes);
    // Ends the hash; the object starts a new one afterwards.
    Digest Final();
    // Final() as 64 lower-case hexadecimal digits.
    std::string FinalHex();

    // The hash of a text, as 64 lower-case hexadecimal digits.
    static std::string Hex(std::string_view bytes);
    // The hash of a file's contents, read in blocks of 1 MiB; throws IoException when the file cannot be read.
    static std::string FileHex(const std::filesystem::path& path);
    // 64 lower-case hexadecimal digits of a digest.
    static std::string ToHex(const Digest& digest);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Merrowgate
