// The one place Asio and its TLS layer are compiled (their separate-compilation mode); every
// other file uses the headers without the implementation. Beast's is in beast_impl.cpp.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
