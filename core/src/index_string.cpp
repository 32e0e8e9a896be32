/*
 * Reads index strings in Python's notation and turns them into start, step and count, or a list of
 * positions, for each axis of a tensor. parse_region goes through the axes and hands each string
 * to parse_index_entry, where a comma means a list, a colon a slice and neither a single position.
 * Text that does not parse raises ValueError and a position outside the axis IndexError, while
 * slice bounds are clamped as Python does.
 */
#include "tarvel/index_string.h"

#include <algorithm>

#include "tarvel/errors.h"

namespace tarvel {

namespace {

// Bounds beyond this magnitude can never name a position; slices clamp them anyway.
constexpr std::int64_t kNumberCap = std::int64_t{1} << 62;

enum class Number { ok, malformed, fractional };

// number := ["+"|"-"] digits ["." [digits]] | "True" | "False"; whole numbers only.
Number parse_number(std::string_view s, std::int64_t& out) {
    if (s == "True") {
        out = 1;
        return Number::ok;
    }
    if (s == "False") {
        out = 0;
        return Number::ok;
    }
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t first_digit = i;
    std::int64_t v = 0;
    bool big = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Digits past the cap are still scanned, so that the syntax of the rest of the text is
        // checked.
        if (big) continue;
        // At v = kNumberCap / 10 the next step adds at most 9 to a value no larger than the cap,
        // so v cannot overflow.
        if (v > kNumberCap / 10) {
            big = true;
        } else {
            v = v * 10 + (s[i] - '0');
            big = v > kNumberCap;
        }
    }
    if (i == first_digit) return Number::malformed;
    bool fraction = false;
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) fraction = fraction || s[i] != '0';
    }
    if (i != s.size()) return Number::malformed;
    // '2.' and '2.0' pass as 2 and '2.5' is fractional, but '2.5x' has already failed as
    // malformed.
    if (fraction) return Number::fractional;
    if (big) v = kNumberCap;
    out = negative ? -v : v;
    return Number::ok;
}

std::string describe(std::string_view entry, std::size_t axis) {
    return "index string '" + std::string(entry) + "' on axis " + std::to_string(axis);
}

std::int64_t number_or_throw(std::string_view text, std::string_view entry, std::size_t axis, const char* where) {
    std::int64_t v = 0;
    switch (parse_number(text, v)) {
        case Number::ok: return v;
        case Number::fractional:
            throw ValueError(std::string(where) + ": " + describe(entry, axis) + " holds a number that is not whole");
        default: throw ValueError(std::string(where) + ": malformed " + describe(entry, axis));
    }
}

std::int64_t position_or_throw(std::int64_t v, std::int64_t length, std::string_view entry, std::size_t axis,
                               const char* where) {
    if (v < -length || v >= length)
        throw IndexError(std::string(where) + ": position " + std::to_string(v) + " of " + describe(entry, axis) +
                         " is out of range for length " + std::to_string(length));
    // For length 5, -1 becomes 4 and -5 becomes 0; with length 0 the test above lets nothing
    // through.
    return v < 0 ? v + length : v;
}

// Python's slice(b, e, s).indices(length) followed by the count of positions.
void python_slice(AxisSelection& sel, bool has_b, std::int64_t b, bool has_e, std::int64_t e, std::int64_t s,
                  std::int64_t length) {
    if (s > 0) {
        b = !has_b ? 0 : b < 0 ? std::max<std::int64_t>(b + length, 0) : std::min(b, length);
        e = !has_e ? length : e < 0 ? std::max<std::int64_t>(e + length, 0) : std::min(e, length);
        // '1:8:3' on length 10 gives (8 - 1 - 1) / 3 + 1 = 3 positions: 1, 4 and 7.
        sel.count = e > b ? (e - b - 1) / s + 1 : 0;
    } else {
        // Going down, a resolved bound of -1 is the place before the first element, unlike a
        // written -1, which means length - 1. '::-2' on length 5 runs from 4 to -1 and counts (4 +
        // 1 - 1) / 2 + 1 = 3 positions: 4, 2 and 0.
        b = !has_b ? length - 1 : b < 0 ? std::max<std::int64_t>(b + length, -1) : std::min(b, length - 1);
        e = !has_e ? -1 : e < 0 ? std::max<std::int64_t>(e + length, -1) : std::min(e, length - 1);
        sel.count = b > e ? (b - e - 1) / (-s) + 1 : 0;
    }
    // '7:9' on length 5 clamps to 5:5, so an empty slice is given start 0 rather than a position
    // past the end.
    sel.start = sel.count ? b : 0;
    sel.step = s;
}

}  // namespace

