/*
 * Checks what AuthService and CloudStorageService send and how they read answers, using a
 * ScriptedServer, and also the free helpers for download names, last-seen words and server address
 * parsing. ProtocolTest gives both services one BackendBaseUrl pointing at the scripted server, so
 * a test can redirect them by setting it. Each queued answer goes to the next request, and the
 * request line, headers and body are then read back by index. A parameterised suite runs each
 * operation against failing or malformed answers and checks whether the error is the server's
 * text, a fixed fallback text, or a json::DecodeError.
 */
#include <functional>

#include <QDir>
#include <QFile>

#include <QSysInfo>

#include <gtest/gtest.h>

#include "account/auth_service.h"
#include "account/backend_base_url.h"
#include "account/cloud_storage_service.h"
#include "models/json.h"
#include "scripted_server.h"
#include "support/await.h"
#include "support/temp_dir.h"

namespace parvolane::test {
namespace {

using namespace std::chrono_literals;

// One complete track record, reused inside the listing and upload answers.
const QByteArray kTrackJson =
    R"({"id":"t1","title":"Cadence","filename":"cadence.wav","sizeBytes":3,"uploadedAt":"2026-12-01T10:00:00Z"})";

class ProtocolTest : public TempDirTest {
protected:
    // server is declared before baseUrl, so it is already built and its address is available here;
    // auth and cloud are built after baseUrl and take it by reference.
    ProtocolTest() : baseUrl(server.baseUrl()) {}

    // Returns the message of the exception the call throws, or a marker text when the call returns
    // normally.
    QString what(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QStringLiteral("(no failure)");
    }
    // Writes the bytes under the temporary directory and returns the full path. The file is
    // closed, and so flushed, when f goes out of scope.
    QString file(const QString& name, const QByteArray& bytes) {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }

