#include "state/playlist_model.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QHash>

namespace parvolane {

namespace {

// Copies of one track share their strings and grid, so most rows are found equal by address alone.
bool sameValues(const Track& a, const Track& b) {
    return a.id.constData() == b.id.constData() && a.title.constData() == b.title.constData() &&
           a.artist.constData() == b.artist.constData() && a.filePath.constData() == b.filePath.constData() &&
           a.fileHash.constData() == b.fileHash.constData() && a.durationMs == b.durationMs &&
           a.beatGrid == b.beatGrid;
}

// Whether a row would show the same: every role equal.
bool sameRow(const Track& a, const Track& b) {
    if (sameValues(a, b)) return true;
    if (a.id != b.id || a.title != b.title || a.artist != b.artist || a.filePath != b.filePath ||
        a.durationMs != b.durationMs || a.fileHash != b.fileHash)
        return false;
    if (a.beatGrid == b.beatGrid) return true;
    if (!a.beatGrid || !b.beatGrid) return false;
    return a.beatGrid->bpm == b.beatGrid->bpm && a.beatGrid->confidence == b.beatGrid->confidence &&
           a.hasReliableGrid() == b.hasReliableGrid();
}

bool sameId(const Track& a, const Track& b) {
    return a.id.constData() == b.id.constData() || a.id == b.id;
}

} // namespace

PlaylistModel::PlaylistModel(QObject* parent) : QAbstractListModel(parent) {}

int PlaylistModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant PlaylistModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) return {};
    const Track& t = m_rows[index.row()];
    switch (role) {
    case TrackIdRole:
        return t.id;
    case Qt::DisplayRole:
    case TitleRole:
        return t.title;
    case ArtistRole:
        return t.artist;
    case FilePathRole:
        return t.filePath;
    case DurationMsRole:
        return QVariant::fromValue<qint64>(t.durationMs);
    case FileHashRole:
        return t.fileHash;
    case HasGridRole:
        return bool(t.beatGrid);
    case BpmRole:
        if (m_tempoShown) return m_tempoShown(t);
        return t.beatGrid ? t.beatGrid->bpm : 0.0;
    case ConfidenceRole:
        return t.beatGrid ? t.beatGrid->confidence : 0.0;
    case ReliableRole:
        return t.hasReliableGrid();
    case MissingRole:
        return m_missing.contains(t.id);
    default:
        return {};
    }
}

QHash<int, QByteArray> PlaylistModel::roleNames() const {
    return {
        {TrackIdRole, "trackId"},       {TitleRole, "title"},
        {ArtistRole, "artist"},         {FilePathRole, "filePath"},
        {DurationMsRole, "durationMs"}, {FileHashRole, "fileHash"},
        {HasGridRole, "hasGrid"},       {BpmRole, "bpm"},
        {ConfidenceRole, "confidence"}, {ReliableRole, "reliable"},
        {MissingRole, "missing"},
    };
}

void PlaylistModel::setMissing(const QSet<QString>& ids) {
    const QSet<QString> before = std::exchange(m_missing, ids);
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const QString& id = std::as_const(m_rows)[i].id;
        if (before.contains(id) != m_missing.contains(id))
            emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), {MissingRole});
    }
}

void PlaylistModel::setTempoShown(std::function<double(const Track&)> shown) {
    m_tempoShown = std::move(shown);
    refreshTempos();
}

void PlaylistModel::refreshTempos() {
    if (!m_rows.isEmpty()) emit dataChanged(index(0), index(static_cast<int>(m_rows.size()) - 1), {BpmRole});
}

