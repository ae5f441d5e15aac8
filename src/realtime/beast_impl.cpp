// The one place Beast is compiled (its separate-compilation mode); see asio_impl.cpp.
#include <boost/beast/src.hpp>
