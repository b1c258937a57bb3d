// The server's pure rules, without a process: input checks, the throttle's arithmetic, the hashing workers,
// times, settings.
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "async_batch.h"
#include "input_rules.h"
#include "login_throttle.h"
#include "models/json.h"
#include "password_hasher.h"
#include "secrets.h"
#include "settings.h"
#include "time_text.h"

namespace parvolane::server {
namespace {

// Surrounding whitespace, tab included, is cut and the address lower-cased. Each bad case breaks
// one rule: an empty part, a domain without a dot or with an empty label, two @, or a space or
// control character.
TEST(UnitsInputRules, EmailsAreTrimmedLowerCasedAndChecked) {
    EXPECT_EQ(normalizedEmail("  Drum.Major@Band.Example\t"), "drum.major@band.example");
    for (const char* bad : {"", "@band.example", "a@", "a@band", "a@.example", "a@band.", "a@b..example",
                            "a@@band.example", "a b@band.example", "a@band.example\x7f", "a\n@band.example"})
        EXPECT_FALSE(normalizedEmail(bad).has_value()) << bad;
    EXPECT_FALSE(normalizedEmail("\xC3\x28@band.example").has_value()); // not UTF-8
    // 241 a's plus the 13 characters of "@band.example" make 254 bytes, which is accepted; one
    // more is refused.
    EXPECT_TRUE(normalizedEmail(std::string(241, 'a') + "@band.example").has_value());
    EXPECT_FALSE(normalizedEmail(std::string(242, 'a') + "@band.example").has_value());
}

TEST(UnitsInputRules, UtfChecksAndCounts) {
    EXPECT_TRUE(isValidUtf8("é — 🥁"));
    // Each entry is a byte sequence that is not valid UTF-8 and must be refused.
    for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80"})
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
    // Length is counted in UTF-16 code units: four drums make eight and pass, three make six and
    // fail. An empty result means no problem.
    EXPECT_EQ(passwordProblem("🥁🥁🥁🥁"), ""); // eight UTF-16 code units
    EXPECT_NE(passwordProblem("🥁🥁🥁"), "");
    // Two-byte é characters are accepted after 150 ASCII ones; plain ASCII passes at 200
    // characters and fails at 201.
    EXPECT_EQ(titleProblem(std::string(100, 'a') + std::string(50, 'a') +
                           "ééééééééééééééééééééééééééééééééééééééééééééééééé"),
              "");
    EXPECT_EQ(titleProblem(std::string(200 * 2 / 2, 'x')), "");
    EXPECT_NE(titleProblem(std::string(201, 'x')), "");
    // Control characters are removed and the rest trimmed; empty input gets a default name, and
    // long input is cut to 100 bytes.
    EXPECT_EQ(cleanDeviceName("  Windows\x01 device "), "Windows device");
    EXPECT_EQ(cleanDeviceName(""), "Unknown device");
    EXPECT_EQ(cleanDeviceName(std::string(300, 'd')).size(), 100u);
}

TEST(UnitsInputRules, BaseNamesAreSafe) {
    struct Case {
        std::string in, out;
    };
    // The last component after either kind of slash is kept, and names made only of dots become
    // "upload". NUL and broken UTF-8 bytes become "_", and a trailing dot and space are dropped.
    // 300 n's plus ".mp3" are cut to 255 bytes, while 254 n's plus é, 256 bytes, lose the whole é
    // rather than half of it.
    const std::vector<Case> cases = {
        {"C:\\Users\\me\\Music\\drill 1.mp3", "drill 1.mp3"},
        {"/etc/passwd", "passwd"},
        {"../..", "upload"},
        {"...", "upload"},
        {std::string("a\0b.wav", 7), "a_b.wav"},
        {"x\xC3\x28y", "x_(y"},
        {"name. ", "name"},
        {std::string(300, 'n') + ".mp3", std::string(255, 'n')},
        {std::string(254, 'n') + "é", std::string(254, 'n')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safeBaseName(c.in), c.out) << c.in;
}

TEST(UnitsSecrets, FormsAreCheckedExactly) {
    // Tokens must match in full: a token one character short fails, and so does padding it back to
    // length with "=".
    initSecrets();
    const std::string token = newToken();
    EXPECT_TRUE(isTokenForm(token));
    EXPECT_FALSE(isTokenForm(token.substr(1)));
    EXPECT_FALSE(isTokenForm(token.substr(1) + "="));
    const std::string id = newId();
    EXPECT_TRUE(isIdForm(id));
    EXPECT_NE(id, newId());
    // The rejected ids differ from the accepted form by a digit, a letter's case, their length or
    // a separator, and a path is refused as well.
    for (const char* bad :
         {"", "00000000-0000-0000-0000-000000000000", "A0000000-0000-4000-8000-000000000000",
          "00000000-0000-4000-8000-00000000000", "00000000-0000-4000-8000-0000000000000",
          "00000000_0000-4000-8000-000000000000", "../../../../../../../../../../../.."})
        EXPECT_FALSE(isIdForm(bad)) << bad;
}

TEST(UnitsThrottle, AttemptsCountWhenAdmittedAndDrainOverTheWindow) {
    // The expectations imply that each attempt drains over a third of the 60000 ms window. So the
    // fourth attempt at 1000 waits 20000, until 21000; at 11000 it waits 10000 for the same
    // moment, and at 21000 it passes. Pair "b" is counted on its own.
    LoginThrottle throttle({3, 10, 60000, 5});
    // Counted at admission: three in flight at once fill the pair's limit.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(throttle.admit("a", "ip", 1000), 0);
    // The next one waits until a third of the window has drained.
    EXPECT_EQ(throttle.admit("a", "ip", 1000), 20000);
    EXPECT_EQ(throttle.admit("a", "ip", 11000), 10000);
    EXPECT_EQ(throttle.admit("a", "ip", 21000), 0);
    EXPECT_EQ(throttle.admit("b", "ip", 21000), 0);
    // A success gives its count back.
    throttle.succeeded("a", "ip", 21000);
    EXPECT_EQ(throttle.admit("a", "ip", 21000), 0);
}

TEST(UnitsThrottle, AnAccountAttackedFromManyAddressesIsSlowedNotLockedForItsOwner) {
    LoginThrottle throttle({3, 10, 60000, 5});
    EXPECT_EQ(throttle.admit("a", "home", 0), 0);
    throttle.succeeded("a", "home", 0);
    // The successful login makes "home" a known address. Five other addresses pass before new ones
    // are slowed, and waiting exactly the returned time is enough.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(throttle.admit("a", "x" + std::to_string(i), 1000), 0);
    // Unknown addresses wait one fifth of the window at most; the owner's known address passes.
    const std::int64_t wait = throttle.admit("a", "new", 1000);
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 12000);
    EXPECT_EQ(throttle.admit("a", "home", 1000), 0);
    EXPECT_EQ(throttle.admit("a", "new", 1000 + wait), 0);
}

TEST(UnitsHasher, HashesRunOnAFixedNumberOfWorkersBehindABoundedQueue) {
    initSecrets();
    // Two workers and a queue of three. Each job blocks until release, so two run and three wait
    // while the sixth submit is refused; peak shows that no more than two ever ran at once.
    PasswordHasher hasher({1, 8 * 1024}, 2, 3);
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, peak = 0, done = 0;
    bool release = false;
    const auto job = [&] {
        std::unique_lock lock(mutex);
        peak = std::max(peak, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        --running;
        ++done;
        changed.notify_all();
    };
    const auto waitFor = [&](auto condition) {
        std::unique_lock lock(mutex);
        changed.wait(lock, condition);
    };
    ASSERT_TRUE(hasher.submit(job));
    ASSERT_TRUE(hasher.submit(job));
    waitFor([&] { return running == 2; });
    // Both workers busy: three jobs wait, the next is refused.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(hasher.submit(job));
    EXPECT_FALSE(hasher.submit(job));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    waitFor([&] { return done == 5; });
    EXPECT_EQ(peak, 2);

    // The same hasher also hashes and verifies. A hasher with larger settings reports the hash as
    // needing a rehash, and a memory setting of 1024 is refused at construction.
    const std::string hash = hasher.hash("password1");
    EXPECT_TRUE(hasher.verify(hash, "password1"));
    EXPECT_FALSE(hasher.verify(hash, "password2"));
    EXPECT_FALSE(hasher.needsRehash(hash));
    EXPECT_TRUE(PasswordHasher({2, 64 * 1024}, 1, 1).needsRehash(hash));
    EXPECT_THROW(PasswordHasher({1, 1024}, 1, 1), std::invalid_argument);
}

TEST(UnitsAsyncBatch, CallersReturnAtOnceAndThoseArrivingDuringAFetchShareTheNext) {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool failing = false;
    std::vector<std::vector<int>> batches;
    std::map<int, std::string> answers;
    // There is a single worker. The fetch records each batch of keys and blocks until open, so the
    // test decides when a batch ends.
    AsyncBatch<int, int> lookups(
        [&](const std::vector<int>& keys) {
            std::unique_lock lock(mutex);
            batches.push_back(keys);
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            if (failing) throw std::runtime_error("database gone");
            std::vector<int> values;
            for (int k : keys)
                values.push_back(k * 10);
            return values;
        },
        1, 64);
    const auto ask = [&](int key) {
        // The callback gets a value and an exception_ptr; on an error the answer becomes the
        // exception's message.
        lookups.submit(key, [&, key](int value, std::exception_ptr error) {
            std::string answer = std::to_string(value);
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    answer = e.what();
                }
            }
            std::lock_guard lock(mutex);
            answers[key] = answer;
            changed.notify_all();
        });
    };
    ask(1);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return batches.size() == 1; });
    }
    // The fetch of key 1 holds the only worker; these return at once and wait together.
    for (int k = 2; k <= 6; ++k)
        ask(k);
    // Five keys wait behind the running fetch; once it returns, all five go out as one batch.
    EXPECT_EQ(lookups.waiting(), 5u);
    {
        std::unique_lock lock(mutex);
        open = true;
        changed.notify_all();
        changed.wait(lock, [&] { return answers.size() == 6; });
        ASSERT_EQ(batches.size(), 2u);
        EXPECT_EQ(batches[1], (std::vector<int>{2, 3, 4, 5, 6}));
        for (int k = 1; k <= 6; ++k)
            EXPECT_EQ(answers[k], std::to_string(k * 10));
        open = false;
        failing = true;
    }
    // A failed fetch fails each of its callers; stopping answers what still waits.
    ask(7);
    ask(8);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return batches.size() == 3; });
        open = true;
        changed.notify_all();
    }
    lookups.stop();
    EXPECT_EQ(answers[7], "database gone");
    EXPECT_EQ(answers[8], "database gone");
    // A fetch that loses values fails its callers instead of answering them wrongly.
    AsyncBatch<int, int> lossy([](const std::vector<int>&) { return std::vector<int>{}; }, 1, 8);
    // A fetch that returns fewer values than keys makes find throw logic_error.
    EXPECT_THROW(lossy.find(1), std::logic_error);
}

