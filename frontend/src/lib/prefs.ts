// Theme, palette, language, the recording blink and device id in local storage; storage that fails
// (private mode) reads as the defaults.

export type Theme = "light" | "dark" | "system";
export type Palette = "shuimo" | "jiangnan" | "gongqiang" | "zhuyun";
export const THEMES: Theme[] = ["light", "dark", "system"];
export const PALETTES: Palette[] = ["shuimo", "jiangnan", "gongqiang", "zhuyun"];

export const KEYS = {
  theme: "vantrel-theme",
  palette: "vantrel-palette",
  language: "vantrel-language",
  device: "vantrel_device_id",
  animateRecording: "vantrel-animate-recording",
} as const;

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* private mode */
  }
}

export const asTheme = (v: unknown): Theme => (THEMES.includes(v as Theme) ? (v as Theme) : "light");
export const asPalette = (v: unknown): Palette => (PALETTES.includes(v as Palette) ? (v as Palette) : "shuimo");
// On unless switched off: anything but "false" reads as on.
export const asAnimate = (v: string | null): boolean => v !== "false";
export const isTheme = (v: unknown): v is Theme => THEMES.includes(v as Theme);
export const isPalette = (v: unknown): v is Palette => PALETTES.includes(v as Palette);

export function resolveTheme(t: Theme, prefersDark: boolean): "light" | "dark" {
  return t === "system" ? (prefersDark ? "dark" : "light") : t;
}

export function prefersDark(): boolean {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

export function applyTheme(resolved: "light" | "dark", palette: Palette) {
  const root = document.documentElement;
  root.setAttribute("data-theme", resolved);
  root.setAttribute("data-palette", palette);
}

export function uuid4(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

let memoryDevice = "";
export function deviceId(): string {
  const stored = readStored(KEYS.device);
  if (stored && stored.length >= 8) return stored;
  if (!memoryDevice) memoryDevice = uuid4();
  writeStored(KEYS.device, memoryDevice);
  return memoryDevice;
}
