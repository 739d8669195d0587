// The session id: SipHash-1-3 of a process-wide counter under a random per-process key.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include "client_log/record.hpp"

namespace client_log::record {

std::atomic<std::uint64_t> ID_COUNT{0};

namespace {

using Key = std::array<unsigned char, 16>;

// Fills `bytes` from the operating system's random source.
void random_bytes(unsigned char* bytes, std::size_t size) {
#if defined(__linux__)
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        }
    }
#else
    getentropy(bytes, size);
#endif
}

const Key& hash_key() {
    static const Key key = [] {
        Key k{};
        random_bytes(k.data(), k.size());
        return k;
    }();
    return key;
}

struct MacFree {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Kept until the process ends: a thread may still make an id while static objects are destroyed.
EVP_MAC* siphash() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    return mac;
}

// SipHash-1-3 with a 64-bit result of the two words (first, second), little-endian.
std::optional<std::uint64_t> hash_pair(std::uint64_t first, std::uint64_t second) {
    if (siphash() == nullptr) {
        return std::nullopt;
    }
    const std::unique_ptr<EVP_MAC_CTX, MacFree> context(EVP_MAC_CTX_new(siphash()));
    if (!context) {
        return std::nullopt;
    }
    std::size_t size = 8;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    const std::array<OSSL_PARAM, 4> params = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    std::array<unsigned char, 16> message{};
    for (std::size_t i = 0; i < 8; ++i) {
        message[i] = static_cast<unsigned char>(first >> (8 * i));
        message[8 + i] = static_cast<unsigned char>(second >> (8 * i));
    }
    std::array<unsigned char, 8> out{};
    std::size_t written = 0;
    if (EVP_MAC_init(context.get(), hash_key().data(), hash_key().size(), params.data()) != 1 ||
        EVP_MAC_update(context.get(), message.data(), message.size()) != 1 ||
        EVP_MAC_final(context.get(), out.data(), &written, out.size()) != 1 ||
        written != out.size()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value |= static_cast<std::uint64_t>(out[i]) << (8 * i);
    }
    return value;
}

std::uint64_t random_word() {
    std::array<unsigned char, 8> bytes{};
    random_bytes(bytes.data(), bytes.size());
    std::uint64_t value = 0;
    for (const unsigned char b : bytes) {
        value = value << 8 | b;
    }
    return value;
}

void append_hex(std::string& out, std::uint64_t value) {
    std::array<char, 17> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%016llx", static_cast<unsigned long long>(value));
    out.append(buffer.data(), 16);
}

} // namespace

std::string id() {
    const std::uint64_t count = ID_COUNT.fetch_add(1);
    std::string out;
    out.reserve(32);
    for (const std::uint64_t half : {std::uint64_t{0}, std::uint64_t{1}}) {
        // Without the hash (a crypto library missing it) fresh random bits keep the id unguessable.
        const std::optional<std::uint64_t> hash = hash_pair(count, half);
        append_hex(out, hash ? *hash : random_word());
    }
    return out;
}

} // namespace client_log::record
