#include "auth/guessing.hpp"

#include <algorithm>
#include <cstring>
#include <random>

namespace auth {
namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

GuessLimiter::GuessLimiter(Limits limits) : limits_(limits) {
    // Sets chosen by a keyed hash: no client can pick addresses that crowd another out of its set.
    std::random_device random;
    for (auto& s : seed_) s = (std::uint64_t{random()} << 32) ^ random();
    entries_.resize(std::max(ways, limits_.addresses / ways * ways));
}

GuessLimiter::Key GuessLimiter::keyOf(const http::PeerAddress& source) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    Key key = source;
    // One IPv6 client usually holds a whole /64: its addresses count as one.
    if (std::memcmp(source.data(), mapped, sizeof mapped) != 0) std::fill(key.begin() + 8, key.end(), 0);
    return key;
}

GuessLimiter::Entry* GuessLimiter::setOf(const Key& key) {
    std::uint64_t a, b;
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + 8, 8);
    const std::size_t set = mix(mix(a ^ seed_[0]) ^ b ^ seed_[1]) % (entries_.size() / ways);
    return &entries_[set * ways];
}

GuessLimiter::Entry* GuessLimiter::find(const Key& key) {
    Entry* first = setOf(key);
    for (Entry* e = first; e != first + ways; ++e)
        if (e->used && e->key == key) return e;
    return nullptr;
}

GuessLimiter::Entry& GuessLimiter::insert(const Key& key, Clock::time_point now) {
    Entry* first = setOf(key);
    // A free place, else the one least recently seen.
    Entry* victim = first;
    for (Entry* e = first; e != first + ways; ++e) {
        if (!e->used) {
            victim = e;
            break;
        }
        if (e->seen < victim->seen) victim = e;
    }
    if (victim->used && victim->penalised) lift(*victim);
    *victim = Entry{};
    victim->key = key;
    victim->used = true;
    victim->credit = limits_.allowance;
    victim->seen = now;
    return *victim;
}

void GuessLimiter::refill(Entry& e, Clock::time_point now) const {
    if (now > e.seen) {
        e.credit = std::min(limits_.allowance, e.credit + std::chrono::duration<double>(now - e.seen) / limits_.refill);
        e.seen = now;
    }
}

void GuessLimiter::lift(Entry& e) {
    if (!e.penalised) return;
    e.penalised = false;
    penalisedCount_.fetch_sub(1, std::memory_order_relaxed);
}

bool GuessLimiter::penalised(const http::PeerAddress& source, Clock::time_point now) {
    if (penalisedCount_.load(std::memory_order_relaxed) == 0) return false;
    const std::lock_guard lock(mutex_);
    Entry* e = find(keyOf(source));
    if (!e || !e->penalised) return false;
    // Quiet long enough to have earned the whole allowance back: the penalty has served its turn.
    refill(*e, now);
    if (e->credit >= limits_.allowance && e->waiting == 0) lift(*e);
    return e->penalised;
}

std::optional<GuessLimiter::Clock::time_point> GuessLimiter::reserve(const http::PeerAddress& source,
                                                                     Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const Key key = keyOf(source);
    Entry* e = find(key);
    if (!e) e = &insert(key, now);
    if (e->waiting >= limits_.waiting) return std::nullopt;
    ++e->waiting;
    refill(*e, now);
    const auto slot = std::max(now, e->nextSlot);
    e->nextSlot = slot + limits_.spacing;
    return slot;
}

void GuessLimiter::checked(const http::PeerAddress& source, bool allowed, bool reserved, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const Key key = keyOf(source);
    Entry* e = find(key);
    if (e && reserved && e->waiting > 0) --e->waiting;
    if (allowed) {
        // The client knows the token: whatever failed before was not guessing.
        if (e) {
            lift(*e);
            e->credit = limits_.allowance;
        }
        return;
    }
    if (!e) e = &insert(key, now);
    refill(*e, now);
    if (e->credit >= 1) {
        e->credit -= 1;
        return;
    }
    if (!e->penalised) {
        e->penalised = true;
        penalisedCount_.fetch_add(1, std::memory_order_relaxed);
        e->nextSlot = std::max(e->nextSlot, now + limits_.spacing);
    }
}

}  // namespace auth
