// The one translation unit that compiles Asio and Beast; everything else links against it.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
