/*
 * Makes random tokens, UUID ids and instance numbers with libsodium's generator, and hashes tokens
 * with SHA-256; initSecrets must have succeeded first. Each form check accepts exactly what its
 * generator emits.
 */
#include "secrets.h"

#include <stdexcept>

#include <sodium.h>

namespace parvolane::server {

namespace {
constexpr std::size_t kTokenBytes = 32;
// 32 bytes are 256 bits; at 6 bits per unpadded base64url character that needs ceil(256/6) = 43.
constexpr std::size_t kTokenChars = 43;

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
} // namespace

void initSecrets() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string newToken() {
    unsigned char raw[kTokenBytes];
    randombytes_buf(raw, sizeof raw);
    // The size macro leaves room for the terminating NUL, which std::string(text) uses to find the
    // end.
    char text[sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // Wipes the raw bytes once only the encoded copy is needed.
    sodium_memzero(raw, sizeof raw);
    return std::string(text);
}

bool isTokenForm(std::string_view token) {
    if (token.size() != kTokenChars) return false;
    for (char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

TokenDigest tokenDigest(std::string_view token) {
    TokenDigest digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
    return digest;
}

std::string newId() {
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    // Version 4 goes in byte 6's high nibble and variant bits 10 in byte 8; in text they fall at
    // positions 14 and 19, which isIdForm checks for '4' and one of 8, 9, a, b.
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(hex[raw[i] >> 4]);
        id.push_back(hex[raw[i] & 0xF]);
    }
    return id;
}

bool isIdForm(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !isLowerHex(id[i])) return false;
    }
    return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

std::int32_t newInstanceNumber() {
    // randombytes_uniform gives 0 to 0x7FFFFFFE, so the result is 1 to 0x7FFFFFFF: never zero and
    // always a positive int32.
    return static_cast<std::int32_t>(randombytes_uniform(0x7FFFFFFF) + 1);
}

} // namespace parvolane::server
