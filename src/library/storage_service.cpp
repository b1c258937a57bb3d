/*
 * Keeps the program's persistent state in three key-value stores opened by init: the track list,
 * beat grids keyed by file hash, and settings. After init, calls read and write the stores
 * directly on the calling thread, except saveLibrary. saveLibrary sets the in-memory list that
 * loadLibrary returns from then on, and hands encoding and writing to a one-thread pool whose
 * failures come back through a queued call to the failure handler. Preference loads fall back to
 * defaults on a value of the wrong type, while track, grid, token, e-mail and URL loads throw
 * json::DecodeError. The auth token passes through TokenProtection on its way in and out.
 */
#include "library/storage_service.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "account/token_protection.h"
#include "kvstore/store.h"
#include "models/json.h"
#include "platform/user_folders.h"

namespace parvolane {

namespace {

// These strings are the keys in the settings file; renaming one leaves any value saved under the
// old key unread, and its load behaves as if nothing was saved.
constexpr char kRepeatMode[] = "repeatMode";
constexpr char kPlaybackOrder[] = "playbackOrder";
constexpr char kTempoMatch[] = "tempoMatch";
constexpr char kCrossfadeBeats[] = "crossfadeBeats";
constexpr char kMasterVolume[] = "masterVolume";
constexpr char kCountsPerPhrase[] = "countsPerPhrase";
constexpr char kCountedTempoShown[] = "countedTempoShown";
constexpr char kCountedTempoLow[] = "countedTempoLow";
constexpr char kCountedTempoHigh[] = "countedTempoHigh";
constexpr char kAuthToken[] = "authToken";
constexpr char kAuthEmail[] = "authEmail";
constexpr char kBackendBaseUrl[] = "backendBaseUrl";
constexpr char kWindowGeometry[] = "windowGeometry";
constexpr char kResumePoint[] = "resumePoint";
constexpr char kEntryPoint[] = "entryPoint";
// Per-track practice entries share the settings store with the fixed keys above, told apart by
// this prefix followed by the file hash.
constexpr char kPracticePrefix[] = "practice/";

std::string practiceKey(const QString& fileHash) {
    return kPracticePrefix + fileHash.toStdString();
}

// The length is passed explicitly because a string_view need not end in a zero byte, and so that
// embedded zero bytes are kept.
QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string utf8(const QString& s) {
    return s.toStdString();
}

// Builds a message naming the key and the store, e.g. "The value of authEmail in the store
// settings cannot be read: it is not text", and throws it as the DecodeError that callers of the
// loads see.
[[noreturn]] void undecodable(const std::string& store, const std::string& key, const std::string& why) {
    throw json::DecodeError("The value of " + key + " in the store " + store + " cannot be read: " + why);
}

// A missing key reads as none, but a present value of another type throws instead of defaulting,
// unlike the preference loads below.
std::optional<QString> textSetting(const kvstore::Store& store, const char* key) {
    const auto value = store.get(key);
    if (!value) return std::nullopt;
    if (!value->isText()) undecodable(store.name(), key, "it is not text");
    return qstr(value->asText());
}

} // namespace

StorageService::StorageService()
    : m_tokens(std::make_unique<TokenProtection>()), m_context(std::make_unique<QObject>()) {
    // One thread runs the writes in the order they were queued.
    m_writer.setMaxThreadCount(1);
}

StorageService::~StorageService() {
    // The writer uses the library store: every queued list reaches the file before the store closes.
    waitForWrites();
}

void StorageService::waitForWrites() {
    m_writer.waitForDone();
}

void StorageService::setWriteFailureHandler(std::function<void(const QString&)> handler) {
    m_onWriteFailed = std::move(handler);
}

QCoro::Task<> StorageService::init() {
    // UTF-16 to the platform's paths: wide on Windows, UTF-8 elsewhere.
    const std::filesystem::path folder(platform::UserFolders::documents().toStdU16String());
    // Track ids and file hashes are written once between clears, so no older value can stand behind a
    // damaged frame: the frames after it are kept. Settings are replaced in place and are cut there instead.
    kvstore::OpenOptions writtenOnce;
    writtenOnce.resumeAfterDamage = true;
    // Each open may throw; a throw leaves the stores opened so far in place and the later members
    // null.
    m_libraryStore = kvstore::Store::open(folder, "library", writtenOnce);
    m_beatGridStore = kvstore::Store::open(folder, "beat_grids", writtenOnce);
    m_settingsStore = kvstore::Store::open(folder, "settings");
    // A token kept in the system keychain is read now, so that loadAuthToken answers at once. (A value
    // that is not text is loadAuthToken's to report.) Worked out before the co_await (docs/coroutines.md).
    std::optional<QString> storedToken;
    // Only a text value is passed on; a missing value and a non-text one both reach restore as
    // nullopt.
    if (const auto value = m_settingsStore->get(kAuthToken); value && value->isText())
        storedToken = qstr(value->asText());
    co_await m_tokens->restore(std::move(storedToken));
}

QString StoreRepair::notice() const {
    // With store "settings" and 1 lost entry this reads "...repaired: 1 entry was lost..."; any
    // other count, zero included, takes the plural.
    return QStringLiteral("The %1 store was damaged and has been repaired: %2 %3 lost. The damaged part was "
                          "kept in %4")
        .arg(store)
        .arg(lostEntries)
        .arg(lostEntries == 1 ? QStringLiteral("entry was") : QStringLiteral("entries were"))
        .arg(keptCopy);
}

QList<StoreRepair> StorageService::repairs() const {
    QList<StoreRepair> out;
    // Stores that are still null, before init or after a failed open, are skipped; the result
    // keeps the order library, beat_grids, settings.
    for (const auto* store : {m_libraryStore.get(), m_beatGridStore.get(), m_settingsStore.get()}) {
        if (store && store->repair())
            out.append({qstr(store->name()), static_cast<qsizetype>(store->repair()->lostFrames),
                        QString::fromStdString(store->repair()->keptCopy)});
    }
    return out;
}

QCoro::Task<> StorageService::saveLibrary(QList<Track> tracks) {
    // Set before queuing, so that loadLibrary returns the new list at once, while the write is
    // pending and even if it fails. The copy is made here because the lambda then takes the
    // parameter by move.
    m_library = tracks;
    kvstore::Store* store = m_libraryStore.get();
    QObject* context = m_context.get();
    // Waited for by the destructor, so the store and the context outlive the write.
    m_writer.start([this, store, context, tracks = std::move(tracks)]() {
        try {
            // The whole list replaces the file in one step: a crash or a full disk leaves the old list or the
            // new one, never part of it.
            std::vector<std::pair<std::string, kvstore::Value>> entries;
            entries.reserve(static_cast<std::size_t>(tracks.size()));
            // Each track is keyed by its id and stored as JSON text; replaceAll swaps in this set,
            // so tracks left out of the list leave the store.
            for (const Track& track : tracks)
                entries.emplace_back(utf8(track.id), kvstore::Value::text(track.toJson()));
            store->replaceAll(std::move(entries));
        } catch (const std::exception& e) {
            // The list in memory stays as the user left it: the next save writes it whole again.
            const QString message =
                QStringLiteral("The library could not be saved: %1").arg(QString::fromUtf8(e.what()));
            // Posted as a queued call to m_context, which lives on the thread that built the
            // service, so the handler runs there and not on the worker; with no handler set, the
            // message is dropped.
            QMetaObject::invokeMethod(
                context,
                [this, message]() {
                    if (m_onWriteFailed) m_onWriteFailed(message);
                },
                Qt::QueuedConnection);
        }
    });
    // Completes as soon as the write is queued, not once it is on disk; waitForWrites is the way
    // to wait for that.
    co_return;
}

QList<Track> StorageService::loadLibrary() const {
    // The store is read only before the first save of this run, so the answer never depends on
    // whether a queued write has landed yet.
    if (m_library) return *m_library;
    QList<Track> tracks;
    const auto keys = m_libraryStore->keys();
    const auto values = m_libraryStore->values();
    tracks.reserve(static_cast<qsizetype>(values.size()));
    // Keys and values come as two lists paired by index; the first entry that is not text or not
    // valid track JSON throws, and no tracks are returned.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i].isText()) undecodable(m_libraryStore->name(), keys[i], "it is not text");
        try {
            tracks.push_back(Track::fromJson(values[i].asText()));
        } catch (const json::DecodeError& e) {
            undecodable(m_libraryStore->name(), keys[i], e.what());
        }
    }
    return tracks;
}

