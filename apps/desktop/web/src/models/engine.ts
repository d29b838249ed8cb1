// The engine model: both machines' states, the session, consent, monitors, diagnostics and the
// last error and info, fed by the engine:// events and the 1000 ms status poll; plus this machine's
// identity, settings and favorites.
import { commandApi, errorText } from "../bridge";
import type {
  ConsentPayload,
  DiagnosticsSnapshot,
  EngineErrorPayload,
  EngineStatusReply,
  Favorite,
  IdentityView,
  MonitorEntry,
  SessionEndedPayload,
  SettingsPatch,
  SettingsView,
  ViewerInfo,
} from "../types";
import { stageOf, type AttemptStage } from "../logic/tables";
import { SERVICE_REACHABLE_TEXT, isServiceOutage } from "../logic/friendly";
import { Lifetime } from "./lifetime";
import { Observable, asRecord, asText } from "./observable";

export const STATUS_POLL_MS = 1000;
/** How long a connect waits for a controller role that is still coming up (it was just started, or
 *  registers again after a session) before it is sent all the same. */
export const CONTROLLER_READY_WAIT_MS = 20000;
/** The controller states in which the role is on its way to Online. */
const CONTROLLER_COMING_UP = new Set(["Idle", "Registering", "Disconnected"]);

export interface FrontEndState {
  hostState: string;
  controllerState: string;
  sessionId: string | null;
  consent: ConsentPayload | null;
  lastEnd: SessionEndedPayload | null;
  peerOnline: Record<string, boolean>;
  hostMonitors: MonitorEntry[];
  peerMonitors: MonitorEntry[];
  diagnostics: DiagnosticsSnapshot | null;
  lastError: EngineErrorPayload | null;
  lastInfo: string | null;
  viewer: ViewerInfo;
  activeMonitor: string | null;
  quality: string;
  /** Null until the first status poll has answered: the window does not know yet. */
  engineStarted: boolean | null;
}

export function initialFrontEndState(): FrontEndState {
  return {
    hostState: "Idle",
    controllerState: "Idle",
    sessionId: null,
    consent: null,
    lastEnd: null,
    peerOnline: {},
    hostMonitors: [],
    peerMonitors: [],
    diagnostics: null,
    lastError: null,
    lastInfo: null,
    viewer: { created: false, fullscreen: false, focused: false, scale: "fit" },
    activeMonitor: null,
    quality: "balanced",
    engineStarted: null,
  };
}

export const ENGINE_EVENTS = [
  "engine://state",
  "engine://consent",
  "engine://session-established",
  "engine://session-ended",
  "engine://peer",
  "engine://caps",
  "engine://diagnostics",
  "engine://error",
  "engine://info",
] as const;

function monitorList(value: unknown): MonitorEntry[] {
  return Array.isArray(value) ? (value.filter((m) => m && typeof m === "object") as MonitorEntry[]) : [];
}

function optionalText(value: unknown): string | null {
  return value === null || value === undefined ? null : asText(value);
}

/** The engine's last words, which stop being true once an engine answers again. */
export const ENGINE_STOPPED_TEXT = "engine stopped";
/** The notices about a session's direct link, which end with the session. */
const LINK_NOTICES = new Set([
  "The direct connection to the other machine is interrupted; reconnecting (the session ends if it stays silent for 20 seconds).",
  "The direct connection to the other machine is back.",
]);

/** The error banner about the signaling service goes when the service is reached again. */
function withoutOutage<S extends FrontEndState>(state: S): S {
  return state.lastError && isServiceOutage(state.lastError) ? { ...state, lastError: null } : state;
}

