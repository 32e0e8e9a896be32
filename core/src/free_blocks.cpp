#include "free_blocks.h"

#include <iterator>
#include <new>
#include <utility>

namespace tarvel::detail {

namespace {
// The stamp a joined block carries: that of its larger part, the older one of equal parts.
Stamp joined_stamp(const Stamp& a, std::size_t a_size, const Stamp& b, std::size_t b_size) noexcept {
    if (a_size != b_size) return a_size > b_size ? a : b;
    return a.request <= b.request ? a : b;
}
}  // namespace

FreeBlocks::BySize::iterator FreeBlocks::find_by_size(std::size_t size, char* start) noexcept {
    auto [at, end] = by_size_.equal_range(size);
    while (at != end && at->second != start) ++at;
    return at;
}

void FreeBlocks::erase(std::map<char*, Entry>::iterator at) noexcept {
    bytes_ -= at->second.size;
    by_size_.erase(find_by_size(at->second.size, at->first));
    by_address_.erase(at);
}

bool FreeBlocks::add(char* start, std::size_t size, Stamp freed) noexcept {
    const auto after = by_address_.lower_bound(start);
    const bool join_after = after != by_address_.end() && after->first == start + size;
    const auto before = after == by_address_.begin() ? by_address_.end() : std::prev(after);
    const bool join_before = before != by_address_.end() && before->first + before->second.size == start;
    if (!join_before && !join_after) {
        try {
            const auto sized = by_size_.emplace(size, start);
            try {
                by_address_.emplace_hint(after, start, Entry{size, freed});
            } catch (const std::bad_alloc&) {
                by_size_.erase(sized);
                return false;
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        bytes_ += size;
        return true;
    }
    // The joined block takes over a neighbour's entries: joining needs no room.
    auto kept = by_address_.extract(join_before ? before : after);
    auto kept_size = by_size_.extract(find_by_size(kept.mapped().size, kept.key()));
    char* joined_start = kept.key();
    std::size_t joined_size = kept.mapped().size;
    Stamp stamp = kept.mapped().freed;
    if (join_before) {
        stamp = joined_stamp(stamp, joined_size, freed, size);
        joined_size += size;
        if (join_after) {
            stamp = joined_stamp(stamp, joined_size, after->second.freed, after->second.size);
            joined_size += after->second.size;
            erase(after);  // its bytes are counted again below, as part of the joined block
        }
    } else {
        stamp = joined_stamp(freed, size, stamp, joined_size);
        joined_size += size;
        joined_start = start;
    }
    if (joined_size <= whole_up_to_) stamp = freed;  // the part just back is the newest
    bytes_ += joined_size - kept.mapped().size;
    kept.key() = joined_start;
    kept.mapped() = Entry{joined_size, stamp};
    kept_size.key() = joined_size;
    kept_size.mapped() = joined_start;
    by_address_.insert(std::move(kept));
    by_size_.insert(std::move(kept_size));
    return true;
}

bool FreeBlocks::take(std::size_t size, FreeBlock& out, bool& same, FreeBlock& dropped, std::size_t cut_up_to) noexcept {
    dropped = FreeBlock{};
    if (by_size_.empty()) return false;
    auto at = by_size_.lower_bound(size);
    same = at != by_size_.end() && at->first == size;
    if (same) {
        at = std::prev(by_size_.upper_bound(size));  // the most recently freed of that size
    } else if (at == by_size_.end()) {
        if (cut_up_to) return false;
        at = std::prev(at);  // the largest smaller block
    } else if (cut_up_to && at->first > cut_up_to) {
        return false;
    }
    const auto entry = by_address_.find(at->second);
    out = FreeBlock{entry->first, entry->second.size, entry->second.freed};
    if (out.size <= size) {
        erase(entry);
        return true;
    }
    if (out.size > cut_up_to && out.size - size > kMostRest * size) {
        erase(entry);
        dropped = FreeBlock{out.start + size, out.size - size, out.freed};
        out.size = size;
        return true;
    }
    // Cut: the rest stays, under the same entries (no room needed).
    auto rest = by_address_.extract(entry);
    auto rest_size = by_size_.extract(at);
    rest.key() = out.start + size;
    rest.mapped().size = out.size - size;
    rest_size.key() = out.size - size;
    rest_size.mapped() = rest.key();
    by_address_.insert(std::move(rest));
    by_size_.insert(std::move(rest_size));
    bytes_ -= size;
    out.size = size;
    return true;
}

void FreeBlocks::abandon_entries() noexcept {
    // Moving a map hands its nodes over without allocating; the storage they move to is never destroyed.
    struct Abandoned {
        std::map<char*, Entry> by_address;
        BySize by_size;
    };
    alignas(Abandoned) static unsigned char storage[sizeof(Abandoned)];
    new (storage) Abandoned{std::move(by_address_), std::move(by_size_)};
    bytes_ = 0;
}

}  // namespace tarvel::detail
