// The update client's own choices: which base URL, nothing sent without one,
// and a service that never answers. The service's answers are covered end to
// end (tests/e2e/test_update.py).

#include "ovauth/ovauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace vantrel::ovauth {
namespace {

using namespace std::chrono_literals;

TEST(OVAuthTest, BaseURLComesFromTheEnvironmentVariableOrTheBuild) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* k) -> const char* {
      auto it = m.find(k);
      return it == m.end() ? nullptr : it->second.c_str();
    };
  };
  // Built without URLs (the default): nothing for any environment.
  for (const char* e : {"production", "testing", "development", "other"})
    EXPECT_EQ(BaseURLForEnv(e, env({})), "") << e;
  EXPECT_EQ(BaseURLForEnv("testing", env({{"VANTREL_SERVICE_URL", "https://u.test"}})),
            "https://u.test");
  // Set and empty: switched off.
  EXPECT_EQ(BaseURLForEnv("production", env({{"VANTREL_SERVICE_URL", ""}})), "");
  EXPECT_EQ(Client("https://u.test/api//").baseURL(), "https://u.test/api");
}

TEST(OVAuthTest, UnconfiguredFailsAtOnceAndASilentServiceTimesOut) {
  auto r = Client("").CheckUpdate("linux", "1.0.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ovauth: update service not configured");

  // Accepts (the kernel's backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto started = std::chrono::steady_clock::now();
  auto t = Client(base, {.timeout = 300ms}).CheckUpdate("linux", "1.0.1");
  auto took = std::chrono::steady_clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "Get \"" + base +
                                   "/v1/update/check?platform=linux&product=vantrel&version=1.0.1\""
                                   ": context deadline exceeded");
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace vantrel::ovauth
