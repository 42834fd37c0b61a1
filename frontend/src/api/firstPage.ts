// The first page of records: the newest PAGE records without their bodies (a
// list shows none of them; they follow in the background). The page's head
// asks for it before the application's script has even loaded (index.html,
// filled in at build time), and the application takes that answer over.
export const FIRST_PAGE_LIMIT = 1000;
export const FIRST_PAGE_PATH = `/captures?limit=${FIRST_PAGE_LIMIT}&from=end&bodies=false`;

// The head's answer, read and parsed (body is null when it was no JSON).
export interface EarlyAnswer {
  status: number;
  statusText: string;
  isJSON: boolean;
  body: unknown;
}

// What the head's script leaves on the page.
export interface EarlyFirstPage {
  answer: Promise<EarlyAnswer>;
  started: number; // performance.now() when asked
}

declare global {
  interface Window {
    __vantrelFirstPage?: EarlyFirstPage;
  }
}

// The early request, once: a later load (the socket's next open) asks anew.
export function takeEarlyFirstPage(): EarlyFirstPage | null {
  if (typeof window === "undefined") return null;
  const early = window.__vantrelFirstPage;
  if (!early || typeof early !== "object" || !(early.answer instanceof Promise)) return null;
  delete window.__vantrelFirstPage;
  return early;
}
