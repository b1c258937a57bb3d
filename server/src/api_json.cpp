/*
 * Writes tracks and sessions as JSON objects through a json::Writer, one object per call, appended
 * to whatever the writer is building. Times go out as ISO UTC text rather than as the stored
 * numbers.
 */
#include "api_json.h"

#include "time_text.h"

namespace parvolane::server {

void writeTrack(json::Writer& w, const TrackRecord& track) {
    w.beginObject();
    w.key("id");
    w.string(track.id);
    w.key("title");
    w.string(track.title);
    w.key("filename");
    w.string(track.filename);
    w.key("sizeBytes");
    w.integer(track.sizeBytes);
    w.key("uploadedAt");
    w.string(isoUtc(track.uploadedAt));
    w.endObject();
}

void writeSession(json::Writer& w, const SessionRecord& session, bool current) {
    w.beginObject();
    w.key("id");
    w.string(session.id);
    w.key("deviceName");
    w.string(session.deviceName);
    w.key("createdAt");
    w.string(isoUtc(session.createdAt));
    w.key("lastSeenAt");
    w.string(isoUtc(session.lastSeenAt));
    w.key("current");
    // current is supplied by the caller; the session record itself does not hold it.
    w.boolean(current);
    w.endObject();
}

} // namespace parvolane::server
