/*
 * This test runs the whole account and cloud flow against a real server process over TLS. Its
 * certificate comes from a CA that the test makes with the openssl command line. Each Device
 * bundles its own folders, storage, services and controllers. The UserFolders overrides are
 * process-wide, so use() points AppData back at a device before that device's code reads it. The
 * flow: the connection is refused without the CA, then registration, a second device's login,
 * revocation of its session, an upload refused because its session ended, upload, download and
 * delete, and logout.
 */
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSysInfo>

#include <gtest/gtest.h>

#include "account/auth_service.h"
#include "account/backend_base_url.h"
#include "account/backend_protocol.h"
#include "account/cloud_storage_service.h"
#include "analysis/beat_analysis_service.h"
#include "library/library_service.h"
#include "library/storage_service.h"
#include "platform/user_folders.h"
#include "server_process.h"
#include "state/auth_controller.h"
#include "state/cloud_controller.h"
#include "state/library_controller.h"
#include "support/await.h"
#include "support/click_track.h"
#include "support/temp_dir.h"

namespace parvolane::test {
namespace {

// One device: its own stores and application data, its own clients trusting the test's CA.
struct Device {
    // baseUrl is declared before both services, so it is constructed before they are handed it.
    // Both clients get the test CA as the certificates they trust.
    Device(const QString& folder, const QList<QSslCertificate>& ca)
        : authService(baseUrl, {}, ca), cloudService(baseUrl, {}, ca) {
        // The overrides are set before this device's storage and controllers initialize, and
        // appData records the result for use() to restore later.
        platform::UserFolders::overrideDocuments(folder + QStringLiteral("/Documents"));
        platform::UserFolders::overrideAppData(folder + QStringLiteral("/AppData"));
        appData = platform::UserFolders::appData();
        await(storage.init());
        auth = std::make_unique<AuthController>(authService, storage);
        // The cloud controller is built on this device's auth controller, so it acts for whichever
        // session that controller holds.
        cloud = std::make_unique<CloudController>(cloudService, *auth);
        // Runs only after storage.init(), since the auth controller is built on that storage.
        await(auth->init());
    }
    // The folders of this device, for what reads them at the call.
    void use() const { platform::UserFolders::overrideAppData(appData); }

    QString appData;
    BackendBaseUrl baseUrl;
    StorageService storage;
    AuthService authService;
    CloudStorageService cloudService;
    std::unique_ptr<AuthController> auth;
    std::unique_ptr<CloudController> cloud;
};

class RealServerTest : public TempDirTest {
protected:
    // The certificates must exist first, because the server's arguments point at their files.
    void SetUp() override {
        makeCertificates();
        server = std::make_unique<server::test::ServerProcess>(
            [&] {
                std::vector<std::string> args = {
                    "--data",     path(QStringLiteral("server")).toStdString(),
                    "--tls-cert", path(QStringLiteral("server.pem")).toStdString(),
                    "--tls-key",  path(QStringLiteral("server.key")).toStdString()};
                for (auto& a : server::test::cheapHashing())
                    args.push_back(a);
                return args;
            }(),
            path(QStringLiteral("server.log")).toStdString());
        // Ends with a slash, while the stored base URL is later expected without it.
        address = QStringLiteral("https://127.0.0.1:%1/").arg(server->port());
    }
    // Clears the process-wide overrides that Device set, so later tests do not inherit this test's
    // folders.
    void TearDown() override {
        platform::UserFolders::overrideDocuments({});
        platform::UserFolders::overrideAppData({});
    }

