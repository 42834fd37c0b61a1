#pragma once
// Pieces shared by the client and the dialers inside this module.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <vector>

#include "net/client.h"

namespace vantrel::net::detail {

inline void Stamp(Trace* t, std::optional<Clock::time_point> Trace::*mark) {
  if (t) t->*mark = Clock::now();
}

// An error code's message in the lower-case form used in error texts.
std::string ErrText(const boost::system::error_code& ec);

// Connects to each endpoint in turn until one answers; the error names the
// last one tried: "dial tcp 127.0.0.1:1: connect: connection refused".
Awaitable<Result<Socket>> ConnectAny(boost::asio::any_io_executor ex,
                                     std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                                     DialContext ctx);

}  // namespace vantrel::net::detail
