import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type MouseEvent } from "react";
import type { ConsentPayload, MonitorEntry, ViewerInfo } from "../types";
import {
  QUALITY_PRESETS,
  VIEWER_SCALES,
  VIEWER_SENTENCE,
  controllerStateView,
  monitorChoices,
} from "../logic/tables";
import { codeProblem, isConnectionCode, normalizeCode } from "../logic/text";
import { eventTime, userIsTyping } from "../logic/typing";
import { FormError, RadioChoices, Section, StatusChip } from "./common";

/**
 * How long the card stays unanswerable by Accept once shown. A key or click meant for what the page
 * showed a moment before (Enter at the end of a chat line, a click on the button that was under the
 * pointer) would otherwise hand this machine to whoever asked; browsers hold their permission prompts
 * back for about as long.
 */
export const CONSENT_ARM_MS = 1000;

/**
 * Focuses `el` without moving anything: whatever scrolls around it keeps its place. (WebKit reveals
 * an element focused before its layout, whatever preventScroll says, and the centre column would
 * then scroll under the pointer.)
 */
export function focusInPlace(el: HTMLElement): void {
  const kept: Array<[Element, number, number]> = [];
  for (let p = el.parentElement; p; p = p.parentElement) kept.push([p, p.scrollTop, p.scrollLeft]);
  const [x, y] = [window.scrollX, window.scrollY];
  el.getBoundingClientRect();
  el.focus({ preventScroll: true });
  for (const [p, top, left] of kept) {
    if (p.scrollTop !== top) p.scrollTop = top;
    if (p.scrollLeft !== left) p.scrollLeft = left;
  }
  if (window.scrollX !== x || window.scrollY !== y) window.scrollTo(x, y);
}

/**
 * `from` names the requester: its saved name and code, or its code alone.
 *
 * Accept counts only for a press or click that began on it once the card had been shown for
 * CONSENT_ARM_MS, and not for a held key repeating; until then it reads as unavailable. Reject counts
 * at once: declining by accident costs nothing.
 *
 * The keyboard: when the card comes while the user is typing (a text field has the focus, or a key
 * went down within TYPING_WINDOW_MS), the focus stays where it is and the keys go on where they were
 * going: the chat line's Enter sends the chat line. Accept then takes a key only once the user has
 * brought the focus to it (Tab or Shift+Tab from outside the card lead to it; so does a click on the
 * card). When nobody was typing, Accept takes the focus (without moving the page). Either way, a
 * character typed on Accept means the user types without looking: its keys count no more until the
 * user brings the focus to it again. When the card goes, the focus goes back where it was (the chat
 * line being typed keeps its text and its caret).
 */
export function ConsentCard({
  consent,
  from,
  onAccept,
  onReject,
}: {
  consent: ConsentPayload;
  from: string;
  onAccept: () => void;
  onReject: () => void;
}) {
  const card = useRef<HTMLDivElement>(null);
  const accept = useRef<HTMLButtonElement>(null);
  const shownAt = useRef(0);
  // When the press or click now under way on Accept began; null when none was seen.
  const began = useRef<number | null>(null);
  // Whether a key on Accept may answer: the focus is there by the user's act, or the card took it
  // while nobody was typing.
  const keysCount = useRef(false);
  // The card is moving the focus itself (it is not the user's act).
  const focusing = useRef(false);
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    shownAt.current = performance.now();
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!userIsTyping(shownAt.current) && accept.current) {
      focusing.current = true;
      focusInPlace(accept.current);
      focusing.current = false;
      keysCount.current = document.activeElement === accept.current;
    }
    const timer = setTimeout(() => setArmed(true), CONSENT_ARM_MS);
    // Tab or Shift+Tab from anywhere outside the card leads to the card first.
    const onTab = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Tab" || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
      if (!accept.current || card.current?.contains(document.activeElement)) return;
      e.preventDefault();
      focusInPlace(accept.current);
    };
    document.addEventListener("keydown", onTab);
    return () => {
      clearTimeout(timer);
      document.removeEventListener("keydown", onTab);
      const focus = document.activeElement;
      const lost = focus === null || focus === document.body || !focus.isConnected || focus === accept.current;
      if (lost && before && before.isConnected) before.focus({ preventScroll: true });
    };
  }, []);
  const early = (at: number) => !armed || at - shownAt.current < CONSENT_ARM_MS;
  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== "Enter" && e.key !== " ") {
      // A character typed here was meant for a text field.
      if (e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) keysCount.current = false;
      return;
    }
    const at = eventTime(e);
    if (e.repeat || early(at) || !keysCount.current) {
      e.preventDefault();  // the key was meant for something else: it does nothing here
      began.current = null;
      return;
    }
    began.current = at;
  };
  const onClick = (e: MouseEvent<HTMLButtonElement>) => {
    // A click with no press seen on Accept (assistive technology) begins now; one that no pointer
    // made counts only where a key would.
    const seen = began.current;
    began.current = null;
    if (seen === null && e.detail === 0 && !keysCount.current) return;
    if (!early(seen ?? performance.now())) onAccept();
  };
  return (
    <div
      className="center-card consent-card"
      role="alertdialog"
      aria-label="Connection request"
      ref={card}
      onClick={(e) => {
        // A click on the card itself brings the focus to Accept.
        if (accept.current && !(e.target instanceof Element && e.target.closest("button"))) focusInPlace(accept.current);
      }}
    >
      <p>
        <strong>{from}</strong>{" "}
        {consent.ai_session ? "requests AI-agent control of this machine." : "asks to control this machine."}
      </p>
      <p className="muted">
        {consent.ai_session
          ? "An AI agent will see the screen and drive mouse/keyboard for this one session. You can watch and take over at any time."
          : "Accepting hands over screen viewing and keyboard/mouse control for this one session. The other side sees nothing until you accept."}
      </p>
      <div className="row">
        <button
          type="button"
          className="primary"
          ref={accept}
          aria-disabled={armed ? undefined : true}
          onFocus={() => {
            if (!focusing.current) keysCount.current = true;
          }}
          onPointerDown={(e) => {
            began.current = eventTime(e);
          }}
          onKeyDown={onKeyDown}
          onClick={onClick}
        >
          Accept
        </button>
        <button type="button" onClick={onReject}>
          Reject
        </button>
      </div>
    </div>
  );
}

