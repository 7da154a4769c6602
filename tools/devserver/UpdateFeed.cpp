/*
 * Serves a made-up software update over HTTP: a signed release list and the package it names, both
 * built in memory. MakeUpdateFeed creates one UpdateFeed, whose constructor makes a fresh signing
 * key and two packages; Handle then answers from them. A variant name in front of the path selects
 * a feed with one deliberate defect, so that each check of an updater can be tried by itself. The
 * signature is made over a list rebuilt for every request, so the list must come out byte for byte
 * the same each time.
 */
#include "UpdateFeed.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/Json/JsonWriter.h"
#include "Foundation/Sha256.h"

namespace Merrowgate::DevServer {
namespace {

// The version also stands in PackageName and in the script inside MakePackage; change them
// together.
constexpr const char* Version = "99.0.0";
constexpr const char* PackageName = "tallowick-99.0.0-linux-x64.tar.gz";

std::string Hex(const unsigned char* data, std::size_t size) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += Digits[data[i] >> 4];
        text += Digits[data[i] & 0xF];
    }
    return text;
}


// ---- a small ustar writer and a gzip container with stored (uncompressed) DEFLATE blocks ----

void TarEntry(std::string& out, const std::string& name, const std::string& content, unsigned mode, char type = '0') {
    // Starts as zeros, which supplies the NUL after each field that put writes without one.
    std::array<char, 512> header{};
    // Does not check lengths, so a name must fit in the 100 bytes before the mode field.
    auto put = [&](std::size_t offset, const std::string& value) { std::copy(value.begin(), value.end(), header.begin() + offset); };
    auto octal = [](std::uint64_t value, int width) {
        char text[32];
        // Pads with zeros to one less than the field's width, leaving a byte for the NUL: 300000
        // in a field of 12 becomes "00001111740".
        std::snprintf(text, sizeof text, "%0*llo", width - 1, static_cast<unsigned long long>(value));
        return std::string(text);
    };
    put(0, name);
    put(100, octal(mode, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(content.size(), 12));
    // A fixed time keeps the package's bytes the same from run to run.
    put(136, octal(1'700'000'000, 12));
    // The checksum is defined over the header with its own field filled with spaces, so this must
    // precede the sum and the other fields must be final by then.
    std::fill(header.begin() + 148, header.begin() + 156, ' ');
    header[156] = type;
    put(257, "ustar");
    header[262] = '\0';
    put(263, "00");
    unsigned sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    char check[8];
    std::snprintf(check, sizeof check, "%06o", sum);
    // Copies six digits and the NUL; the eighth byte remains a space.
    std::copy(check, check + 7, header.begin() + 148);
    out.append(header.data(), header.size());
    out += content;
    // Fills the content up to a whole 512-byte block: 8 bytes get 504 more. The outer modulo makes
    // that 0, not 512, for content that already ends on a block.
    out.append((512 - content.size() % 512) % 512, '\0');
}

std::uint32_t Crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        // The subtraction yields all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Gzip(const std::string& data) {
    // The explicit length is needed because the header contains zero bytes, which would end a
    // plain C string.
    std::string out = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    std::size_t offset = 0;
    // Runs at least once, so that empty data still gets the final block the format requires.
    do {
        // A stored block has a 16-bit length. The normal package's 303104 bytes of tar thus take
        // five blocks, the last of 40964 bytes.
        const std::size_t take = std::min<std::size_t>(65535, data.size() - offset);
        const bool last = offset + take == data.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(take & 0xFF);
        out += static_cast<char>(take >> 8);
        // The length is followed by its complement, which a decoder compares with it.
        out += static_cast<char>(~take & 0xFF);
        out += static_cast<char>((~take >> 8) & 0xFF);
        out.append(data, offset, take);
        offset += take;
    } while (offset < data.size());
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(Crc32(data));
    le32(static_cast<std::uint32_t>(data.size()));
    return out;
}

std::string MakePackage(bool unsafe) {
    std::string tar;
    TarEntry(tar, "tallowick", "#!/bin/sh\necho \"Tallowick 99.0.0\"\n", 0755);
    TarEntry(tar, "share/", "", 0755, '5');
    std::string filler;
    // Large enough to need several stored blocks, so the unpacker has to join them.
    for (int i = 0; i < 300'000; ++i) filler += static_cast<char>('a' + i % 26);
    TarEntry(tar, "share/data.bin", filler, 0644);
    // An entry that points outside the directory it is unpacked into, for testing that an updater
    // refuses it.
    if (unsafe) TarEntry(tar, "../escape", "outside\n", 0644);
    // Two empty blocks mark the end of a tar archive.
    tar.append(1024, '\0');
    return Gzip(tar);
}

class UpdateFeed {
public:
    UpdateFeed() {
        // The key is new in each run, so a client has to fetch the public half from
        // "dev/public-key" first.
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        if (!key_) throw std::runtime_error("cannot create the update signing key");
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &length);
        publicKeyHex_ = Hex(raw, length);
        package_ = MakePackage(false);
        unsafePackage_ = MakePackage(true);
    }
    ~UpdateFeed() { EVP_PKEY_free(key_); }

    std::optional<DevHttpResponse> Handle(const DevHttpRequest& request) {
        std::string path = request.Target.substr(0, request.Target.find('?'));
        // Returning nothing leaves the request to the other handlers.
        if (!path.starts_with("/updates/") || request.Method != "GET") return std::nullopt;
        path = path.substr(9);
        // The two "dev/" paths are answered before the counter, so reading the statistics does not
        // change them.
        if (path == "dev/public-key") return Text(publicKeyHex_);
        if (path == "dev/stats") return DevHttpResponse{200, "application/json", "{\"requests\":" + std::to_string(requests_.load()) + "}", {}};
        ++requests_;
        std::string variant;
        // "bad-hash/linux-x64/releases.linux.json" splits into the variant "bad-hash" and the
        // normal path, while a path that starts with "linux-x64/" has no variant.
        if (auto slash = path.find('/'); slash != std::string::npos && !path.starts_with("linux-x64/")) {
            variant = path.substr(0, slash);
            path = path.substr(slash + 1);
        }
        if (variant != "" && variant != "bad-signature" && variant != "bad-hash" && variant != "unsafe-path") return std::nullopt;
        // The unsafe package is listed with its true hash and a good signature, so only a check of
        // the entry paths can reject it.
        const std::string& package = variant == "unsafe-path" ? unsafePackage_ : package_;
        const std::string list = ReleaseList(package, variant == "bad-hash");
        if (path == "linux-x64/releases.linux.json") return DevHttpResponse{200, "application/json", list, {}};
        // Signing the list with a space added gives a well-formed signature that does not match
        // the list served.
        if (path == "linux-x64/releases.linux.json.sig") return Text(Sign(variant == "bad-signature" ? list + " " : list));
        if (path == std::string("linux-x64/") + PackageName) return DevHttpResponse{200, "application/gzip", package, {}};
        return DevHttpResponse{404, "application/json", R"({"error":"not found"})", {}};
    }

private:
    static DevHttpResponse Text(std::string body) { return DevHttpResponse{200, "text/plain", std::move(body), {}}; }

    std::string ReleaseList(const std::string& package, bool wrongHash) const {
        Json::JsonWriter w;
        w.BeginObject();
        w.Name("Assets");
        w.BeginArray();
        w.BeginObject();
        // The lower version comes first, so a client that just takes the first entry picks the
        // wrong one.
        w.Name("Version");
        w.String("0.0.1");
        w.Name("FileName");
        w.String("tallowick-0.0.1-linux-x64.tar.gz");
        w.Name("SHA256");
        w.String(std::string(64, '0'));
        w.Name("Size");
        w.Int(1);
        w.EndObject();
        w.BeginObject();
        w.Name("Version");
        w.String(Version);
        w.Name("FileName");
        w.String(PackageName);
        w.Name("SHA256");
        // The wrong hash goes into the list before signing, so the signature holds and only
        // comparing the package with its hash shows the fault.
        w.String(wrongHash ? Sha256::Hex(package + "x") : Sha256::Hex(package));
        w.Name("Size");
        w.Int(static_cast<std::int64_t>(package.size()));
        w.EndObject();
        w.EndArray();
        w.EndObject();
        return w.Take();
    }

    std::string Sign(const std::string& data) {
        // Lets one thread at a time use the shared key.
        std::lock_guard lock(mutex_);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        // No digest is named because Ed25519 hashes internally; it also needs the one-shot call
        // below, which takes the whole text at once.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(context);
        return Hex(signature, length);
    }

    std::mutex mutex_;
    EVP_PKEY* key_ = nullptr;
    std::string publicKeyHex_;
    std::string package_;
    std::string unsafePackage_;
    std::atomic<std::int64_t> requests_{0};
};

} // namespace

DevHttpHandler MakeUpdateFeed() {
    // Owned by the handler, so copies of it share one key, one pair of packages and one request
    // count.
    auto feed = std::make_shared<UpdateFeed>();
    return [feed](const DevHttpRequest& request) { return feed->Handle(request); };
}

} // namespace Merrowgate::DevServer
