// Beat analysis against its anchors, each measured in the same run (bench/analysis_bench.sh prepares the
// inputs and turns the figures into ratios):
//   Analyze/mp3        the service's whole analyze of an MP3 (decode into an empty cache, read, stages)
//   FfmpegToWav/mp3    anchor: `ffmpeg -i in.mp3 out.wav`
//   AnalyzeWav/wav     the analysis of the decoded WAV alone (read and stages)
//   Aubiotrack/wav     anchor: `aubiotrack -i in.wav`
// Inputs: PARVOLANE_BENCH_MP3 and PARVOLANE_BENCH_WAV.
#include <cstdlib>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <QCoroTask>

#include "analysis/analysis_pipeline.h"
#include "analysis/beat_analysis_service.h"
#include "support/await.h"

using namespace parvolane;

namespace {

QString input(const char* name) {
    return QString::fromLocal8Bit(std::getenv(name));
}

double childCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs a command to its end and adds its CPU time to the counter cpu_ms (averaged per iteration), so that
// the ratio against the in-process CPU figures holds on a busy machine too.
bool runQuietly(benchmark::State& state, const QString& program, const QStringList& args) {
    const double before = childCpuSeconds();
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, args);
    const bool ok = process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    state.counters["cpu_ms"].value += (childCpuSeconds() - before) * 1000.0;
    return ok;
}

void analyzeMp3(benchmark::State& state) {
    const QString mp3 = input("PARVOLANE_BENCH_MP3");
    if (mp3.isEmpty()) return state.SkipWithError("PARVOLANE_BENCH_MP3 not set");
    const QString hash = test::await(BeatAnalysisService::hashFile(mp3));
    for (auto _ : state) {
        QTemporaryDir cache; // empty each time, so every round decodes
        const BeatAnalysisService service(cache.path());
        benchmark::DoNotOptimize(test::await(service.analyze(mp3, hash)));
    }
}

void ffmpegToWav(benchmark::State& state) {
    const QString mp3 = input("PARVOLANE_BENCH_MP3");
    if (mp3.isEmpty()) return state.SkipWithError("PARVOLANE_BENCH_MP3 not set");
    QTemporaryDir out;
    state.counters["cpu_ms"] = benchmark::Counter(0, benchmark::Counter::kAvgIterations);
    for (auto _ : state) {
        if (!runQuietly(state, QStringLiteral("ffmpeg"),
                        {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-i"), mp3,
                         out.filePath(QStringLiteral("out.wav"))})) {
            return state.SkipWithError("ffmpeg failed");
        }
    }
}

void analyzeWav(benchmark::State& state) {
    const QString wav = input("PARVOLANE_BENCH_WAV");
    if (wav.isEmpty()) return state.SkipWithError("PARVOLANE_BENCH_WAV not set");
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis::analyzeWavFile(wav.toStdU16String()));
}

void aubiotrack(benchmark::State& state) {
    const QString wav = input("PARVOLANE_BENCH_WAV");
    if (wav.isEmpty()) return state.SkipWithError("PARVOLANE_BENCH_WAV not set");
    state.counters["cpu_ms"] = benchmark::Counter(0, benchmark::Counter::kAvgIterations);
    for (auto _ : state) {
        if (!runQuietly(state, QStringLiteral("aubiotrack"), {QStringLiteral("-i"), wav})) {
            return state.SkipWithError("aubiotrack failed");
        }
    }
}

} // namespace

// Process CPU time, so that the service's worker threads count.
BENCHMARK(analyzeMp3)
    ->Name("Analyze/mp3")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(5);
BENCHMARK(ffmpegToWav)->Name("FfmpegToWav/mp3")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(analyzeWav)
    ->Name("AnalyzeWav/wav")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(10);
BENCHMARK(aubiotrack)->Name("Aubiotrack/wav")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
