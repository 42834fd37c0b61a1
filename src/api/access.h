#pragma once
// Who may reach the control API. It listens on every interface (phones fetch
// the CA from it) and has no login, so:
//  - other machines may only download the CA certificate (a GET without a
//    body), and are refused as soon as their request's header is in;
//  - a local request must name a loopback host, which defeats DNS rebinding
//    (a page on evil.example whose name now points at 127.0.0.1);
//  - a request that changes something must not come from a page on another
//    site (browsers send simple cross-site POSTs without asking first).

#include <string_view>

#include "api/http.h"

namespace vantrel::api {

// http://localhost and http://127.0.0.1 with any port or none. The desktop
// window loads the UI from http://127.0.0.1:<api port>/, so this covers it.
bool IsAdmittedOrigin(std::string_view origin);

// Host header naming localhost, 127.0.0.1 or [::1], with any port or none.
bool IsLoopbackHost(std::string_view host);

// Whether the request may go on to its handler.
bool AccessAllowed(const Request& req);

}  // namespace vantrel::api
