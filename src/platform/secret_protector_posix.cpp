#include "platform/secret_protector.h"

namespace parvolane::platform {

// POSIX systems have no per-user sealing of their own that works without a session: the key file it is.
std::optional<std::string> SecretProtector::sealWithSystem(std::string_view) {
    return std::nullopt;
}

std::optional<std::string> SecretProtector::openWithSystem(std::string_view) {
    return std::nullopt;
}

} // namespace parvolane::platform