/** One engine event's transition. Unknown names change nothing. */
export function applyEngineEvent<S extends FrontEndState>(state: S, name: string, payload: unknown): S {
  const p = asRecord(payload);
  switch (name) {
    case "engine://state": {
      // A role's state comes from an engine that runs, whatever the last status poll said.
      const started = { ...state, engineStarted: true };
      const next = p.machine === "host"
        ? { ...started, hostState: asText(p.state) }
        : { ...started, controllerState: asText(p.state) };
      // A machine that comes Online has just registered: the service answers.
      return p.state === "Online" ? withoutOutage(next) : next;
    }
    case "engine://consent":
      return {
        ...state,
        consent: {
          ...p,
          controller_device_id: asText(p.controller_device_id),
          session_id: asText(p.session_id),
          ai_session: p.ai_session === true,
        },
      };
    case "engine://session-established":
      return { ...state, sessionId: optionalText(p.session_id), consent: null };
    case "engine://session-ended":
      return {
        ...state,
        lastEnd: {
          ...p,
          cause: asText(p.cause),
          code: asText(p.code),
          message: asText(p.message),
          hint: optionalText(p.hint),
        },
        consent: null,
        sessionId: null,
        lastInfo: state.lastInfo !== null && LINK_NOTICES.has(state.lastInfo) ? null : state.lastInfo,
      };
    case "engine://peer": {
      // The engine says a peer is offline when its session ends, which tells nothing of whether the
      // machine is still online (it mostly is, and sharing): its presence is then unknown again.
      const peerOnline = { ...state.peerOnline };
      if (p.online === true) peerOnline[asText(p.device_id)] = true;
      else delete peerOnline[asText(p.device_id)];
      return { ...state, peerOnline };
    }
    case "engine://caps":
      return p.origin === "host"
        ? { ...state, hostMonitors: monitorList(p.monitors) }
        : { ...state, peerMonitors: monitorList(p.monitors) };
    case "engine://diagnostics":
      return { ...state, diagnostics: asRecord(p.snapshot) as DiagnosticsSnapshot };
    case "engine://error":
      return {
        ...state,
        lastError: { ...p, code: asText(p.code), message: asText(p.message), hint: optionalText(p.hint) },
      };
    case "engine://info": {
      const message = asText(p.message);
      const next = { ...state, lastInfo: message };
      return message === SERVICE_REACHABLE_TEXT ? withoutOutage(next) : next;
    }
    default:
      return state;
  }
}

/** Merges one successful engine_status reply. Empty monitor lists keep the lists already known. */
export function applyStatus<S extends FrontEndState>(state: S, reply: EngineStatusReply): S {
  const r = asRecord(reply);
  const host = monitorList(r.host_monitors);
  const peer = monitorList(r.peer_monitors);
  const viewer = asRecord(r.viewer);
  return {
    ...state,
    hostState: asText(r.host_state),
    controllerState: asText(r.controller_state),
    sessionId: optionalText(r.session_id),
    hostMonitors: host.length ? host : state.hostMonitors,
    peerMonitors: peer.length ? peer : state.peerMonitors,
    viewer: {
      created: viewer.created === true,
      fullscreen: viewer.fullscreen === true,
      focused: viewer.focused === true,
      scale: asText(viewer.scale),
      picture_interrupted: viewer.picture_interrupted === true,
    },
    activeMonitor: optionalText(r.active_monitor),
    quality: asText(r.quality),
    engineStarted: true,
    // An engine answers: the one that said it stopped has been replaced.
    lastInfo: state.lastInfo === ENGINE_STOPPED_TEXT ? null : state.lastInfo,
  };
}

/** The assistant's tools that change the saved machines, and the one that changes the settings: the
 * model reads them again after such a tool ran, since no other event tells of the change. */
const FAVORITE_TOOLS = new Set(["machine_add", "machine_remove", "machine_rename"]);
const SETTINGS_TOOL = "settings_set";

/** How the last attempt or session ended: kept until dismissed or another attempt starts. */
export interface AttemptEnd {
  end: SessionEndedPayload;
  stage: AttemptStage | null;
  /** The other machine's code, when known. */
  peer: string | null;
}

/** A connection request whose prompt closed before this machine's user answered it. */
export interface HostNotice {
  from: string;
  /** The prompt's own window ran out (the request was declined); otherwise it was withdrawn. */
  timedOut: boolean;
}

/** How long the host's prompt stays up before the engine declines the request by itself. */
export const CONSENT_WINDOW_MS = 30000;

/** What the page follows of attempts and sessions beside the engine's own state. */
export interface AttemptTracking {
  controllerStage: AttemptStage | null;
  hostStage: AttemptStage | null;
  /** The code of the attempt this window started, until it ends. */
  attemptPeer: string | null;
  lastAttempt: AttemptEnd | null;
  /** The machine at the other end of the live session. */
  sessionPeer: string | null;
  consentAt: number | null;
  consentAnswered: boolean;
  hostNotice: HostNotice | null;
  /** The session during which the last info came (null: none was live): such a notice ends with it. */
  infoSession: string | null;
}

