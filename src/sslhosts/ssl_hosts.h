#pragma once
// The rules that keep the SSL include and exclude host lists consistent. The
// control API's SSL endpoints and the assistant's SSL tools both change the
// lists through these functions, so a host means the same thing to both.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace vantrel::sslhosts {

// A host with three or more labels becomes "*." and all labels but the first
// (api.example.com -> *.example.com), so the host's siblings are covered too;
// shorter hosts stay as they are.
std::string smartHostPattern(std::string_view host);

// Whether any pattern matches the host, both lower-cased, under MatchWildcard.
bool isHostCovered(std::string_view host, const std::vector<std::string>& patterns);

// The entries of list, in order, that equal no target ignoring ASCII case.
std::vector<std::string> removeMatching(const std::vector<std::string>& list,
                                        const std::vector<std::string>& targets);

// Surrounding white space removed, lower-cased.
std::string NormalizeHost(std::string_view host);

// Intercept a host: drop it and its pattern from the excludes, add the
// pattern to the includes unless an include already covers the host, and
// switch interception on when there are includes. Returns the pattern.
std::string EnableHost(config::SSL& ssl, std::string_view host);

// Stop intercepting a host: drop it and its pattern from the includes, switch
// interception off when no include is left, and when a broader include still
// covers the host, exclude the pattern. Returns the pattern.
std::string DisableHost(config::SSL& ssl, std::string_view host);

// Replaces both lists as given (nullopt stays null); interception is on
// exactly when there are includes.
void SetHosts(config::SSL& ssl, config::List<std::string> include_hosts,
              config::List<std::string> exclude_hosts);

}  // namespace vantrel::sslhosts