QCoro::Task<> StorageService::saveBeatGrid(QString fileHash, const BeatGrid& grid) {
    m_beatGridStore->put(utf8(fileHash), kvstore::Value::text(grid.toJson()));
    co_return;
}

BeatGridPtr StorageService::loadBeatGrid(const QString& fileHash) const {
    const std::string key = utf8(fileHash);
    // A hash with no stored grid gives null; a stored grid that cannot be decoded throws instead.
    const auto value = m_beatGridStore->get(key);
    if (!value) return nullptr;
    if (!value->isText()) undecodable(m_beatGridStore->name(), key, "it is not text");
    try {
        auto grid = std::make_shared<const BeatGrid>(BeatGrid::fromJson(value->asText()));
        // The text is not needed again soon: its memory pages go back to the page cache.
        m_beatGridStore->releasePages(*value);
        return grid;
    } catch (const json::DecodeError& e) {
        undecodable(m_beatGridStore->name(), key, e.what());
    }
}

QCoro::Task<> StorageService::saveRepeatMode(RepeatMode mode) {
    m_settingsStore->put(kRepeatMode, kvstore::Value::text(utf8(nameOf(mode))));
    co_return;
}

// A missing or non-text value reads as off; any text is handed to repeatModeFromName as it stands.
RepeatMode StorageService::loadRepeatMode() const {
    const auto value = m_settingsStore->get(kRepeatMode);
    return value && value->isText() ? repeatModeFromName(qstr(value->asText())) : RepeatMode::off;
}

