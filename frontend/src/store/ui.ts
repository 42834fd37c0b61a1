// Small shared UI state (status, view, favorites, dialogs) in one zustand store.
import { create } from "zustand";
import type { PinnedHost, SavedRequest } from "../api/types";
import { initialLanguage, type Language } from "../i18n";
import { DEFAULT_FILTER, type FilterState } from "../lib/filter";
import { asAnimate, asPalette, asTheme, KEYS, readStored, type Palette, type Theme } from "../lib/prefs";

export interface Upstream {
  host?: string;
  port?: number;
  protocol?: string;
}

export interface Status {
  running: boolean;
  recording: boolean;
  paused: boolean;
  port: number;
  localIP: string;
  requestCount: number;
  sslEnabled: boolean;
  includeHosts: string[];
  excludeHosts: string[];
  certTrusted: boolean;
  mcpConnected: boolean;
  sysProxyEnabled: boolean;
  sysProxyChaining: boolean;
  upstream: Upstream | null;
}

export const DEFAULT_STATUS: Status = {
  running: false,
  recording: false,
  paused: false,
  port: 8888,
  localIP: "127.0.0.1",
  requestCount: 0,
  sslEnabled: true,
  includeHosts: [],
  excludeHosts: [],
  certTrusted: false,
  mcpConnected: false,
  sysProxyEnabled: false,
  sysProxyChaining: false,
  upstream: null,
};

export type DetailTab = "request" | "response" | "headers" | "cookies" | "timing" | "compose";

export type DialogKind =
  | "repeat-advanced"
  | "export"
  | "breakpoint"
  | "map-remote"
  | "map-local"
  | "rewrite"
  | "update"
  | "chain-proxy";

export interface DialogState {
  kind: DialogKind;
  url?: string;
  method?: string;
  recordId?: string;
  rule?: unknown;
  interfaces?: unknown[];
}

export interface UpdateInfo {
  version: string;
  downloadURL: string;
  changelog: string;
  force: boolean;
}

export interface UIState {
  status: Status;
  selectedId: string | null;
  listMode: "tree" | "list";
  leftWidth: number;
  detailTab: DetailTab;
  settings: { open: boolean; page: string };
  help: { open: boolean; page: string };
  dialog: DialogState | null;
  devPanelOpen: boolean;
  filter: FilterState;
  collapsed: ReadonlySet<string>;
  pins: PinnedHost[];
  saved: SavedRequest[];
  theme: Theme;
  palette: Palette;
  language: Language;
  animateRecording: boolean; // the record button's dot blinks while recording
  update: UpdateInfo | null;
  updateHidden: boolean;
  notice: string | null; // status bar message (failed record/pause)
  connected: boolean;
  searchFocus: number; // bumped to put the cursor into the search field
  rulesVersion: number; // bumped when a rule dialog saved: the rules page reloads
  set: (p: Partial<UIState>) => void;
  setStatus: (p: Partial<Status>) => void;
}

export const useUI = create<UIState>((set) => ({
  status: DEFAULT_STATUS,
  selectedId: null,
  listMode: "tree",
  leftWidth: 340,
  detailTab: "request",
  settings: { open: false, page: "proxy" },
  help: { open: false, page: "getting-started" },
  dialog: null,
  devPanelOpen: false,
  filter: DEFAULT_FILTER,
  collapsed: new Set(),
  pins: [],
  saved: [],
  theme: asTheme(readStored(KEYS.theme)),
  palette: asPalette(readStored(KEYS.palette)),
  language: initialLanguage(readStored(KEYS.language), typeof navigator !== "undefined" ? navigator.language : "en"),
  animateRecording: asAnimate(readStored(KEYS.animateRecording)),
  update: null,
  updateHidden: false,
  notice: null,
  connected: false,
  searchFocus: 0,
  rulesVersion: 0,
  set: (p) => set(p),
  setStatus: (p) => set((s) => ({ status: { ...s.status, ...p } })),
}));

export const ui = () => useUI.getState();
