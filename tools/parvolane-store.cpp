// Looks into a store's data file without locking or changing it.
//   parvolane-store dump FILE.kvs   every frame, where replay would stop and why, then the live entries
//   parvolane-store check FILE.kvs  exit 0: replays to its end; 1: opening would repair it;
//                                   2: opening would fail (a frame that cannot be decoded) or no file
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
    std::fprintf(stderr, "usage: parvolane-store dump FILE.kvs\n       parvolane-store check FILE.kvs\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string command = argv[1];
    if (command != "dump" && command != "check") return usage();
    const bool dump = command == "dump";

    std::string data;
    if (!readFile(argv[2], data)) {
        std::fprintf(stderr, "parvolane-store: cannot read %s\n", argv[2]);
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
    try {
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
    } catch (const FrameFormatError& e) {
        if (dump)
            std::printf("replay fails at byte %llu: %s\n", static_cast<unsigned long long>(scanner.offset()),
                        e.what());
        else
            std::printf("%s: opening fails: %s\n", argv[2], e.what());
        return 2;
    }

    const bool clean = scanner.stop() == BadFrame::none;
    if (clean)
        std::printf("replay reaches the end: %llu frames, %zu bytes\n",
                    static_cast<unsigned long long>(frames), data.size());
    else
        std::printf("replay stops at byte %llu of %zu: %s; opening would cut the file there\n",
                    static_cast<unsigned long long>(scanner.offset()), data.size(), describe(scanner.stop()));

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
