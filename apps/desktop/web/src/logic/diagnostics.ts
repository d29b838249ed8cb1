// Text forms of the diagnostics snapshot.
import type { DiagnosticsSnapshot } from "../types";

export const STAGES = ["capture_to_encode", "encode", "encode_to_send", "recv_to_decode", "decode_to_present"] as const;

const DASH = "—";

function isNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** A stage time: whole milliseconds from 100 up, one decimal below. */
export function formatStageMs(ms: number): string {
  return `${ms >= 100 ? ms.toFixed(0) : ms.toFixed(1)} ms`;
}

/** At most two decimals, trailing zeros dropped. */
export function formatTwoDecimals(v: number): string {
  const rounded = Math.round(v * 100) / 100;
  return String(Object.is(rounded, -0) ? 0 : rounded);
}

export interface StageRow {
  stage: string;
  p50: string;
  p95: string;
  count: number;
}

export function stageRows(snapshot: DiagnosticsSnapshot): StageRow[] {
  const stages = snapshot.stages_ms && typeof snapshot.stages_ms === "object" ? snapshot.stages_ms : {};
  const rows: StageRow[] = [];
  for (const stage of STAGES) {
    const entry = Object.prototype.hasOwnProperty.call(stages, stage) ? stages[stage] : null;
    if (!entry || !isNumber(entry.count) || entry.count === 0) continue;
    rows.push({
      stage,
      p50: isNumber(entry.p50_ms) ? formatStageMs(entry.p50_ms) : DASH,
      p95: isNumber(entry.p95_ms) ? formatStageMs(entry.p95_ms) : DASH,
      count: entry.count,
    });
  }
  return rows;
}

export function fpsText(snapshot: DiagnosticsSnapshot): string {
  const fps = snapshot.fps && typeof snapshot.fps === "object" ? snapshot.fps : {};
  const parts = Object.entries(fps)
    .filter(([, v]) => isNumber(v))
    .map(([name, v]) => `${name} ${Math.round(v)}`);
  return parts.length ? parts.join(" · ") : DASH;
}

export function linkText(snapshot: DiagnosticsSnapshot): string {
  const link = snapshot.link;
  if (!link || typeof link !== "object") return DASH;
  const n = (v: unknown, unit: string) => (isNumber(v) ? `${formatTwoDecimals(v)}${unit}` : DASH);
  return (
    `tx ${n(link.send_bitrate_kbps, " kbps")} · rx ${n(link.recv_bitrate_kbps, " kbps")} · ` +
    `rtt ${n(link.rtt_ms, " ms")} · loss ${n(link.loss_percent, "%")}`
  );
}

export function encoderText(snapshot: DiagnosticsSnapshot): string {
  const kind = typeof snapshot.encoder_kind === "string" ? snapshot.encoder_kind : DASH;
  const rebuilds = snapshot.encoder_rebuilds;
  return isNumber(rebuilds) && rebuilds > 0 ? `${kind} (rebuilds ${rebuilds})` : kind;
}

export function inputText(snapshot: DiagnosticsSnapshot): string {
  const input = snapshot.input && typeof snapshot.input === "object" ? snapshot.input : {};
  const v = (x: unknown) => (isNumber(x) ? String(x) : "0");
  const base =
    `applied ${v(input.applied)} · stale ${v(input.suppressed)} · gaps ${v(input.gaps)} · ` +
    `all-up ${v(input.all_keys_up)} · held ${v(input.held)}`;
  return isNumber(input.inject_errors) && input.inject_errors > 0 ? `${base} · blocked ${input.inject_errors}` : base;
}

export interface QueueRow {
  name: string;
  depth: string;
  highWater: number;
  dropped: number;
}

export function queueRows(snapshot: DiagnosticsSnapshot): QueueRow[] {
  const queues = snapshot.queues && typeof snapshot.queues === "object" ? snapshot.queues : {};
  return Object.entries(queues).map(([name, q]) => ({
    name,
    depth: `${q?.depth ?? 0}/${q?.capacity ?? 0}`,
    highWater: q?.high_water ?? 0,
    dropped: q?.dropped ?? 0,
  }));
}