void PlaylistModel::setTracks(const QList<Track>& tracks) {
    // The very list the rows hold (the library told of its importing flag): nothing to compare.
    if (tracks.isSharedWith(m_rows)) return;
    // Read through a const reference: the list is shared with the library's, and a write access would
    // copy every row.
    const QList<Track>& old = m_rows;
    // The rows that stay where they are at both ends are matched without hashing; only a change of more
    // than one step hashes the stretch between them.
    const qsizetype oldCount = old.size();
    const qsizetype newCount = tracks.size();
    qsizetype head = 0;
    while (head < oldCount && head < newCount && sameId(old[head], tracks[head]))
        ++head;
    qsizetype tail = 0;
    while (tail < oldCount - head && tail < newCount - head &&
           sameId(old[oldCount - 1 - tail], tracks[newCount - 1 - tail]))
        ++tail;
    const qsizetype oldEnd = oldCount - tail;
    const qsizetype newEnd = newCount - tail;

    // The rows of the new list that show something new, as runs of row numbers.
    std::vector<std::pair<int, int>> changed;
    const auto compare = [&](qsizetype row, const Track& before) {
        if (sameRow(before, tracks[row])) return;
        if (!changed.empty() && changed.back().second == row - 1)
            changed.back().second = static_cast<int>(row);
        else
            changed.emplace_back(static_cast<int>(row), static_cast<int>(row));
    };
    const auto emitChanged = [&] {
        for (const auto& [first, last] : changed)
            emit dataChanged(index(first), index(last));
    };

    // One stretch inserted, removed, or one row carried from one end of the stretch to the other: the
    // view hears of it in one signal, and the rows take the new list whole (no copy of each row).
    const Step step = singleStep(tracks, head, oldEnd, newEnd);
    if (step != Step::several) {
        for (qsizetype i = 0; i < head; ++i)
            compare(i, old[i]);
        const qsizetype mid = newEnd - head;
        if (step == Step::carriedDown) {
            for (qsizetype k = 0; k + 1 < mid; ++k)
                compare(head + k, old[head + 1 + k]);
            compare(newEnd - 1, old[head]);
        } else if (step == Step::carriedUp) {
            compare(head, old[oldEnd - 1]);
            for (qsizetype k = 1; k < mid; ++k)
                compare(head + k, old[head + k - 1]);
        }
        for (qsizetype i = newEnd; i < newCount; ++i)
            compare(i, old[i - newEnd + oldEnd]);
        const int first = static_cast<int>(head);
        switch (step) {
        case Step::none:
            m_rows = tracks;
            break;
        case Step::inserted:
            beginInsertRows({}, first, static_cast<int>(newEnd - 1));
            m_rows = tracks;
            endInsertRows();
            break;
        case Step::removed:
            beginRemoveRows({}, first, static_cast<int>(oldEnd - 1));
            m_rows = tracks;
            endRemoveRows();
            break;
        case Step::carriedDown:
            beginMoveRows({}, first, first, {}, static_cast<int>(newEnd));
            m_rows = tracks;
            endMoveRows();
            break;
        case Step::carriedUp:
            beginMoveRows({}, static_cast<int>(oldEnd - 1), static_cast<int>(oldEnd - 1), {}, first);
            m_rows = tracks;
            endMoveRows();
            break;
        case Step::several:
            break;
        }
        emitChanged();
        return;
    }

    if (!applyMiddle(tracks, head, oldEnd, newEnd)) {
        beginResetModel();
        m_rows = tracks;
        endResetModel();
        return;
    }
    // The rows now stand for the new list's tracks in order.
    for (qsizetype i = 0; i < newCount; ++i)
        compare(i, std::as_const(m_rows)[i]);
    m_rows = tracks;
    emitChanged();
}

PlaylistModel::Step PlaylistModel::singleStep(const QList<Track>& tracks, qsizetype head, qsizetype oldEnd,
                                              qsizetype newEnd) const {
    const QList<Track>& old = m_rows;
    const qsizetype oldMid = oldEnd - head;
    const qsizetype newMid = newEnd - head;
    if (oldMid == 0 && newMid == 0) return Step::none;
    if (oldMid == 0) return Step::inserted;
    if (newMid == 0) return Step::removed;
    if (oldMid != newMid || oldMid < 2) return Step::several;
    const auto shifted = [&](qsizetype oldFrom, qsizetype newFrom) {
        for (qsizetype k = 0; k + 1 < oldMid; ++k)
            if (!sameId(old[oldFrom + k], tracks[newFrom + k])) return false;
        return true;
    };
    if (sameId(old[head], tracks[newEnd - 1]) && shifted(head + 1, head)) return Step::carriedDown;
    if (sameId(old[oldEnd - 1], tracks[head]) && shifted(head, head + 1)) return Step::carriedUp;
    return Step::several;
}

