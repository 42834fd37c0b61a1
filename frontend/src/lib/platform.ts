// The platform named in update checks and usage events, from the user agent.
export type Platform = "macos" | "windows" | "linux";

export function platformOf(userAgent: string): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "macos";
  if (ua.includes("windows") || ua.includes("win64") || ua.includes("win32")) return "windows";
  return "linux";
}

// Only http(s) addresses from outside are ever opened, without an opener.
export function openExternal(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return false;
  window.open(u.href, "_blank", "noopener,noreferrer");
  return true;
}
