/*
 * Builds Settings from the environment and the command line, and renders help, from one option
 * table. parseSettings walks options() for environment variables named by environmentName, then
 * walks argv; both hand each text value to apply, which runs the option's own setter or converts
 * and range-checks by flag name. The environment pass runs first, so a command-line flag
 * overwrites the same setting. Every bad value raises SettingsError naming the variable or flag.
 */
#include "settings.h"

#include <charconv>
#include <limits>
#include <vector>

namespace parvolane::server {

namespace {

// One row of the option table; a null apply means apply() below converts the value by flag name,
// and a null value marks a switch that takes no separate argument.
struct Option {
    const char* flag;  // without the leading dashes
    const char* value; // metavariable; nullptr for a switch
    const char* help;
    std::function<void(Settings&, const std::string&)> apply;
};

// Parses the whole text as a decimal T within [min, max], max defaulting to T's largest value;
// from_chars refuses empty text, leading spaces and a plus sign, and for unsigned types a minus
// sign.
template <typename T>
T number(const std::string& text, const std::string& where, T min, T max = std::numeric_limits<T>::max()) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check catches trailing text: "10s" parses 10 but stops before the s and is refused;
    // a number past T's range sets ec and is refused too.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw SettingsError(where + ": expected a whole number from " + std::to_string(min) + " to " +
                            std::to_string(max) + ", got \"" + text + "\"");
    return value;
}

// Reads a switch value; empty text counts as off, so --allow-plain-http= or an empty variable
// turns it off rather than failing.
bool yes(const std::string& text, const std::string& where) {
    if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
    if (text == "0" || text == "false" || text == "no" || text == "off" || text.empty()) return false;
    throw SettingsError(where + ": expected 1 or 0, got \"" + text + "\"");
}

// Splits at the last colon so IPv6 colons stay in the address: "[::1]:8080" gives ::1 and port
// 8080. Port 0 is allowed, at most 65535; no colon or nothing before it is refused.
void listen(Settings& s, const std::string& text, const std::string& where) {
    // ADDRESS:PORT, with an IPv6 address in brackets: [::1]:8080.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw SettingsError(where + ": expected ADDRESS:PORT, got \"" + text + "\"");
    std::string address = text.substr(0, colon);
    // Brackets go only as a pair around the whole address; "[]" leaves an empty address, refused
    // on the next line.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    if (address.empty()) throw SettingsError(where + ": the address is missing in \"" + text + "\"");
    s.listenAddress = address;
    s.port = number<std::uint16_t>(text.substr(colon + 1), where, 0);
}

