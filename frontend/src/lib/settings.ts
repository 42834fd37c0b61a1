// Pure rules of the settings screens: which page a name opens, what a
// "navigate" event asks for, unit conversions and the checks a field makes
// before anything is sent.

export const SETTINGS_PAGE_IDS = [
  "proxy", "ssl", "system-proxy", "recording", "rules", "appearance", "privacy", "access-control", "dns-spoofing",
] as const;
export const ADVANCED_PAGE_IDS = ["access-control", "dns-spoofing"];

export type RuleKind = "map-remote" | "map-local" | "rewrite" | "breakpoint" | "throttle";
export const RULE_TABS: RuleKind[] = ["map-remote", "map-local", "rewrite", "breakpoint", "throttle"];

// Names other screens may open settings on that pick a tab of the rules page.
export const RULE_PAGE_TABS: Record<string, RuleKind> = {
  "map-remote": "map-remote",
  "map-local": "map-local",
  rewrite: "rewrite",
  breakpoints: "breakpoint",
  throttle: "throttle",
};

export interface SettingsRoute {
  nav: string; // the page shown (and marked in the navigation)
  tab?: RuleKind; // rules page: the tab asked for
  advanced: boolean; // the Advanced group must be unfolded
}

export function settingsRoute(page: string): SettingsRoute {
  const tab = Object.hasOwn(RULE_PAGE_TABS, page) ? RULE_PAGE_TABS[page] : undefined;
  if (tab) return { nav: "rules", tab, advanced: false };
  return { nav: page, advanced: ADVANCED_PAGE_IDS.includes(page) };
}

export type NavigateAction =
  | { kind: "settings"; page: string }
  | { kind: "help"; page: string }
  | { kind: "traffic" }
  | null;

// The screen names open_screen accepts; anything else changes nothing.
export function navigateAction(data: unknown): NavigateAction {
  const screen = data && typeof data === "object" ? (data as Record<string, unknown>).screen : undefined;
  if (typeof screen !== "string") return null;
  if (screen === "traffic") return { kind: "traffic" };
  if (screen === "settings") return { kind: "settings", page: "proxy" };
  if (screen === "help") return { kind: "help", page: "getting-started" };
  if ((SETTINGS_PAGE_IDS as readonly string[]).includes(screen) || Object.hasOwn(RULE_PAGE_TABS, screen))
    return { kind: "settings", page: screen };
  return null;
}

// ---- units ----
export const MB = 1048576;
export const bytesToMB = (bytes: unknown): string =>
  typeof bytes === "number" && Number.isFinite(bytes) ? String(Math.round((bytes / MB) * 100) / 100) : "";

// ---- field checks: null when valid, else the dictionary key of the hint ----
export type Check = (text: string) => string | null;

const wholeIn = (lo: number, hi: number, hint: string): Check => (text) => {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return hint;
  const n = Number(t);
  return n >= lo && n <= hi ? null : hint;
};

export const checkProxyPort = wholeIn(1024, 65535, "settings.hintPort");
export const checkMB = wholeIn(1, 500, "settings.hintMB");
export const checkRate = wholeIn(1, 100000, "settings.hintRate");
export const checkConcurrent = wholeIn(1, 10000, "settings.hintConcurrent");
export const checkOptionalPort: Check = (text) => (text.trim() === "" ? null : wholeIn(1, 65535, "dialog.hintPort")(text));
export const checkNonEmpty = (hint: string): Check => (text) => (text.trim() ? null : hint);

export function isIPv4(s: string): boolean {
  const parts = s.split(".");
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255 && (p.length === 1 || p[0] !== "0"));
}

export function isIPv6(s: string): boolean {
  if (!/^[0-9a-fA-F:.]+$/.test(s) || !s.includes(":")) return false;
  let text = s;
  let groups = 8;
  const lastColon = text.lastIndexOf(":");
  const tail = text.slice(lastColon + 1);
  if (tail.includes(".")) {
    if (!isIPv4(tail)) return false;
    text = text.slice(0, lastColon + 1) + "0:0";
  }
  const halves = text.split("::");
  if (halves.length > 2) return false;
  const part = (h: string) => (h === "" ? [] : h.split(":"));
  const head = part(halves[0]);
  const rest = halves.length === 2 ? part(halves[1]) : [];
  if (![...head, ...rest].every((g) => /^[0-9a-fA-F]{1,4}$/.test(g))) return false;
  const n = head.length + rest.length;
  return halves.length === 2 ? n < groups : n === groups;
}

export const isIP = (s: string) => isIPv4(s.trim()) || isIPv6(s.trim());
export const checkIP: Check = (text) => (isIP(text) ? null : "settings.hintIP");
export const checkOptionalIP: Check = (text) => (text.trim() === "" || isIP(text) ? null : "settings.hintIP");

// ---- lists ----
// Adding to a list: the trimmed text, unless empty or already there (exact).
export function addEntry(list: readonly string[], text: string): string[] | null {
  const v = text.trim();
  if (!v || list.includes(v)) return null;
  return [...list, v];
}
