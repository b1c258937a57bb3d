/*
 * Runs one multipart upload from its request head to a stored track. start checks the content type
 * and declared length, reserves space and attaches a libmicrohttpd post processor. The processor's
 * callback passes each piece of form data to takePart, which collects the title and cuts the file
 * into chunks that flush writes one by one. onComplete checks the form, writes the last chunk and
 * finishes the track. Errors raised inside the callback reach onBody or onComplete through
 * m_failure.
 */
#include "upload_exchange.h"

#include <microhttpd.h>

#include "api_json.h"
#include "input_rules.h"
#include "secrets.h"
#include "time_text.h"

namespace parvolane::server {

namespace {

// Room for 200 characters of up to four bytes each.
constexpr std::size_t kMaxTitleBytes = kMaxTitleCharacters * 4;
constexpr std::size_t kParserBuffer = 64 * 1024;

Response noSpace() {
    return Response::error(413, "Not enough cloud storage left for this file.");
}
Response malformed() {
    return Response::error(400, "The upload is not a valid multipart/form-data body.");
}

// Only text is lowercased, so prefix must already be lowercase: "Multipart/Form-Data; boundary=x"
// matches "multipart/form-data".
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

} // namespace

Route UploadExchange::start(Api& api, RequestHead& head, const SessionRecord& session) {
    if (!startsWithNoCase(head.header(MHD_HTTP_HEADER_CONTENT_TYPE), "multipart/form-data"))
        return Response::error(400, "The upload must be sent as multipart/form-data.");
    const std::int64_t quota = api.rules().quotaBytes;
    // A declared length above the whole quota can never fit, so it is refused before anything is
    // reserved.
    if (head.contentLength && *head.contentLength > static_cast<std::uint64_t>(quota))
        return Response::error(413, "The file is larger than the whole cloud storage of the account.");
    const std::string trackId = newId();
    const auto reserve = static_cast<std::int64_t>(head.contentLength.value_or(0));
    if (!api.repository().beginUpload(session.accountId, trackId, reserve, quota)) return noSpace();
    std::unique_ptr<UploadExchange> exchange(new UploadExchange(api, session, trackId, reserve));
    exchange->m_declared = head.contentLength.has_value();
    exchange->m_parser = MHD_create_post_processor(
        head.connection, kParserBuffer,
        [](void* cls, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
           const char* data, std::uint64_t offset, std::size_t size) -> MHD_Result {
            // cls is the exchange itself, which outlives the parser because the destructor
            // destroys the parser first. Returning MHD_NO stops parsing, and onBody then answers
            // with m_failure.
            auto& self = *static_cast<UploadExchange*>(cls);
            const bool ok =
                self.takePart(key ? key : "", filename, offset, std::string_view(data ? data : "", size));
            return ok ? MHD_YES : MHD_NO;
        },
        exchange.get());
    if (!exchange->m_parser) return malformed(); // the destructor gives the reservation back
    return exchange;
}

UploadExchange::UploadExchange(Api& api, const SessionRecord& session, std::string trackId,
                               std::int64_t reserved)
    : m_api(api), m_accountId(session.accountId), m_trackId(std::move(trackId)), m_reserved(reserved),
      m_declared(true) {
    m_buffer.reserve(kChunkBytes);
}

UploadExchange::~UploadExchange() {
    if (m_parser) MHD_destroy_post_processor(m_parser);
    onAbort();
}

void UploadExchange::onAbort() {
    // Runs only once: after a finished upload or an earlier abort, later calls do nothing,
    // including the destructor's.
    if (m_finished) return;
    m_finished = true;
    try {
        m_api.repository().abortUpload(m_trackId);
    } catch (const std::exception& e) {
        // Left for the clearing of abandoned uploads.
        Api::fault(e);
    }
}

bool UploadExchange::takePart(std::string_view key, const char* filename, std::uint64_t offset,
                              std::string_view data) {
    if (key == "title") {
        // offset 0 marks the first piece of a part, so a second title part is refused while later
        // pieces of the same part are appended.
        if (offset == 0 && ++m_titleParts > 1) {
            m_failure = Response::error(400, "Send one title per upload.");
            return false;
        }
        if (m_title.size() + data.size() > kMaxTitleBytes) {
            m_failure = Response::error(400, "The title must be at most 200 characters long.");
            return false;
        }
        m_title.append(data);
        return true;
    }
    if (key != "file") return true; // other fields are ignored
    if (offset == 0 && ++m_fileParts > 1) {
        m_failure = Response::error(400, "Send one file per upload.");
        return false;
    }
    if (offset == 0) m_filename = safeBaseName(filename ? filename : "");
    while (!data.empty()) {
        // Copies only what fits in the current chunk. With kChunkBytes - 10 bytes buffered and 25
        // arriving, 10 are taken and flushed, and the other 15 start the next chunk.
        const std::size_t n = std::min(data.size(), kChunkBytes - m_buffer.size());
        m_buffer.append(data.substr(0, n));
        data.remove_prefix(n);
        if (m_buffer.size() == kChunkBytes && !flush()) return false;
    }
    return true;
}

bool UploadExchange::flush() {
    if (m_buffer.empty()) return true;
    try {
        const auto after = m_size + static_cast<std::int64_t>(m_buffer.size());
        if (after > m_reserved) {
            // Without a declared length the reservation grows a chunk ahead; with one, the body cannot exceed
            // it.
            const std::int64_t want = m_declared ? after : after + static_cast<std::int64_t>(kChunkBytes);
            const auto granted =
                m_api.repository().growUpload(m_accountId, m_trackId, want, after, m_api.rules().quotaBytes);
            if (!granted) {
                m_failure = noSpace();
                return false;
            }
            m_reserved = *granted;
        }
        // The counters move only after the chunk is written. A throw leaves m_chunks and m_size as
        // they were, so chunk indexes stay 0, 1, 2 without gaps.
        m_api.repository().appendChunk(m_trackId, m_chunks, m_buffer);
    } catch (const std::exception& e) {
        m_failure = Api::fault(e);
        return false;
    }
    ++m_chunks;
    m_size += static_cast<std::int64_t>(m_buffer.size());
    m_buffer.clear();
    return true;
}

std::optional<Response> UploadExchange::onBody(std::string_view data) {
    if (MHD_post_process(m_parser, data.data(), data.size()) != MHD_YES)
        return m_failure ? std::move(m_failure) : malformed();
    return std::nullopt;
}

void UploadExchange::onComplete(std::function<void(Response)> respond) {
    // Destroying the parser reports whether the body ended cleanly. m_parser is cleared so the
    // destructor does not destroy it a second time.
    const bool whole = MHD_destroy_post_processor(m_parser) == MHD_YES;
    m_parser = nullptr;
    if (m_failure) return respond(std::move(*m_failure));
    if (!whole) return respond(malformed());
    if (m_fileParts == 0) return respond(Response::error(400, "The upload has no file."));
    if (m_titleParts == 0) return respond(Response::error(400, "The upload has no title."));
    if (const std::string problem = titleProblem(m_title); !problem.empty())
        return respond(Response::error(400, problem));
    // Writes the last partial chunk. When the file size is a multiple of kChunkBytes, the buffer
    // is empty and flush returns true at once.
    if (!flush()) return respond(std::move(*m_failure));
    try {
        const TrackRecord track =
            m_api.repository().finishUpload(m_trackId, m_title, m_filename, m_size, nowMs());
        // Set only after finishUpload returns, so a throw leaves the upload to be given back by
        // onAbort or the destructor.
        m_finished = true;
        Response r;
        json::Writer w(r.body);
        w.beginObject();
        w.key("track");
        writeTrack(w, track);
        w.endObject();
        respond(std::move(r));
    } catch (const std::exception& e) {
        respond(Api::fault(e));
    }
}

} // namespace parvolane::server
