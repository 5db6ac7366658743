// A parsed request header, as handlers see it: no Beast types, so handlers stay light to compile.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The header fields of a request, all in one string: for each field the lengths of its name and
// value (7 bits to a byte), then the name and the value. A header of many tiny fields costs about
// its own bytes instead of two heap strings per field.
class HeaderFields {
public:
    HeaderFields() = default;
    HeaderFields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
    HeaderFields& operator=(const std::vector<std::pair<std::string, std::string>>& fields);

    void add(std::string_view name, std::string_view value);
    // The first value of the named field, the name matched without regard to ASCII case.
    std::optional<std::string_view> find(std::string_view name) const;
    // Whether any field bears one of the names, matched as find() does, in one walk over the fields.
    bool hasAny(std::span<const std::string_view> names) const;

    // Bytes the fields hold on the heap.
    std::size_t memory() const { return text_.capacity(); }
    // Gives back the room a growing header left unused.
    void compact() { text_.shrink_to_fit(); }

private:
    std::string text_;
};

// A client's address in 16 bytes: IPv6 as it is, IPv4 mapped into IPv6 (::ffff:a.b.c.d).
using PeerAddress = std::array<unsigned char, 16>;

struct Request {
    std::string method;
    std::string target;     // as sent on the request line
    std::string path;       // percent-decoded path of the target
    std::string rawPath;    // escaped path as sent; empty when it is the standard escaping of `path`
    std::string rawQuery;   // text after the first "?", without it
    std::string host;       // Host header, or the host of an absolute target
    unsigned version = 11;  // 10 or 11
    HeaderFields headers;
    PeerAddress source{};  // the client's address
    // Where the path below the route's prefix begins in `path`, set by the router; belowNothing
    // when the route takes the request but nothing below its prefix. An offset rather than a view,
    // so that it stays right when the request is moved.
    std::size_t subpathAt = 0;
    static constexpr std::size_t belowNothing = std::string::npos;

    // The first value of the named field, the name matched without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const { return headers.find(name); }

    // The path below the prefix of the route that took the request, as a handler of a subtree sees
    // it: rooted at the prefix's last "/" ("/a/b" of "/files/a/b" under "/files/"), empty under a
    // route of one path. Nothing when the path as sent spells the prefix escaped: no second
    // spelling of a prefix reaches below it.
    std::optional<std::string_view> subpath() const {
        if (subpathAt == belowNothing) return std::nullopt;
        return std::string_view(path).substr(std::min(subpathAt, path.size()));
    }
};

// Memory for large request headers, shared by every connection: each request may hold a small
// allowance of its own, and anything beyond it must come from here, so that many clients sending
// huge headers at once cannot take more than the budget between them.
class HeaderBudget {
public:
    explicit HeaderBudget(std::size_t total) : total_(total), left_(total) {}
    HeaderBudget(const HeaderBudget&) = delete;
    HeaderBudget& operator=(const HeaderBudget&) = delete;

    // Gives the budget a new size; only before serving, while nothing is drawn from it.
    void resize(std::size_t total) {
        total_ = total;
        left_.store(total, std::memory_order_relaxed);
    }

    // Takes n bytes if that many are left.
    bool take(std::size_t n);
    void give(std::size_t n) { left_.fetch_add(n, std::memory_order_relaxed); }
    std::size_t left() const { return left_.load(std::memory_order_relaxed); }

    // True once each time the budget is whole again after having been drawn on: the moment to
    // give the memory of a flood of large headers back to the system.
    bool settledAfterUse();

private:
    std::size_t total_;
    std::atomic<std::size_t> left_;
    std::atomic<bool> drawn_{false};
};

// What one request holds from the budget: the bytes its header needs beyond the allowance.
// Returned when the request is done.
class HeaderCharge {
public:
    HeaderCharge(HeaderBudget& budget, std::size_t allowance) : budget_(budget), allowance_(allowance) {}
    ~HeaderCharge() { budget_.give(held_); }
    HeaderCharge(const HeaderCharge&) = delete;
    HeaderCharge& operator=(const HeaderCharge&) = delete;

    // Makes the charge match a header that needs `bytes` in all, taking from or giving back to the
    // budget. False, with the charge unchanged, when the budget has too little left.
    bool cover(std::size_t bytes);

private:
    HeaderBudget& budget_;
    std::size_t allowance_;
    std::size_t held_ = 0;
};

}  // namespace http
