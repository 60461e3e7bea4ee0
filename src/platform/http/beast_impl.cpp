// The one translation unit that compiles Boost.Asio and Boost.Beast
// (separate compilation keeps their headers out of every other file's cost).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
