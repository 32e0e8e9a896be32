#include "pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "workpool/made_at_load.hpp"

namespace tarvel::detail::pages {

namespace {

constexpr std::size_t kHugePage = std::size_t{1} << 21;
constexpr std::size_t kHugeFrom = std::size_t{2} * kHugePage;  // smaller blocks would mostly be cut at both ends
constexpr std::size_t kGapBytes = 4096;

// The bracketed word of a transparent-huge-page setting ("always [madvise] never" -> "madvise"), or "".
void read_setting(const char* path, char (&word)[16]) {
    word[0] = '\0';
    std::FILE* f = std::fopen(path, "re");
    if (!f) return;
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) return;
    const char* open = std::strchr(line, '[');
    const char* close = open ? std::strchr(open, ']') : nullptr;
    if (!close || close - open - 1 >= static_cast<std::ptrdiff_t>(sizeof word)) return;
    std::memcpy(word, open + 1, static_cast<std::size_t>(close - open - 1));
    word[close - open - 1] = '\0';
}

// How large blocks meet huge pages. Aligned to a huge page, a block can be backed by huge pages where the
// kernel uses them unasked ("always"), and a fresh block then faults in 2 MiB at a time. Advice is given
// only where the kernel then takes a huge page that is free or none, without stopping the fault to compact
// or reclaim memory ("defer", "never"): on a machine that has no huge page to give, an advised fault
// would otherwise try to make one first and be slower than a plain one.
struct HugePagePolicy {
    bool align = false;
    bool advise = false;

    HugePagePolicy() {
        char enabled[16], defrag[16];
        read_setting("/sys/kernel/mm/transparent_hugepage/enabled", enabled);
        read_setting("/sys/kernel/mm/transparent_hugepage/defrag", defrag);
        const bool never_stalls = std::strcmp(defrag, "defer") == 0 || std::strcmp(defrag, "never") == 0;
        advise = std::strcmp(enabled, "madvise") == 0 && never_stalls;
        align = std::strcmp(enabled, "always") == 0 || advise;
    }
};

workpool::MadeAtLoad<HugePagePolicy> g_policy;
const bool g_policy_made = g_policy.make();

const HugePagePolicy& policy() { return g_policy.get(); }

void* map_plain(std::size_t bytes) noexcept {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// A mapping of `bytes` with an unmapped page right after it. The cache joins free neighbours by address, and
// a mapping never follows another of its own without such a gap, so a joined block always lies within one
// mapping (which growing it in place needs); the kernel would otherwise place the next mapping right below.
void* map_with_gap(std::size_t bytes) noexcept {
    char* p = static_cast<char*>(map_plain(bytes + kGapBytes));
    if (p) ::munmap(p + bytes, kGapBytes);
    return p;
}

// A mapping of `bytes` that starts on a huge page: map one huge page more, cut off both ends (the end cut off
// is never empty: a gap follows this mapping too).
void* map_aligned(std::size_t bytes) noexcept {
    char* raw = static_cast<char*>(map_plain(bytes + kHugePage));
    if (!raw) return nullptr;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
    char* start = raw + ((kHugePage - at % kHugePage) % kHugePage);
    if (start > raw) ::munmap(raw, static_cast<std::size_t>(start - raw));
    const std::size_t tail = static_cast<std::size_t>(raw + bytes + kHugePage - (start + bytes));
    if (tail) ::munmap(start + bytes, tail);
    return start;
}

}  // namespace

void* map(std::size_t bytes) noexcept {
    const HugePagePolicy& hp = policy();
    if (!hp.align || bytes < kHugeFrom) return map_with_gap(bytes);
    void* p = map_aligned(bytes);
    if (p && hp.advise) ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: the block works the same without
    return p;
}

void unmap(void* p, std::size_t bytes) noexcept {
    if (p) ::munmap(p, bytes);
}

void* grow(void* p, std::size_t old_bytes, std::size_t new_bytes) noexcept {
    void* q = ::mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : q;
}

}  // namespace tarvel::detail::pages
