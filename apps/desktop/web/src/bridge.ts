// Everything the front end does goes through here: named commands with a JSON object of arguments,
// answered by the native back end, and named events that the back end pushes. The shell provides both
// through the frozen global `__ORVELLO_IPC__` (see README.md in this folder for the exact contract).
import type {
  AccountStateView,
  AgentConfigureFields,
  AgentStatus,
  ChatLine,
  ComputersView,
  EngineStatusReply,
  Favorite,
  IdentityView,
  ListMonitorsReply,
  Pairing,
  PresenceView,
  SettingsPatch,
  SettingsView,
} from "./types";

export type Unlisten = () => void;

/** What the shell installs on the page's window before any script of ours runs. */
export interface ShellIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> | Unlisten;
}

declare global {
  interface Window {
    __ORVELLO_IPC__?: ShellIpc;
  }
}

export const BRIDGE_MISSING = "the application bridge is not available in this window";

/** Turns whatever a failed call produced into the plain text that the views show unchanged. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(error);
}

function shell(): ShellIpc {
  const ipc = typeof window === "undefined" ? undefined : window.__ORVELLO_IPC__;
  if (!ipc) throw new Error(BRIDGE_MISSING);
  return ipc;
}

/**
 * Invokes one back-end command. Resolves with its JSON reply (null for commands that return nothing);
 * rejects with an Error whose message is exactly the command's error text.
 */
export async function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await shell().invoke(cmd, args)) as T;
  } catch (error) {
    throw new Error(errorText(error));
  }
}

/**
 * Listens to one named event. Returns at once an operation that ends the subscription; a subscription
 * that completes after it was ended is ended at once, and no payload reaches the handler afterwards.
 */
export function listenEvent<P = unknown>(event: string, handler: (payload: P) => void): Unlisten {
  let ended = false;
  let unlisten: Unlisten | null = null;
  const guarded = (payload: unknown) => {
    if (!ended) handler(payload as P);
  };
  Promise.resolve()
    .then(() => shell().listen(event, guarded))
    .then(
      (u) => {
        if (ended) u();
        else unlisten = u;
      },
      () => {
        // No bridge: nothing to deliver, nothing to end.
      },
    );
  return () => {
    ended = true;
    if (unlisten) {
      const u = unlisten;
      unlisten = null;
      u();
    }
  };
}

/** One wrapper per back-end command, sending the command's exact name and argument object. */
export const commandApi = {
  getIdentity: () => invokeCommand<IdentityView>("get_identity", {}),
  getSettings: () => invokeCommand<SettingsView>("get_settings", {}),
  setSettings: (patch: SettingsPatch) => invokeCommand<SettingsView>("set_settings", { patch }),
  listFavorites: () => invokeCommand<Favorite[]>("list_favorites", {}),
  addFavorite: (name: string, code: string) => invokeCommand<Favorite>("add_favorite", { args: { name, code } }),
  removeFavorite: (id: string) => invokeCommand<Favorite[]>("remove_favorite", { args: { id } }),
  renameFavorite: (id: string, name: string) => invokeCommand<Favorite>("rename_favorite", { args: { id, name } }),

  accountState: () => invokeCommand<AccountStateView>("account_state", {}),
  accountRegister: (username: string, password: string) =>
    invokeCommand<AccountStateView>("account_register", { args: { username, password } }),
  accountLogin: (username: string, password: string) =>
    invokeCommand<AccountStateView>("account_login", { args: { username, password } }),
  accountUnlock: (password: string) => invokeCommand<AccountStateView>("account_unlock", { args: { password } }),
  accountLogout: () => invokeCommand<AccountStateView>("account_logout", {}),

  computersList: () => invokeCommand<ComputersView>("computers_list", {}),
  computerAdd: (name: string, code: string) => invokeCommand<ComputersView>("computer_add", { args: { name, code } }),
  computerAddThis: () => invokeCommand<ComputersView>("computer_add_this", {}),
  computerRemove: (id: string) => invokeCommand<ComputersView>("computer_remove", { args: { id } }),
  computerRename: (id: string, name: string) =>
    invokeCommand<ComputersView>("computer_rename", { args: { id, name } }),
  computersSync: () => invokeCommand<ComputersView>("computers_sync", {}),
  computersPresence: () => invokeCommand<PresenceView>("computers_presence", {}),

  engineStart: () => invokeCommand<EngineStatusReply>("engine_start", {}),
  engineStatus: () => invokeCommand<EngineStatusReply>("engine_status", {}),
  hostStart: () => invokeCommand<null>("host_start", {}),
  hostStop: () => invokeCommand<null>("host_stop", {}),
  controllerStart: () => invokeCommand<null>("controller_start", {}),
  controllerStop: () => invokeCommand<null>("controller_stop", {}),
  connect: (code: string) => invokeCommand<null>("connect", { args: { code } }),
  cancelConnect: () => invokeCommand<null>("cancel_connect", {}),
  disconnect: () => invokeCommand<null>("disconnect", {}),
  consentAccept: () => invokeCommand<null>("consent_accept", {}),
  consentReject: () => invokeCommand<null>("consent_reject", {}),
  setQuality: (preset: string) => invokeCommand<null>("set_quality", { args: { preset } }),
  selectMonitor: (monitorId: string) => invokeCommand<null>("select_monitor", { args: { monitor_id: monitorId } }),
  listMonitors: () => invokeCommand<ListMonitorsReply>("list_monitors", {}),
  viewerSetScale: (scale: string) => invokeCommand<null>("viewer_set_scale", { scale }),
  viewerToggleFullscreen: () => invokeCommand<null>("viewer_toggle_fullscreen", {}),

  agentStatus: () => invokeCommand<AgentStatus>("agent_status", {}),
  agentConfigure: (fields: AgentConfigureFields) => invokeCommand<AgentStatus>("agent_configure", { args: fields }),
  agentSend: (text: string) => invokeCommand<null>("agent_send", { args: { text } }),
  agentReset: () => invokeCommand<null>("agent_reset", {}),

  chatSend: (code: string, text: string, agent = false) =>
    invokeCommand<null>("chat_send", { args: { code, text, agent } }),
  chatHistory: (code: string) => invokeCommand<ChatLine[]>("chat_history", { code }),
  pairingsList: () => invokeCommand<Pairing[]>("pairings_list", {}),
  pairingRemove: (code: string) => invokeCommand<null>("pairing_remove", { code }),
};

export type CommandApi = typeof commandApi;
