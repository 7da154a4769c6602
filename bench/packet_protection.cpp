// The cost of protecting one QUIC packet on one core: AES-128-GCM over a 1,400-byte payload with a
// 20-byte header as associated data, plus the header-protection mask (one AES-128 block of a 16-byte
// sample), sealing and opening. Two libraries side by side: GnuTLS the way ngtcp2's GnuTLS backend calls
// it (gnutls_aead_cipher_encrypt/decrypt, AES-128-CBC with a zero IV for the mask) and OpenSSL's EVP
// interface with contexts keyed once (AES-128-GCM, AES-128-ECB). Prints nanoseconds of thread CPU time
// per packet and the implied GB/s, and ends with one line of key=value pairs.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::size_t PayloadBytes = 1400;
constexpr std::size_t HeaderBytes = 20;
constexpr std::size_t TagBytes = 16;
constexpr int Packets = 400000;

// The clock counts only the calling thread's CPU time, so time spent waiting or descheduled is
// left out. The measured work must therefore run on the thread that reads it.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs f once per packet (best of three rounds) and returns the CPU nanoseconds per packet.
double NanosPerPacket(const std::function<void(std::uint64_t)>& f) {
    // Larger than any real round, so the first round replaces it.
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        const double start = ThreadCpuSeconds();
        for (int i = 0; i < Packets; ++i) f(static_cast<std::uint64_t>(i));
        // A round of 0.2 CPU seconds gives 0.2 * 1e9 / 400000 = 500 ns. Keeping the minimum
        // discards rounds disturbed by other load.
        best = std::min(best, (ThreadCpuSeconds() - start) * 1e9 / Packets);
    }
    return best;
}

// Throws out of the benchmark to main, so a failing call ends the run instead of being timed as if
// it worked.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// Inputs and outputs shared by both libraries, so they process identical bytes. Sealed holds the
// ciphertext followed by the tag, 1,416 bytes, and each seal overwrites it.
struct Buffers {
    std::uint8_t Key[16], HpKey[16], Iv[12];
    std::vector<std::uint8_t> Header = std::vector<std::uint8_t>(HeaderBytes, 0x41);
    std::vector<std::uint8_t> Plain = std::vector<std::uint8_t>(PayloadBytes, 0x5a);
    std::vector<std::uint8_t> Sealed = std::vector<std::uint8_t>(PayloadBytes + TagBytes);
    std::vector<std::uint8_t> Opened = std::vector<std::uint8_t>(PayloadBytes);

    Buffers() {
        for (int i = 0; i < 16; ++i) Key[i] = static_cast<std::uint8_t>(i * 7 + 1), HpKey[i] = static_cast<std::uint8_t>(i * 3 + 2);
        for (int i = 0; i < 12; ++i) Iv[i] = static_cast<std::uint8_t>(i * 5 + 3);
    }
    // The nonce of packet number n: the IV with n XORed into its last eight bytes.
    void Nonce(std::uint64_t n, std::uint8_t* out) const {
        std::memcpy(out, Iv, 12);
        // The lowest byte of n lands in out[11] and the highest in out[4]; out[0] to out[3] stay
        // as in the IV. For n = 7 only the last byte changes, from 0x3a to 0x3d.
        for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(n >> (8 * i));
    }
};

struct Figures {
    double Seal = 0, Open = 0;
};

Figures MeasureGnutls(Buffers& b) {
    gnutls_datum_t key{b.Key, 16}, hpKey{b.HpKey, 16};
    gnutls_aead_cipher_hd_t aead{};
    gnutls_cipher_hd_t hp{};
    Check(gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) == 0, "gnutls aead init");
    Check(gnutls_cipher_init(&hp, GNUTLS_CIPHER_AES_128_CBC, &hpKey, nullptr) == 0, "gnutls hp init");
    auto mask = [&](const std::uint8_t* sample) {
        // With a zero IV, CBC's XOR leaves the single block unchanged, so the result is plain AES
        // of the sample. The IV is set again on every call because CBC would otherwise chain in
        // the previous output.
        std::uint8_t iv[16] = {}, out[16];
        gnutls_cipher_set_iv(hp, iv, sizeof iv);
        Check(gnutls_cipher_encrypt2(hp, sample, 16, out, sizeof out) == 0, "gnutls hp");
    };
    Figures f;
    f.Seal = NanosPerPacket([&](std::uint64_t n) {
        std::uint8_t nonce[12];
        b.Nonce(n, nonce);
        // Holds the capacity on entry and the written length on return, so it is set afresh for
        // each packet.
        std::size_t sealedLength = b.Sealed.size();
        Check(gnutls_aead_cipher_encrypt(aead, nonce, 12, b.Header.data(), HeaderBytes, TagBytes, b.Plain.data(), PayloadBytes,
                                         b.Sealed.data(), &sealedLength) == 0,
              "gnutls seal");
        // Samples ciphertext bytes 4 to 19, so it has to follow the seal that produces them.
        mask(b.Sealed.data() + 4);
    });
    // The loop left its last packet in Sealed. Sealing once more with a known nonce gives the open
    // loop a packet that matches nonce0.
    std::uint8_t nonce0[12];
    b.Nonce(7, nonce0);
    std::size_t sealedLength = b.Sealed.size();
    Check(gnutls_aead_cipher_encrypt(aead, nonce0, 12, b.Header.data(), HeaderBytes, TagBytes, b.Plain.data(), PayloadBytes,
                                     b.Sealed.data(), &sealedLength) == 0,
          "gnutls seal");
    // Every iteration opens the same packet, since decryption writes to Opened and leaves Sealed
    // intact. The mask comes first, as a receiver must unmask the header before it can open the
    // payload.
    f.Open = NanosPerPacket([&](std::uint64_t) {
        mask(b.Sealed.data() + 4);
        std::size_t openedLength = b.Opened.size();
        Check(gnutls_aead_cipher_decrypt(aead, nonce0, 12, b.Header.data(), HeaderBytes, TagBytes, b.Sealed.data(), b.Sealed.size(),
                                         b.Opened.data(), &openedLength) == 0,
              "gnutls open");
    });
    gnutls_cipher_deinit(hp);
    gnutls_aead_cipher_deinit(aead);
    return f;
}