bool PlaylistModel::applyMiddle(const QList<Track>& tracks, qsizetype head, qsizetype oldEnd,
                                qsizetype newEnd) {
    const qsizetype oldMid = oldEnd - head;
    const qsizetype newMid = newEnd - head;
    // Where each old row goes in the new stretch (-1: removed), and which new rows already exist.
    QHash<QString, qsizetype> newPosition;
    newPosition.reserve(newMid);
    for (qsizetype p = 0; p < newMid; ++p) {
        const QString& id = tracks[head + p].id;
        if (newPosition.contains(id)) return false;
        newPosition.insert(id, p);
    }
    std::vector<qsizetype> target(oldMid, -1);
    std::vector<char> kept(newMid, 0);
    for (qsizetype o = 0; o < oldMid; ++o) {
        const auto it = newPosition.constFind(std::as_const(m_rows)[head + o].id);
        if (it == newPosition.constEnd()) continue;
        if (kept[*it]) return false;
        kept[*it] = 1;
        target[o] = *it;
    }

    // The kept rows in their present order and in their new order. Walking both, at each mismatch the row
    // that would travel farther is the one moved: one move for a row carried anywhere, none for the rest.
    std::vector<qsizetype> present, wanted;
    for (qsizetype o = 0; o < oldMid; ++o)
        if (target[o] >= 0) present.push_back(target[o]);
    for (qsizetype p = 0; p < newMid; ++p)
        if (kept[p]) wanted.push_back(p);
    const auto keptCount = static_cast<qsizetype>(present.size());
    std::vector<qsizetype> rank(newMid), at(newMid);
    for (qsizetype r = 0; r < keptCount; ++r) {
        rank[wanted[r]] = r;
        at[present[r]] = r;
    }
    std::vector<char> moved(newMid, 0);
    qsizetype moves = 0;
    for (qsizetype i = 0, j = 0; i < keptCount && j < keptCount;) {
        if (moved[present[i]]) {
            ++i;
        } else if (moved[wanted[j]]) {
            ++j;
        } else if (present[i] == wanted[j]) {
            ++i;
            ++j;
        } else {
            if (rank[present[i]] - j > at[wanted[j]] - i)
                moved[present[i++]] = 1;
            else
                moved[wanted[j++]] = 1;
            if (++moves > maxMoves) return false;
        }
    }

    // Removals, from the end so that the earlier rows keep their numbers.
    for (qsizetype o = oldMid; o > 0;) {
        if (target[o - 1] >= 0) {
            --o;
            continue;
        }
        const qsizetype last = o - 1;
        while (o > 0 && target[o - 1] < 0)
            --o;
        beginRemoveRows({}, static_cast<int>(head + o), static_cast<int>(head + last));
        m_rows.remove(head + o, last - o + 1);
        endRemoveRows();
    }

    // Moves, in new order: each moved row goes right behind the row that precedes it in the new order.
    // The rows that were not moved already stand in new order, so the kept rows end up fully in order.
    if (moves > 0) {
        for (qsizetype r = 0; r < keptCount; ++r) {
            const qsizetype p = wanted[r];
            if (!moved[p]) continue;
            const auto from = std::find(present.begin(), present.end(), p) - present.begin();
            present.erase(present.begin() + from);
            const qsizetype to =
                r == 0 ? 0 : std::find(present.begin(), present.end(), wanted[r - 1]) - present.begin() + 1;
            present.insert(present.begin() + to, p);
            moveRow(head + from, head + to);
        }
    }

    // Insertions: the kept rows stand in order, so each run of new rows goes in at its own place.
    for (qsizetype p = 0; p < newMid;) {
        if (kept[p]) {
            ++p;
            continue;
        }
        qsizetype q = p;
        while (q < newMid && !kept[q])
            ++q;
        beginInsertRows({}, static_cast<int>(head + p), static_cast<int>(head + q - 1));
        m_rows.insert(head + p, q - p, Track{});
        std::copy(tracks.begin() + head + p, tracks.begin() + head + q, m_rows.begin() + head + p);
        endInsertRows();
        p = q;
    }
    return true;
}

void PlaylistModel::moveRow(qsizetype from, qsizetype to) {
    if (from == to) return;
    // The view counts the destination before the row is taken out.
    const qsizetype destination = to > from ? to + 1 : to;
    beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, static_cast<int>(destination));
    m_rows.move(from, to);
    endMoveRows();
}

} // namespace parvolane
