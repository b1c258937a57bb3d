#include "services/storage_service.h"

#include <algorithm>
#include <cmath>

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
constexpr char kMasterVolume[] = "masterVolume";
constexpr char kAuthToken[] = "authToken";
constexpr char kAuthEmail[] = "authEmail";
constexpr char kBackendBaseUrl[] = "backendBaseUrl";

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

StorageService::StorageService() : m_tokens(std::make_unique<TokenProtection>()) {}
StorageService::~StorageService() = default;

QCoro::Task<> StorageService::init() {
    const QString folder = platform::UserFolders::documents();
    // Track ids and file hashes are written once between clears, so no older value can stand behind a
    // damaged frame: the frames after it are kept. Settings are replaced in place and are cut there instead.
    kvstore::OpenOptions writtenOnce;
    writtenOnce.resumeAfterDamage = true;
    m_libraryBox = kvstore::Box::open(folder, QStringLiteral("library"), writtenOnce);
    m_beatGridBox = kvstore::Box::open(folder, QStringLiteral("beat_grids"), writtenOnce);
    m_settingsBox = kvstore::Box::open(folder, QStringLiteral("settings"));
    // A token kept in the system keychain is read now, so that loadAuthToken answers at once. (A value
    // that is not text is loadAuthToken's to report.) Worked out before the co_await: GCC 12 mishandles
    // temporaries of a conditional expression inside one.
    std::optional<QString> storedToken;
    if (const auto value = m_settingsBox->get(kAuthToken); value && value->isText())
        storedToken = qstr(value->asText());
    co_await m_tokens->restore(std::move(storedToken));
}

QString StoreRepair::notice() const {
    return QStringLiteral("The %1 store was damaged and has been repaired: %2 %3 lost. The damaged part was "
                          "kept in %4")
        .arg(store)
        .arg(lostEntries)
        .arg(lostEntries == 1 ? QStringLiteral("entry was") : QStringLiteral("entries were"))
        .arg(keptCopy);
}

QList<StoreRepair> StorageService::repairs() const {
    QList<StoreRepair> out;
    for (const auto* box : {m_libraryBox.get(), m_beatGridBox.get(), m_settingsBox.get()}) {
        if (box && box->repair())
            out.append({qstr(box->name()), static_cast<qsizetype>(box->repair()->lostFrames),
                        QString::fromStdString(box->repair()->keptCopy)});
    }
    return out;
}

QCoro::Task<> StorageService::saveLibrary(QList<Track> tracks) {
    // The whole list replaces the file in one step: a crash or a full disk leaves the old list or the new
    // one, never part of it. One step also keeps overlapping saves in call order.
    std::vector<std::pair<std::string, kvstore::Value>> entries;
    entries.reserve(static_cast<std::size_t>(tracks.size()));
    for (const Track& track : std::as_const(tracks))
        entries.emplace_back(utf8(track.id), kvstore::Value::text(track.toJson()));
    co_await m_libraryBox->replaceAll(std::move(entries));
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
    // A setting is a preference, not data: one of another type reads as the default, like a missing one.
    const auto value = m_settingsBox->get(kTempoMatch);
    return value && value->isFlag() ? value->asFlag() : true;
}

QCoro::Task<> StorageService::saveCrossfadeBeats(double beats) {
    co_await m_settingsBox->put(kCrossfadeBeats, kvstore::Value::number(beats));
}

double StorageService::loadCrossfadeBeats() const {
    const auto value = m_settingsBox->get(kCrossfadeBeats);
    return value && value->isNumeric() ? value->asNumber() : 4.0;
}

QCoro::Task<> StorageService::saveMasterVolume(double volume) {
    co_await m_settingsBox->put(kMasterVolume, kvstore::Value::number(volume));
}

double StorageService::loadMasterVolume() const {
    const auto value = m_settingsBox->get(kMasterVolume);
    // A value out of range (edited by hand) reads as the nearest valid one, never as louder than full.
    if (!value || !value->isNumeric() || std::isnan(value->asNumber())) return 1.0;
    return std::clamp(value->asNumber(), 0.0, 1.0);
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

QCoro::Task<> StorageService::saveBackendBaseUrl(QString url) {
    co_await m_settingsBox->put(kBackendBaseUrl, kvstore::Value::text(utf8(url)));
}

std::optional<QString> StorageService::loadBackendBaseUrl() const {
    return textSetting(*m_settingsBox, kBackendBaseUrl);
}

} // namespace parvolane
