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
    trusted_ =
        std::vector<std::atomic<std::uint64_t>>(std::max(trustedWays, limits_.trusted / trustedWays * trustedWays));
}

bool GuessLimiter::isMapped(const Key& key) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(key.data(), mapped, sizeof mapped) == 0;
}

GuessLimiter::Key GuessLimiter::netOf(const http::PeerAddress& source) {
    // A network's key is the address with its host part zeroed; the records of networks and of
    // addresses are told apart by their flag, so the two never meet.
    Key key = source;
    if (!isMapped(key))
        std::fill(key.begin() + 8, key.end(), 0);
    else if (key[12] == 127)
        std::fill(key.begin() + 13, key.end(), 0);
    else
        key[15] = 0;
    return key;
}

double GuessLimiter::full(const Entry& e) const {
    if (!e.net) return limits_.allowance;
    return isMapped(e.key) ? limits_.netAllowance4 : limits_.netAllowance;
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
    // A free place, else the one least recently seen, a hot network only when all are: a
    // guesser's stream of fresh addresses does not push out the record that holds it back.
    Entry* victim = first;
    for (Entry* e = first; e != first + ways; ++e) {
        if (!e->used) {
            victim = e;
            break;
        }
        if (std::pair(e->hot, e->seen) < std::pair(victim->hot, victim->seen)) victim = e;
    }
    if (victim->used) {
        lift(*victim);
        setHot(*victim, false);
    }
    *victim = Entry{};
    victim->key = key;
    victim->used = true;
    victim->net = net;
    victim->credit = full(*victim);
    victim->seen = now;
    return *victim;
}

void GuessLimiter::refill(Entry& e, http::Clock::time_point now) const {
    if (now > e.seen) {
        e.credit = std::min(full(e), e.credit + std::chrono::duration<double>(now - e.seen) / limits_.refill);
        e.seen = now;
    }
}

bool GuessLimiter::chargeNet(const Key& key, http::Clock::time_point now) {
    Entry* n = find(key, true);
    if (!n) n = &insert(key, now, true);
    refill(*n, now);
    if (n->hot && n->credit >= full(*n)) setHot(*n, false);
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
    Entry* n = find(netOf(source), true);
    if (!n || !n->hot) return nullptr;
    // Quiet long enough to have earned the whole allowance back: no longer hot.
    refill(*n, now);
    if (n->credit >= full(*n)) setHot(*n, false);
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

bool GuessLimiter::waitsForNetwork(const http::PeerAddress& source, http::Clock::time_point now) {
    if (hotCount_.load(std::memory_order_relaxed) == 0 || isTrusted(source)) return false;
    const std::lock_guard lock(mutex_);
    return hotNetOf(source, now) != nullptr;
}

std::optional<http::Clock::time_point> GuessLimiter::reserveNetworkTurn(const http::PeerAddress& source,
                                                                        http::Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    Entry* n = hotNetOf(source, now);
    if (!n) return now;
    // One schedule for the network however many addresses and connections share it: a turn
    // further off than the few that may wait is refused unchecked.
    const auto turn = std::max(now, n->nextTurn);
    if (turn >= now + limits_.netWaiting * limits_.netSpacing) return std::nullopt;
    n->nextTurn = turn + limits_.netSpacing;
    return turn;
}

std::optional<http::Clock::time_point> GuessLimiter::reserve(const http::PeerAddress& source,
                                                             http::Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    Entry* e = find(source);
    if (!e) e = &insert(source, now);
    if (e->waiting >= limits_.waiting) return std::nullopt;
    refill(*e, now);
    auto slot = std::max(now, e->nextSlot);
    // The penalised addresses of a hot network take their turns from one schedule, so that a
    // guesser holding many addresses gets no more checks than one; a turn further off than one
    // address's queue reaches is refused unchecked. A trusted address keeps to its own.
    if (Entry* n = isTrusted(source) ? nullptr : hotNetOf(source, now)) {
        slot = std::max(slot, n->nextSlot);
        if (slot > now + limits_.waiting * limits_.spacing) return std::nullopt;
        n->nextSlot = slot + limits_.spacing;
    }
    ++e->waiting;
    e->nextSlot = slot + limits_.spacing;
    return slot;
}

void GuessLimiter::checked(const http::PeerAddress& source, bool allowed, bool reserved, http::Clock::time_point now) {
    if (allowed) {
        // Remembered whatever the state of its network, so that an attack that starts later
        // never delays this device.
        trust(source);
        if (!reserved && hotCount_.load(std::memory_order_relaxed) == 0) return;
    }
    const std::lock_guard lock(mutex_);
    const Key& key = source;
    Entry* e = find(key);
    if (e && reserved && e->waiting > 0) --e->waiting;
    if (allowed) {
        // The client knows the token: whatever failed before was not guessing. Its network stays
        // as it is, since knowing the token says nothing of the neighbours.
        if (e) {
            lift(*e);
            e->credit = limits_.allowance;
        }
        return;
    }
    // A failure of an address not yet penalised came at full speed: it counts against its
    // network too, and once the network is hot the address keeps no allowance of its own. One of
    // a penalised address keeps a hot network hot: its guesser is still at work. A trusted
    // address's failures count for itself alone.
    bool hot = false;
    if (!isTrusted(key)) {
        if (!e || !e->penalised)
            hot = chargeNet(netOf(source), now);
        else if (Entry* n = hotNetOf(source, now))
            n->credit = 0;
    }
    // Found again: the network's record may have taken the address's place.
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

std::uint64_t GuessLimiter::fingerprint(const Key& key) const {
    std::uint64_t a, b;
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + 8, 8);
    return mix(mix(a ^ seed_[1]) ^ b ^ seed_[0] ^ 0x7472757374ULL) | 1;
}

bool GuessLimiter::isTrusted(const Key& key) const {
    const std::uint64_t f = fingerprint(key);
    const std::size_t first = f % (trusted_.size() / trustedWays) * trustedWays;
    for (std::size_t i = first; i != first + trustedWays; ++i)
        if (trusted_[i].load(std::memory_order_relaxed) == f) return true;
    return false;
}

void GuessLimiter::trust(const Key& key) {
    // Read before written: the addresses of a home's devices are trusted after their first
    // request, and every later one only reads.
    const std::uint64_t f = fingerprint(key);
    const std::size_t first = f % (trusted_.size() / trustedWays) * trustedWays;
    std::size_t free = trustedWays;
    for (std::size_t i = 0; i != trustedWays; ++i) {
        const std::uint64_t held = trusted_[first + i].load(std::memory_order_relaxed);
        if (held == f) return;
        if (held == 0 && free == trustedWays) free = i;
    }
    // A full set gives up one of its places in turn; only a right token can take one, so no
    // guesser pushes a device out.
    if (free == trustedWays) free = trustedNext_.fetch_add(1, std::memory_order_relaxed) % trustedWays;
    trusted_[first + free].store(f, std::memory_order_relaxed);
}

}  // namespace auth
