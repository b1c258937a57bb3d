// The beat reading on the path of every transition's planning (the entry search reads the incoming grid again
// every 16 beats, up to 64 beats): `BeatReading::around` on a real analysis and on a long sparse grid that
// moves its phase for a while. The anchor, in the same run, is the reading's first step alone: the window's
// intervals and their median.
#include <algorithm>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/beat_grid.h"
#include "playback/beat_reading.h"

using namespace parvolane;

namespace {

// `parvolane-analyze` over the pingus-4 excerpt of bench/real_material.json (40 s, 100 BPM): a few beats at a
// time, mostly two to four periods apart, in two phases a third of a beat apart.
BeatGrid pingus4() {
    BeatGrid grid;
    grid.bpm = 99.98149129823005;
    grid.beatTimes = {
        1.0216780045351475, 2.1942857142857144, 4.5859410430839,    5.178049886621316,  5.7817687074829935,
        6.373877551020408,  6.989206349206349,  9.380861678004536,  9.972970521541951,  10.576689342403629,
        11.180408163265307, 14.17578231292517,  14.779501133786848, 15.383219954648526, 15.975328798185942,
        18.796553287981858, 19.388662131519276, 20.59609977324263,  23.591473922902495, 24.206802721088437,
        25.391020408163264, 27.2021768707483,   29.013333333333335, 29.60544217687075,  31.997097505668936,
        34.42358276643991,  36.234739229024946, 38.6031746031746,   39.7990022675737};
    grid.beatStrength.assign(grid.beatTimes.size(), 1.0);
    grid.confidence = 0.45;
    return grid;
}

// Five minutes at 83.3 BPM on 48 kHz hops, mostly every other beat listed, a stretch moved by a third of a
// period (as the beat reading's tests make them).
BeatGrid longSparse() {
    constexpr double hop = 512.0 / 48000.0;
    constexpr double period = 0.72;
    BeatGrid grid;
    grid.bpm = 83.27;
    for (int i = 0; i < 416; ++i) {
        if (i % 2 != 0 && i % 7 != 3) continue;
        double t = std::round((0.3 + i * period) / hop) * hop;
        if (t > 60.0 && t < 90.0) t += 0.24;
        grid.beatTimes.push_back(t);
    }
    grid.beatStrength.assign(grid.beatTimes.size(), 1.0);
    grid.confidence = 0.9;
    return grid;
}

// The times an entry search reads a grid at: every 16 beats from a start, up to 64 beats.
std::vector<double> readTimes(const BeatGrid& grid) {
    std::vector<double> times;
    const double period = 60.0 / grid.bpm;
    for (double from = grid.beatTimes.front(); from + 64 * period <= grid.beatTimes.back(); from += 7.3)
        for (int beat = 0; beat < 64; beat += 16)
            times.push_back(from + beat * period);
    if (times.empty()) times.push_back(grid.beatTimes.front());
    return times;
}

void readAround(benchmark::State& state, const BeatGrid& grid) {
    const auto times = readTimes(grid);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BeatReading::around(grid, times[i]));
        i = (i + 1) % times.size();
    }
}

// The reading's first step: the window of listed beats around t, its intervals and their median.
void medianInterval(benchmark::State& state, const BeatGrid& grid) {
    const auto times = readTimes(grid);
    const auto& beats = grid.beatTimes;
    const int count = static_cast<int>(beats.size());
    const int size = std::min(count, BeatReading::kWindowBeats);
    std::size_t i = 0;
    for (auto _ : state) {
        const int first = std::clamp(grid.beatIndexAtOrBefore(times[i]) - size / 2, 0, count - size);
        std::vector<double> window(beats.begin() + first, beats.begin() + first + size);
        std::vector<double> intervals;
        for (std::size_t k = 1; k < window.size(); ++k)
            if (window[k] > window[k - 1]) intervals.push_back(window[k] - window[k - 1]);
        std::vector<double> sorted = intervals;
        const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
        std::nth_element(sorted.begin(), middle, sorted.end());
        benchmark::DoNotOptimize(*middle);
        i = (i + 1) % times.size();
    }
}

void BM_AroundPingus4(benchmark::State& state) {
    readAround(state, pingus4());
}
void BM_AroundLongSparse(benchmark::State& state) {
    readAround(state, longSparse());
}
void BM_AnchorMedianIntervalPingus4(benchmark::State& state) {
    medianInterval(state, pingus4());
}
void BM_AnchorMedianIntervalLongSparse(benchmark::State& state) {
    medianInterval(state, longSparse());
}
BENCHMARK(BM_AroundPingus4)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_AroundLongSparse)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_AnchorMedianIntervalPingus4)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_AnchorMedianIntervalLongSparse)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