AxisSelection parse_index_entry(std::string_view entry, std::int64_t length, std::size_t axis, const char* where) {
    AxisSelection sel;
    const bool colon = entry.find(':') != std::string_view::npos;
    const bool comma = entry.find(',') != std::string_view::npos;
    if (colon && comma) throw ValueError(std::string(where) + ": malformed " + describe(entry, axis));

    if (entry.empty() || comma) {  // list: every value followed by ","
        // The closing comma is what tells the one-value list '3,' from the position '3'. It also
        // ensures that each find below meets a comma, so end is never npos.
        if (!entry.empty() && entry.back() != ',')
            throw ValueError(std::string(where) + ": malformed " + describe(entry, axis) +
                             " (every list value must be followed by ',')");
        sel.is_list = true;
        std::size_t begin = 0;
        while (begin < entry.size()) {
            const std::size_t end = entry.find(',', begin);
            const std::string_view text = entry.substr(begin, end - begin);
            if (text.empty()) throw ValueError(std::string(where) + ": malformed " + describe(entry, axis));
            sel.list.push_back(number_or_throw(text, entry, axis, where));
            begin = end + 1;
        }
        // The whole entry is read before any value is range-checked: malformed text is a ValueError first.
        for (std::int64_t& v : sel.list) v = position_or_throw(v, length, entry, axis, where);
        sel.count = static_cast<std::int64_t>(sel.list.size());
        return sel;
    }

    if (colon) {  // slice: [b] ":" [e] [":" [s]]
        std::string_view parts[3];
        std::size_t n = 0, begin = 0;
        for (;;) {
            const std::size_t end = entry.find(':', begin);
            // Tested before the store, since a fourth part would land past the end of parts.
            if (n == 3) throw ValueError(std::string(where) + ": malformed " + describe(entry, axis));
            parts[n++] = entry.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
            if (end == std::string_view::npos) break;
            begin = end + 1;
        }
        const bool has_b = !parts[0].empty(), has_e = !parts[1].empty(), has_s = n == 3 && !parts[2].empty();
        const std::int64_t b = has_b ? number_or_throw(parts[0], entry, axis, where) : 0;
        const std::int64_t e = has_e ? number_or_throw(parts[1], entry, axis, where) : 0;
        const std::int64_t s = has_s ? number_or_throw(parts[2], entry, axis, where) : 1;
        if (s == 0) throw ValueError(std::string(where) + ": step 0 in " + describe(entry, axis));
        python_slice(sel, has_b, b, has_e, e, s, length);
        return sel;
    }

    const std::int64_t v = number_or_throw(entry, entry, axis, where);
    sel.start = position_or_throw(v, length, entry, axis, where);
    sel.count = 1;
    // parse_region leaves an axis without keep out of the shape, though its count is still 1.
    sel.keep = false;
    return sel;
}

Region parse_region(const std::vector<std::string>& strings, const Shape& shape, const char* where) {
    if (strings.size() > shape.size())
        throw IndexError(std::string(where) + ": " + std::to_string(strings.size()) + " index strings for a tensor of " +
                         std::to_string(shape.size()) + " axes");
    Region region;
    region.axes.reserve(shape.size());
    for (std::size_t a = 0; a < shape.size(); ++a) {
        AxisSelection sel;
        if (a < strings.size()) {
            sel = parse_index_entry(strings[a], shape[a], a, where);
        } else {
            // Fewer strings than axes are allowed: the trailing axes are taken whole, with start
            // and step as AxisSelection sets them.
            sel.count = shape[a];
        }
        // Positions are compared after negatives are resolved, so '1,-4,' on length 5 counts as a
        // repeat. A copy is sorted because the list must keep its written order, and one repeating
        // axis settles the flag for the whole region.
        if (sel.is_list && !region.repeats && sel.list.size() > 1) {
            std::vector<std::int64_t> sorted = sel.list;
            std::sort(sorted.begin(), sorted.end());
            region.repeats = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
        }
        if (sel.keep) region.shape.push_back(sel.count);
        region.axes.push_back(std::move(sel));
    }
    // When single positions have removed all the axes, the result is one element of shape {1}.
    if (region.shape.empty()) region.shape.push_back(1);
    // Removed axes count 1; long lists can name more elements than the tensor holds, hence the check.
    region.count = checked_numel(region.shape, where);
    return region;
}

}  // namespace tarvel
