import type { ReactNode } from "react";
import type { DiagnosticsSnapshot } from "../types";
import { encoderText, fpsText, inputText, linkText, queueRows, stageRows } from "../logic/diagnostics";

export function DiagnosticsPanel({ snapshot }: { snapshot: DiagnosticsSnapshot | null }) {
  return (
    <aside className="diag" role="region" aria-label="Diagnostics">
      <h2>Diagnostics</h2>
      {!snapshot ? <p className="muted">Waiting for counters…</p> : <DiagnosticsBody snapshot={snapshot} />}
    </aside>
  );
}

/** A monospace table whose first column is a name and whose other columns are right-aligned numbers. */
function DiagTable({ caption, columns, rows, empty }: { caption: string; columns: string[]; rows: ReactNode[][]; empty?: string }) {
  return (
    <table className="diag-table">
      <caption className="sr-only">{caption}</caption>
      <thead>
        <tr>
          {columns.map((c, i) => (
            <th key={c} className={i ? "num" : undefined}>
              {c}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.length === 0 && empty ? (
          <tr>
            <td colSpan={columns.length}>{empty}</td>
          </tr>
        ) : (
          rows.map((cells, r) => (
            <tr key={r}>
              {cells.map((cell, i) => (
                <td key={i} className={i ? "num" : undefined}>
                  {cell}
                </td>
              ))}
            </tr>
          ))
        )}
      </tbody>
    </table>
  );
}

function DiagnosticsBody({ snapshot }: { snapshot: DiagnosticsSnapshot }) {
  const queues = queueRows(snapshot);
  return (
    <>
      <DiagTable
        caption="Per-stage latency"
        columns={["Stage", "p50", "p95", "n"]}
        rows={stageRows(snapshot).map((s) => [s.stage, s.p50, s.p95, s.count])}
        empty="No samples yet"
      />
      <dl className="diag-kv">
        {(
          [
            ["fps", fpsText(snapshot)],
            ["link", linkText(snapshot)],
            ["encoder", encoderText(snapshot)],
            ["input", inputText(snapshot)],
          ] as const
        ).map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {queues.length ? (
        <DiagTable
          caption="Queue depths"
          columns={["Queue", "depth", "hw", "dropped"]}
          rows={queues.map((q) => [q.name, q.depth, q.highWater, q.dropped])}
        />
      ) : null}
    </>
  );
}
