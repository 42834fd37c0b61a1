#pragma once
// Port numbers as peers and rules write them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel {

// The one reading of a port number, wherever a peer or a rule writes one (a
// CONNECT target, a URL, a Host header, a map-remote target): decimal digits
// only, 1 to 65535. Signs, spaces, hex and out-of-range values are nullopt,
// never narrowed into another port.
std::optional<std::uint16_t> ParsePort(std::string_view s);

}  // namespace vantrel
