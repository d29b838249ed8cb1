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
  engineStarted: boolean;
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
    engineStarted: false,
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

/** One engine event's transition. Unknown names change nothing. */
export function applyEngineEvent<S extends FrontEndState>(state: S, name: string, payload: unknown): S {
  const p = asRecord(payload);
  switch (name) {
    case "engine://state":
      return p.machine === "host"
        ? { ...state, hostState: asText(p.state) }
        : { ...state, controllerState: asText(p.state) };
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
      };
    case "engine://peer":
      return { ...state, peerOnline: { ...state.peerOnline, [asText(p.device_id)]: p.online === true } };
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
    case "engine://info":
      return { ...state, lastInfo: asText(p.message) };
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
    },
    activeMonitor: optionalText(r.active_monitor),
    quality: asText(r.quality),
    engineStarted: true,
  };
}

/** The assistant's tools that change the saved machines, and the one that changes the settings: the
 * model reads them again after such a tool ran, since no other event tells of the change. */
const FAVORITE_TOOLS = new Set(["machine_add", "machine_remove", "machine_rename"]);
const SETTINGS_TOOL = "settings_set";

export interface EngineViewState extends FrontEndState {
  identity: IdentityView | null;
  settings: SettingsView | null;
  favorites: Favorite[];
  commandError: string | null;
}

export class EngineModel extends Observable<EngineViewState> {
  private alive = false;
  private readonly lifetime = new Lifetime();
  private polling = false;

  constructor() {
    super({ ...initialFrontEndState(), identity: null, settings: null, favorites: [], commandError: null });
  }

  start(): void {
    if (this.alive) return;
    this.alive = true;
    void this.loadIdentityAndSettings();
    for (const name of ENGINE_EVENTS) {
      this.lifetime.listen(name, (payload) => {
        if (!this.alive) return;
        this.state = applyEngineEvent(this.state, name, payload);
        this.changed();
      });
    }
    this.lifetime.listen("assistant://tool", (payload) => {
      if (!this.alive) return;
      const tool = asText(asRecord(payload).name);
      if (FAVORITE_TOOLS.has(tool)) void this.refreshFavorites();
      if (tool === SETTINGS_TOOL) void this.loadIdentityAndSettings();
    });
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
        this.state = applyStatus(this.state, reply);
        this.changed();
      }
    } catch {
      // Every poll fails until the engine is started; nothing to report.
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

  async saveSettings(patch: SettingsPatch): Promise<SettingsView | null> {
    try {
      const settings = await commandApi.setSettings(patch);
      if (this.alive) this.update({ settings });
      return settings;
    } catch (error) {
      if (this.alive) this.update({ commandError: errorText(error) });
      return null;
    }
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

  setCommandError(text: string): void {
    this.update({ commandError: text });
  }

  clearCommandError(): void {
    this.update({ commandError: null });
  }
}
