#include "platform/secret_protector.h"

#include <windows.h>

#include <dpapi.h>

namespace parvolane::platform {

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

std::string takeBlob(DATA_BLOB& blob) {
    std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
    return out;
}

} // namespace

// DPAPI: sealed for this user on this machine, with no key file of ours to lose or leak.
std::optional<std::string> SecretProtector::sealWithSystem(std::string_view secret) {
    DATA_BLOB in = blobOf(secret);
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, L"Parvolane session", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
        return std::nullopt; // the key-file form then
    return takeBlob(out);
}

std::optional<std::string> SecretProtector::openWithSystem(std::string_view sealed) {
    DATA_BLOB in = blobOf(sealed);
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    return takeBlob(out);
}

} // namespace parvolane::platform
