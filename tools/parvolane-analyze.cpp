// parvolane-analyze FILE...: the beat grid of each audio file, through the same service the program uses.
#include <cstdio>
#include <exception>
#include <optional>

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include "analysis/beat_analysis_service.h"

namespace {

// Printed to stderr when the arguments cannot be used; main then returns 2.
constexpr const char* kUsage = "Usage: parvolane-analyze [--summary] [--cache DIR] FILE...\n"
                               "Prints each file's beat grid as stored (JSON), or with --summary one line:\n"
                               "file, tempo (BPM), confidence, number of beats, reliable or not.\n"
                               "--cache DIR  folder for the decoded copies of non-WAV files\n"
                               "             (default: the program's own decode cache)\n";

struct Options {
    bool summary = false;
    QString cacheDir;
    QStringList files;
};

// Reads args from index 1, skipping the program name. An argument not starting with '-', a lone
// '-', or anything after '--' is a file. '--cache' consumes the next argument; as the last
// argument it falls through as unknown. Any unknown option, or no files at all, gives nullopt, so
// main prints the usage.
std::optional<Options> parseArguments(const QStringList& args) {
    Options options;
    bool onlyFiles = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (onlyFiles || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            options.files << arg;
        } else if (arg == QLatin1String("--")) {
            onlyFiles = true;
        } else if (arg == QLatin1String("--summary")) {
            options.summary = true;
        } else if (arg == QLatin1String("--cache") && i + 1 < args.size()) {
            options.cacheDir = args[++i];
        } else {
            return std::nullopt;
        }
    }
    if (options.files.isEmpty()) return std::nullopt;
    return options;
}

// Each file is hashed, then analysed with that hash. A failure on one file is printed to stderr
// and sets the status to 1, but the remaining files are still processed, so 0 means every file
// succeeded.
QCoro::Task<int> run(Options options) {
    // cacheDir stays empty when --cache is not given.
    const parvolane::BeatAnalysisService service(options.cacheDir);
    int status = 0;
    for (const QString& file : options.files) {
        try {
            const QString hash = co_await parvolane::BeatAnalysisService::hashFile(file);
            const parvolane::BeatGridPtr grid = co_await service.analyze(file, hash);
            const QByteArray name = file.toLocal8Bit();
            if (options.summary) {
                std::printf("%s\t%.1f BPM\tconfidence %.2f\t%zu beats\t%s\n", name.constData(), grid->bpm,
                            grid->confidence, grid->beatTimes.size(),
                            grid->isReliable() ? "reliable" : "not reliable");
            } else {
                std::printf("%s\n", grid->toJson().c_str());
            }
            // Flushed after each file so results appear one by one, even when stdout is a pipe.
            std::fflush(stdout);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", file.toLocal8Bit().constData(), e.what());
            status = 1;
        }
    }
    co_return status;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The program's name, so that the default cache is the program's own.
    QCoreApplication::setApplicationName(QStringLiteral("Parvolane"));

    const std::optional<Options> options = parseArguments(QCoreApplication::arguments());
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Deferred until app.exec() runs the event loop. The coroutine's by-value parameter copies
    // *options, and the lambda's reference stays valid because options lives in main until exec
    // returns.
    QTimer::singleShot(0, [&options]() {
        [](Options opts) -> QCoro::Task<> {
            // run() catches every failure itself, so nothing escapes this detached task.
            QCoreApplication::exit(co_await run(std::move(opts)));
        }(*options);
    });
    return app.exec();
}
