// The control API's request path up to and through the router, as the server
// runs it on bytes from the network: the parser with the server's limits, the
// access decision taken on the header alone, the request record, then the
// middleware and the rule and favorites routes. The first byte picks the
// peer: this machine or another one.
//
// Besides not crashing, one rule must hold: another machine never gets its
// body read unless it is a bodiless GET of the CA.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "api/handlers.h"
#include "api/request_head.h"
#include "api/router.h"
#include "api/rule_handler.h"
#include "capture/favorites.h"
#include "capture/store.h"
#include "fuzz/memfile.h"
#include "logger/logger.h"
#include "rule/rules.h"

using namespace vantrel;
using namespace vantrel::api;

namespace {

std::shared_ptr<Router> NewFuzzRouter(const std::string& favorites_path) {
  auto router = std::make_shared<Router>();
  router->Use(RecoveryMiddleware);
  router->Use(RequestLogMiddleware);
  router->Use(CORSMiddleware);
  router->Use(AccessMiddleware);
  auto v1 = router->Group("/api/v1");
  Dependencies deps;
  deps.RuleEngine = rule::NewEngine();
  RegisterRuleRoutes(v1, deps);
  deps.Store = capture::NewMemoryStore();
  auto favorites = capture::NewFavoritesStore(favorites_path);
  if (!favorites) std::abort();
  deps.FavoritesStore = *favorites;
  RegisterFavoritesRoutes(v1, deps);
  v1.GET("/cert/ca.pem", [](const Request&, Response& res) { res.Data(200, "x", "PEM"); });
  return router;
}

bool IsCAPath(std::string_view p) { return p == "/api/v1/cert/ca.pem" || p == "/api/v1/cert/ca.cer"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The request log would write a line per input.
  logger::Init({.level = "error", .console = false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static fuzz::MemFile favorites_file;
  const bool local = data[0] & 1;
  const Peer peer{local ? "127.0.0.1:50000" : "192.168.1.20:50000", local};
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  RequestParser parser;
  ConfigureParser(parser, 1 << 20);
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  in.remove_prefix(used);

  // Saves fail on this path (no directory to rename in), which handlers answer
  // with 500; the store is fresh for every input.
  auto router = NewFuzzRouter(favorites_file.Set("{}"));
  Request head;
  BuildRequest(parser.get(), peer, head);
  const bool has_body = HasBody(parser);
  if (!MayReadBody(head, has_body)) {
    Response res;
    router->ServeHTTP(head, res);
    return 0;
  }
  if (!local && (head.method != "GET" || !IsCAPath(head.path) || has_body)) std::abort();

  while (!parser.is_done() && !in.empty()) {
    used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec) return 0;
    if (used == 0) return 0;
    in.remove_prefix(used);
  }
  if (!parser.is_done()) return 0;
  Request req;
  BuildRequest(parser.get(), peer, req);
  Response res;
  router->ServeHTTP(req, res);
  return 0;
}