QCoro::Task<> StorageService::savePlaybackOrder(PlaybackOrder order) {
    m_settingsStore->put(kPlaybackOrder, kvstore::Value::text(utf8(nameOf(order))));
    co_return;
}

PlaybackOrder StorageService::loadPlaybackOrder() const {
    const auto value = m_settingsStore->get(kPlaybackOrder);
    return value && value->isText() ? playbackOrderFromName(qstr(value->asText()))
                                    : PlaybackOrder::sequential;
}

QCoro::Task<> StorageService::saveTempoMatchEnabled(bool enabled) {
    m_settingsStore->put(kTempoMatch, kvstore::Value::flag(enabled));
    co_return;
}

bool StorageService::loadTempoMatchEnabled() const {
    // A setting is a preference, not data: one of another type reads as the default, like a missing one.
    const auto value = m_settingsStore->get(kTempoMatch);
    return value && value->isFlag() ? value->asFlag() : true;
}

QCoro::Task<> StorageService::saveCrossfadeBeats(double beats) {
    m_settingsStore->put(kCrossfadeBeats, kvstore::Value::number(beats));
    co_return;
}

double StorageService::loadCrossfadeBeats() const {
    const auto value = m_settingsStore->get(kCrossfadeBeats);
    return value && value->isNumeric() ? value->asNumber() : 4.0;
}

QCoro::Task<> StorageService::saveWindowGeometry(QRect geometry) {
    // Stored as "x,y,width,height", e.g. "100,50,1280,800", the exact form loadWindowGeometry
    // splits.
    const QString text = QStringLiteral("%1,%2,%3,%4")
                             .arg(geometry.x())
                             .arg(geometry.y())
                             .arg(geometry.width())
                             .arg(geometry.height());
    m_settingsStore->put(kWindowGeometry, kvstore::Value::text(utf8(text)));
    co_return;
}

std::optional<QRect> StorageService::loadWindowGeometry() const {
    // A value edited by hand into something else only costs the window its place.
    const auto value = m_settingsStore->get(kWindowGeometry);
    if (!value || !value->isText()) return std::nullopt;
    // E.g. "100,50,1280,800" gives QRect(100, 50, 1280, 800); three parts, a part such as "1.5",
    // or "100,50,0,800" give none. Negative x and y are accepted; only width and height must be
    // positive.
    const QStringList parts = qstr(value->asText()).split(QLatin1Char(','));
    if (parts.size() != 4) return std::nullopt;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].toInt(&ok);
        if (!ok) return std::nullopt;
    }
    if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
    return QRect(v[0], v[1], v[2], v[3]);
}

QCoro::Task<> StorageService::saveEntryPoint(EntryPoint entry) {
    m_settingsStore->put(kEntryPoint, kvstore::Value::text(utf8(nameOf(entry))));
    co_return;
}

EntryPoint StorageService::loadEntryPoint() const {
    const auto value = m_settingsStore->get(kEntryPoint);
    return value && value->isText() ? entryPointFromName(qstr(value->asText())) : EntryPoint::bestMatch;
}

QCoro::Task<> StorageService::saveResumePoint(ResumePoint point) {
    // A negative position is written as 0. The id goes after the first space, so the load splits
    // at that space even when the id itself holds spaces.
    const QString text =
        QStringLiteral("%1 %2").arg(std::max<qint64>(0, point.positionMs)).arg(point.trackId);
    m_settingsStore->put(kResumePoint, kvstore::Value::text(utf8(text)));
    co_return;
}

std::optional<ResumePoint> StorageService::loadResumePoint() const {
    const auto value = m_settingsStore->get(kResumePoint);
    if (!value) return std::nullopt;
    // Anything else than "<milliseconds> <track id>" (edited by hand) restores no track.
    if (!value->isText()) return ResumePoint{};
    const QString text = qstr(value->asText());
    const qsizetype space = text.indexOf(QLatin1Char(' '));
    bool ok = false;
    // E.g. "1500 abc": space is 4, ms 1500, giving {"abc", 1500}. " abc" has space 0, so ok stays
    // false; "1500 " has nothing after the space; both give an empty point.
    const qint64 ms = space > 0 ? text.left(space).toLongLong(&ok) : 0;
    if (!ok || ms < 0 || space + 1 >= text.size()) return ResumePoint{};
    return ResumePoint{text.mid(space + 1), ms};
}

