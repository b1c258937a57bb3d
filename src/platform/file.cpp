// What a file handle does the same on every system; the rest is in file_posix.cpp and file_win.cpp.
#include "platform/file.h"

#include <utility>

namespace parvolane::platform {

File::~File() {
    close();
}

File::File(File&& o) noexcept : m_path(std::move(o.m_path)), m_native(std::exchange(o.m_native, -1)) {}

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        close();
        m_path = std::move(o.m_path);
        m_native = std::exchange(o.m_native, -1);
    }
    return *this;
}

} // namespace parvolane::platform
