#include "services/storage_service.h"

#include <coroutine>
#include <deque>

#include <QTimer>

#include "kvstore/box.h"
#include "models/json.h"
#include "platform/user_folders.h"
#include "services/token_protection.h"

namespace parvolane {

namespace {

constexpr char kRepeatMode[] = "repeatMode";
constexpr char kPlaybackOrder[] = "playbackOrder";
constexpr char kTempoMatch[] = "tempoMatch";
constexpr char kCrossfadeBeats[] = "crossfadeBeats";
constexpr char kAuthToken[] = "authToken";
constexpr char kAuthEmail[] = "authEmail";

QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string utf8(const QString& s) {
    return s.toStdString();
}

[[noreturn]] void undecodable(const std::string& store, const std::string& key, const std::string& why) {
    throw json::DecodeError("The value of " + key + " in the store " + store + " cannot be read: " + why);
}

std::optional<QString> textSetting(const kvstore::Box& box, const char* key) {
    const auto value = box.get(key);
    if (!value) return std::nullopt;
    if (!value->isText()) undecodable(box.name(), key, "it is not text");
    return qstr(value->asText());
}

} // namespace

// Lets whole saveLibrary calls run one after another, in call order.
class StorageService::LibraryGate {
public:
    struct Turn {
        LibraryGate& gate;
        bool await_ready() {
            if (gate.m_busy) return false;
            gate.m_busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { gate.m_waiting.push_back(waiter); }
        void await_resume() {}
    };
    // Ends a turn when the saving coroutine leaves its scope, also by an exception.
    struct Release {
        LibraryGate& gate;
        ~Release() { gate.release(); }
    };

    Turn acquire() { return Turn{*this}; }

private:
    void release() {
        if (m_waiting.empty()) {
            m_busy = false;
            return;
        }
        // The turn passes straight to the next caller; it resumes from the loop, not inside this one's exit.
        const auto next = m_waiting.front();
        m_waiting.pop_front();
        QTimer::singleShot(0, [next]() { next.resume(); });
    }

    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiting;
};

StorageService::StorageService()
    : m_libraryGate(std::make_unique<LibraryGate>()), m_tokens(std::make_unique<TokenProtection>()) {}
StorageService::~StorageService() = default;

QCoro::Task<> StorageService::init() {
    const QString folder = platform::UserFolders::documents();
    m_libraryBox = kvstore::Box::open(folder, QStringLiteral("library"));
    m_beatGridBox = kvstore::Box::open(folder, QStringLiteral("beat_grids"));
    m_settingsBox = kvstore::Box::open(folder, QStringLiteral("settings"));
    // A token kept in the system keychain is read now, so that loadAuthToken answers at once.
    co_await m_tokens->restore(textSetting(*m_settingsBox, kAuthToken));
}

QCoro::Task<> StorageService::saveLibrary(QList<Track> tracks) {
    co_await m_libraryGate->acquire();
    LibraryGate::Release release{*m_libraryGate};
    co_await m_libraryBox->clear();
    for (const Track& track : tracks) {
        co_await m_libraryBox->put(utf8(track.id), kvstore::Value::text(track.toJson()));
    }
}

QList<Track> StorageService::loadLibrary() const {
    QList<Track> tracks;
    const auto keys = m_libraryBox->keys();
    const auto values = m_libraryBox->values();
    tracks.reserve(static_cast<qsizetype>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i].isText()) undecodable(m_libraryBox->name(), keys[i], "it is not text");
        try {
            tracks.push_back(Track::fromJson(values[i].asText()));
        } catch (const json::DecodeError& e) {
            undecodable(m_libraryBox->name(), keys[i], e.what());
        }
    }
    return tracks;
}

QCoro::Task<> StorageService::saveBeatGrid(QString fileHash, const BeatGrid& grid) {
    co_await m_beatGridBox->put(utf8(fileHash), kvstore::Value::text(grid.toJson()));
}

BeatGridPtr StorageService::loadBeatGrid(const QString& fileHash) const {
    const std::string key = utf8(fileHash);
    const auto value = m_beatGridBox->get(key);
    if (!value) return nullptr;
    if (!value->isText()) undecodable(m_beatGridBox->name(), key, "it is not text");
    try {
        auto grid = std::make_shared<const BeatGrid>(BeatGrid::fromJson(value->asText()));
        // The text is not needed again soon: its memory pages go back to the page cache.
        m_beatGridBox->releasePages(*value);
        return grid;
    } catch (const json::DecodeError& e) {
        undecodable(m_beatGridBox->name(), key, e.what());
    }
}

QCoro::Task<> StorageService::saveRepeatMode(RepeatMode mode) {
    co_await m_settingsBox->put(kRepeatMode, kvstore::Value::text(utf8(nameOf(mode))));
}

RepeatMode StorageService::loadRepeatMode() const {
    const auto value = m_settingsBox->get(kRepeatMode);
    return value && value->isText() ? repeatModeFromName(qstr(value->asText())) : RepeatMode::off;
}

QCoro::Task<> StorageService::savePlaybackOrder(PlaybackOrder order) {
    co_await m_settingsBox->put(kPlaybackOrder, kvstore::Value::text(utf8(nameOf(order))));
}

PlaybackOrder StorageService::loadPlaybackOrder() const {
    const auto value = m_settingsBox->get(kPlaybackOrder);
    return value && value->isText() ? playbackOrderFromName(qstr(value->asText()))
                                    : PlaybackOrder::sequential;
}

QCoro::Task<> StorageService::saveTempoMatchEnabled(bool enabled) {
    co_await m_settingsBox->put(kTempoMatch, kvstore::Value::flag(enabled));
}

bool StorageService::loadTempoMatchEnabled() const {
    const auto value = m_settingsBox->get(kTempoMatch);
    if (!value) return true;
    if (!value->isFlag()) undecodable(m_settingsBox->name(), kTempoMatch, "it is not a flag");
    return value->asFlag();
}

QCoro::Task<> StorageService::saveCrossfadeBeats(double beats) {
    co_await m_settingsBox->put(kCrossfadeBeats, kvstore::Value::number(beats));
}

double StorageService::loadCrossfadeBeats() const {
    const auto value = m_settingsBox->get(kCrossfadeBeats);
    if (!value) return 4.0;
    if (!value->isNumeric()) undecodable(m_settingsBox->name(), kCrossfadeBeats, "it is not a number");
    return value->asNumber();
}

QCoro::Task<> StorageService::saveAuthSession(QString token, QString email) {
    // The token never reaches the file in clear text.
    const QString stored = co_await m_tokens->protect(token, textSetting(*m_settingsBox, kAuthToken));
    co_await m_settingsBox->put(kAuthToken, kvstore::Value::text(utf8(stored)));
    co_await m_settingsBox->put(kAuthEmail, kvstore::Value::text(utf8(email)));
}

std::optional<QString> StorageService::loadAuthToken() const {
    const auto stored = textSetting(*m_settingsBox, kAuthToken);
    if (!stored) return std::nullopt;
    return m_tokens->tokenOf(*stored);
}

std::optional<QString> StorageService::loadAuthEmail() const {
    return textSetting(*m_settingsBox, kAuthEmail);
}

QCoro::Task<> StorageService::clearAuthSession() {
    co_await m_tokens->forget(textSetting(*m_settingsBox, kAuthToken));
    co_await m_settingsBox->remove(kAuthToken);
    co_await m_settingsBox->remove(kAuthEmail);
}

} // namespace parvolane