QCoro::Task<> StorageService::saveMasterVolume(double volume) {
    m_settingsStore->put(kMasterVolume, kvstore::Value::number(volume));
    co_return;
}

double StorageService::loadMasterVolume() const {
    const auto value = m_settingsStore->get(kMasterVolume);
    // A value out of range (edited by hand) reads as the nearest valid one, never as louder than full.
    if (!value || !value->isNumeric() || std::isnan(value->asNumber())) return 1.0;
    // E.g. 1.7 reads as 1.0 and -0.2 as 0.0. NaN is turned away above because std::clamp would
    // return it unchanged.
    return std::clamp(value->asNumber(), 0.0, 1.0);
}

QCoro::Task<> StorageService::saveCountsPerPhrase(int counts) {
    m_settingsStore->put(kCountsPerPhrase, kvstore::Value::integer(counts));
    co_return;
}

int StorageService::loadCountsPerPhrase() const {
    const auto value = m_settingsStore->get(kCountsPerPhrase);
    if (!value || !value->isNumeric()) return 8;
    const double counts = value->asNumber();
    // Only exactly 4 or 16 are kept as stored; 4.5, 32 or a negative number all read as 8.
    return counts == 4 || counts == 16 ? static_cast<int>(counts) : 8;
}

QCoro::Task<> StorageService::saveCountedTempo(bool shown, TempoRange range) {
    m_settingsStore->put(kCountedTempoShown, kvstore::Value::flag(shown));
    m_settingsStore->put(kCountedTempoLow, kvstore::Value::number(range.low));
    m_settingsStore->put(kCountedTempoHigh, kvstore::Value::number(range.high));
    co_return;
}

bool StorageService::loadCountedTempoShown() const {
    const auto value = m_settingsStore->get(kCountedTempoShown);
    return value && value->isFlag() && value->asFlag();
}

TempoRange StorageService::loadCountedTempoRange() const {
    const auto low = m_settingsStore->get(kCountedTempoLow);
    const auto high = m_settingsStore->get(kCountedTempoHigh);
    // Both bounds must be present and numeric and must pass isValidTempoRange together; otherwise
    // the default-constructed TempoRange is returned, never a half-stored one.
    if (!low || !high || !low->isNumeric() || !high->isNumeric()) return {};
    const TempoRange range{low->asNumber(), high->asNumber()};
    return isValidTempoRange(range) ? range : TempoRange{};
}

QCoro::Task<> StorageService::savePracticeState(QString fileHash, PracticeState state) {
    // An empty hash is ignored, so nothing is ever written under the bare prefix.
    if (fileHash.isEmpty()) co_return;
    // Removing the entry for the defaults leaves practice entries only for tracks whose choices
    // differ from them.
    if (state.isDefault())
        m_settingsStore->remove(practiceKey(fileHash));
    else
        m_settingsStore->put(practiceKey(fileHash), kvstore::Value::text(state.toJson()));
    co_return;
}

PracticeState StorageService::loadPracticeState(const QString& fileHash) const {
    const auto value = m_settingsStore->get(practiceKey(fileHash));
    return value && value->isText() ? PracticeState::fromJson(value->asText()) : PracticeState{};
}

QCoro::Task<> StorageService::saveAuthSession(QString token, QString email) {
    // The token never reaches the file in clear text.
    const QString stored = co_await m_tokens->protect(token, textSetting(*m_settingsStore, kAuthToken));
    m_settingsStore->put(kAuthToken, kvstore::Value::text(utf8(stored)));
    m_settingsStore->put(kAuthEmail, kvstore::Value::text(utf8(email)));
}

std::optional<QString> StorageService::loadAuthToken() const {
    const auto stored = textSetting(*m_settingsStore, kAuthToken);
    if (!stored) return std::nullopt;
    // The stored text is never returned as it is; TokenProtection turns it back into the token.
    return m_tokens->tokenOf(*stored);
}

std::optional<QString> StorageService::loadAuthEmail() const {
    return textSetting(*m_settingsStore, kAuthEmail);
}

QCoro::Task<> StorageService::clearAuthSession() {
    // forget runs first with the stored text; if it throws, both entries stay in the store.
    co_await m_tokens->forget(textSetting(*m_settingsStore, kAuthToken));
    m_settingsStore->remove(kAuthToken);
    m_settingsStore->remove(kAuthEmail);
}

QCoro::Task<> StorageService::saveBackendBaseUrl(QString url) {
    m_settingsStore->put(kBackendBaseUrl, kvstore::Value::text(utf8(url)));
    co_return;
}

std::optional<QString> StorageService::loadBackendBaseUrl() const {
    return textSetting(*m_settingsStore, kBackendBaseUrl);
}

} // namespace parvolane