TEST(UnitsTimeText, IsoUtcWithMilliseconds) {
    // The argument is milliseconds since the epoch. The last case is the leap day of 2000, with
    // its 999 ms kept rather than rounded.
    EXPECT_EQ(isoUtc(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(isoUtc(1797352239123), "2026-12-15T16:30:39.123Z");
    EXPECT_EQ(isoUtc(951782400999), "2000-02-29T00:00:00.999Z");
}

TEST(UnitsJson, StringsAreEscapedWhereJsonNeedsIt) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", R"("")"},
        {"Cadence — 128", R"("Cadence — 128")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
        {std::string_view("\x01x\x1f\0", 4), R"("\u0001x\u001f\u0000")"},
        {"\"", R"("\"")"},
    };
    for (const auto& [value, written] : cases) {
        std::string out;
        json::Writer(out).string(value);
        EXPECT_EQ(out, written) << value;
    }
}

TEST(UnitsSettings, FlagsEnvironmentAndErrors) {
    // The flag --quota-bytes=200 wins over the variable's 100. The bracketed IPv6 listen variable
    // splits into address ::1 and port 9000.
    const auto env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "PARVOLANE_SERVER_LISTEN") return "[::1]:9000";
        if (name == "PARVOLANE_SERVER_QUOTA_BYTES") return "100";
        return std::nullopt;
    };
    const char* argv[] = {"parvolane-server", "--quota-bytes=200", "--data", "/srv/pv",
                          "--trust-forwarded-for"};
    const Settings s = parseSettings(5, argv, env);
    EXPECT_EQ(s.listenAddress, "::1");
    EXPECT_EQ(s.port, 9000);
    EXPECT_EQ(s.quotaBytes, 200);
    EXPECT_EQ(s.dataDir, "/srv/pv");
    EXPECT_TRUE(s.trustForwardedFor);
    const auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    // Refused: an address without a port, a port above 65535, zero threads, a TLS certificate
    // given alone, a flag missing its value and a stray word.
    const std::vector<std::vector<const char*>> bad = {
        {"x", "--listen", "nowhere"},
        {"x", "--listen", "1.2.3.4:70000"},
        {"x", "--threads", "0"},
        {"x", "--tls-cert", "c.pem"},
        {"x", "--data"},
        {"x", "stray"},
    };
    for (const auto& b : bad)
        EXPECT_THROW(parseSettings(static_cast<int>(b.size()), b.data(), none), SettingsError) << b[1];
}

} // namespace
} // namespace parvolane::server