    // Runs in the temp directory, so every file name passed to openssl is relative to it.
    void openssl(const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(path());
        p.start(QStringLiteral("openssl"), args);
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    // A CA of the test's own and a certificate for 127.0.0.1 signed by it.
    void makeCertificates() {
        QFile ext(path(QStringLiteral("server.ext")));
        ASSERT_TRUE(ext.open(QIODevice::WriteOnly));
        ext.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        ext.close();
        // P-256 keys written unencrypted (-nodes), so the server can load its key without a
        // passphrase.
        const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        // A self-signed CA, valid for two days.
        openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                            QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=Band test CA")});
        openssl(QStringList{QStringLiteral("req")} + ec +
                QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                            QStringLiteral("server.csr"), QStringLiteral("-subj"),
                            QStringLiteral("/CN=127.0.0.1")});
        // The CA signs the server's request with the extensions above; -CAcreateserial writes the
        // serial file it needs.
        openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                 QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                 QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                 QStringLiteral("server.ext"), QStringLiteral("-out"), QStringLiteral("server.pem")});
        // Exactly one certificate is expected in ca.pem, and Device passes it to every client it
        // builds.
        ca = QSslCertificate::fromPath(path(QStringLiteral("ca.pem")));
        ASSERT_EQ(ca.size(), 1);
    }
    // Turns a task's thrown message into a string, and returns the sentinel when nothing was
    // thrown, so error texts can be compared directly.
    template <typename T> QString failure(QCoro::Task<T> task) {
        try {
            await(std::move(task));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QStringLiteral("(no failure)");
    }

    QList<QSslCertificate> ca;
    std::unique_ptr<server::test::ServerProcess> server;
    QString address;
};

TEST_F(RealServerTest, TheWholeAccountAndCloudLibrary) {
    const QString email = QStringLiteral("snare@example.org");
    const QString password = QStringLiteral("eight chars");

    // Without the test's CA the server's certificate is refused: verification stays on.
    {
        // A default base URL and no extra certificates, so the server's certificate has nothing to
        // chain to. Any message other than the sentinel passes.
        BackendBaseUrl base;
        AuthService untrusting(base);
        const QString refused =
            failure(untrusting.registerAccount(email, password, BackendBaseUrl::parse(address)));
        EXPECT_NE(refused, QStringLiteral("(no failure)"));
    }

    Device a(path(QStringLiteral("a")), ca);
    await(a.auth->registerAsync(email, password, address));
    ASSERT_TRUE(a.auth->isLoggedIn());
    const QList<DeviceSession> alone = await(a.auth->listSessionsAsync());
    ASSERT_EQ(alone.size(), 1);
    // The session's device name is derived from the machine's host name, and the listing marks the
    // caller's own session.
    EXPECT_EQ(alone[0].deviceName, QStringLiteral("Parvolane on ") + QSysInfo::machineHostName());
    EXPECT_TRUE(alone[0].isCurrent);

    Device b(path(QStringLiteral("b")), ca);
    // Two different wrong passwords must fail with the same message, compared instead of
    // hard-coded.
    EXPECT_EQ(failure(b.auth->loginAsync(email, QStringLiteral("wrong password"), address)),
              failure(b.auth->loginAsync(email, QStringLiteral("wrong again"), address)));
    await(b.auth->loginAsync(QStringLiteral("snare@example.org"), password, address));
    const QList<DeviceSession> both = await(a.auth->listSessionsAsync());
    ASSERT_EQ(both.size(), 2);
    // A's session keeps the id seen before B logged in, so B's is the other of the two.
    const QString bId = both[0].id == alone[0].id ? both[1].id : both[0].id;

    // A signs B out: B's next request is refused, and B is signed out for it, saying why.
    await(a.auth->revokeSessionAsync(bId));
    EXPECT_EQ(await(a.auth->listSessionsAsync()).size(), 1);
    // B's refused request surfaces the SessionEnded message and also signs B out and drops its
    // stored token.
    EXPECT_EQ(failure(b.auth->listSessionsAsync()), QString::fromUtf8(backend::SessionEnded::kMessage));
    EXPECT_FALSE(b.auth->isLoggedIn());
    EXPECT_TRUE(b.auth->sessionEnded());
    EXPECT_FALSE(b.storage.loadAuthToken().has_value()) << "the refused token is not kept";

    // An upload refused for its session, large enough that the server answers before it has read it all:
    // the session ends here too, in the same words.
    Device c(path(QStringLiteral("c")), ca);
    await(c.auth->loginAsync(email, password, address));
    // A revokes every session except its own, which ends C's before C uploads.
    for (const DeviceSession& s : await(a.auth->listSessionsAsync()))
        if (!s.isCurrent) await(a.auth->revokeSessionAsync(s.id));
    const QString large = path(QStringLiteral("large.wav"));
    {
        QFile f(large);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 8 MiB of zeros, written in its own scope, so the file is closed before the upload reads
        // it.
        f.write(QByteArray(8 * 1024 * 1024, '\0'));
    }
    // Makes C's folders current for what the upload reads.
    c.use();
    // The upload surfaces the same SessionEnded message as the refused listing, and C ends up
    // signed out.
    EXPECT_EQ(failure(c.cloud->uploadLocalFileAsync(large, QStringLiteral("Large"))),
              QString::fromUtf8(backend::SessionEnded::kMessage));
    EXPECT_FALSE(c.auth->isLoggedIn());

    // Upload, list with usage, download into the library, delete.
    const QString local = path(QStringLiteral("Cadence 1.wav"));
    writeClickTrack(
        local, ClickTrack{.sampleRate = 22050, .channels = 1, .seconds = 2.0, .clickTimes = {0.5, 1.0, 1.5}});
    QFile original(local);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray bytes = original.readAll();

    // Switches AppData back to A before A's uploads and downloads.
    a.use();
    // The title carries non-ASCII characters, while the stored filename stays the local file's
    // name.
    await(a.cloud->uploadLocalFileAsync(local, QStringLiteral("Cadence \u00E9t\u00E9")));
    ASSERT_EQ(a.cloud->tracks().size(), 1);
    const CloudTrack track = a.cloud->tracks().first();
    EXPECT_EQ(track.title, QStringLiteral("Cadence \u00E9t\u00E9"));
    EXPECT_EQ(track.filename, QStringLiteral("Cadence 1.wav"));
    // Usage equals the single file's size, and the quota must exceed it.
    EXPECT_EQ(track.sizeBytes, bytes.size());
    EXPECT_EQ(a.cloud->usedBytes(), bytes.size());
    EXPECT_GT(a.cloud->quotaBytes(), bytes.size());

    // The library is built on A's storage.
    BeatAnalysisService analysis(path(QStringLiteral("cache")));
    LibraryService libraryService(a.storage, analysis);
    LibraryController library(libraryService);
    await(library.init());
    // Shown as a download under the cloud title, by its track's id, until it is in the playlist.
    QStringList seen;
    // On every change, records row 0's title and direction, then the track's download progress, or
    // -1 when it has none; with no rows it records "none".
    const QMetaObject::Connection watch =
        QObject::connect(a.cloud.get(), &CloudController::transfersChanged, [&] {
            const QAbstractListModel& rows = *a.cloud->transfers();
            const QVariantMap downloads = a.cloud->downloads();
            seen << (rows.rowCount() == 0
                         ? QStringLiteral("none")
                         : QStringLiteral("%1 %2 %3")
                               .arg(rows.index(0).data(TransferListModel::TitleRole).toString(),
                                    rows.index(0).data(TransferListModel::DirectionRole).toString())
                               .arg(downloads.value(track.id, -1).toDouble()));
        });
    EXPECT_TRUE(await(a.cloud->downloadToLibraryAsync(track, library)));
    QObject::disconnect(watch);
    // The expected sequence: progress 0 under the cloud title, progress 1 at some point, and
    // "none" once the transfer row is gone.
    ASSERT_GE(seen.size(), 3);
    EXPECT_EQ(seen.first(), QStringLiteral("Cadence \u00E9t\u00E9 download 0"));
    EXPECT_TRUE(seen.contains(QStringLiteral("Cadence \u00E9t\u00E9 download 1")));
    EXPECT_EQ(seen.last(), QStringLiteral("none"));
    ASSERT_EQ(library.tracks().size(), 1);
    EXPECT_EQ(library.tracks().first().title, track.title);
    const QString downloaded = library.tracks().first().filePath;
    EXPECT_EQ(downloaded,
              a.appData + QStringLiteral("/cloud_downloads/") + track.id + QStringLiteral("_Cadence 1.wav"));
    // The same content again adds no second row, and the file in the playlist (which may be playing, and
    // on Windows cannot be replaced while open) is not written over: the new copy goes to its own name and
    // is dropped.
    const auto inode = [](const QString& p) {
        struct stat st {};
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const ino_t before = inode(downloaded);
    // A second download of the same content returns false and adds nothing. An unchanged inode
    // shows the file was not replaced, and the listing shows the new copy was removed.
    EXPECT_FALSE(await(a.cloud->downloadToLibraryAsync(track, library)));
    EXPECT_EQ(library.tracks().size(), 1);
    EXPECT_EQ(inode(downloaded), before);
    EXPECT_EQ(QDir(a.appData + QStringLiteral("/cloud_downloads")).entryList(QDir::Files),
              QStringList{track.id + QStringLiteral("_Cadence 1.wav")});
    // With the first name taken, downloadPath now picks the " (2)" variant before the extension.
    EXPECT_EQ(CloudController::downloadPath(track), a.appData + QStringLiteral("/cloud_downloads/") +
                                                        track.id + QStringLiteral("_Cadence 1 (2).wav"));
    QFile copy(downloaded);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    // The downloaded file holds exactly the uploaded bytes.
    EXPECT_EQ(copy.readAll(), bytes);

    await(a.cloud->deleteCloudTrackAsync(track.id));
    EXPECT_TRUE(a.cloud->tracks().isEmpty());
    EXPECT_EQ(a.cloud->usedBytes(), 0);
    // Downloading a deleted track throws a non-empty message, and the library keeps its existing
    // row.
    EXPECT_EQ(failure(a.cloud->downloadToLibraryAsync(track, library)).isEmpty(), false);
    EXPECT_EQ(library.tracks().size(), 1);

    await(a.auth->logoutAsync());
    EXPECT_FALSE(a.storage.loadAuthToken());
    // The server stays known for the next login.
    EXPECT_EQ(a.storage.loadBackendBaseUrl(), address.chopped(1));
}

} // namespace
} // namespace parvolane::test
