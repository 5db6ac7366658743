// Reading a request body under a byte cap, for the endpoints that take one: how the read ended is
// an error code of this module's own category, which each endpoint turns into its answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "forms/formdata.hpp"
#include "messages/exchange.hpp"

namespace web {

// Why a body was not taken whole.
enum class BodyError {
    tooLarge = 1,  // the body passes the cap; the connection closes after the answer
    readFailed,    // the client went away, or stopped sending for longer than a read waits
    refused,       // what the body went to refused it: a form that does not parse, for one
};

const std::error_category& bodyCategory();
std::error_code make_error_code(BodyError e);

}  // namespace web

template <>
struct std::is_error_code_enum<web::BodyError> : std::true_type {};

namespace web {

// A body declared longer than cap is refused before any of it is asked for, so that the client
// learns at once and no 100 Continue is sent: tooLarge, the connection to close after the answer.
std::error_code checkDeclaredLength(http::Exchange& ex, std::uint64_t cap);

// Where a body goes as it is read. Its calls run on the worker pool (http::offLoop), one at a time
// and in order, never on an event loop: a sink may write to files.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The next piece of the body; false refuses the body, and no more of it is read.
    virtual bool take(std::string_view data) = 0;
    // The body has ended within the cap; false refuses it.
    virtual bool end() { return true; }
};

// Reads the whole body through buffer into sink, while it stays within cap bytes. Each read asks
// for at most one byte past the cap, so passing it is seen without reading on; the rest of such a
// body is not read, and the connection closes after the answer. The buffer is filled, then handed
// to the sink on the worker pool, and the next is read once the sink has taken it. No error when
// the body ended within the cap and the sink took all of it.
boost::asio::awaitable<std::error_code> readCapped(http::Exchange& ex, std::uint64_t cap, std::span<char> buffer,
                                                   BodySink& sink);

// A multipart/form-data body, its parts going to a form sink: refused when the form does not
// parse, or does not end where the body does.
class FormBody final : public BodySink {
public:
    FormBody(std::string_view boundary, forms::FormSink& sink) : form_(boundary, sink) {}
    bool take(std::string_view data) override;
    bool end() override;

private:
    forms::FormReader form_;
};

}  // namespace web
