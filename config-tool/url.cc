// Boost.URL's definitions, compiled once for the address check.
#include <boost/url/src.hpp>
