#pragma once

#include <functional>

#include <QAbstractListModel>
#include <QList>
#include <QSet>

#include "models/track.h"

namespace parvolane {

// The playlist rows a page shows. Each new list of the library becomes the few row inserts, removals,
// moves and changes that turn the old rows into it, matched by track id, so a view keeps its delegates
// and a change costs the view only the rows it touches.
class PlaylistModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        TrackIdRole = Qt::UserRole + 1,
        TitleRole,
        ArtistRole,
        FilePathRole,
        DurationMsRole,
        FileHashRole,
        HasGridRole,
        BpmRole,
        ConfidenceRole,
        ReliableRole,
        // The track's file was not there when last looked for.
        MissingRole,
    };

    explicit PlaylistModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<Track>& tracks() const { return m_rows; }
    void setTracks(const QList<Track>& tracks);
    // The ids of the tracks whose files are gone; the rows that change say so.
    void setMissing(const QSet<QString>& ids);
    // The tempo a row shows (bpm) in place of the grid's own; refreshTempos when its answers change.
    void setTempoShown(std::function<double(const Track&)> shown);
    void refreshTempos();

private:
    // Beyond this many moves a reset is cheaper for a view than replaying each one.
    static constexpr qsizetype maxMoves = 64;

    // How the stretch between the rows that stayed at both ends changed, when it is one step.
    enum class Step { none, inserted, removed, carriedDown, carriedUp, several };
    Step singleStep(const QList<Track>& tracks, qsizetype head, qsizetype oldEnd, qsizetype newEnd) const;
    // Several steps, replayed row by row; returns false when the middle cannot be matched by id (a repeated
    // id, too many moves).
    bool applyMiddle(const QList<Track>& tracks, qsizetype head, qsizetype oldEnd, qsizetype newEnd);
    void moveRow(qsizetype from, qsizetype to);

    QList<Track> m_rows;
    QSet<QString> m_missing;
    std::function<double(const Track&)> m_tempoShown;
};

} // namespace parvolane