// A function-local static built once, so the Option pointers parseSettings holds stay valid; its
// order is the order of --help.
const std::vector<Option>& options() {
    using S = Settings;
    using V = const std::string&;
    static const std::vector<Option> list = {
        {"data", "DIR", "Folder of the SQLite database (default ./parvolane-data).",
         [](S& s, V v) { s.dataDir = v; }},
        {"database", "URL", "PostgreSQL connection (postgresql://user@host/db); replaces --data.",
         [](S& s, V v) { s.databaseUrl = v; }},
        {"listen", "ADDRESS:PORT", "Where to listen (default 127.0.0.1:8080; port 0 takes a free port).",
         nullptr},
        {"tls-cert", "FILE", "PEM certificate chain: serve HTTPS directly.",
         [](S& s, V v) { s.tlsCert = v; }},
        {"tls-key", "FILE", "PEM private key of the certificate.", [](S& s, V v) { s.tlsKey = v; }},
        {"allow-plain-http", nullptr,
         "Listen without TLS on an address other than loopback (only behind a TLS proxy on a trusted "
         "network).",
         nullptr},
        {"quota-bytes", "N", "Cloud storage per account (default 209715200, 200 MiB).", nullptr},
        {"threads", "N",
         "HTTP worker threads (default: over SQLite one per core, at least 2; over PostgreSQL two per "
         "core).",
         nullptr},
        {"hash-workers", "N", "Password hashes computed at once (default 2).", nullptr},
        {"argon2-passes", "N", "argon2id passes (default 2).", nullptr},
        {"argon2-memory-kib", "N", "argon2id memory in KiB (default 19456, 19 MiB).", nullptr},
        {"max-connections", "N",
         "Open connections in all (default 1000); past it, a new connection takes the place of the one that "
         "has waited longest for its request head.",
         nullptr},
        {"max-connections-per-address", "N", "Open connections per client address (default 100).", nullptr},
        {"idle-timeout", "SECONDS", "Close a connection silent for this long (default 60).", nullptr},
        {"head-timeout", "SECONDS",
         "Close a connection whose request line and headers have not all arrived this long after it opened "
         "(default 10).",
         nullptr},
        {"min-body-rate", "BYTES",
         "Cut off a body arriving slower than this per second on average (default 1024).", nullptr},
        {"slow-body-grace", "SECONDS", "Time before the body rate is enforced (default 20).", nullptr},
        {"login-failures-per-account", "N",
         "Failed logins per account from one address within the window (default 5).", nullptr},
        {"login-failures-per-account-overall", "N",
         "Failed logins per account from addresses it never logged in from, within the window; past it "
         "they are slowed down, not refused for the window (default 20).",
         nullptr},
        {"login-failures-per-address", "N",
         "Failed logins per client address within the window (default 20).", nullptr},
        {"login-window", "SECONDS", "Window of the failed-login limits (default 900).", nullptr},
        {"registration", "open|closed",
         "closed: the server takes no new accounts (a band's private server; default open).", nullptr},
        {"registrations-per-address", "N",
         "New accounts per client address within the registration window (default 5; 0: no limit).", nullptr},
        {"registration-window", "SECONDS", "Window of the registration limit (default 3600).", nullptr},
        {"session-idle-timeout", "SECONDS", "Sessions unused this long expire (default 15552000, 180 days).",
         nullptr},
        {"database-connections", "N", "PostgreSQL connections of this process (default 8).", nullptr},
        {"database-statement-timeout", "SECONDS",
         "PostgreSQL statements running longer are cancelled and the request answers 503 (default 30).",
         nullptr},
        {"trust-forwarded-for", nullptr,
         "Take the client address from X-Forwarded-For when the peer is a loopback proxy.", nullptr},
        {"shutdown-grace", "SECONDS", "On SIGTERM, time given to running requests (default 30).", nullptr},
        {"access-log", "FILE", "Access log: a file, - for standard error (default), off for none.",
         [](S& s, V v) { s.accessLog = v; }},
        {"help", nullptr, "Show this text.", nullptr},
    };
    return list;
}

// Routes one value to its setting, with where naming the flag or variable in errors. Options with
// their own setter take any text unchecked; the rest are matched by flag name, so an option with a
// null setter and no branch here has its value dropped silently.
void apply(Settings& s, const Option& o, const std::string& v, const std::string& where) {
    if (o.apply) return o.apply(s, v);
    const std::string f = o.flag;
    if (f == "listen")
        listen(s, v, where);
    else if (f == "allow-plain-http")
        s.allowPlainHttp = yes(v, where);
    else if (f == "quota-bytes")
        s.quotaBytes = number<std::int64_t>(v, where, 0);
    else if (f == "threads")
        s.threads = number<int>(v, where, 1, 256);
    else if (f == "hash-workers")
        s.hashWorkers = number<int>(v, where, 1, 256);
    else if (f == "argon2-passes")
        s.argon2Passes = number<std::uint64_t>(v, where, 1, 100);
    else if (f == "argon2-memory-kib")
        s.argon2MemoryKiB = number<std::uint64_t>(v, where, 8, 4 * 1024 * 1024);
    else if (f == "max-connections")
        s.maxConnections = number<unsigned>(v, where, 1);
    else if (f == "max-connections-per-address")
        s.maxConnectionsPerAddress = number<unsigned>(v, where, 1);
    else if (f == "idle-timeout")
        s.idleTimeoutSeconds = number<unsigned>(v, where, 1);
    else if (f == "head-timeout")
        s.headTimeoutSeconds = number<unsigned>(v, where, 1);
    else if (f == "min-body-rate")
        s.minBodyBytesPerSecond = number<std::uint64_t>(v, where, 0);
    else if (f == "slow-body-grace")
        s.slowBodyGraceSeconds = number<unsigned>(v, where, 0);
    else if (f == "login-failures-per-account")
        s.loginFailuresPerAccount = number<int>(v, where, 0);
    else if (f == "login-failures-per-account-overall")
        s.loginFailuresPerAccountOverall = number<int>(v, where, 0);
    else if (f == "login-failures-per-address")
        s.loginFailuresPerAddress = number<int>(v, where, 0);
    else if (f == "login-window")
        s.loginWindowSeconds = number<std::int64_t>(v, where, 1);
    else if (f == "registration") {
        // Only these two exact words are accepted, unlike the looser switch values of yes().
        if (v != "open" && v != "closed")
            throw SettingsError(where + ": expected open or closed, got \"" + v + "\"");
        s.registrationOpen = v == "open";
    } else if (f == "registrations-per-address")
        s.registrationsPerAddress = number<int>(v, where, 0);
    else if (f == "registration-window")
        s.registrationWindowSeconds = number<std::int64_t>(v, where, 1);
    else if (f == "session-idle-timeout")
        s.sessionIdleSeconds = number<std::int64_t>(v, where, 1);
    else if (f == "database-statement-timeout")
        s.databaseStatementTimeoutSeconds = number<unsigned>(v, where, 1, 3600);
    else if (f == "database-connections")
        s.databaseConnections = number<int>(v, where, 1, 1000);
    else if (f == "trust-forwarded-for")
        s.trustForwardedFor = yes(v, where);
    else if (f == "shutdown-grace")
        s.shutdownGraceSeconds = number<unsigned>(v, where, 0);
    else if (f == "help")
        s.help = yes(v, where);
}

