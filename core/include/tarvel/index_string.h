#pragma once
// Index strings: one entry per axis naming the positions of a region (":", "i", "b:e:s", "v,v,").
// Parsing checks every entry against the tensor's shape before any kernel touches memory.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/tensor.h"

namespace tarvel {

// The positions one entry selects on its axis: an arithmetic progression or an explicit list.
struct AxisSelection {
    std::int64_t start = 0;
    std::int64_t step = 1;
    std::int64_t count = 0;
    std::vector<std::int64_t> list;  // wrapped positions, used when is_list
    bool is_list = false;
    bool keep = true;  // false for a single position: the axis is removed

    std::int64_t at(std::int64_t i) const {
        return is_list ? list[static_cast<std::size_t>(i)] : start + i * step;
    }
};

// One entry against an axis of length `length`. ValueError for malformed text, fractions and step 0;
// IndexError for a position or list value outside [-length, length-1].
AxisSelection parse_index_entry(std::string_view entry, std::int64_t length, std::size_t axis, const char* where);

struct Region {
    std::vector<AxisSelection> axes;  // one per axis of the tensor (missing entries take the whole axis)
    Shape shape;                      // kept axes' lengths; [1] when every axis is removed
    std::int64_t count = 0;           // element count of the region
    bool repeats = false;             // some list entry names a position twice
};

// All entries against `shape`; IndexError when there are more entries than axes.
Region parse_region(const std::vector<std::string>& strings, const Shape& shape, const char* where);

}  // namespace tarvel
