#pragma once

#include <string>

#include "api.h"

struct MHD_PostProcessor;

namespace parvolane::server {

// One multipart/form-data upload (`title`, then `file`), parsed as it arrives and written to the repository
// chunk by chunk; memory stays at one chunk whatever the file's size. The space is reserved before the body
// is read: the declared length when there is one, otherwise chunk by chunk as the file grows. An upload that
// does not end with a stored track leaves nothing behind.
class UploadExchange final : public Exchange {
public:
    // The 4xx answer when the upload cannot start, or the exchange.
    static Route start(Api& api, RequestHead& head, const SessionRecord& session);
    ~UploadExchange() override;

    std::optional<Response> onBody(std::string_view data) override;
    void onComplete(std::function<void(Response)> respond) override;
    // Gives the space and the stored chunks back at once.
    void onAbort() override;

private:
    UploadExchange(Api& api, const SessionRecord& session, std::string trackId, std::int64_t reserved);

    bool takePart(std::string_view key, const char* filename, std::uint64_t offset, std::string_view data);
    // Writes the buffered bytes as the next chunk, reserving more space first when no length was declared.
    bool flush();

    Api& m_api;
    std::string m_accountId;
    std::string m_trackId;
    std::int64_t m_reserved; // 0 until the first chunk when no length was declared
    bool m_declared;
    MHD_PostProcessor* m_parser = nullptr;
    std::optional<Response> m_failure;
    bool m_finished = false; // a listed track, or given back

    std::string m_title;
    int m_titleParts = 0;
    int m_fileParts = 0;
    std::string m_filename;
    std::string m_buffer;
    std::int64_t m_chunks = 0;
    std::int64_t m_size = 0;
};

} // namespace parvolane::server
