import { useState, type FormEvent, type KeyboardEvent, type MouseEvent } from "react";
import type { MachineEntry } from "../logic/screen";
import { codeProblem, isConnectionCode, normalizeCode } from "../logic/text";
import { FormError } from "./common";

export interface MachinesRailProps {
  machines: MachineEntry[];
  thisCode: string | null;
  hostState: string;
  sharing: boolean;
  canConnect: boolean;
  onPick: (code: string) => void;
  onConnect: (code: string) => void;
  /** Saves a machine; yields the failure text, or null when it was saved. */
  onAdd: (name: string, code: string) => Promise<string | null>;
  onShare: () => void;
  onStopSharing: () => void;
}

function presenceWord(online: boolean | null): "online" | "offline" | "unknown" {
  return online === true ? "online" : online === false ? "offline" : "unknown";
}

function presenceClass(online: boolean | null): string {
  return online === true ? "on" : online === false ? "off" : "unknown";
}

export function MachinesRail(props: MachinesRailProps) {
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState("");
  const [code, setCode] = useState("");
  const [addError, setAddError] = useState<string | null>(null);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    const normalized = normalizeCode(code);
    if (normalized === "") return;
    const wrong = codeProblem(normalized);
    if (wrong !== null) {
      setAddError(wrong);
      return;
    }
    setAddError(null);
    const trimmedName = name.trim();
    const failure = await props.onAdd(trimmedName === "" ? normalized : trimmedName, normalized);
    if (failure === null) {
      setName("");
      setCode("");
      setAdding(false);
    } else {
      setAddError(failure);
    }
  };

  const connect = (event: MouseEvent | KeyboardEvent, machine: MachineEntry) => {
    event.stopPropagation();
    props.onPick(machine.code);
    props.onConnect(machine.code);
  };

  return (
    <nav className="rail" aria-label="Machines">
      <div className="rail-head">
        <span>Machines</span>
        <button type="button" className="ghost" aria-pressed={adding} onClick={() => setAdding(!adding)}>
          + Add
        </button>
      </div>
      {adding ? (
        <form className="rail-add" onSubmit={save}>
          <input
            aria-label="Machine name"
            placeholder={'Name (e.g. "Mom\'s PC")'}
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <input
            aria-label="Connection code"
            placeholder="connection code"
            spellCheck={false}
            value={code}
            onChange={(e) => setCode(e.target.value)}
          />
          <FormError text={addError} />
          <div className="row">
            <button type="submit" className="primary">
              Save
            </button>
            <button type="button" onClick={() => setAdding(false)}>
              Cancel
            </button>
          </div>
        </form>
      ) : null}
      <div className="rail-list">
        {props.machines.length === 0 ? (
          <p className="rail-empty muted">
            No machines yet — add one with its connection code, or ask the assistant to do it.
          </p>
        ) : (
          <ul>
            {props.machines.map((m) => (
              <li
                key={m.code}
                className={m.active ? "rail-row active" : "rail-row"}
                onClick={() => props.onPick(m.code)}
              >
                <button
                  type="button"
                  className="rail-pick"
                  aria-current={m.active ? "true" : undefined}
                  onClick={(e) => {
                    e.stopPropagation();
                    props.onPick(m.code);
                  }}
                >
                  <span
                    className={`dot ${m.self ? "self" : presenceClass(m.online)}`}
                    title={m.self ? "this machine" : presenceWord(m.online)}
                    aria-hidden="true"
                  />
                  <span className="rail-name">{m.name}</span>
                  {m.saved ? null : <span className="rail-unsaved"> not saved</span>}
                  {isConnectionCode(m.code) ? null : (
                    <span className="rail-invalid" title="a connection code is 16 characters, 0-9 and a-f">
                      invalid code
                    </span>
                  )}
                </button>
                {m.self ? (
                  // A machine does not connect to itself: the account's list holds it like any other.
                  <span className="rail-self">this machine</span>
                ) : (
                  <button
                    type="button"
                    className="rail-connect"
                    aria-label={`Connect to ${m.name}`}
                    disabled={!isConnectionCode(m.code)}
                    onClick={(e) => connect(e, m)}
                  >
                    Connect
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
        {!props.canConnect ? <p className="hint">connecting unavailable in the current state</p> : null}
      </div>
      <div className="rail-this">
        <div className="rail-this-head">
          <span>This machine</span>
          <span className="chip chip-neutral" role="status" aria-label={`Host: ${props.hostState}`}>
            <span className="chip-dot" aria-hidden="true" />
            <span className="chip-text">{props.hostState}</span>
          </span>
        </div>
        <p className="muted">
          code <span className="code">{props.thisCode ?? "…"}</span>
        </p>
        {props.sharing ? (
          <button type="button" className="danger" onClick={props.onStopSharing}>
            Stop sharing
          </button>
        ) : (
          <button type="button" className="primary" onClick={props.onShare}>
            Share this machine
          </button>
        )}
      </div>
    </nav>
  );
}
