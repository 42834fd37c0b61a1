// Whether the proxy intercepts TLS for a host, by the status' SSL lists.

function wildcard(pattern: string, host: string): boolean {
  if (pattern === "*") return true;
  if (!pattern.includes("*")) return pattern === host;
  const re = new RegExp(
    "^" + pattern.split("*").map((p) => p.replace(/[.+?^${}()|[\]\\]/g, "\\$&")).join("[^.]+") + "$",
  );
  return re.test(host);
}

export function isSSLIntercepted(host: string, enabled: boolean, include: string[], exclude: string[]): boolean {
  if (!enabled) return false;
  const h = host.toLowerCase();
  if (exclude.some((p) => wildcard(p.toLowerCase(), h))) return false;
  return include.some((p) => wildcard(p.toLowerCase(), h));
}

// The host of a record without its port ("api.example.com:443" -> "api.example.com").
export function bareHost(host: string): string {
  if (host.startsWith("[")) {
    const end = host.indexOf("]");
    return end > 0 ? host.slice(0, end + 1) : host;
  }
  const colon = host.lastIndexOf(":");
  return colon > 0 && /^\d+$/.test(host.slice(colon + 1)) ? host.slice(0, colon) : host;
}
