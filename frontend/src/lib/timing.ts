// The timing tab's scale and bars.
import { TIMING_KEYS, type TimingInfo } from "../api/types";

export interface PhaseBar {
  key: (typeof TIMING_KEYS)[number];
  ms: number;
  startPct: number;
  widthPct: number;
}

export function timingBars(duration: number, t: TimingInfo): { total: number; bars: PhaseBar[] } {
  const sum = TIMING_KEYS.reduce((a, k) => a + (t[k] || 0), 0);
  const total = duration > 0 ? duration : sum;
  const scale = Math.max(total, sum) || 1;
  let start = 0;
  const bars = TIMING_KEYS.map((key) => {
    const ms = t[key] || 0;
    const bar = {
      key,
      ms,
      startPct: (start / scale) * 100,
      widthPct: ms ? Math.max((ms / scale) * 100, 0.5) : 0,
    };
    start += ms;
    return bar;
  });
  return { total, bars };
}