    ScriptedServer server;
    BackendBaseUrl baseUrl;
    AuthService auth{baseUrl};
    CloudStorageService cloud{baseUrl};
};

// The token comes from the answer but the email is the typed one. Login carries no Authorization
// header. The body is compact JSON with a device name built from the host name, and the password's
// inner and trailing spaces are kept.
TEST_F(ProtocolTest, LoginSendsTheCredentialsAsJsonAndReturnsTheTypedEmail) {
    server.answer(200, R"({"token":"tok-1","email":"other@example.org"})");
    const AuthResult result =
        await(auth.login(QStringLiteral("drum@example.org"), QStringLiteral("pass word ")));
    EXPECT_EQ(result.token, QStringLiteral("tok-1"));
    EXPECT_EQ(result.email, QStringLiteral("drum@example.org"));
    EXPECT_EQ(server.requestLine(0), "POST /auth/login HTTP/1.1");
    EXPECT_EQ(server.header(0, "Content-Type"), "application/json");
    EXPECT_EQ(server.header(0, "Authorization"), "");
    EXPECT_EQ(
        server.body(0),
        QByteArray(R"({"email":"drum@example.org","password":"pass word ","deviceName":"Parvolane on )") +
            QSysInfo::machineHostName().toUtf8() + "\"}");
}

// Four answers are queued in the same order as the four calls. Each request carries the token
// after "Bearer " exactly as given: the space, plus, slash and equals sign are not encoded.
TEST_F(ProtocolTest, SignedInRequestsCarryTheBearerTokenExactly) {
    server.answer(200, R"({"sessions":[]})");
    server.answer(200, "");
    server.answer(200, R"({"tracks":[],"usedBytes":0,"quotaBytes":5})");
    server.answer(200, "");
    await(auth.listSessions(QStringLiteral("a b+/=")));
    await(auth.revokeSession(QStringLiteral("a b+/="), QStringLiteral("s1")));
    await(cloud.listTracks(QStringLiteral("a b+/=")));
    await(cloud.deleteTrack(QStringLiteral("a b+/="), QStringLiteral("t1")));
    const QList<QByteArray> lines = {"GET /auth/sessions HTTP/1.1", "POST /auth/sessions/s1/revoke HTTP/1.1",
                                     "GET /cloud/tracks HTTP/1.1", "DELETE /cloud/tracks/t1 HTTP/1.1"};
    ASSERT_EQ(server.requests().size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(server.requestLine(i), lines[i]);
        EXPECT_EQ(server.header(i, "Authorization"), "Bearer a b+/=");
    }
}

// Each operation with the answer it gets and the failure text it must give.
struct FailureCase {
    const char* name;
    int status;
    QByteArray body;
    QByteArray contentType;
    const char* operation;
    QString expected; // exact text, or "json" for a format or type failure
};

// Lets gtest show the case by its name, not by its raw bytes, when a case fails.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class FailureAnswers : public ProtocolTest, public ::testing::WithParamInterface<FailureCase> {};

// Each case queues one answer and runs one operation. The upload file and the download destination
// are prepared for every case, whatever the operation.
TEST_P(FailureAnswers, GiveTheServersTextTheFallbackOrAFormatFailure) {
    const FailureCase& c = GetParam();
    server.answer(c.status, c.body, c.contentType);
    const QString token = QStringLiteral("t");
    const QString upload = file(QStringLiteral("up.wav"), "abc");
    const QString dest = path(QStringLiteral("dl/x.wav"));
    // Keyed by the case's operation text; at() throws for a name that is not listed.
    const std::map<std::string, std::function<void()>> operations = {
        {"login", [&] { await(auth.login(QStringLiteral("e"), QStringLiteral("p"))); }},
        {"register", [&] { await(auth.registerAccount(QStringLiteral("e"), QStringLiteral("p"))); }},
        {"sessions", [&] { await(auth.listSessions(token)); }},
        {"revoke", [&] { await(auth.revokeSession(token, QStringLiteral("s"))); }},
        {"list", [&] { await(cloud.listTracks(token)); }},
        {"upload", [&] { await(cloud.upload(token, upload, QStringLiteral("T"))); }},
        {"download", [&] { await(cloud.download(token, dest, QStringLiteral("x"))); }},
        {"delete", [&] { await(cloud.deleteTrack(token, QStringLiteral("x"))); }},
    };
    bool json = false;
    QString text;
    try {
        operations.at(c.operation)();
        text = QStringLiteral("(no failure)");
    } catch (const json::DecodeError& e) {
        json = true;
        text = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    }
    if (c.expected == QLatin1String("json"))
        EXPECT_TRUE(json) << text.toStdString();
    else
        EXPECT_EQ(text, c.expected);
    // No operation may leave a file at the download destination after a failed answer.
    EXPECT_FALSE(QFile::exists(dest));
}

// An HTML error page sent in place of JSON; every operation must read it as a format failure.
const QByteArray kHtml = "<html><body>502 Bad Gateway</body></html>";

// A token in a 201 answer is not accepted. A null error falls back to the fixed text, while a
// numeric error, 12.0 as a byte count, or a track without uploadedAt is a format failure. Without
// a charset, JSON reads as UTF-8, but text/plain or no type reads as Latin-1, so the bytes C3 A9
// give é or two characters. An alias or an unknown charset reads as Latin-1. A lone E9 is invalid
// UTF-8 and C3 A9 invalid US-ASCII. Cases are named by their name field.
INSTANTIATE_TEST_SUITE_P(
    Protocol, FailureAnswers,
    ::testing::Values(
        FailureCase{"LoginEmpty401", 401, "", "application/json", "login", "Login failed"},
        FailureCase{"LoginErrorText", 401, R"({"error":"Wrong password"})", "application/json", "login",
                    "Wrong password"},
        FailureCase{"Login201WithToken", 201, R"({"token":"x"})", "application/json", "login",
                    "Login failed"},
        FailureCase{"Login200Empty", 200, "{}", "application/json", "login", "json"},
        FailureCase{"LoginErrorNumber", 400, R"({"error":42})", "application/json", "login", "json"},
        FailureCase{"LoginErrorNull", 400, R"({"error":null})", "application/json", "login", "Login failed"},
        FailureCase{"LoginArray", 200, R"(["token"])", "application/json", "login", "json"},
        FailureCase{"RegisterEmpty", 409, "", "", "register", "Could not create account"},
        FailureCase{"SessionsEmpty", 500, "", "", "sessions", "Could not load devices"},
        FailureCase{
            "SessionsBadDate", 200,
            R"({"sessions":[{"id":"a","deviceName":"d","createdAt":"yesterday","lastSeenAt":"2026-01-01T00:00:00Z"}]})",
            "application/json", "sessions", "json"},
        FailureCase{"Revoke204", 204, "", "", "revoke", "Could not log out that device"},
        FailureCase{"ListEmpty", 500, "", "", "list", "Could not load cloud library"},
        FailureCase{"ListUsedFraction", 200, R"({"tracks":[],"usedBytes":12.0,"quotaBytes":100})",
                    "application/json", "list", "json"},
        FailureCase{
            "ListTrackWithoutUploadedAt", 200,
            R"({"tracks":[)" + kTrackJson +
                R"(,{"id":"t2","title":"B","filename":"b.wav","sizeBytes":1}],"usedBytes":4,"quotaBytes":9})",
            "application/json", "list", "json"},
        FailureCase{"UploadEmpty", 413, "", "", "upload", "Upload failed"},
        FailureCase{"UploadErrorText", 413, R"({"error":"Quota exceeded"})", "application/json", "upload",
                    "Quota exceeded"},
        FailureCase{"DownloadEmpty", 404, "", "", "download", "Download failed"},
        FailureCase{"DownloadErrorText", 404, R"({"error":"No such track"})", "application/json", "download",
                    "No such track"},
        FailureCase{"DeleteEmpty", 404, "", "", "delete", "Could not delete cloud track"},
        FailureCase{"LoginHtml", 502, kHtml, "text/html", "login", "json"},
        FailureCase{"RegisterHtml", 502, kHtml, "text/html", "register", "json"},
        FailureCase{"SessionsHtml", 502, kHtml, "text/html", "sessions", "json"},
        FailureCase{"RevokeHtml", 502, kHtml, "text/html", "revoke", "json"},
        FailureCase{"ListHtml", 502, kHtml, "text/html", "list", "json"},
        FailureCase{"UploadHtml", 502, kHtml, "text/html", "upload", "json"},
        FailureCase{"DownloadHtml", 502, kHtml, "text/html", "download", "json"},
        FailureCase{"DeleteHtml", 502, kHtml, "text/html", "delete", "json"},
        // The charset of the answer decides how its bytes read.
        FailureCase{"JsonWithoutCharsetIsUtf8", 400, "{\"error\":\"\xC3\xA9\"}", "application/json", "login",
                    QStringLiteral("\u00E9")},
        FailureCase{"TextWithoutCharsetIsLatin1", 400, "{\"error\":\"\xC3\xA9\"}", "text/plain", "login",
                    QStringLiteral("\u00C3\u00A9")},
        FailureCase{"NoContentTypeIsLatin1", 400, "{\"error\":\"\xE9\"}", "", "login",
                    QStringLiteral("\u00E9")},
        FailureCase{"Latin1ByAlias", 400, "{\"error\":\"\xE9\"}", "application/json; charset=\"latin1\"",
                    "login", QStringLiteral("\u00E9")},
        FailureCase{"UnknownCharsetIsLatin1", 400, "{\"error\":\"\xE9\"}",
                    "application/json; charset=klingon", "login", QStringLiteral("\u00E9")},
        FailureCase{"InvalidUtf8", 400, "{\"error\":\"\xE9\"}", "application/json", "login", "json"},
        FailureCase{"InvalidAscii", 400, "{\"error\":\"\xC3\xA9\"}", "text/plain; charset=US-ASCII", "login",
                    "json"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unknown fields are ignored. A time with an offset is converted to UTC: 05:06:07.123456 at +01:30
// gives 03:36:07.123456Z, with the microseconds kept. A time without a zone is shown without Z,
// with milliseconds as .500.
TEST_F(ProtocolTest, AnswersDecodeIntoRecords) {
    server.answer(200,
                  R"({"sessions":[{"id":"s1","deviceName":"Linux device","createdAt":"2026-01-01T00:00:00",)"
                  R"("lastSeenAt":"2026-03-04T05:06:07.123456+01:30","extra":1},)"
                  R"({"id":"s2","deviceName":"Windows device","createdAt":"2026-01-01T00:00:00Z",)"
                  R"("lastSeenAt":"2026-03-04T05:06:07.5"}]})");
    server.answer(200,
                  R"({"tracks":[)" + kTrackJson + R"(],"usedBytes":3,"quotaBytes":209715200,"more":[]})");
    const auto sessions = await(auth.listSessions(QStringLiteral("t")));
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[0].id, QStringLiteral("s1"));
    EXPECT_EQ(sessions[0].lastSeenAt.toText(), QStringLiteral("2026-03-04 03:36:07.123456Z"));
    EXPECT_EQ(sessions[1].deviceName, QStringLiteral("Windows device"));
    EXPECT_EQ(sessions[1].lastSeenAt.toText(), QStringLiteral("2026-03-04 05:06:07.500"));
    const CloudUsage usage = await(cloud.listTracks(QStringLiteral("t")));
    ASSERT_EQ(usage.tracks.size(), 1);
    EXPECT_EQ(usage.tracks[0], (CloudTrack{QStringLiteral("t1"), QStringLiteral("Cadence"),
                                           QStringLiteral("cadence.wav"), 3}));
    EXPECT_EQ(usage.usedBytes, 3);
    EXPECT_EQ(usage.quotaBytes, 209715200);
}

// Each id is sent as a single path segment. Slash, question mark, hash, space and non-ASCII bytes
// are percent-encoded, so an id cannot reach another resource; three dots is not a path step and
// is sent unchanged.
TEST_F(ProtocolTest, IdsTravelAsOnePercentEncodedPathSegment) {
    const QList<std::pair<QString, QByteArray>> ids = {
        {QStringLiteral("../../auth/sessions/x/revoke"), "..%2F..%2Fauth%2Fsessions%2Fx%2Frevoke"},
        {QStringLiteral("a?b#c"), "a%3Fb%23c"},
        {QStringLiteral("..."), "..."},
        {QStringLiteral("dr\u00FCm line"), "dr%C3%BCm%20line"},
    };
    // Three answers per id, checked against the last three requests: revoke, delete, download.
    for (const auto& [id, encoded] : ids) {
        server.answer(200, "");
        server.answer(200, "");
        server.answer(200, "abc", "audio/wav");
        await(auth.revokeSession(QStringLiteral("t"), id));
        await(cloud.deleteTrack(QStringLiteral("t"), id));
        await(cloud.download(QStringLiteral("t"), path(QStringLiteral("x.wav")), id));
        const qsizetype n = server.requests().size();
        EXPECT_EQ(server.requestLine(n - 3), "POST /auth/sessions/" + encoded + "/revoke HTTP/1.1");
        EXPECT_EQ(server.requestLine(n - 2), "DELETE /cloud/tracks/" + encoded + " HTTP/1.1");
        EXPECT_EQ(server.requestLine(n - 1), "GET /cloud/tracks/" + encoded + "/download HTTP/1.1");
    }
    // Ids that would be path steps or name another resource are refused before any request.
    const qsizetype sent = server.requests().size();
    // An empty id, "." and ".." each throw DecodeError from all three calls, and the request count
    // does not change.
    for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
        EXPECT_THROW(await(auth.revokeSession(QStringLiteral("t"), id)), json::DecodeError);
        EXPECT_THROW(await(cloud.deleteTrack(QStringLiteral("t"), id)), json::DecodeError);
        EXPECT_THROW(await(cloud.download(QStringLiteral("t"), path(QStringLiteral("y.wav")), id)),
                     json::DecodeError);
    }
    EXPECT_EQ(server.requests().size(), sent);
}

TEST_F(ProtocolTest, UploadStreamsAMultipartFormWithEscapedPartHeaders) {
    // The quotes and the line break in this file name must be escaped in the part header.
    const QString local = file(QStringLiteral("Drum \"line\"\nrep.wav"), QByteArray("RIFF\0\1\2", 7));
    server.answer(200, R"({"track":)" + kTrackJson + "}");
    const CloudTrack track =
        await(cloud.upload(QStringLiteral("t"), local, QStringLiteral("R\u00E9p\u00E9tition")));
    EXPECT_EQ(track.id, QStringLiteral("t1"));
    EXPECT_EQ(server.requestLine(0), "POST /cloud/tracks HTTP/1.1");
    const QByteArray type = server.header(0, "Content-Type");
    ASSERT_TRUE(type.startsWith("multipart/form-data; boundary=")) << type.toStdString();
    // The boundary is whatever follows the first '=', with any surrounding quotes stripped.
    QByteArray boundary = type.mid(type.indexOf('=') + 1);
    if (boundary.startsWith('"')) boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray body = server.body(0);
    // Content-Length is stated and matches the body, so the form is not sent in chunks.
    EXPECT_EQ(server.header(0, "Content-Length").toLongLong(), body.size());
    // The non-ASCII title part carries a UTF-8 text/plain type and binary transfer encoding. In
    // the file part the quotes and the line break appear percent-encoded inside filename, and the
    // file's bytes, zero bytes included, follow unchanged.
    const QByteArray expected = "--" + boundary +
                                "\r\ncontent-disposition: form-data; name=\"title\"\r\n"
                                "content-type: text/plain; charset=utf-8\r\n"
                                "content-transfer-encoding: binary\r\n\r\n"
                                "R\xC3\xA9p\xC3\xA9tition\r\n--" +
                                boundary +
                                "\r\ncontent-type: application/octet-stream\r\n"
                                "content-disposition: form-data; name=\"file\"; "
                                "filename=\"Drum %22line%22%0D%0Arep.wav\"\r\n\r\n" +
                                QByteArray("RIFF\0\1\2", 7) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(body, expected);
}

// An ASCII-only title part has just its content-disposition header, and no charset appears
// anywhere in the body.
TEST_F(ProtocolTest, AsciiTitleHasNoExtraPartHeaders) {
    const QString local = file(QStringLiteral("rep.wav"), "abc");
    server.answer(200, R"({"track":)" + kTrackJson + "}");
    await(cloud.upload(QStringLiteral("t"), local, QStringLiteral("Rep 1")));
    const QByteArray body = server.body(0);
    EXPECT_TRUE(body.contains("name=\"title\"\r\n\r\nRep 1\r\n")) << body.toStdString();
    EXPECT_FALSE(body.contains("charset"));
}

// Backslash and slash both count as separators, so Windows and POSIX paths both give the last
// component, spaces kept.
TEST_F(ProtocolTest, UploadFileNameIsTheLastPathComponent) {
    EXPECT_EQ(backend::uploadFileName(QStringLiteral("C:\\Users\\Drum Line\\Music\\cadence 1.mp3")),
              QStringLiteral("cadence 1.mp3"));
    EXPECT_EQ(backend::uploadFileName(QStringLiteral("/home/band/rep 2.wav")), QStringLiteral("rep 2.wav"));
    EXPECT_EQ(backend::uploadFileName(QStringLiteral("plain.wav")), QStringLiteral("plain.wav"));
}

// The error names the missing file, and nothing is sent.
TEST_F(ProtocolTest, UploadOfAMissingFileFailsBeforeSending) {
    const QString failure = what([&] {
        await(cloud.upload(QStringLiteral("t"), path(QStringLiteral("gone.wav")), QStringLiteral("x")));
    });
    EXPECT_TRUE(failure.contains(QLatin1String("gone.wav"))) << failure.toStdString();
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ProtocolTest, DownloadReplacesTheFileOnlyOnceItArrivedWhole) {
    const QString dest = path(QStringLiteral("cloud_downloads/t1_cadence.wav"));
    server.answer(200, "first", "audio/wav");
    await(cloud.download(QStringLiteral("t"), dest, QStringLiteral("t1")));
    // An empty body still creates the file, empty.
    server.answer(200, "", "audio/wav");
    await(cloud.download(QStringLiteral("t"), path(QStringLiteral("empty.wav")), QStringLiteral("t2")));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("empty.wav"))));

