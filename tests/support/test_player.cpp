/*
 * Simulates a player whose position is computed rather than stepped. It keeps a base position and
 * the virtual time that base was taken at, and position() adds the elapsed time times the speed,
 * capped where the sound ends. Speed changes and pauses rebase first, and armCompletion then
 * schedules a one-shot timer for the end of the sound. Each public call except stall is appended
 * to calls.
 */
#include "support/test_player.h"

#include <algorithm>
#include <stdexcept>

namespace parvolane::test {

using namespace std::chrono_literals;

TestPlayer::TestPlayer(VirtualTime& time, int number) : m_time(time), m_number(number) {}

QCoro::Task<> TestPlayer::load(QString path) {
    calls.push_back({QStringLiteral("load"), m_time.now(), 0.0, path});
    // Each load takes a serial. If stop or a newer load bumps the counter during the delay, the
    // check after it throws.
    const unsigned serial = ++m_loads;
    m_completion.reset();
    // As mpv: the old file is gone as soon as a new one is asked for.
    m_loaded = false;
    setState(ProcessingState::loading);
    co_await m_time.sleep(loadDelay);
    if (serial != m_loads) throw std::runtime_error("load superseded");
    if (failingPaths.count(path) || noOutput) {
        m_loaded = false;
        setState(ProcessingState::idle);
        if (noOutput) throw NoAudioOutputError();
        throw std::runtime_error("Failed to open " + path.toStdString());
    }
    m_path = path;
    // A click file chosen with setClickTrack takes effect only from the next successful load.
    m_click = m_nextClick;
    m_loaded = true;
    m_length = lengths.count(path) ? lengths.at(path) : Duration(180s);
    // With a length of 180 s and endsAt at 170 s, the sound stops at 170 s while duration() still
    // reports 180 s.
    m_end = endsAt.count(path) ? std::min(endsAt.at(path), m_length) : m_length;
    m_base = Duration::zero();
    m_baseTime = m_time.now();
    setState(ProcessingState::ready);
    armCompletion();
}

QCoro::Task<> TestPlayer::play() {
    calls.push_back({QStringLiteral("play"), m_time.now()});
    if (onPlay) onPlay();
    if (!m_playing) {
        rebase();
        m_playing = true;
        armCompletion();
    }
    co_return;
}

QCoro::Task<> TestPlayer::pause() {
    calls.push_back({QStringLiteral("pause"), m_time.now()});
    rebase();
    m_playing = false;
    m_completion.reset();
    co_return;
}

void TestPlayer::stop() {
    calls.push_back({QStringLiteral("stop"), m_time.now()});
    ++m_loads; // a waiting load fails
    m_completion.reset();
    m_loaded = false;
    m_playing = false;
    m_path.clear();
    m_base = Duration::zero();
    setState(ProcessingState::idle);
}

QCoro::Task<> TestPlayer::seek(Duration position) {
    calls.push_back({QStringLiteral("seek"), m_time.now(), static_cast<double>(position.count()) / 1e6});
    if (!m_loaded) throw std::runtime_error("seek without a file");
    co_await m_time.sleep(seekDelay);
    // Clamped into [0, end]. On that file, a seek to 175 s lands at 170 s and completes.
    m_base = std::clamp(position, Duration::zero(), m_end);
    m_baseTime = m_time.now();
    if (m_state == ProcessingState::completed && m_base < m_end) setState(ProcessingState::ready);
    if (m_base >= m_end) {
        m_playing = false; // as mpv, a seek to the end finishes the file
        setState(ProcessingState::completed);
    }
    armCompletion();
}

void TestPlayer::setVolume(double volume) {
    // With -1 it never fails. With 2, two changes go through, then every later one throws before
    // being recorded.
    if (failVolumeAfter == 0) throw std::runtime_error("volume failed");
    if (failVolumeAfter > 0) --failVolumeAfter;
    calls.push_back({QStringLiteral("volume"), m_time.now(), volume});
    m_volume = volume;
}

void TestPlayer::setSpeed(double speed) {
    calls.push_back({QStringLiteral("speed"), m_time.now(), speed});
    // Rebasing first keeps the distance already played at the old speed.
    rebase();
    m_speed = speed;
    armCompletion();
}

void TestPlayer::stall(bool stalled) {
    if (stalled) {
        m_stalledAt = position();
        return;
    }
    if (!m_stalledAt) return;
    // Playback resumes from the held position, so the virtual time spent stalled is skipped, not
    // played.
    m_base = *m_stalledAt;
    m_baseTime = m_time.now();
    m_stalledAt.reset();
    armCompletion();
}

AudioPlayer::Duration TestPlayer::position() const {
    if (!m_loaded) return Duration::zero();
    if (m_stalledAt) return *m_stalledAt;
    if (!m_playing) return m_base;
    // From base 10 s, 4 s elapsed at speed 1.5 gives 10 + 6 = 16 s, unless the end comes sooner.
    const auto moved =
        Duration(static_cast<long long>(static_cast<double>((m_time.now() - m_baseTime).count()) * m_speed));
    return std::min(m_base + moved, m_end);
}

std::optional<AudioPlayer::Duration> TestPlayer::duration() const {
    if (!m_loaded) return std::nullopt;
    return m_length;
}

void TestPlayer::rebase() {
    m_base = position();
    m_baseTime = m_time.now();
}

void TestPlayer::armCompletion() {
    // Dropping the old handle cancels its timer, so at most one completion is pending.
    m_completion.reset();
    if (!m_loaded || !m_playing || m_base >= m_end) return;
    // 30 s of sound left at speed 2 takes 15 s of virtual time.
    const auto left =
        Duration(static_cast<long long>(static_cast<double>((m_end - m_base).count()) / m_speed));
    m_completion = m_time.startTimer(left, false, [this]() {
        m_base = m_end;
        m_baseTime = m_time.now();
        m_playing = false; // a finished player is a paused one, as mpv's is
        setState(ProcessingState::completed);
    });
}

void TestPlayer::setState(ProcessingState state) {
    if (state == m_state) return;
    m_state = state;
    emit processingStateChanged(state);
}

} // namespace parvolane::test