/** While a controller is connected to this machine: who it is, and a prominent way to end it. */
export function ControlledBanner({ who, onStop }: { who: string; onStop: () => void }) {
  return (
    <div className="banner banner-controlled" role="status" aria-label="Being controlled">
      <div>
        <strong>{who}</strong> is controlling this machine: it sees the screen and drives the mouse and keyboard.
      </div>
      <button type="button" className="danger stop-control" onClick={onStop}>
        Stop
      </button>
    </div>
  );
}

export function SelectedMachine({
  machine,
  canConnect,
  onConnect,
  onSave,
}: {
  machine: { name: string; code: string; online: boolean | null; self?: boolean; saved?: boolean } | null;
  canConnect: boolean;
  onConnect: (code: string) => void;
  /** Saves a machine known by its code alone; yields the failure text, or null once saved. */
  onSave?: (name: string, code: string) => Promise<string | null>;
}) {
  if (!machine) {
    return (
      <div className="selected">
        <h2 className="machine-heading">Pick a machine</h2>
        <p className="muted">Select one on the left, paste a code below, or ask the assistant to set things up.</p>
      </div>
    );
  }
  const presence = machine.online === true ? "online" : machine.online === false ? "offline" : "presence unknown";
  const valid = isConnectionCode(machine.code);
  if (machine.self) {
    return (
      <div className="selected">
        <h2 className="machine-heading">{machine.name}</h2>
        <p className="muted">
          code <span className="code">{machine.code}</span> · this machine
        </p>
        <p className="muted">This is the machine you are using: others connect to it with this code while it is shared.</p>
      </div>
    );
  }
  return (
    <div className="selected">
      <h2 className="machine-heading">{machine.name}</h2>
      <p className="muted">
        code <span className="code">{machine.code}</span> · {valid ? presence : "not a valid code"}
      </p>
      {!valid ? (
        <p className="form-error">
          This saved code cannot be used: a connection code is 16 characters, 0-9 and a-f. Add the machine again
          with its code.
        </p>
      ) : canConnect ? (
        <button type="button" className="primary" onClick={() => onConnect(machine.code)}>
          Connect
        </button>
      ) : null}
      {machine.saved === false && onSave ? <SaveMachine code={machine.code} onSave={onSave} /> : null}
    </div>
  );
}

/** A machine known by its code alone (it chatted, or its code was typed) is saved here under a name. */
function SaveMachine({ code, onSave }: { code: string; onSave: (name: string, code: string) => Promise<string | null> }) {
  const [name, setName] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    setSaving(true);
    const trimmed = name.trim();
    const failure = await onSave(trimmed === "" ? code : trimmed, code);
    setSaving(false);
    setProblem(failure);
  };
  return (
    <form className="save-machine" aria-label="Save this machine" onSubmit={(e) => void save(e)}>
      <p className="muted">Not among your saved machines.</p>
      <div className="row">
        <input
          aria-label="Name for this machine"
          placeholder={'Name (e.g. "Mom\'s PC")'}
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <button type="submit" disabled={saving}>
          Save machine
        </button>
      </div>
      <FormError text={problem} />
    </form>
  );
}