export function initialTracking(): AttemptTracking {
  return {
    controllerStage: null,
    hostStage: null,
    attemptPeer: null,
    lastAttempt: null,
    sessionPeer: null,
    consentAt: null,
    consentAnswered: false,
    hostNotice: null,
    infoSession: null,
  };
}

/**
 * Follows attempts across one event or poll (`event` is the event's name, or "status" for a poll):
 * how far each machine's attempt got, how it ended, and a consent prompt that closed unanswered. The
 * engine registers again a second after an end, so the state alone would lose all of it.
 */
export function trackAttempts<S extends FrontEndState & AttemptTracking>(
  before: S,
  next: S,
  event: string,
  payload: unknown,
  now: number,
): S {
  const out: S = {
    ...next,
    controllerStage: stageOf("controller", next.controllerState) ?? before.controllerStage,
    hostStage: stageOf("host", next.hostState) ?? before.hostStage,
  };
  const p = asRecord(payload);
  if (event === "engine://info") {
    out.infoSession = before.sessionId;
  } else if (event === "engine://session-ended" && before.infoSession !== null) {
    // What was said during the session (a monitor chosen, a pairing proven, a quality set) is over with it.
    out.lastInfo = null;
    out.infoSession = null;
  }
  if (event === "engine://consent") {
    out.consentAt = now;
    out.consentAnswered = false;
    out.hostNotice = null;
  } else if (event === "engine://session-established") {
    out.sessionPeer = optionalText(p.peer) ?? before.attemptPeer ?? before.consent?.controller_device_id ?? null;
    out.lastInfo = null;  // a notice of an earlier session does not describe this one
    out.lastAttempt = null;  // nor does how the last one ended, on either side
  } else if (event === "engine://session-ended" && out.lastEnd) {
    const controller = before.controllerStage !== null || (before.hostStage === null && next.controllerState === "Disconnected");
    const stage = controller ? before.controllerStage : before.hostStage;
    const peer = controller ? before.attemptPeer ?? before.sessionPeer : before.sessionPeer ?? before.consent?.controller_device_id ?? null;
    out.lastAttempt = { end: out.lastEnd, stage, peer };
    if (controller) {
      out.controllerStage = null;
      out.attemptPeer = null;
    } else {
      out.hostStage = null;
    }
    out.sessionPeer = null;
  }
  const promptClosed = before.hostState === "ConsentPrompted" && next.hostState !== "ConsentPrompted";
  if (promptClosed && stageOf("host", next.hostState) === null && before.consent && !before.consentAnswered) {
    const timedOut = before.consentAt !== null && now - before.consentAt >= CONSENT_WINDOW_MS - 1000;
    out.hostNotice = { from: before.consent.controller_device_id, timedOut };
    out.consent = null;
  }
  return out;
}

export interface EngineViewState extends FrontEndState, AttemptTracking {
  identity: IdentityView | null;
  settings: SettingsView | null;
  favorites: Favorite[];
  commandError: string | null;
}

export class EngineModel extends Observable<EngineViewState> {
  private alive = false;
  private readonly lifetime = new Lifetime();
  private polling = false;
  /** The text of the last failed settings save, while the banner may still show it. */
  private settingsFailure: string | null = null;

  constructor() {
    super({ ...initialFrontEndState(), ...initialTracking(), identity: null, settings: null, favorites: [], commandError: null });
  }

  start(): void {
    if (this.alive) return;
    this.alive = true;
    void this.loadIdentityAndSettings();
    for (const name of ENGINE_EVENTS) {
      this.lifetime.listen(name, (payload) => {
        if (!this.alive) return;
        this.state = trackAttempts(this.state, applyEngineEvent(this.state, name, payload), name, payload, Date.now());
        this.changed();
      });
    }
    this.lifetime.listen("assistant://tool", (payload) => {
      if (!this.alive) return;
      const tool = asText(asRecord(payload).name);
      if (FAVORITE_TOOLS.has(tool)) void this.refreshFavorites();
      if (tool === SETTINGS_TOOL) void this.loadIdentityAndSettings();
    });
    void this.poll();
    this.lifetime.every(STATUS_POLL_MS, () => void this.poll());
  }

  stop(): void {
    this.alive = false;
    this.lifetime.end();
  }