Figures MeasureOpenssl(Buffers& b) {
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* hp = EVP_CIPHER_CTX_new();
    // Cipher and key are set here once. Later init calls pass null for both and supply only a
    // nonce, which keeps the expanded key. The 12-byte nonce is GCM's default length, so no length
    // call is needed.
    Check(EVP_EncryptInit_ex(seal, EVP_aes_128_gcm(), nullptr, b.Key, nullptr) == 1, "openssl seal init");
    Check(EVP_DecryptInit_ex(open, EVP_aes_128_gcm(), nullptr, b.Key, nullptr) == 1, "openssl open init");
    Check(EVP_EncryptInit_ex(hp, EVP_aes_128_ecb(), nullptr, b.HpKey, nullptr) == 1, "openssl hp init");
    auto mask = [&](const std::uint8_t* sample) {
        // Room for a block beyond the input. One whole block in gives one block out with nothing
        // held back, so the context can be reused without a final call.
        std::uint8_t out[32];
        int length = 0;
        Check(EVP_EncryptUpdate(hp, out, &length, sample, 16) == 1, "openssl hp");
    };
    auto sealOne = [&](const std::uint8_t* nonce) {
        int length = 0;
        // The order matters: nonce, header as associated data (null output), payload, final, and
        // only then the tag, which does not exist earlier. GCM adds no padding, so the final call
        // writes no bytes and the tag goes right after the payload.
        Check(EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce) == 1 &&
                  EVP_EncryptUpdate(seal, nullptr, &length, b.Header.data(), HeaderBytes) == 1 &&
                  EVP_EncryptUpdate(seal, b.Sealed.data(), &length, b.Plain.data(), PayloadBytes) == 1 &&
                  EVP_EncryptFinal_ex(seal, b.Sealed.data() + length, &length) == 1 &&
                  EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, TagBytes, b.Sealed.data() + PayloadBytes) == 1,
              "openssl seal");
    };
    Figures f;
    f.Seal = NanosPerPacket([&](std::uint64_t n) {
        std::uint8_t nonce[12];
        b.Nonce(n, nonce);
        sealOne(nonce);
        mask(b.Sealed.data() + 4);
    });
    std::uint8_t nonce0[12];
    b.Nonce(7, nonce0);
    sealOne(nonce0);
    f.Open = NanosPerPacket([&](std::uint64_t) {
        mask(b.Sealed.data() + 4);
        int length = 0;
        // The expected tag must be set before the final call, which compares it and fails on a
        // mismatch; the update before it outputs plaintext not yet authenticated.
        Check(EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce0) == 1 &&
                  EVP_DecryptUpdate(open, nullptr, &length, b.Header.data(), HeaderBytes) == 1 &&
                  EVP_DecryptUpdate(open, b.Opened.data(), &length, b.Sealed.data(), PayloadBytes) == 1 &&
                  EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, TagBytes, b.Sealed.data() + PayloadBytes) == 1 &&
                  EVP_DecryptFinal_ex(open, b.Opened.data() + length, &length) == 1,
              "openssl open");
    });
    // Compares the last opened packet outside the timed loop, so the comparison costs nothing in
    // the figures.
    Check(std::memcmp(b.Opened.data(), b.Plain.data(), PayloadBytes) == 0, "openssl round trip");
    EVP_CIPHER_CTX_free(hp);
    EVP_CIPHER_CTX_free(open);
    EVP_CIPHER_CTX_free(seal);
    return f;
}

// Bytes per nanosecond equal decimal gigabytes per second: 1,400 bytes in 500 ns is 2.8 GB/s.
// Header and tag bytes are not counted.
double GBps(double nanos) { return static_cast<double>(PayloadBytes) / nanos; }

} // namespace

int main() {
    try {
        Buffers buffers;
        const auto gnutls = MeasureGnutls(buffers);
        const auto openssl = MeasureOpenssl(buffers);
        std::printf("GnuTLS  : seal %.0f ns (%.2f GB/s), open %.0f ns (%.2f GB/s) per %zu-byte packet\n", gnutls.Seal,
                    GBps(gnutls.Seal), gnutls.Open, GBps(gnutls.Open), PayloadBytes);
        std::printf("OpenSSL : seal %.0f ns (%.2f GB/s), open %.0f ns (%.2f GB/s) per %zu-byte packet\n", openssl.Seal,
                    GBps(openssl.Seal), openssl.Open, GBps(openssl.Open), PayloadBytes);
        // The ratios divide OpenSSL's time by GnuTLS's, so below 1 means OpenSSL is faster: 200 ns
        // against 400 ns prints 0.50.
        std::printf("packet_protection gnutls_seal_ns=%.0f gnutls_open_ns=%.0f openssl_seal_ns=%.0f openssl_open_ns=%.0f "
                    "seal_ratio=%.2f open_ratio=%.2f\n",
                    gnutls.Seal, gnutls.Open, openssl.Seal, openssl.Open, openssl.Seal / gnutls.Seal, openssl.Open / gnutls.Open);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "packet_protection: %s\n", e.what());
        return 1;
    }
    return 0;
}
