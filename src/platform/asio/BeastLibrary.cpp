// The one translation unit that compiles Beast's own functions (HTTP parser,
// fields, status and error tables); see AsioLibrary.cpp.
#include <boost/beast/src.hpp>
