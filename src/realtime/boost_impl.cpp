// The one place Asio, its TLS layer and Beast are compiled (their separate-compilation mode);
// every other file uses their headers without the implementation.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
