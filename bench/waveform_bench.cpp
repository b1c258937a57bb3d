// The waveform's cost on the UI thread while playing: one frame is a new position and the item's node update
// (the scene graph's sync, which the render thread waits for), at 1,000 px over a 5-minute grid. The anchor,
// in the same run, is the item's full build of its nodes (what a new grid or size costs).
#include <cmath>
#include <memory>

#include <QGuiApplication>
#include <QSGNode>

#include <benchmark/benchmark.h>

#include "models/beat_grid.h"
#include "widgets/beat_waveform.h"

using namespace parvolane;

namespace {

BeatGridPtr fiveMinutes() {
    auto grid = std::make_shared<BeatGrid>();
    grid->hopSeconds = 512.0 / 44100.0;
    grid->onsetEnvelope.resize(std::size_t(300.0 / grid->hopSeconds));
    for (std::size_t i = 0; i < grid->onsetEnvelope.size(); ++i)
        grid->onsetEnvelope[i] = 0.5 + 0.5 * std::sin(double(i) * 0.37);
    grid->bpm = 120.0;
    for (double t = 0.25; t < 300.0; t += 0.5) {
        grid->beatTimes.push_back(t);
        grid->beatStrength.push_back(std::fmod(t, 2.0) < 0.5 ? 1.0 : 0.4);
    }
    grid->confidence = 0.9;
    return grid;
}

struct Waveform {
    BeatWaveform item;
    QSGNode* node = nullptr;
    Waveform() {
        item.setSize(QSizeF(1000, 64));
        item.setGrid(fiveMinutes());
        item.setDurationMs(300000);
        node = item.updatePaintNode(nullptr, nullptr);
    }
    ~Waveform() { delete node; }
};

void BM_FrameWhilePlaying(benchmark::State& state) {
    Waveform w;
    double position = 0.0;
    for (auto _ : state) {
        position = std::fmod(position + 16.7, 300000.0);
        w.item.setPositionMs(position);
        benchmark::DoNotOptimize(w.item.updatePaintNode(w.node, nullptr));
    }
}
BENCHMARK(BM_FrameWhilePlaying)->Unit(benchmark::kMicrosecond);

void BM_AnchorFullBuild(benchmark::State& state) {
    Waveform w;
    double width = 1000.0;
    for (auto _ : state) {
        // Alternating widths so that every update builds everything again.
        width = width == 1000.0 ? 999.0 : 1000.0;
        w.item.setWidth(width);
        benchmark::DoNotOptimize(w.item.updatePaintNode(w.node, nullptr));
    }
}
BENCHMARK(BM_AnchorFullBuild)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
