#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

class QFileDialog;
class QWindow;

namespace parvolane::platform {

// The open-file dialog for audio files: many files at once, starting in the folder used last (else the
// user's Music folder, else home), extensions matched in any case, and an "All files" choice.
class AudioFileDialog : public QObject {
    Q_OBJECT
    // The extensions the program imports, lower case without the dot; file drops are held to the same list.
    Q_PROPERTY(QStringList extensions READ extensions CONSTANT)
public:
    explicit AudioFileDialog(QObject* parent = nullptr);
    ~AudioFileDialog() override;

    static QStringList extensions();
    // Whether the path ends in one of the extensions, in any case.
    Q_INVOKABLE static bool isAudioPath(const QString& path);
    // The dialog's filters: the audio files, then all files.
    static QStringList nameFilters();

    // Opens the dialog over `window` without blocking; `picked` follows when the user accepts. A dialog
    // already open is raised instead.
    Q_INVOKABLE void open(QWindow* window = nullptr);
    // Where the next opening starts.
    QString startFolder() const;
    // The open dialog, if any (the tests drive it).
    QFileDialog* dialog() const;

signals:
    // The chosen files, full paths, in the order the dialog gives them.
    void picked(const QStringList& paths);

private:
    QPointer<QFileDialog> m_dialog;
    QString m_lastFolder;
};

} // namespace parvolane::platform
