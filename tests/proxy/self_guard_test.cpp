#include <gtest/gtest.h>

#include "proxy/engine.h"

namespace vantrel::proxy {
namespace {

// An address the machine gains after start (a VPN, a network joined) is
// recognised as this machine: the interfaces are read again on a miss.
TEST(SelfPorts, AnAddressGainedAfterStartIsRecognised) {
  std::vector<std::string> addrs{"192.168.1.10"};
  int reads = 0;
  SelfPorts self;
  self.read_addrs = [&] {
    ++reads;
    return addrs;
  };
  self.ports.store(std::make_shared<const std::vector<int>>(std::vector<int>{8888, 18080}));
  self.local_addrs.store(std::make_shared<const std::vector<std::string>>(addrs));

  addrs.push_back("10.8.0.2");  // the VPN comes up
  struct Case {
    std::string host;
    int port;
    bool self;
  } cases[] = {
      {"10.8.0.2", 18080, true},  // read again, then known
      {"10.8.0.2", 8888, true},
      {"10.8.0.2", 443, false},   // not one of our ports
      {"192.168.1.10", 8888, true},
      {"127.1.2.3", 8888, true},
      {"203.0.113.7", 8888, false},
  };
  for (const auto& c : cases) EXPECT_EQ(self.IsSelf(c.host, c.port), c.self) << c.host << ":" << c.port;
  // One read for the new address; the miss after it is within the second.
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace vantrel::proxy
