// Looks into a store's data file without locking or changing it.
//   parvolane-store [--resume|--cut] dump FILE.kvs   every frame, where replay stops or goes on past
//                                   damage and why, then the live entries
//   parvolane-store [--resume|--cut] check FILE.kvs  exit 0: replays to its end; 1: opening would repair
//                                   it; 2: opening would fail (a frame that cannot be decoded) or no file
// Damage is read as the program opens the file: library.kvs and beat_grids.kvs go on at the next whole
// frame after a damaged one (their keys are written once), other stores are cut there. --resume and --cut
// choose either way for any file.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kvstore/frame.h"

using namespace parvolane::kvstore;

namespace {

constexpr std::size_t kShownText = 160;

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text.substr(0, kShownText)) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    if (text.size() > kShownText) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string describeValue(const Frame& f) {
    switch (f.type) {
    case ValueType::none:
        return "none";
    case ValueType::integer:
        return "integer " + std::to_string(f.integer);
    case ValueType::number: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", f.number);
        return std::string("number ") + buf;
    }
    case ValueType::flag:
        return f.flag ? "flag true" : "flag false";
    case ValueType::text:
        return "text " + quoted(f.text);
    }
    return "?";
}

bool readFile(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int usage() {
    std::fprintf(stderr, "usage: parvolane-store [--resume|--cut] dump FILE.kvs\n"
                         "       parvolane-store [--resume|--cut] check FILE.kvs\n");
    return 2;
}

// As the program opens its stores: the written-once ones go on after damage.
bool resumesByName(const std::string& path) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return name == "library.kvs" || name == "beat_grids.kvs";
}

const char* entries(std::size_t n) {
    return n == 1 ? "entry" : "entries";
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int resumeChoice = -1; // by the file's name
    if (!args.empty() && (args[0] == "--resume" || args[0] == "--cut")) {
        resumeChoice = args[0] == "--resume";
        args.erase(args.begin());
    }
    if (args.size() != 2) return usage();
    const std::string command = args[0];
    const std::string file = args[1];
    if (command != "dump" && command != "check") return usage();
    const bool dump = command == "dump";
    const bool resume = resumeChoice < 0 ? resumesByName(file) : resumeChoice == 1;

    std::string data;
    if (!readFile(file.c_str(), data)) {
        std::fprintf(stderr, "parvolane-store: cannot read %s\n", file.c_str());
        return 2;
    }

    struct Live {
        std::uint64_t order;
        std::string key;
        std::string value;
    };
    std::map<std::string, Live> live;
    std::uint64_t order = 0;
    std::uint64_t frames = 0;

    FrameScanner scanner(data.data(), data.size());
    Frame f;
    const auto replay = [&] {
        while (scanner.next(f)) {
            ++frames;
            const std::string key = keyToString(f.key);
            const std::string value = f.deletion ? "deletion" : describeValue(f);
            if (dump)
                std::printf("frame at %llu, length %u, key %s: %s\n",
                            static_cast<unsigned long long>(f.offset), f.length, quoted(key).c_str(),
                            value.c_str());
            if (f.deletion)
                live.erase(std::string(f.key));
            else
                live[std::string(f.key)] = Live{order++, key, value};
        }
    };
    bool clean = true;
    try {
        replay();
        while (scanner.stop() != BadFrame::none) {
            clean = false;
            const std::size_t bad = scanner.offset();
            const std::size_t next = resume ? findNextFrame(data.data(), data.size(), bad + 1) : data.size();
            const std::size_t lost = framesWithin(data.data(), bad, next);
            if (next == data.size()) {
                std::printf("replay stops at byte %zu of %zu: %s; opening would cut the file there (%zu %s "
                            "lost)\n",
                            bad, data.size(), describe(scanner.stop()), lost, entries(lost));
                break;
            }
            std::printf("damaged at byte %zu of %zu: %s; opening would take out the %zu bytes up to the next "
                        "whole frame at byte %zu (%zu %s lost) and keep the frames behind them\n",
                        bad, data.size(), describe(scanner.stop()), next - bad, next, lost, entries(lost));
            scanner.resumeAt(next);
            replay();
        }
    } catch (const FrameFormatError& e) {
        if (dump)
            std::printf("replay fails at byte %llu: %s\n", static_cast<unsigned long long>(scanner.offset()),
                        e.what());
        else
            std::printf("%s: opening fails: %s\n", file.c_str(), e.what());
        return 2;
    }
    if (clean)
        std::printf("replay reaches the end: %llu frames, %zu bytes\n",
                    static_cast<unsigned long long>(frames), data.size());

    if (dump) {
        std::vector<const Live*> entries;
        for (const auto& [k, e] : live)
            entries.push_back(&e);
        std::sort(entries.begin(), entries.end(),
                  [](const Live* a, const Live* b) { return a->order < b->order; });
        std::printf("live entries in file order: %zu\n", entries.size());
        for (const Live* e : entries)
            std::printf("  %s = %s\n", quoted(e->key).c_str(), e->value.c_str());
        return 0;
    }
    return clean ? 0 : 1;
}
