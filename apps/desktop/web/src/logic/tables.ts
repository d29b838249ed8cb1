// How engine state names, end codes, presets and monitors read on screen.
import type { MonitorEntry } from "../types";

export type Tone = "neutral" | "progress" | "good" | "warn" | "bad";

const HOST_TONES: Record<string, Tone> = {
  Idle: "neutral",
  Registering: "progress",
  Online: "good",
  ConsentPrompted: "warn",
  Exchanging: "progress",
  Connecting: "progress",
  Connected: "good",
  Disconnected: "bad",
};

/** The host machine's state names, as shown. */
export const HOST_STATE_NAMES: readonly string[] = Object.keys(HOST_TONES);

export interface HostStateView {
  tone: Tone;
  consentAllowed: boolean;
}

export function hostStateView(state: string): HostStateView {
  const tone = Object.prototype.hasOwnProperty.call(HOST_TONES, state) ? HOST_TONES[state] : "neutral";
  return { tone, consentAllowed: state === "ConsentPrompted" };
}

/**
 * Sharing means the host role is on: from the moment sharing was asked for (Registering) until the
 * role rests in Idle again. In every such state the one button stops it (a stopped host comes to rest
 * in Idle, whence sharing starts again); only in Idle does it share.
 */
export function isSharing(hostState: string): boolean {
  return hostState !== "Idle";
}

export interface ControllerStateView {
  tone: Tone;
  status: string;
  detail: string;
  /** A connect can be started: the form is shown, and submitting it turns the role on first. */
  connectForm: boolean;
  cancel: boolean;
  sessionControls: boolean;
}

export const VIEWER_SENTENCE = "The viewer window shows the other machine's screen.";

const CONTROLLER_VIEWS: Record<string, ControllerStateView> = {
  Idle: {
    tone: "neutral",
    status: "Controller off",
    detail: "Enter a connection code or pick a favorite to control a machine.",
    connectForm: true,
    cancel: false,
    sessionControls: false,
  },
  Registering: {
    tone: "progress",
    status: "Going online…",
    detail: "Registering with the signaling service.",
    connectForm: true,
    cancel: false,
    sessionControls: false,
  },
  Online: {
    tone: "good",
    status: "Ready to connect",
    detail: "Enter the host machine's connection code.",
    connectForm: true,
    cancel: false,
    sessionControls: false,
  },
  Requesting: {
    tone: "progress",
    status: "Requesting…",
    detail: "Waiting for the host user to accept.",
    connectForm: false,
    cancel: true,
    sessionControls: false,
  },
  Offering: {
    tone: "progress",
    status: "Exchanging connection details…",
    detail: "Accepted. Setting up the direct connection.",
    connectForm: false,
    cancel: true,
    sessionControls: false,
  },
  Connecting: {
    tone: "progress",
    status: "Connecting…",
    detail: "Opening the direct peer connection.",
    connectForm: false,
    cancel: true,
    sessionControls: false,
  },
  Connected: {
    tone: "good",
    status: "Session live",
    detail: VIEWER_SENTENCE,
    connectForm: false,
    cancel: false,
    sessionControls: true,
  },
  Disconnected: {
    tone: "bad",
    status: "Session ended",
    detail: "The control session ended.",
    connectForm: true,
    cancel: false,
    sessionControls: false,
  },
};

export function controllerStateView(state: string): ControllerStateView {
  if (Object.prototype.hasOwnProperty.call(CONTROLLER_VIEWS, state)) return CONTROLLER_VIEWS[state];
  return {
    tone: "neutral",
    status: "Unknown controller state",
    detail: `The engine reported an unmapped state (${state}).`,
    connectForm: false,
    cancel: false,
    sessionControls: false,
  };
}

export const NO_RELAY_HINT =
  "This build supports direct connections only (no relay). If both machines are behind symmetric NAT or UDP is " +
  "blocked, the connection cannot be established until TURN is added (deferred by the MVP plan).";

export interface SessionEndView {
  title: string;
  hint: string | null;
}

const END_TEXTS: Record<string, SessionEndView> = {
  user_disconnect: { title: "You ended the session.", hint: null },
  peer_disconnect: { title: "The other machine ended the session.", hint: null },
  timeout: { title: "The session timed out before the direct connection opened.", hint: NO_RELAY_HINT },
  rejected: { title: "The host declined the connection.", hint: null },
  canceled: { title: "The connection attempt was canceled.", hint: null },
  collision: { title: "Both machines tried to connect at once; the tie-break canceled this side.", hint: null },
  transport_error: { title: "The direct connection failed or dropped.", hint: NO_RELAY_HINT },
};

/** The text for the end of a session, by the end code alone (the payload's own texts are not shown). */
export function sessionEndText(code: string): SessionEndView {
  if (Object.prototype.hasOwnProperty.call(END_TEXTS, code)) return END_TEXTS[code];
  return { title: "The session ended.", hint: null };
}

