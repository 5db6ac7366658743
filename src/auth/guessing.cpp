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

std::optional<GuessLimiter::Key> GuessLimiter::netOf(const http::PeerAddress& source) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(source.data(), mapped, sizeof mapped) == 0) return std::nullopt;
    Key key = source;
    std::fill(key.begin() + 8, key.end(), 0);
    return key;
}

GuessLimiter::Entry* GuessLimiter::setOf(const Key& key, bool net) {
    std::uint64_t a, b;
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + 8, 8);
    const std::size_t set = mix(mix(a ^ seed_[0]) ^ b ^ seed_[1] ^ std::uint64_t{net}) % (entries_.size() / ways);
    return &entries_[set * ways];
}

GuessLimiter::Entry* GuessLimiter::find(const Key& key, bool net) {
    Entry* first = setOf(key, net);
    for (Entry* e = first; e != first + ways; ++e)
        if (e->used && e->net == net && e->key == key) return e;
    return nullptr;
}

GuessLimiter::Entry& GuessLimiter::insert(const Key& key, http::Clock::time_point now, bool net) {
    Entry* first = setOf(key, net);
    // A free place, else the one least recently seen, a trusted address only when all are: a
    // guesser's stream of fresh addresses does not push its neighbours out.
    Entry* victim = first;
    for (Entry* e = first; e != first + ways; ++e) {
        if (!e->used) {
            victim = e;
            break;
        }
        if (std::pair(e->trusted, e->seen) < std::pair(victim->trusted, victim->seen)) victim = e;
    }
    if (victim->used) {
        lift(*victim);
        setHot(*victim, false);
    }
    *victim = Entry{};
    victim->key = key;
    victim->used = true;
    victim->net = net;
    victim->credit = net ? limits_.netAllowance : limits_.allowance;
    victim->seen = now;
    return *victim;
}

void GuessLimiter::refill(Entry& e, http::Clock::time_point now) const {
    if (now > e.seen) {
        const double full = e.net ? limits_.netAllowance : limits_.allowance;
        e.credit = std::min(full, e.credit + std::chrono::duration<double>(now - e.seen) / limits_.refill);
        e.seen = now;
    }
}

bool GuessLimiter::chargeNet(const Key& key, http::Clock::time_point now) {
    Entry* n = find(key, true);
    if (!n) n = &insert(key, now, true);
    refill(*n, now);
    if (n->hot && n->credit >= limits_.netAllowance) setHot(*n, false);
    if (n->hot) {
        // Still guessing at full speed from new addresses: the quiet spell starts again.
        n->credit = 0;
        return true;
    }
    if (n->credit >= 1) {
        n->credit -= 1;
        return false;
    }
    setHot(*n, true);
    return true;
}

GuessLimiter::Entry* GuessLimiter::hotNetOf(const http::PeerAddress& source, http::Clock::time_point now) {
    const auto key = netOf(source);
    Entry* n = key ? find(*key, true) : nullptr;
    if (!n || !n->hot) return nullptr;
    // Quiet long enough to have earned the whole allowance back: no longer hot.
    refill(*n, now);
    if (n->credit >= limits_.netAllowance) setHot(*n, false);
    return n->hot ? n : nullptr;
}

void GuessLimiter::setHot(Entry& net, bool hot) {
    if (net.hot == hot) return;
    net.hot = hot;
    if (hot)
        hotCount_.fetch_add(1, std::memory_order_relaxed);
    else
        hotCount_.fetch_sub(1, std::memory_order_relaxed);
}

void GuessLimiter::lift(Entry& e) {
    if (!e.penalised) return;
    e.penalised = false;
    penalisedCount_.fetch_sub(1, std::memory_order_relaxed);
}

bool GuessLimiter::penalised(const http::PeerAddress& source, http::Clock::time_point now) {
    if (penalisedCount_.load(std::memory_order_relaxed) == 0) return false;
    const std::lock_guard lock(mutex_);
    Entry* e = find(source);
    if (!e || !e->penalised) return false;
    // Quiet long enough to have earned the whole allowance back: the penalty has served its turn.
    refill(*e, now);
    if (e->credit >= limits_.allowance && e->waiting == 0) lift(*e);
    return e->penalised;
}

std::optional<http::Clock::time_point> GuessLimiter::pauseBefore(const http::PeerAddress& source,
                                                                 http::Clock::time_point now) {
    if (hotCount_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    const std::lock_guard lock(mutex_);
    // A known address has a record of its own: trusted, or penalised after its first failure.
    if (find(source) || !hotNetOf(source, now)) return std::nullopt;
    return now + limits_.pause;
}

std::optional<http::Clock::time_point> GuessLimiter::reserve(const http::PeerAddress& source,
                                                             http::Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    Entry* e = find(source);
    if (!e) e = &insert(source, now);
    if (e->waiting >= limits_.waiting) return std::nullopt;
    refill(*e, now);
    auto slot = std::max(now, e->nextSlot);
    // The penalised addresses of a hot /64 take their turns from one schedule, so that a guesser
    // holding many addresses gets no more checks than one; a turn further off than one address's
    // queue reaches is refused unchecked.
    if (Entry* n = hotNetOf(source, now)) {
        slot = std::max(slot, n->nextSlot);
        if (slot > now + limits_.waiting * limits_.spacing) return std::nullopt;
        n->nextSlot = slot + limits_.spacing;
    }
    ++e->waiting;
    e->nextSlot = slot + limits_.spacing;
    return slot;
}

void GuessLimiter::checked(const http::PeerAddress& source, bool allowed, bool reserved, http::Clock::time_point now) {
    // A success at full speed matters only to be remembered as trusted.
    if (allowed && !reserved && hotCount_.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard lock(mutex_);
    const Key& key = source;
    Entry* e = find(key);
    if (e && reserved && e->waiting > 0) --e->waiting;
    if (allowed) {
        // The client knows the token: whatever failed before was not guessing. Its /64 stays as
        // it is, since knowing the token says nothing of the neighbours; while the /64 is hot the
        // address is remembered as trusted, so that it is not paused as an unknown one.
        const bool hotNet = hotNetOf(source, now) != nullptr;
        if (!e && hotNet) e = &insert(key, now);
        if (e) {
            lift(*e);
            e->credit = limits_.allowance;
            e->trusted = e->trusted || hotNet;
        }
        return;
    }
    // A failure of an address not yet penalised came at full speed: it counts against its /64
    // too, and once the /64 is hot the address keeps no allowance of its own. One of a penalised
    // address keeps a hot /64 hot: its guesser is still at work.
    bool hot = false;
    if (!e || !e->penalised) {
        if (const auto net = netOf(source)) hot = chargeNet(*net, now);
    } else if (Entry* n = hotNetOf(source, now)) {
        n->credit = 0;
    }
    // Found again: the /64's record may have taken the address's place.
    e = find(key);
    if (!e) e = &insert(key, now);
    refill(*e, now);
    if (hot) e->credit = 0;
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
