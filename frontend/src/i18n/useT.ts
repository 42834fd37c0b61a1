import { useCallback } from "react";
import { useUI } from "../store/ui";
import { translate } from ".";

export type T = (key: string, params?: Record<string, string | number>) => string;

export function useT(): T {
  const lang = useUI((s) => s.language);
  return useCallback((key, params) => translate(lang, key, params), [lang]);
}
