// Body kinds by content type, JSONP unwrapping and pretty-printing.

export type TextKind = "json" | "xml" | "html" | "css" | "javascript" | "text";
export type BodyKind = TextKind | "image" | "font" | "binary";

export function requestBodyKind(contentType: string): TextKind {
  const t = contentType.toLowerCase();
  if (t.includes("json")) return "json";
  if (t.includes("xml")) return "xml";
  if (t.includes("html")) return "html";
  if (t.includes("javascript")) return "javascript";
  return "text";
}

export function responseBodyKind(contentType: string): BodyKind {
  const t = contentType.split(";")[0].trim().toLowerCase();
  if (!t) return "text";
  if (t.includes("json")) return "json";
  if (t.includes("html")) return "html";
  if (t.includes("xml")) return "xml";
  if (t.includes("css")) return "css";
  if (t.includes("javascript") || t.includes("ecmascript")) return "javascript";
  if (t.startsWith("image/")) return "image";
  if (t.startsWith("font/") || t === "application/font-woff" || t === "application/font-woff2") return "font";
  if (
    t.startsWith("audio/") || t.startsWith("video/") ||
    ["application/octet-stream", "application/zip", "application/gzip", "application/pdf"].includes(t)
  )
    return "binary";
  return "text";
}

const JSONP = /^\s*[A-Za-z_$][\w$.]*\s*\(([\s\S]*)\)\s*;?\s*$/;

// "cb({...});" -> "{...}"; anything else unchanged.
export function unwrapJSONP(text: string): string {
  const m = JSONP.exec(text);
  return m ? m[1] : text;
}

// Pretty JSON with two-space indentation, or null when the text does not parse.
export function prettyJSON(text: string): string | null {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return null;
  }
}
