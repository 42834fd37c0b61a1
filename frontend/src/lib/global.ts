// The page global the program writes into the page before our scripts run.

export type Env = "production" | "testing" | "development";

export interface PageGlobal {
  apiPort: number;
  isDebug: boolean;
  currentEnv: Env;
  version: string;
}

const ENVS: readonly string[] = ["production", "testing", "development"];

export function readPageGlobal(raw: unknown): PageGlobal {
  const g = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const devPort = Number(import.meta.env?.VITE_API_PORT);
  const fallbackPort = Number.isInteger(devPort) && devPort > 0 ? devPort : 18080;
  const port = g.apiPort;
  return {
    apiPort:
      typeof port === "number" && Number.isInteger(port) && port > 0 && port < 65536
        ? port
        : fallbackPort,
    isDebug: g.isDebug === true,
    currentEnv: typeof g.currentEnv === "string" && ENVS.includes(g.currentEnv)
      ? (g.currentEnv as Env)
      : "production",
    version: typeof g.version === "string" && g.version !== "" ? g.version : "dev",
  };
}

declare global {
  interface Window {
    __VANTREL__?: unknown;
  }
}

export const pageGlobal: PageGlobal = readPageGlobal(
  typeof window !== "undefined" ? window.__VANTREL__ : undefined,
);

// Where calls go: the page's own origin when the program served it (its port
// is the API port), else the API on localhost (the Vite dev server).
export function apiOrigin(loc: { protocol: string; host: string; port: string }, apiPort: number): string {
  const own = (loc.protocol === "http:" || loc.protocol === "https:") && loc.port === String(apiPort);
  return own ? `${loc.protocol}//${loc.host}` : `http://localhost:${apiPort}`;
}

export function wsURL(origin: string): string {
  return origin.replace(/^http/, "ws") + "/ws";
}
