#include "platform/secret_protector.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <sodium.h>

#include "platform/user_folders.h"

namespace parvolane::platform {

namespace {

constexpr char kPrefix[] = "pv-secretbox-v1:";

struct Key {
    unsigned char bytes[crypto_secretbox_KEYBYTES];
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

void initSodium() {
    if (sodium_init() < 0) throw std::runtime_error("The cryptography library could not be initialised");
}

std::string keyPath() {
    return QDir(UserFolders::appData()).filePath(QStringLiteral("token.key")).toStdString();
}

enum class KeyFile { ok, missing, damaged };

KeyFile readKey(const std::string& path, Key& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return KeyFile::missing;
        throw std::runtime_error("Cannot read the key file " + path + ": " + std::strerror(errno));
    }
    const ssize_t n = ::read(fd, key.bytes, sizeof key.bytes);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof key.bytes) ? KeyFile::ok : KeyFile::damaged;
}

// Made with O_EXCL so two copies of the program starting together agree on one key. A damaged key file
// opens nothing, so it is replaced.
void loadOrCreateKey(Key& key) {
    const std::string path = keyPath();
    const KeyFile state = readKey(path, key);
    if (state == KeyFile::ok) return;
    if (state == KeyFile::damaged) ::unlink(path.c_str());
    randombytes_buf(key.bytes, sizeof key.bytes);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST && readKey(path, key) == KeyFile::ok) return;
        throw std::runtime_error("Cannot create the key file " + path + ": " + std::strerror(errno));
    }
    const ssize_t n = ::write(fd, key.bytes, sizeof key.bytes);
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof key.bytes) || !synced) {
        ::unlink(path.c_str());
        throw std::runtime_error("Cannot write the key file " + path);
    }
}

} // namespace

bool SecretProtector::isProtected(const QString& stored) {
    return stored.startsWith(QLatin1String(kPrefix));
}

QString SecretProtector::protect(const QString& secret) {
    initSodium();
    Key key;
    loadOrCreateKey(key);
    const QByteArray plain = secret.toUtf8();
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(),
                      Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), nonce, key.bytes);
    return QLatin1String(kPrefix) + QString::fromLatin1(sealed.toBase64());
}

std::optional<QString> SecretProtector::unprotect(const QString& stored) {
    if (!isProtected(stored)) return stored;
    initSodium();
    Key key;
    try {
        if (readKey(keyPath(), key) != KeyFile::ok) return std::nullopt;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(int(sizeof kPrefix) - 1).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::nullopt;
    const QByteArray& sealed = decoded.decoded;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    const auto cipherSize = static_cast<unsigned long long>(sealed.size()) - crypto_secretbox_NONCEBYTES;
    QByteArray plain(static_cast<qsizetype>(cipherSize - crypto_secretbox_MACBYTES), Qt::Uninitialized);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   nonce + crypto_secretbox_NONCEBYTES, cipherSize, nonce, key.bytes) != 0)
        return std::nullopt;
    return QString::fromUtf8(plain);
}

} // namespace parvolane::platform
