/*
 * Keeps the SSL include and exclude lists in step. Each host edit normalizes the host and derives
 * its wildcard pattern. It then rewrites both lists with removeMatching and isHostCovered.
 * EnableHost, DisableHost and SetHosts read the lists through config::Items and write them back
 * whole. They leave ssl.enabled on exactly when includes remain.
 */
#include "sslhosts/ssl_hosts.h"

#include <algorithm>

#include "capture/wildcard.h"
#include "core/strings.h"

namespace vantrel::sslhosts {

std::string smartHostPattern(std::string_view host) {
  std::vector<std::string> parts = Split(host, '.');
  // example.com keeps its two labels; a.b.example.com loses only its first label and becomes
  // *.b.example.com.
  if (parts.size() < 3) return std::string(host);
  parts.erase(parts.begin());
  return "*." + Join(parts, ".");
}

bool isHostCovered(std::string_view host, const std::vector<std::string>& patterns) {
  const std::string h = ToLower(host);
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    // Patterns are lower-cased at each call, so stored entries keep the case they were written
    // with.
    return capture::MatchWildcard(ToLower(p), h);
  });
}

std::vector<std::string> removeMatching(const std::vector<std::string>& list,
                                        const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    // Case is ignored, so a stored API.Example.com is dropped by the target api.example.com.
    const bool hit = std::any_of(targets.begin(), targets.end(),
                                 [&](const std::string& t) { return EqualFold(entry, t); });
    if (!hit) out.push_back(entry);
  }
  return out;
}

std::string NormalizeHost(std::string_view host) { return ToLower(TrimSpace(host)); }

std::string EnableHost(config::SSL& ssl, std::string_view raw_host) {
  const std::string host = NormalizeHost(raw_host);
  const std::string pattern = smartHostPattern(host);
  ssl.exclude_hosts = removeMatching(config::Items(ssl.exclude_hosts), {host, pattern});
  std::vector<std::string> include = config::Items(ssl.include_hosts);
  // When an existing include already matches the host under MatchWildcard, nothing is added, so a
  // covered host adds no duplicate entry.
  if (!isHostCovered(host, include)) include.push_back(pattern);
  if (!include.empty()) ssl.enabled = true;
  ssl.include_hosts = std::move(include);
  return pattern;
}

std::string DisableHost(config::SSL& ssl, std::string_view raw_host) {
  const std::string host = NormalizeHost(raw_host);
  const std::string pattern = smartHostPattern(host);
  std::vector<std::string> include =
      removeMatching(config::Items(ssl.include_hosts), {host, pattern});
  ssl.enabled = !include.empty();
  // The pattern is excluded only when an include left after the removal still matches the host and
  // no exclude matches it yet, so repeating the call adds it once.
  if (isHostCovered(host, include) && !isHostCovered(host, config::Items(ssl.exclude_hosts))) {
    std::vector<std::string> exclude = config::Items(ssl.exclude_hosts);
    exclude.push_back(pattern);
    ssl.exclude_hosts = std::move(exclude);
  }
  ssl.include_hosts = std::move(include);
  return pattern;
}

void SetHosts(config::SSL& ssl, config::List<std::string> include_hosts,
              config::List<std::string> exclude_hosts) {
  ssl.enabled = !config::Items(include_hosts).empty();
  ssl.include_hosts = std::move(include_hosts);
  ssl.exclude_hosts = std::move(exclude_hosts);
}

}  // namespace vantrel::sslhosts
