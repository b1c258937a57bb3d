#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Random identifiers and bearer tokens, and the digest under which a token is kept.
namespace parvolane::server {

using TokenDigest = std::array<unsigned char, 32>;

// Prepares libsodium; call once before any other function here. Throws when the library cannot start.
void initSecrets();

// 256 random bits in base64url without padding (43 characters).
std::string newToken();
// True when the text has the form newToken() gives; checked before any digest or query.
bool isTokenForm(std::string_view token);
TokenDigest tokenDigest(std::string_view token);

// A random UUID version 4 in lower-case text: the id of accounts, sessions and tracks.
std::string newId();
// True for exactly the form newId() gives.
bool isIdForm(std::string_view id);

// A random 31-bit number naming one server process among those sharing a database.
std::int32_t newInstanceNumber();

} // namespace parvolane::server
