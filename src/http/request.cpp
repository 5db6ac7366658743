/*
 * Packs header fields into one string of length-prefixed records, which lookups walk from the
 * front, and accounts for header memory against a shared budget. The walk finds the next record
 * only through the stored lengths, so their writer and reader must keep to one format. A charge
 * moves just the difference when its request's need changes, and the budget's atomic counter lets
 * requests draw and return concurrently.
 */
#include "http/request.hpp"

#include "text/ascii.hpp"

namespace http {
namespace {

void putLength(std::string& out, std::size_t n) {
    // Low seven bits go first, the high bit marking that more follow: 300 becomes 0xAC 0x02.
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

// Leaves p just past the length. It checks no end, so p must stand on a length putLength wrote.
std::size_t getLength(const char*& p) {
    std::size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        auto byte = static_cast<unsigned char>(*p++);
        n |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (byte < 0x80) return n;
    }
}

}  // namespace

HeaderFields::HeaderFields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    for (const auto& [name, value] : fields) add(name, value);
}

HeaderFields& HeaderFields::operator=(const std::vector<std::pair<std::string, std::string>>& fields) {
    text_.clear();
    for (const auto& [name, value] : fields) add(name, value);
    return *this;
}

void HeaderFields::add(std::string_view name, std::string_view value) {
    // Room for an ordinary header at once, rather than growth by doubling from a few bytes.
    if (text_.empty()) text_.reserve(256);
    putLength(text_, name.size());
    putLength(text_, value.size());
    text_.append(name).append(value);
}

// The view returned points into text_, so adding, compacting or assigning fields can invalidate
// it.
std::optional<std::string_view> HeaderFields::find(std::string_view name) const {
    const char* p = text_.data();
    const char* end = p + text_.size();
    while (p < end) {
        std::size_t nameSize = getLength(p);
        std::size_t valueSize = getLength(p);
        if (text::equalsIgnoreCase(std::string_view(p, nameSize), name))
            return std::string_view(p + nameSize, valueSize);
        p += nameSize + valueSize;
    }
    return std::nullopt;
}

bool HeaderFields::hasAny(std::span<const std::string_view> names) const {
    const char* p = text_.data();
    const char* end = p + text_.size();
    while (p < end) {
        std::size_t nameSize = getLength(p);
        std::size_t valueSize = getLength(p);
        for (auto name : names)
            if (name.size() == nameSize && text::equalsIgnoreCase(std::string_view(p, nameSize), name)) return true;
        p += nameSize + valueSize;
    }
    return false;
}

bool HeaderBudget::take(std::size_t n) {
    std::size_t left = left_.load(std::memory_order_relaxed);
    // A failed exchange reloads left, so the test against n runs again on the current amount.
    do {
        if (left < n) return false;
    } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
    if (n > 0 && !drawn_.load(std::memory_order_relaxed)) drawn_.store(true, std::memory_order_relaxed);
    return true;
}

bool HeaderBudget::settledAfterUse() {
    // When several callers see the budget whole, the exchange lets one of them clear the flag and
    // go on.
    if (left() != total_ || !drawn_.exchange(false, std::memory_order_relaxed)) return false;
    // Drawn on again meanwhile: the next whole budget counts.
    if (left() != total_) drawn_.store(true, std::memory_order_relaxed);
    return true;
}

bool HeaderCharge::cover(std::size_t bytes) {
    // With an allowance of 4096, 10000 bytes need 5904; covering 6000 next needs 1904 and gives
    // back 4000.
    std::size_t need = bytes > allowance_ ? bytes - allowance_ : 0;
    if (need > held_) {
        if (!budget_.take(need - held_)) return false;
    } else if (need < held_) {
        budget_.give(held_ - need);
    }
    held_ = need;
    return true;
}

}  // namespace http
