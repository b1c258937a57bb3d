#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the server accepts from a client, each rule answering with the message the user sees.
namespace parvolane::server {

inline constexpr std::size_t kMaxEmailLength = 254;
inline constexpr std::size_t kMinPasswordUnits = 8;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxTitleCharacters = 200;
inline constexpr std::size_t kMaxDeviceNameCharacters = 100;
inline constexpr std::size_t kMaxFilenameBytes = 255;

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

// The email trimmed and lower-cased (ASCII), the form under which an account is kept and found;
// none when it fails the basic check (one '@', a dotted domain, no blanks or control characters, at most
// 254).
std::optional<std::string> normalizedEmail(std::string_view email);

// Empty when the password is acceptable, otherwise the message.
std::string passwordProblem(std::string_view password);

// Empty when the title is acceptable (UTF-8, not blank, at most 200 characters, no control characters),
// otherwise the message.
std::string titleProblem(std::string_view title);

// The device name as stored: control characters removed, cut to 100 characters; "Unknown device" when empty.
std::string cleanDeviceName(std::string_view name);

// The last component of a client's file name with control characters, NUL and characters that no
// desktop file system takes replaced by '_', leading dots dropped, cut to 255 bytes at a character boundary;
// "upload" when nothing is left.
std::string safeBaseName(std::string_view filename);

} // namespace parvolane::server
