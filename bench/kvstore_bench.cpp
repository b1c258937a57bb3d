// The store's hot paths against anchors measured in the same run:
//   opening a 100 MB data file  vs  reading the same file and running zlib's crc32 over it
//   compacting a 100 MB store   vs  `cp` of the same file
//   a grid of 15,500 envelope values to and from JSON  vs  simdjson's parse of the same text
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <zlib.h>

#include "kvstore/frame.h"
#include "kvstore/store.h"
#include "models/beat_grid.h"

using namespace parvolane;
using namespace parvolane::kvstore;

namespace {

constexpr std::size_t kFileBytes = 100u << 20;

// A single folder for the whole run, made on first use, so stores written by `makeStore` are found
// again by later benchmarks instead of being rebuilt.
QTemporaryDir& workDir() {
    static QTemporaryDir dir;
    return dir;
}

// Each digit comes from the low four bits of one draw, so a key of `digits` characters costs that
// many draws of `random`.
std::string hexKey(std::mt19937_64& random, int digits) {
    static const char hex[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < digits; ++i)
        key.push_back(hex[random() & 15]);
    return key;
}

// A data file of about 100 MB of text values of `valueBytes` each, under distinct keys; with
// `replacedShare` of the frames rewriting an earlier key, so that a compaction has work.
QString makeStore(const QString& name, std::size_t valueBytes, double replacedShare) {
    const QString path = workDir().filePath(name + QStringLiteral(".kvs"));
    // An existing file is returned as it is. The "large" and "small" stores are therefore built by
    // the first of their two benchmarks, and "churned" by whichever of Cp or Compact runs first.
    if (QFile::exists(path)) return path;
    // A fixed seed gives the same keys, values and replacements in every run of the program.
    std::mt19937_64 random(42);
    // One value of random digits is made once and written under every key. Only the keys and the
    // replacements differ between frames.
    std::string value(valueBytes, '0');
    for (char& c : value)
        c = static_cast<char>('0' + random() % 10);
    std::vector<std::string> keys;
    std::string out;
    out.reserve(kFileBytes + (1 << 20));
    std::vector<char> frame;
    // Frames are appended until the size is reached, so the file ends up to one frame past 100
    // MiB. That is why the reserve above holds an extra MiB.
    while (out.size() < kFileBytes) {
        std::string key;
        // The `keys.empty()` test keeps the modulo off an empty list on the first frame. With
        // `replacedShare` 0 the draw is never below it, so every key is new. With 0.1, about one
        // frame in ten rewrites an earlier key.
        if (!keys.empty() && std::uniform_real_distribution<>(0, 1)(random) < replacedShare)
            key = keys[random() % keys.size()];
        else
            keys.push_back(key = hexKey(random, valueBytes > 1000 ? 64 : 36));
        const EncodedKey k(key);
        const Value v = Value::text(value);
        // The buffer is sized by `putFrameSize` before `writePutFrame` fills it, and is reused for
        // every frame.
        frame.resize(putFrameSize(k.bytes(), v));
        writePutFrame(frame.data(), k.bytes(), v);
        out.append(frame.data(), frame.size());
    }
    std::ofstream(path.toStdString(), std::ios::binary)
        .write(out.data(), static_cast<std::streamsize>(out.size()));
    return path;
}

void readAndCrc(benchmark::State& state, const QString& path) {
    std::vector<char> buffer;
    for (auto _ : state) {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        // The buffer is kept across iterations, so only the first round pays for allocating it.
        buffer.resize(static_cast<std::size_t>(file.size()));
        file.read(buffer.data(), file.size());
        benchmark::DoNotOptimize(crc32_z(0L, reinterpret_cast<const Bytef*>(buffer.data()), buffer.size()));
    }
    // The byte count uses the size of the last read, which is the same file each round.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

void openStore(benchmark::State& state, const QString& name) {
    // The file's size gives the bytes-per-second figure. This is why `BM_Open_*` calls `makeStore`
    // first: the file must exist before it is measured.
    const qint64 size = QFileInfo(workDir().filePath(name + QStringLiteral(".kvs"))).size();
    for (auto _ : state) {
        auto box = Store::open(workDir().path().toStdString(), name.toStdString());
        // Calling `size()` keeps the open store in use, so the open is not optimised away.
        benchmark::DoNotOptimize(box->size());
        // The program never closes a store; closing is not part of opening.
        state.PauseTiming();
        box.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_ReadAndCrc_LargeValues(benchmark::State& s) {
    readAndCrc(s, makeStore("large", 300000, 0));
}
void BM_Open_LargeValues(benchmark::State& s) {
    makeStore("large", 300000, 0);
    openStore(s, QStringLiteral("large"));
}
void BM_ReadAndCrc_SmallValues(benchmark::State& s) {
    readAndCrc(s, makeStore("small", 100, 0));
}
void BM_Open_SmallValues(benchmark::State& s) {
    makeStore("small", 100, 0);
    openStore(s, QStringLiteral("small"));
}

// Both sides start from the same 100 MB file (a tenth of its frames replaced) with a warm page cache.
void BM_Cp_Store(benchmark::State& state) {
    const QString source = makeStore("churned", 2000, 0.1);
    const std::string command = "cp " + source.toStdString() + " " +
                                workDir().filePath(QStringLiteral("cp-target.kvs")).toStdString();
    // A non-zero status from `system` marks the benchmark as failed, but the loop still runs its
    // remaining iterations.
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * QFileInfo(source).size());
}

void BM_Compact_Store(benchmark::State& state) {
    const QString source = makeStore("churned", 2000, 0.1);
    const QString dir = workDir().filePath(QStringLiteral("compact"));
    QDir().mkpath(dir);
    const QString target = dir + QStringLiteral("/churned.kvs");
    // Each round restores the uncompacted copy and opens it with timing paused. Every timed
    // `compact` therefore starts from the same file.
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(target);
        QFile::copy(source, target);
        auto box = Store::open(dir.toStdString(), "churned");
        state.ResumeTiming();
        box->compact();
        state.PauseTiming();
        box.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * QFileInfo(source).size());
}

// 400 beats at 128 BPM, each jittered by up to 1 ms, plus 15,500 envelope values. For example,
// beat 1 falls near 0.4 + 60/128 = 0.869 s.
BeatGrid bigGrid() {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<> unit(0.0, 1.0);
    BeatGrid grid;
    grid.bpm = 128.0;
    for (int i = 0; i < 400; ++i) {
        grid.beatTimes.push_back(0.4 + i * 60.0 / 128.0 + unit(random) * 1e-3);
        grid.beatStrength.push_back(unit(random));
    }
    grid.confidence = 0.71;
    for (int i = 0; i < 15500; ++i)
        grid.onsetEnvelope.push_back(unit(random));
    grid.hopSeconds = 512.0 / 44100.0;
    return grid;
}

void BM_GridToJson(benchmark::State& state) {
    const BeatGrid grid = bigGrid();
    for (auto _ : state)
        benchmark::DoNotOptimize(grid.toJson());
}

void BM_GridFromJson(benchmark::State& state) {
    const std::string text = bigGrid().toJson();
    for (auto _ : state)
        benchmark::DoNotOptimize(BeatGrid::fromJson(text));
}

void BM_SimdjsonParseGrid(benchmark::State& state) {
    const std::string text = bigGrid().toJson();
    // The parser is made once, outside the loop, so only parsing is timed. Only the error code is
    // kept.
    simdjson::dom::parser parser;
    for (auto _ : state)
        benchmark::DoNotOptimize(parser.parse(text).error());
}

} // namespace

// Real time is used for the file and store benchmarks because `cp` runs in another process, whose
// work this thread's CPU time would not count.
BENCHMARK(BM_ReadAndCrc_LargeValues)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Open_LargeValues)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndCrc_SmallValues)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Open_SmallValues)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cp_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Compact_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GridToJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GridFromJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonParseGrid)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