    // Cut off after part of the body: the previous file stays, and no temporary file is left.
    server.script({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial"});
    EXPECT_NE(what([&] { await(cloud.download(QStringLiteral("t"), dest, QStringLiteral("t1"))); }),
              QStringLiteral("(no failure)"));
    QFile f(dest);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "first");
    // Only the earlier file is in the folder, with no partial or temporary file beside it.
    EXPECT_EQ(QDir(path(QStringLiteral("cloud_downloads"))).entryList(QDir::Files),
              QStringList{QStringLiteral("t1_cadence.wav")});
}

// When a device was last active, in local time and words, as seen at a given moment.
TEST(LastSeenWords, TodayYesterdayADateAndAnotherYear) {
    // Same day gives "Today", the day before gives "Yesterday", an earlier day of the same year
    // gives day and month, and another year adds the year. The time is always HH:mm.
    const QDateTime now(QDate(2026, 12, 16), QTime(11, 0));
    const struct {
        QDateTime when;
        const char* words;
    } cases[] = {{QDateTime(QDate(2026, 12, 16), QTime(9, 26)), "Today 09:26"},
                 {QDateTime(QDate(2026, 12, 15), QTime(23, 59)), "Yesterday 23:59"},
                 {QDateTime(QDate(2026, 3, 4), QTime(5, 6)), "4 Mar 05:06"},
                 {QDateTime(QDate(2025, 12, 31), QTime(18, 0)), "31 Dec 2025 18:00"}};
    for (const auto& c : cases) {
        // Given in UTC, shown in local time.
        const QDateTime utc = c.when.toUTC();
        // Built from the UTC date and time, so lastSeenWords must turn them back into local time
        // before choosing the words.
        const DateTime when{utc.date(), utc.time(), 0, true};
        EXPECT_EQ(DeviceSession::lastSeenWords(when, now), QString::fromUtf8(c.words));
    }
}

// Nothing listens on port 1 of loopback, so the connection fails, and the message names the
// address it tried. An empty base URL fails before any connection.
TEST_F(ProtocolTest, ReachingNoServerIsTheClientsOwnFailure) {
    baseUrl.set(QUrl(QStringLiteral("http://127.0.0.1:1")));
    EXPECT_EQ(what([&] { await(auth.listSessions(QStringLiteral("t"))); }),
              QStringLiteral("Could not reach the server at http://127.0.0.1:1. Check your connection; "
                             "Parvolane tries again when it is back."));
    baseUrl.set(QUrl());
    EXPECT_TRUE(
        what([&] { await(cloud.listTracks(QStringLiteral("t"))); }).startsWith(QLatin1String("No server")));
}

TEST(DownloadFileName, KeepsTheNameInsideTheFolderAndUsableEverywhere) {
    // Each case gives id, filename and result. Only the last path component of each part is kept.
    // Characters that Windows does not allow become underscores, as do a trailing dot or space and
    // each dot of a ".." name. A name whose part before the first dot is a reserved device name
    // gets a leading underscore, but "com1_" does not. An unusable id with no usable filename
    // gives "download". Non-ASCII characters are kept.
    const QList<std::tuple<QString, QString, QString>> cases = {
        {QStringLiteral("t1"), QStringLiteral("cadence.wav"), QStringLiteral("t1_cadence.wav")},
        {QStringLiteral("a/b/t1"), QStringLiteral("../../x/cadence.wav"), QStringLiteral("t1_cadence.wav")},
        {QStringLiteral("t1"), QStringLiteral("C:\\music\\rep.mp3"), QStringLiteral("t1_rep.mp3")},
        {QStringLiteral("t1"), QStringLiteral("a:b*c?d\"e<f>g|h\ti.wav"),
         QStringLiteral("t1_a_b_c_d_e_f_g_h_i.wav")},
        {QStringLiteral("t1"), QStringLiteral("rep. "), QStringLiteral("t1_rep__")},
        {QStringLiteral("NUL.txt"), QStringLiteral("x"), QStringLiteral("_NUL.txt_x")},
        {QStringLiteral("com1"), QStringLiteral(".wav"), QStringLiteral("com1_.wav")},
        {QStringLiteral("t1"), QStringLiteral(".."), QStringLiteral("t1___")},
        {QStringLiteral(".."), QString(), QStringLiteral("download")},
        {QString(), QStringLiteral("/"), QStringLiteral("download")},
        {QStringLiteral("t1"), QStringLiteral("R\u00E9p\u00E9tition.wav"),
         QStringLiteral("t1_R\u00E9p\u00E9tition.wav")},
    };
    for (const auto& [id, filename, expected] : cases)
        EXPECT_EQ(downloadFileName(id, filename), expected)
            << id.toStdString() << " " << filename.toStdString();
}

TEST(BackendBaseUrlParse, AcceptsHttpsAndLoopbackHttpOnly) {
    // Surrounding spaces and trailing slashes are dropped, and the scheme and host are
    // lower-cased. Plain http is accepted only for loopback hosts and localhost.
    const QList<std::pair<QString, QString>> good = {
        {QStringLiteral("https://music.example.org"), QStringLiteral("https://music.example.org")},
        {QStringLiteral(" https://music.example.org/ "), QStringLiteral("https://music.example.org")},
        {QStringLiteral("HTTPS://music.example.org:8443/band//"),
         QStringLiteral("https://music.example.org:8443/band")},
        {QStringLiteral("http://127.0.0.1:8080/"), QStringLiteral("http://127.0.0.1:8080")},
        {QStringLiteral("http://127.8.9.10"), QStringLiteral("http://127.8.9.10")},
        {QStringLiteral("http://[::1]:8080"), QStringLiteral("http://[::1]:8080")},
        {QStringLiteral("http://LocalHost:8080"), QStringLiteral("http://localhost:8080")},
    };
    for (const auto& [text, expected] : good)
        EXPECT_EQ(BackendBaseUrl::parse(text).toString(), expected) << text.toStdString();
    // Refused: empty text, no scheme, http to a host outside loopback, a host that only begins
    // with localhost, other schemes, no host, user info, a query, a fragment and a relative path.
    for (const char* bad : {"", "music.example.org", "http://music.example.org", "http://128.0.0.1",
                            "http://localhost.example.org", "ftp://127.0.0.1", "https://", "https://u:p@host",
                            "https://host/?q=1", "https://host/#x", "/relative"}) {
        EXPECT_THROW(BackendBaseUrl::parse(QString::fromLatin1(bad)), InvalidBackendUrl) << bad;
    }
}

} // namespace
} // namespace parvolane::test
