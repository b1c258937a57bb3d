/*
 * Builds and runs the audio open-file dialog. One fixed extension list feeds two things:
 * isAudioPath's check on the lower-cased suffix, and the dialog's name filters, where
 * anyCasePattern turns each extension into a glob that ignores case. open() keeps at most one
 * dialog at a time, tracked by a QPointer that empties when the dialog deletes itself on close.
 * Each accepted selection records its folder in m_lastFolder, which the next startFolder()
 * prefers, and then emits picked.
 */
#include "platform/audio_file_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWindow>

namespace parvolane::platform {

namespace {

// A pattern that matches the extension in any case: recorders write ZOOM0001.WAV and TAKE001.MP3, and
// not every dialog folds case itself. Windows' own dialog does, and reads no character classes.
QString anyCasePattern(const QString& extension) {
#ifdef Q_OS_WIN
    return QStringLiteral("*.") + extension;
#else
    // Outside Windows each letter becomes a two-letter class and other characters stay as they
    // are, so "mp3" gives "*.[mM][pP]3".
    QString pattern = QStringLiteral("*.");
    for (const QChar c : extension) {
        if (c.isLetter())
            pattern += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
        else
            pattern += c;
    }
    return pattern;
#endif
}

} // namespace

AudioFileDialog::AudioFileDialog(QObject* parent) : QObject(parent) {}

AudioFileDialog::~AudioFileDialog() {
    // Deletes a dialog that is still open along with its owner; once the dialog has closed and
    // deleted itself, data() is null and the delete does nothing.
    delete m_dialog.data();
}

QFileDialog* AudioFileDialog::dialog() const {
    return m_dialog.data();
}

QStringList AudioFileDialog::extensions() {
    return {QStringLiteral("aac"), QStringLiteral("midi"), QStringLiteral("mp3"),  QStringLiteral("ogg"),
            QStringLiteral("wav"), QStringLiteral("m4a"),  QStringLiteral("flac"), QStringLiteral("opus"),
            QStringLiteral("aif"), QStringLiteral("aiff")};
}

bool AudioFileDialog::isAudioPath(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    // A path with no suffix, such as "README", gives an empty suffix and is refused before the
    // list is searched; "TAKE001.MP3" lowers to "mp3" and matches.
    return !suffix.isEmpty() && extensions().contains(suffix);
}

QStringList AudioFileDialog::nameFilters() {
    QStringList patterns;
    for (const QString& extension : extensions())
        patterns.append(anyCasePattern(extension));
    return {QStringLiteral("Audio files (%1)").arg(patterns.join(QLatin1Char(' '))),
            QStringLiteral("All files (*)")};
}

QString AudioFileDialog::startFolder() const {
    // Each candidate is checked to still be a folder, so a last folder deleted since falls through
    // to Music, then to home.
    if (!m_lastFolder.isEmpty() && QFileInfo(m_lastFolder).isDir()) return m_lastFolder;
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (!music.isEmpty() && QFileInfo(music).isDir()) return music;
    return QDir::homePath();
}

void AudioFileDialog::open(QWindow* window) {
    if (m_dialog) {
        m_dialog->raise();
        m_dialog->activateWindow();
        return;
    }
    // No widget parent; the dialog is tied to the given QWindow below through its native window's
    // transient parent instead.
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("Add tracks"), startFolder());
    m_dialog = dialog;
    // Deleting on close clears m_dialog, which lets the next open() build a fresh dialog instead
    // of raising a dead one.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    // The labels alone: the any-case patterns are not for reading.
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    dialog->setNameFilters(nameFilters());
    dialog->setWindowModality(Qt::ApplicationModal);
    if (window) {
        // winId() forces the native window to exist, so windowHandle() returns it here rather than
        // null.
        dialog->winId();
        if (QWindow* own = dialog->windowHandle()) own->setTransientParent(window);
    }
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
        if (files.isEmpty()) return;
        // The first chosen file's folder becomes where the next opening starts.
        m_lastFolder = QFileInfo(files.first()).absolutePath();
        emit picked(files);
    });
    // open() shows the dialog without blocking; the result arrives later through filesSelected.
    dialog->open();
}

} // namespace parvolane::platform
