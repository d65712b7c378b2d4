// The one translation unit that compiles Asio's own functions; every other
// file sees only their declarations (BOOST_ASIO_SEPARATE_COMPILATION), so
// the socket, timer and scheduler internals are compiled once, not per file.
#include <boost/asio/impl/src.hpp>