  /** One status poll. A poll still waiting for its reply is not doubled; failures are silent. */
  async poll(): Promise<void> {
    if (this.polling) return;
    this.polling = true;
    try {
      const reply = await commandApi.engineStatus();
      if (this.alive) {
        this.state = trackAttempts(this.state, applyStatus(this.state, reply), "status", reply, Date.now());
        this.changed();
      }
    } catch {
      // Every poll fails until the engine is started; nothing to report but that, once.
      if (this.alive && this.state.engineStarted === null) this.update({ engineStarted: false });
    } finally {
      this.polling = false;
    }
  }

  private async loadIdentityAndSettings(): Promise<void> {
    try {
      const [identity, settings] = await Promise.all([commandApi.getIdentity(), commandApi.getSettings()]);
      if (!this.alive) return;
      this.update({ identity, settings });
      await this.refreshFavorites();
    } catch (error) {
      if (this.alive) this.update({ commandError: errorText(error) });
    }
  }

  async refreshFavorites(): Promise<void> {
    try {
      const favorites = await commandApi.listFavorites();
      if (this.alive) this.update({ favorites: Array.isArray(favorites) ? favorites : [] });
    } catch (error) {
      if (this.alive) this.update({ commandError: errorText(error) });
    }
  }

  /** Settings saved by another path (the first screen's service URL). */
  takeSettings(settings: SettingsView): void {
    if (this.alive) this.update({ settings });
  }

  /** set_settings: the reply becomes the settings; the reply, or the failure text. */
  private async storeSettings(patch: SettingsPatch): Promise<SettingsView | string> {
    try {
      const settings = await commandApi.setSettings(patch);
      if (this.alive) this.update({ settings });
      return settings;
    } catch (error) {
      return errorText(error);
    }
  }

  /** Saves settings from the settings card, which words a failure about what was typed and then
   *  hands it to `settingsProblem`: the failure text, or null. A save that succeeds takes the banner
   *  of an earlier failed one away (a banner about anything else stays). */
  async saveSettingsFromCard(patch: SettingsPatch): Promise<string | null> {
    const stored = await this.storeSettings(patch);
    if (typeof stored === "string") return stored;
    if (this.alive && this.settingsFailure !== null && this.state.commandError === this.settingsFailure) {
      this.update({ commandError: null });
    }
    this.settingsFailure = null;
    return null;
  }

  /** A failed save of the settings card, in the card's words: shown in the command error's banner. */
  settingsProblem(text: string): void {
    this.settingsFailure = text;
    this.setCommandError(text);
  }

  async saveSettings(patch: SettingsPatch): Promise<SettingsView | null> {
    const stored = await this.storeSettings(patch);
    if (typeof stored !== "string") return stored;
    if (this.alive) this.update({ commandError: stored });
    return null;
  }

  /** Runs one flow of commands; success clears the command error, failure sets it. Never fails. */
  async run(operation: () => Promise<unknown>): Promise<boolean> {
    try {
      await operation();
      if (this.alive) this.update({ commandError: null });
      return true;
    } catch (error) {
      if (this.alive) this.update({ commandError: errorText(error) });
      return false;
    }
  }

  /** Resolves once the controller role is no longer coming up (Online, or any state of an attempt or
   *  session), or after `limitMs`. The engine refuses a connect while the role is not Online. */
  controllerReady(limitMs: number = CONTROLLER_READY_WAIT_MS): Promise<void> {
    const comingUp = () => this.alive && CONTROLLER_COMING_UP.has(this.state.controllerState);
    if (!comingUp()) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        unsubscribe();
        resolve();
      };
      const timer = setTimeout(done, limitMs);
      const unsubscribe = this.subscribe(() => {
        if (!comingUp()) done();
      });
    });
  }

  /** A new attempt from this window: the last one's outcome and notices give way to it. */
  beginAttempt(code: string): void {
    this.update({ attemptPeer: code, controllerStage: null, lastAttempt: null, lastInfo: null, commandError: null });
  }

  dismissOutcome(): void {
    this.update({ lastAttempt: null });
  }

  /** The user answered the prompt: its closing is no news to them. */
  answerConsent(): void {
    this.update({ consentAnswered: true, hostNotice: null });
  }

  dismissHostNotice(): void {
    this.update({ hostNotice: null });
  }

  setCommandError(text: string): void {
    this.update({ commandError: text });
  }

  clearCommandError(): void {
    this.update({ commandError: null });
  }
}