// Dashes become underscores and letters are upper-cased: "max-connections" becomes
// PARVOLANE_SERVER_MAX_CONNECTIONS.
std::string environmentName(const char* flag) {
    std::string name = "PARVOLANE_SERVER_";
    for (const char* p = flag; *p; ++p)
        name.push_back(*p == '-' ? '_' : static_cast<char>(std::toupper(*p)));
    return name;
}

} // namespace

// Applies the environment, then argv from index 1, so the later assignment wins: a flag over its
// variable, a repeated flag over its earlier use. Certificate and key are then checked as a pair.
Settings parseSettings(int argc, const char* const* argv, const EnvironmentLookup& environment) {
    Settings s;
    for (const Option& o : options()) {
        // help is read only from the command line; it has no environment variable.
        if (std::string(o.flag) == "help") continue;
        const std::string name = environmentName(o.flag);
        // Environment values pass the same checks as flags, with the variable's name in any error.
        if (auto value = environment(name)) apply(s, o, *value, name);
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Every argument must start with --; a bare word or single dash is refused, and a lone --
        // fails as an unknown setting.
        if (arg.rfind("--", 0) != 0) throw SettingsError("Unexpected argument \"" + arg + "\" (see --help)");
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const Option* option = nullptr;
        for (const Option& o : options())
            if (name == o.flag) option = &o;
        if (!option) throw SettingsError("Unknown setting --" + name + " (see --help)");
        // A switch never consumes the next argument: bare --help means 1, while --help=0 or
        // --trust-forwarded-for=off turns it off.
        if (!option->value) {
            apply(s, *option, value.value_or("1"), "--" + name);
            continue;
        }
        // Without = the next argument is taken verbatim, even one starting with --: --data
        // --listen sets the folder to "--listen".
        if (!value) {
            if (i + 1 >= argc) throw SettingsError("--" + name + " needs a value");
            value = argv[++i];
        }
        apply(s, *option, *value, "--" + name);
    }
    // Checked after both sources, so the certificate may come from the environment and the key
    // from a flag.
    if (s.tlsCert.empty() != s.tlsKey.empty()) throw SettingsError("--tls-cert and --tls-key go together");
    return s;
}

// Lists every option in table order with its metavariable, help and variable name; help gets no
// variable line, as parseSettings never reads one.
std::string helpText() {
    std::string text =
        "Usage: parvolane-server [--data DIR] [--listen ADDRESS:PORT] [settings]\n\n"
        "The backend of Parvolane's account and cloud library. Every setting may also be given\n"
        "in the environment variable shown; a flag wins over the environment.\n\n";
    for (const Option& o : options()) {
        std::string head = std::string("  --") + o.flag + (o.value ? std::string(" ") + o.value : "");
        text += head + "\n      " + o.help + "\n";
        if (std::string(o.flag) != "help") text += "      env " + environmentName(o.flag) + "\n";
    }
    return text;
}

} // namespace parvolane::server
