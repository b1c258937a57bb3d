#pragma once

#include <string>

#include "models/json.h"
#include "repository.h"

// The JSON forms of the server's records, keys as the program reads them.
namespace parvolane::server {

void writeTrack(json::Writer& w, const TrackRecord& track);
void writeSession(json::Writer& w, const SessionRecord& session, bool current);

} // namespace parvolane::server