/** How far an attempt got before it ended, as the page saw it. */
export type AttemptStage = "requesting" | "setting-up" | "connected" | "hosting";

/** The stage a machine's state shows, or null when no attempt or session is under way. */
export function stageOf(machine: "host" | "controller", state: string): AttemptStage | null {
  if (machine === "host") return state === "Exchanging" || state === "Connecting" || state === "Connected" ? "hosting" : null;
  if (state === "Requesting") return "requesting";
  if (state === "Offering" || state === "Connecting") return "setting-up";
  if (state === "Connected") return "connected";
  return null;
}

export interface OutcomeView {
  title: string;
  hint: string | null;
}

/**
 * What the last attempt came to, in words that say what to do. It stays on screen until the user
 * dismisses it or starts another attempt. `stage` is how far the attempt got; `who` names the other
 * machine where the end's own title does not. A declined request and a session the other machine ended
 * keep their end titles, with a hint on what to do. A request that nobody answered is no NAT problem:
 * only a connection that was accepted and then could not open gets the no-relay hint.
 */
export function attemptOutcome(end: { code: string; cause: string }, stage: AttemptStage | null, who: string): OutcomeView {
  switch (end.code) {
    case "rejected":
      if (end.cause === "Rejected(Timeout)") {
        return { title: `Nobody at ${who} answered the request in time.`, hint: "Ask its user to watch for the request on their screen, then connect again." };
      }
      if (end.cause === "Rejected(Busy)") {
        return { title: `${who} is in another session.`, hint: "Try again when that session has ended." };
      }
      if (end.cause === "Rejected(Unavailable)") {
        return { title: `${who} is not sharing its screen.`, hint: "Ask its user to share it (Share this machine), then connect again." };
      }
      return { title: END_TEXTS.rejected.title, hint: "Ask its user to accept the request when it appears, then connect again." };
    case "timeout":
      if (stage === null || stage === "requesting") {
        return {
          title: `No machine answered at ${who}.`,
          hint: "Check the code with the other machine's user, and that it is sharing: its window shows Host Online.",
        };
      }
      return { title: "The request was accepted, but the direct connection could not be opened.", hint: NO_RELAY_HINT };
    case "peer_disconnect":
      return stage === "hosting"
        ? { title: END_TEXTS.peer_disconnect.title, hint: null }
        : {
            title: END_TEXTS.peer_disconnect.title,
            hint: "It stopped sharing or closed its window. Ask its user to share again, then connect.",
          };
    case "transport_error":
      return stage === "connected" || stage === "hosting"
        ? { title: `The connection to ${who} was lost.`, hint: "Check both machines' network, then connect again." }
        : { title: END_TEXTS.transport_error.title, hint: NO_RELAY_HINT };
    case "pairing_not_confirmed":
      return {
        title: `${who} ended the session before it had confirmed its pairing with this machine.`,
        hint: "It may no longer hold that pairing. Connect again: the request then waits for its user to accept it.",
      };
    case "user_disconnect":
      return { title: stage === "hosting" ? "You stopped sharing; the session ended." : "You ended the session.", hint: null };
    case "canceled":
      return { title: "You canceled the connection attempt.", hint: null };
    default:
      return sessionEndText(end.code);
  }
}

export const QUALITY_PRESETS: ReadonlyArray<{ value: string; label: string }> = [
  { value: "auto", label: "Auto" },
  { value: "low", label: "Low (720p30, 2 Mbps)" },
  { value: "balanced", label: "Balanced (1080p60, 6 Mbps)" },
  { value: "high", label: "High (1440p60, 12 Mbps)" },
];

export const VIEWER_SCALES: ReadonlyArray<{ value: string; label: string }> = [
  { value: "fit", label: "Fit to window" },
  { value: "one_to_one", label: "1:1 pixels" },
];

/** A monitor's name for people; `index` is its position in its list, counted from 0. */
export function monitorLabel(monitor: Pick<MonitorEntry, "monitor_id" | "label" | "is_primary">, index: number): string {
  const base = monitor.label ? monitor.label : `${monitor.monitor_id} — display ${index + 1}`;
  return monitor.is_primary ? `${base} (primary)` : base;
}

/** The choices of a monitor list, one per monitor by `monitorLabel`. Monitors that carry the same label
 * (a host's monitors are labelled by their size alone) have their id added to it, so that no two
 * choices read alike. */
export function monitorChoices(
  monitors: ReadonlyArray<Pick<MonitorEntry, "monitor_id" | "label" | "is_primary">>,
): Array<{ value: string; label: string }> {
  const uses = new Map<string, number>();
  for (const m of monitors) uses.set(m.label, (uses.get(m.label) ?? 0) + 1);
  return monitors.map((m, i) => {
    const alike = m.label !== "" && (uses.get(m.label) ?? 0) > 1;
    return { value: m.monitor_id, label: monitorLabel(alike ? { ...m, label: `${m.label} — ${m.monitor_id}` } : m, i) };
  });
}
