// The compiled part of Boost.Asio (with its SSL layer) and Boost.Beast. Every
// target that includes them links kestova::beast, whose compile definitions
// make the headers declare instead of define; this file holds the definitions
// once, so a Beast source file compiles in about half the time.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
