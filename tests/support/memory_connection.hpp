// One connection served in memory over Beast's test stream: request bytes in, answers out. For
// the unit tests and the fuzz target, which drive the whole request path without a socket.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "server/connection.hpp"
#include "stream_transport.hpp"

namespace server {

struct MemoryConversation {
    std::string output;        // everything the connection wrote
    bool ended = false;        // the connection ran to its end
    std::exception_ptr error;  // what the request path threw, if anything
};

// Gives the connection the bytes, pieceSize at a time (0: as many as each read asks for), then
// the end of the stream, and runs it until nothing is left to do.
inline MemoryConversation converseInMemory(const Router& router, std::string_view input, std::size_t pieceSize) {
    using Stream = boost::beast::test::stream;
    boost::asio::io_context ioc;
    Stream server(ioc), client(ioc);
    server.connect(client);
    server.append(input);
    server.close_remote();
    if (pieceSize > 0) server.read_size(pieceSize);
    StreamTransport<Stream> transport(server);
    MemoryConversation result;
    const http::Limits limits;
    boost::asio::co_spawn(ioc, serveConnection(transport, router, limits), [&](const std::exception_ptr& e) {
        result.ended = true;
        result.error = e;
    });
    ioc.run();
    result.output = client.str();
    return result;
}

}  // namespace server