export function ConnectPanel({
  controllerState,
  onConnect,
  onCancel,
}: {
  controllerState: string;
  onConnect: (code: string) => void;
  onCancel: () => void;
}) {
  const view = controllerStateView(controllerState);
  const [code, setCode] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  // The field takes the focus whenever the form is shown, without scrolling the column to it: when an
  // attempt ends, the form comes back under the outcome the column has just scrolled to. The field is
  // laid out first: WebKit reveals a field focused before its layout, whatever preventScroll says.
  const field = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    const el = field.current;
    if (!view.connectForm || !el) return;
    el.getBoundingClientRect();
    el.focus({ preventScroll: true });
  }, [view.connectForm]);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    // Nothing is sent for a code no machine can have: the rule is said here, at the field.
    const wrong = codeProblem(code);
    setProblem(wrong);
    if (wrong === null) onConnect(normalizeCode(code));
  };
  return (
    <Section
      title="Control another machine"
      actions={<StatusChip tone={view.tone} label="Controller" text={view.status} />}
    >
      <p className="muted">{view.detail}</p>
      {view.connectForm ? (
        <form className="connect-form" onSubmit={submit}>
          <label>
            <span>Connection code</span>
            <input
              value={code}
              placeholder="Ask the host for their code"
              spellCheck={false}
              autoComplete="off"
              ref={field}
              onChange={(e) => {
                setCode(e.target.value);
                setProblem(null);
              }}
              onKeyDown={(e) => {
                if (e.key === "Escape") setCode("");
              }}
            />
          </label>
          <FormError text={problem} />
          <div>
            <button type="submit" className="primary">
              Connect
            </button>
          </div>
        </form>
      ) : null}
      {view.cancel ? (
        <div className="row">
          <button type="button" onClick={onCancel}>
            Cancel request
          </button>
        </div>
      ) : null}
    </Section>
  );
}

export interface SessionControlsProps {
  monitors: MonitorEntry[];
  activeMonitor: string | null;
  quality: string;
  scale: string;
  viewer: ViewerInfo;
  onQuality: (preset: string) => void;
  onMonitor: (monitorId: string) => void;
  onScale: (scale: string) => void;
  onFullscreen: () => void;
  onDisconnect: () => void;
}

/** While the session's picture has stalled (the viewer window's title says so too). */
export const PICTURE_INTERRUPTED_TEXT =
  "Picture interrupted: the other machine's screen is not coming through, so the viewer shows an older picture. It catches up by itself once the picture gets through again.";

export function SessionControls(p: SessionControlsProps) {
  return (
    <Section title="Session">
      {/* The line and the notice share one place, as high as the higher of them: the notice takes the
          line's place when the picture stalls, and the controls below never move under the pointer. */}
      <div className="session-note">
        <p className={`muted${p.viewer.picture_interrupted ? " session-note-room" : ""}`}>
          {p.viewer.created
            ? `${VIEWER_SENTENCE} Click it to send keyboard and mouse; F11 toggles fullscreen.`
            : "Opening the viewer window…"}
        </p>
        <div
          className={`banner banner-info${p.viewer.picture_interrupted ? "" : " session-note-room"}`}
          role={p.viewer.picture_interrupted ? "status" : undefined}
          aria-label={p.viewer.picture_interrupted ? "Picture interrupted" : undefined}
          aria-hidden={p.viewer.picture_interrupted ? undefined : true}
        >
          <div>{PICTURE_INTERRUPTED_TEXT}</div>
        </div>
      </div>
      <div className="controls-grid">
        <fieldset>
          <legend>Monitor</legend>
          {p.monitors.length === 0 ? (
            <p className="muted">Waiting for the host's monitor list…</p>
          ) : (
            <RadioChoices
              name="session-monitor"
              choices={monitorChoices(p.monitors)}
              checked={p.activeMonitor}
              onChoose={p.onMonitor}
            />
          )}
        </fieldset>
        <fieldset>
          <legend>Quality</legend>
          <RadioChoices name="session-quality" choices={QUALITY_PRESETS} checked={p.quality} onChoose={p.onQuality} />
        </fieldset>
        <fieldset>
          <legend>Viewer</legend>
          <RadioChoices name="session-scale" choices={VIEWER_SCALES} checked={p.scale} onChoose={p.onScale} />
          <button type="button" onClick={p.onFullscreen}>
            Fullscreen (F11)
          </button>
        </fieldset>
      </div>
      <div className="row">
        <button type="button" className="danger" onClick={p.onDisconnect}>
          Disconnect
        </button>
      </div>
    </Section>
  );
}
