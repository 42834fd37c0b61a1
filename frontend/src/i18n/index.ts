// Texts by dotted key ("toolbar.record") in the chosen language; a key missing
// in Chinese falls back to English, "{{name}}" takes a parameter.
import { en } from "./en";

export type Language = "en" | "zh";
type Flat = Record<string, string>;

export function flatten(dict: object, prefix = "", out: Flat = {}): Flat {
  for (const [k, v] of Object.entries(dict)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === "object") flatten(v, key, out);
    else if (typeof v === "string") out[key] = v;
  }
  return out;
}

// Chinese is a chunk of its own, read before the first render when it is the
// language at start and before the switch when it is chosen: a page in English
// does not parse it. Until it is in, its keys read as English.
export const DICTIONARIES: Record<Language, Flat> = { en: flatten(en), zh: {} };
let zhLoading: Promise<void> | null = null;

export function loadLanguage(lang: Language): Promise<void> {
  if (lang !== "zh") return Promise.resolve();
  zhLoading ??= import("./zh").then(
    (m) => void (DICTIONARIES.zh = flatten(m.zh)),
    () => void (zhLoading = null), // asked again at the next switch
  );
  return zhLoading;
}

export function translate(lang: Language, key: string, params?: Record<string, string | number>): string {
  const text = DICTIONARIES[lang][key] ?? DICTIONARIES.en[key] ?? key;
  if (!params) return text;
  return text.replace(/\{\{(\w+)\}\}/g, (m, name) => (name in params ? String(params[name]) : m));
}

export function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
}

// The language at start: the stored choice, else the browser's.
export function initialLanguage(stored: string | null, browser: string | undefined): Language {
  if (stored === "en" || stored === "zh") return stored;
  return (browser ?? "").toLowerCase().startsWith("zh") ? "zh" : "en";
}
