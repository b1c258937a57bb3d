/*
 * Validates and cleans text that clients send. A UTF-8 decoder checks each sequence for its
 * length, continuation bytes, overlong forms, surrogates and range, and the public rules build on
 * it. Emails are trimmed, checked and lower-cased. Passwords are measured in UTF-16 units. Titles
 * are checked but never rewritten. Device names and file names are rewritten into a storable form,
 * with a fallback when nothing is left.
 */
#include "input_rules.h"

#include <cstdint>

namespace parvolane::server {

namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not well formed.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
    // Bytes are read as unsigned so that the mask tests below see 0x80 to 0xFF, not negative
    // values.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    // The lead byte fixes the length and supplies its payload bits; a stray continuation byte
    // (10xxxxxx) or 0xF8 to 0xFF falls to the else and is refused.
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused rather than read past the end.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Smallest code point for each length, indexed by n: E0 80 80 decodes to 0, which is below
    // 0x800, so it is an overlong form and refused.
    static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Characters counted as code points; the text must be valid UTF-8.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Cuts valid UTF-8 to at most maxBytes without splitting a character.
std::string cutAtCharacter(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    // Backs up while the byte at the cut is a continuation byte, so the cut lands before a lead
    // byte: cutting "aé" (61 C3 A9) at 2 finds A9 at index 2, steps back to 1 and keeps just "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

} // namespace

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> normalizedEmail(std::string_view email) {
    email = trim(email);
    // Length is checked in bytes after trimming, so surrounding blanks do not count toward the
    // 254.
    if (email.empty() || email.size() > kMaxEmailLength || !isValidUtf8(email)) return std::nullopt;
    const auto at = email.find('@');
    // Exactly one '@', with at least one byte before it.
    if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string_view domain = email.substr(at + 1);
    const auto dot = domain.find('.');
    if (dot == std::string_view::npos || dot == 0 || domain.back() == '.' || domain.find("..") != domain.npos)
        return std::nullopt;
    std::string out;
    out.reserve(email.size());
    for (char c : email) {
        const auto u = static_cast<unsigned char>(c);
        // Spaces left inside after trimming and control characters refuse the address; only ASCII
        // A to Z is lower-cased, and other bytes pass unchanged.
        if (isControl(u) || c == ' ') return std::nullopt;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

std::string passwordProblem(std::string_view password) {
    // The byte bound comes first, so the UTF-8 scan and the unit count below never run over more
    // than 1024 bytes.
    if (password.size() > kMaxPasswordBytes) return "The password must be at most 1024 bytes long.";
    if (!isValidUtf8(password)) return "The password is not valid text.";
    // UTF-16 code units: one per character, two for characters beyond U+FFFF (4-byte UTF-8 sequences).
    std::size_t units = 0;
    for (char c : password) {
        const auto u = static_cast<unsigned char>(c);
        // Each lead byte counts one unit and each 4-byte lead byte counts two, so "ab😀cdef" has 7
        // characters but 8 units and meets the minimum.
        if ((u & 0xC0) != 0x80) units += (u & 0xF8) == 0xF0 ? 2 : 1;
    }
    if (units < kMinPasswordUnits) return "The password must be at least 8 characters long.";
    return {};
}

std::string titleProblem(std::string_view title) {
    if (!isValidUtf8(title)) return "The title is not valid text.";
    // Empty or whitespace-only text is refused before the control check; otherwise a title of just
    // a tab would be reported as holding control characters.
    if (title.find_first_not_of(" \t\r\n") == std::string_view::npos) return "Enter a title.";
    for (char c : title)
        if (isControl(static_cast<unsigned char>(c))) return "The title must not contain control characters.";
    // Length is counted in code points, not bytes, and only once validity is known, as
    // characterCount requires.
    if (characterCount(title) > kMaxTitleCharacters) return "The title must be at most 200 characters long.";
    return {};
}

std::string cleanDeviceName(std::string_view name) {
    std::string out;
    // Invalid UTF-8 is dropped whole: out stays empty and the name becomes "Unknown device".
    if (isValidUtf8(name)) {
        std::size_t characters = 0;
        for (std::size_t i = 0; i < name.size();) {
            const std::size_t n = sequenceLength(name, i);
            // Only single-byte control characters are removed, and they do not count toward the
            // 100, which counts kept characters.
            if (!(n == 1 && isControl(static_cast<unsigned char>(name[i])))) {
                if (++characters > kMaxDeviceNameCharacters) break;
                out.append(name.substr(i, n));
            }
            i += n;
        }
    }
    const std::string_view trimmed = trim(out);
    // Trimming comes after the cut, so a name cut at 100 characters may end up shorter; a name
    // made only of blanks and controls falls back to the default.
    return trimmed.empty() ? std::string("Unknown device") : std::string(trimmed);
}

std::string safeBaseName(std::string_view filename) {
    // Both '/' and '\' end a component, so a full Windows or Unix path keeps only its file name.
    const auto slash = filename.find_last_of("/\\");
    if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
    std::string out;
    out.reserve(filename.size());
    for (std::size_t i = 0; i < filename.size();) {
        const std::size_t n = sequenceLength(filename, i);
        // A malformed byte becomes one '_' and the scan moves on by a single byte, so replacements
        // keep the byte length unchanged.
        if (n == 0) {
            out.push_back('_');
            ++i;
            continue;
        }
        const char c = filename[i];
        const bool unsafe = n == 1 && (isControl(static_cast<unsigned char>(c)) || c == '<' || c == '>' ||
                                       c == ':' || c == '"' || c == '|' || c == '?' || c == '*');
        if (unsafe)
            out.push_back('_');
        else
            out.append(filename.substr(i, n));
        i += n;
    }
    std::size_t start = 0;
    // Leading dots and spaces are dropped, so ".." becomes empty and then "upload", and ".hidden"
    // becomes "hidden"; trailing dots and spaces go too.
    while (start < out.size() && (out[start] == '.' || out[start] == ' '))
        ++start;
    out.erase(0, start);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    // The cut comes last, so the 255-byte bound holds on the text that is returned.
    out = cutAtCharacter(std::move(out), kMaxFilenameBytes);
    return out.empty() ? std::string("upload") : out;
}

} // namespace parvolane::server
