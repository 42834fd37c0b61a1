// Cookies of a record, from Cookie and Set-Cookie headers.
import { headerValues, type HeaderTable } from "../api/types";

export interface RequestCookie {
  name: string;
  value: string;
}

export interface ResponseCookie {
  name: string;
  value: string;
  domain: string;
  path: string;
  expires: string;
  httpOnly: boolean;
  secure: boolean;
}

function splitPair(part: string): [string, string] {
  const eq = part.indexOf("=");
  return eq < 0 ? [part.trim(), ""] : [part.slice(0, eq).trim(), part.slice(eq + 1).trim()];
}

export function requestCookies(h: HeaderTable): RequestCookie[] {
  const out: RequestCookie[] = [];
  for (const v of headerValues(h, "Cookie"))
    for (const part of v.split(";")) {
      if (!part.trim()) continue;
      const [name, value] = splitPair(part);
      out.push({ name, value });
    }
  return out;
}

export function parseSetCookie(v: string): ResponseCookie {
  const parts = v.split(";");
  const [name, value] = splitPair(parts[0] ?? "");
  const c: ResponseCookie = { name, value, domain: "", path: "", expires: "", httpOnly: false, secure: false };
  let maxAge = "";
  for (const raw of parts.slice(1)) {
    const p = raw.trim();
    const lower = p.toLowerCase();
    if (lower.startsWith("domain=")) c.domain = p.slice(7);
    else if (lower.startsWith("path=")) c.path = p.slice(5);
    else if (lower.startsWith("expires=")) c.expires = p.slice(8);
    else if (lower.startsWith("max-age=")) maxAge = p.slice(8);
    else if (lower === "httponly") c.httpOnly = true;
    else if (lower === "secure") c.secure = true;
  }
  if (!c.expires && maxAge) c.expires = `max-age=${maxAge}`;
  return c;
}

export function responseCookies(h: HeaderTable): ResponseCookie[] {
  return headerValues(h, "Set-Cookie").map(parseSetCookie);
}
