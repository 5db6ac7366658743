#include "server/fate.hpp"

namespace server {

Fate decideFate(const RequestFacts& f, std::uint64_t drainLimit) {
    if (f.drainFailed) return Fate::drop;
    // Nothing more can be framed on a connection whose answer or body went wrong.
    if (f.answerBroken || f.bodyFailed) return Fate::close;
    // A client still waiting for "100 Continue" may send its body later or never: what follows
    // cannot be told apart from a next request. A body of unknown or large remaining length is
    // not worth reading only to drop it.
    const bool tooMuchLeft = !f.bodyDone && (!f.bodyLeft || *f.bodyLeft > drainLimit);
    const bool closing = f.closeAnnounced || f.handlerCloses || !f.clientKeepsAlive || f.expectWaiting || tooMuchLeft;
    if (closing) return f.bodyDone ? Fate::close : Fate::closeLingering;
    return f.bodyDone ? Fate::keepOpen : Fate::drainThenKeepOpen;
}

}  // namespace server
