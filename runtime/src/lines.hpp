#pragma once
// Reads the lines of small kernel files (/proc, /sys) without the heap: the pool reads them while it runs,
// also when the heap is exhausted.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace workpool::detail {

// Calls line(text) for each line of the file at `path` (without its newline) until it returns false or the
// file ends; a line longer than the buffer is cut to its first part. False when the file cannot be opened.
template <class Line>
bool for_each_line(const char* path, Line&& line) {
    struct File {
        int fd;
        ~File() {
            if (fd >= 0) ::close(fd);
        }
    } const file{::open(path, O_RDONLY | O_CLOEXEC)};
    const int fd = file.fd;
    if (fd < 0) return false;
    constexpr std::size_t kBuffer = 4096;
    char buf[kBuffer];
    std::size_t held = 0;       // bytes of an unfinished line at the start of buf
    bool skipping = false;      // the rest of a line that did not fit
    bool more = true;
    while (more) {
        const ssize_t got = ::read(fd, buf + held, kBuffer - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::size_t end = held + static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (std::size_t i = held; i < end && more; ++i) {
            if (buf[i] != '\n') continue;
            if (!skipping) more = line(std::string_view(buf + start, i - start));
            skipping = false;
            start = i + 1;
        }
        held = end - start;
        if (held == kBuffer) {  // one line fills the buffer: take its first part, skip the rest
            if (!skipping) more = line(std::string_view(buf, held));
            skipping = true;
            held = 0;
        } else {
            std::memmove(buf, buf + start, held);
        }
    }
    if (more && held > 0 && !skipping) line(std::string_view(buf, held));
    return true;
}

// The file's first line (cut to `size` - 1 bytes) into `out`, NUL-terminated; false when unreadable or empty.
inline bool first_line(const char* path, char* out, std::size_t size) noexcept {
    bool found = false;
    for_each_line(path, [&](std::string_view text) {
        const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
        found = n > 0;
        return false;
    });
    return found;
}

}  // namespace workpool::detail
