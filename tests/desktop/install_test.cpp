/*
 * Checks what this build installs and packages, using external tools run through runTool with a
 * timeout. One test installs into a temporary prefix, checks the binary, the icon and the desktop
 * entry, and runs desktop-file-validate and appstreamcli over the desktop files. The other builds
 * the Debian package with cpack, checks its file list and that every dependency is installed on
 * this machine, then unpacks it into a scratch root. expectStarts then launches the unpacked
 * binary with a private home and requires it to create its settings store and keep running.
 */
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include "session_bus.h"
#include "support/temp_dir.h"

namespace parvolane::test {
namespace {

// The build root is taken as the parent of the tools folder; it holds the install rules and
// CPackConfig.cmake.
const QString kBuildDir = QStringLiteral(PARVOLANE_TOOLS_DIR "/..");
const QString kAppId = QStringLiteral("org.parvolane.Parvolane");

// The install tree and the Debian package, made from this build.
class InstallTest : public TempDirTest {
protected:
    static QProcessEnvironment env() { return QProcessEnvironment::systemEnvironment(); }
    // The tests treat a std::runtime_error from run as a failed tool, as EXPECT_NO_THROW and the
    // catch below rely on.
    QString run(const QString& program, const QStringList& arguments, int seconds = 120) {
        return runTool(program, arguments, env(), seconds);
    }

    // The program started from a tree, with a scratch home, left running for a few seconds: it must
    // open its stores and stay up.
    void expectStarts(const QString& binary) {
        // XDG_DATA_HOME and XDG_CONFIG_HOME are moved into the scratch home and XDG_DOCUMENTS_DIR
        // is removed, so the program's stores land under home/Documents and nothing touches the
        // real user's files. The offscreen platform lets it start without a display.
        const QString home = path(QStringLiteral("home"));
        QDir().mkpath(home);
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("HOME"), home);
        e.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        e.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.remove(QStringLiteral("XDG_DOCUMENTS_DIR"));
        QProcess program;
        program.setProcessEnvironment(e);
        program.start(binary, {});
        ASSERT_TRUE(program.waitForStarted(10000)) << binary.toStdString();
        const QDeadlineTimer deadline(60000);
        const QString settings = home + QStringLiteral("/Documents/settings.kvs");
        // Polls every 100 ms until settings.kvs appears, 60 s pass, or the process exits,
        // whichever comes first.
        while (!QFile::exists(settings) && !deadline.hasExpired() && program.state() == QProcess::Running)
            QThread::msleep(100);
        EXPECT_TRUE(QFile::exists(settings)) << program.readAllStandardError().toStdString();
        // This returns early if the program exits, and the state check below then fails.
        program.waitForFinished(3000); // still running afterwards: the window is up
        EXPECT_EQ(program.state(), QProcess::Running) << program.readAllStandardError().toStdString();
        program.terminate();
        // terminate asks the program to close; kill is used only if it has not ended within 10 s.
        if (!program.waitForFinished(10000)) program.kill();
    }
};

// The prefix is a temporary folder, so installing needs no special rights and leaves the system
// untouched.
TEST_F(InstallTest, InstallPutsTheDesktopFilesInTheirPlacesAndTheyValidate) {
    const QString prefix = path(QStringLiteral("prefix"));
    run(QStringLiteral("cmake"),
        {QStringLiteral("--install"), kBuildDir, QStringLiteral("--prefix"), prefix});

    const QString desktop =
        prefix + QStringLiteral("/share/applications/") + kAppId + QStringLiteral(".desktop");
    const QString metainfo =
        prefix + QStringLiteral("/share/metainfo/") + kAppId + QStringLiteral(".metainfo.xml");
    const QString icon =
        prefix + QStringLiteral("/share/icons/hicolor/scalable/apps/") + kAppId + QStringLiteral(".svg");
    EXPECT_TRUE(QFileInfo(prefix + QStringLiteral("/bin/parvolane")).isExecutable());
    EXPECT_TRUE(QFile::exists(icon));
    EXPECT_NO_THROW(run(QStringLiteral("desktop-file-validate"), {desktop}));
    EXPECT_NO_THROW(run(QStringLiteral("appstreamcli"),
                        {QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo}));

    // The entry starts the installed program by the name it is installed under, with the installed icon.
    QFile entry(desktop);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    // A bare program name is expected, which relies on the install's bin folder being on PATH.
    EXPECT_TRUE(text.contains("\nExec=parvolane\n"));
    EXPECT_TRUE(text.contains("\nIcon=" + kAppId.toUtf8() + "\n"));
}

TEST_F(InstallTest, DebianPackageUnpacksIntoAScratchRootAndStarts) {
    const QString out = path(QStringLiteral("package"));
    run(QStringLiteral("cpack"),
        {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
         kBuildDir + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"), out},
        300);
    const QStringList debs = QDir(out).entryList({QStringLiteral("*.deb")});
    // Exactly one .deb is required; otherwise the folder's listing is printed.
    ASSERT_EQ(debs.size(), 1) << QDir(out).entryList().join(u' ').toStdString();
    const QString deb = out + QLatin1Char('/') + debs.first();

    const QString contents = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), deb});
    for (const QString& file :
         {QStringLiteral("./usr/bin/parvolane"),
          QStringLiteral("./usr/share/applications/") + kAppId + QStringLiteral(".desktop"),
          QStringLiteral("./usr/share/metainfo/") + kAppId + QStringLiteral(".metainfo.xml")})
        EXPECT_TRUE(contents.contains(file)) << file.toStdString();

    // Every package it depends on is one this (Debian) machine has: the package would install here.
    const QString depends =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), deb, QStringLiteral("Depends")});
    ASSERT_FALSE(depends.isEmpty());
    for (const QString& dependency : depends.split(u',')) {
        // "a (>= 1) | b": one alternative present is enough.
        bool present = false;
        for (const QString& alternative : dependency.split(u'|')) {
            // The name is the first word of an alternative, so " foo (>= 2)" gives "foo".
            const QString name = alternative.trimmed().section(u' ', 0, 0);
            try {
                // dpkg-query fails for an unknown package, and the empty catch counts that as
                // absent, letting the other alternatives still match.
                present = present || run(QStringLiteral("dpkg-query"),
                                         {QStringLiteral("-W"), QStringLiteral("-f=${Status}"), name})
                                         .contains(u"install ok installed");
            } catch (const std::runtime_error&) {
            }
        }
        EXPECT_TRUE(present) << "not installed: " << dependency.trimmed().toStdString();
    }

    // Unpacked into a scratch root rather than this machine's own /usr, and started from there.
    const QString root = path(QStringLiteral("root"));
    // Extracting unpacks the files without installing them, so neither root nor the package
    // database is involved.
    run(QStringLiteral("dpkg-deb"), {QStringLiteral("--extract"), deb, root});
    EXPECT_NO_THROW(
        run(QStringLiteral("desktop-file-validate"),
            {root + QStringLiteral("/usr/share/applications/") + kAppId + QStringLiteral(".desktop")}));
    expectStarts(root + QStringLiteral("/usr/bin/parvolane"));
}

} // namespace
} // namespace parvolane::test
