#pragma once
// Building blocks shared by the root and leaf certificate code.

#include <ctime>
#include <string>
#include <string_view>

#include "cert/ca.h"

namespace vantrel::cert::detail {

// "what: <first queued OpenSSL error>", clearing the queue.
std::string OpenSSLError(std::string_view what);
Result<PKeyPtr> NewP256Key();
Status RandomSerial(X509* x);
// not before = now - 1 h; not after = now + not_after_seconds.
Status SetValidity(X509* x, std::time_t now, long not_after_seconds);
Status AddExtension(X509* x, X509* issuer, int nid, const char* value);
Result<X509Ptr> SignAndReparse(X509* x, EVP_PKEY* key);

}  // namespace vantrel::cert::detail
