// Who sent a record: the local process when known, else the User-Agent.
import { headerValue, type CaptureRecord } from "../api/types";

export type ClientKind = "browser" | "app" | "unknown";
export interface ClientInfo {
  name: string;
  kind: ClientKind;
}

const BROWSER_PROCESSES = new Set([
  "Google Chrome", "Google Chrome Helper", "Chromium", "Firefox", "firefox", "Safari", "WebKit",
  "Microsoft Edge", "msedge", "Opera", "opera", "Arc", "Brave Browser", "Vivaldi",
]);

const UA_TABLE: ReadonlyArray<[RegExp, string, ClientKind]> = [
  [/Edg\/\d/, "Microsoft Edge", "browser"],
  [/OPR\/\d/, "Opera", "browser"],
  [/Chrome\/\d.*Safari\/\d/, "Google Chrome", "browser"],
  [/Firefox\/\d/, "Firefox", "browser"],
  [/Version\/\d.*Safari\/\d/, "Safari", "browser"],
  [/curl\//, "curl", "app"],
  [/Wget\//, "Wget", "app"],
  [/python-requests/, "Python Requests", "app"],
  [/python-httpx/, "Python HTTPX", "app"],
  [/axios\//, "Axios", "app"],
  [/node-fetch/, "Node Fetch", "app"],
  [/okhttp\//, "OkHttp", "app"],
  [/Go-http-client/, "Go HTTP", "app"],
  [/Java\//, "Java HTTP", "app"],
  [/PostmanRuntime/, "Postman", "app"],
  [/Insomnia\//, "Insomnia", "app"],
  [/HTTPie\//, "HTTPie", "app"],
  [/Darwin\//, "macOS App", "app"],
];

const CFNETWORK_APP = /^([A-Za-z][A-Za-z0-9_.-]*)\/.+CFNetwork\//;
const UNKNOWN: ClientInfo = { name: "Unknown", kind: "unknown" };

export function clientFromUserAgent(ua: string): ClientInfo {
  if (!ua) return UNKNOWN;
  const m = CFNETWORK_APP.exec(ua);
  if (m && m[1] !== "CFNetwork") return { name: m[1], kind: "app" };
  for (const [re, name, kind] of UA_TABLE) if (re.test(ua)) return { name, kind };
  return UNKNOWN;
}

const uaCache = new Map<string, ClientInfo>();

export function clientOf(r: CaptureRecord): ClientInfo {
  if (r.process_name) {
    return { name: r.process_name, kind: BROWSER_PROCESSES.has(r.process_name) ? "browser" : "app" };
  }
  const ua = headerValue(r.request_headers, "User-Agent");
  let c = uaCache.get(ua);
  if (!c) {
    c = clientFromUserAgent(ua);
    if (uaCache.size > 5000) uaCache.clear();
    uaCache.set(ua, c);
  }
  return c;
}

// Client names drawn with an icon of their own rather than a letter.
export const KNOWN_CLIENT_ICONS: Record<string, string> = {
  "Google Chrome": "chrome", "Google Chrome Helper": "chrome", Chromium: "chrome",
  Firefox: "firefox", firefox: "firefox", Safari: "safari", WebKit: "safari",
  "Microsoft Edge": "edge", msedge: "edge", Opera: "opera", opera: "opera",
  Arc: "browser", "Brave Browser": "browser", Vivaldi: "browser",
  curl: "terminal", Wget: "terminal", Postman: "postman", Insomnia: "postman",
  "Go HTTP": "gopher", "Python Requests": "python", "Python HTTPX": "python",
};

// A colour from the name: 32-bit Java-style hash over UTF-16 code units.
export function avatarHue(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (name.charCodeAt(i) + Math.imul(h, 31)) | 0;
  return Math.abs(h) % 360;
}

export function avatarColor(name: string): string {
  return `hsl(${avatarHue(name)}, 55%, 45%)`;
}
