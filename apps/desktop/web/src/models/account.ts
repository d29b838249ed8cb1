// The account model: the account state, the saved computers and their presence.
import { commandApi, errorText } from "../bridge";
import type { AccountStateView, ComputerView } from "../types";
import { Observable, asRecord, asText } from "./observable";

export const PRESENCE_POLL_MS = 30_000;
/** How often the computer list is taken up from the account while signed in: another machine's
 *  change shows here within this time. */
export const SYNC_POLL_MS = 30_000;

export interface AccountViewState {
  status: string;
  username: string | null;
  expiresMs: number | null;
  loaded: boolean;
  computers: ComputerView[];
  serverVersion: number;
  online: string[];
  /** The last presence read failed: nobody's presence is known until one succeeds. */
  presenceFailed: boolean;
  busy: boolean;
  error: string | null;
}

export function initialAccountState(): AccountViewState {
  return {
    status: "logged_out",
    username: null,
    expiresMs: null,
    loaded: false,
    computers: [],
    serverVersion: 0,
    online: [],
    presenceFailed: false,
    busy: false,
    error: null,
  };
}

const FRIENDLY: ReadonlyArray<[string[], string]> = [
  [["username_taken"], "That username is already taken — try another."],
  [["invalid_credentials"], "Wrong username or password."],
  [["rate_limited"], "Too many attempts — wait a minute and try again."],
  [["network error", "could not reach"], "Could not reach the account service."],
  [
    ["credential manager:"],
    "The system keyring could not keep the sign-in, so it was not saved on this machine. Start a Secret Service keyring (for example gnome-keyring) and sign in again.",
  ],
];

/** True for an account error that says the service could not be reached. */
export function isUnreachableAccountError(text: string): boolean {
  const lower = text.toLowerCase();
  return lower.includes("network error") || lower.includes("could not reach");
}

/** The account screens' text for an account error; unknown texts are shown as received. */
export function friendlyAccountError(text: string): string {
  const lower = text.toLowerCase();
  for (const [markers, shown] of FRIENDLY) {
    if (markers.some((m) => lower.includes(m))) return shown;
  }
  return text;
}

export class AccountModel extends Observable<AccountViewState> {
  private alive = false;
  private presenceKey = "";
  private presenceGeneration = 0;
  private presenceTimer: ReturnType<typeof setInterval> | null = null;
  private syncKey = "";
  private syncGeneration = 0;
  private syncTimer: ReturnType<typeof setInterval> | null = null;
  private syncing = false;

  constructor() {
    super(initialAccountState());
  }

  start(): void {
    if (this.alive) return;
    this.alive = true;
    void this.startUp();
  }

  stop(): void {
    this.alive = false;
    this.stopPresence();
    this.presenceKey = "";
    this.stopSync();
    this.syncKey = "";
  }

  private async startUp(): Promise<void> {
    await this.refresh();
    // A still valid stored session: show its computers right away rather than after the next operation.
    if (this.alive && this.state.status === "logged_in") await this.refreshComputers();
  }

  protected update(patch: Partial<AccountViewState>): void {
    if (!this.alive) return;
    super.update(patch);
    this.syncPresence();
    this.syncRoster();
  }

  async refresh(): Promise<void> {
    let reply: AccountStateView;
    try {
      reply = await commandApi.accountState();
    } catch (error) {
      this.update({ error: errorText(error) });
      return;
    }
    const r = asRecord(reply);
    const status = asText(r.status);
    const username = r.username === null || r.username === undefined ? null : asText(r.username);
    if (status === "logged_in") {
      const expires = typeof r.expires_ms === "number" ? r.expires_ms : null;
      this.update({ status, username, expiresMs: expires, loaded: true, error: null });
    } else {
      this.update({ status, username, expiresMs: null, loaded: true, computers: [], serverVersion: 0, online: [] });
    }
  }

  private takeComputers(reply: unknown): void {
    const view = asRecord(reply);
    this.update({
      computers: Array.isArray(view.computers) ? (view.computers as ComputerView[]) : [],
      serverVersion: typeof view.server_version === "number" ? view.server_version : 0,
    });
  }

  /** Reads the session's computer list again (after a saved machine changed). */
  async refreshComputers(): Promise<void> {
    try {
      this.takeComputers(await commandApi.computersList());
    } catch {
      // Not signed in, or the list cannot be read: the rail keeps what it has.
    }
  }

  /** One account operation: busy while it runs; on success the state and computers are read again. */
  async runAccountOperation(operation: () => Promise<unknown>): Promise<string | null> {
    this.update({ busy: true, error: null });
    try {
      await operation();
    } catch (error) {
      const text = errorText(error);
      this.update({ error: text, busy: false });
      return text;
    }
    await this.refresh();
    await this.refreshComputers();
    this.update({ busy: false });
    return null;
  }

  register(username: string, password: string) {
    return this.runAccountOperation(() => commandApi.accountRegister(username, password));
  }
  login(username: string, password: string) {
    return this.runAccountOperation(() => commandApi.accountLogin(username, password));
  }
  unlock(password: string) {
    return this.runAccountOperation(() => commandApi.accountUnlock(password));
  }
  async logout(): Promise<void> {
    await this.runAccountOperation(() => commandApi.accountLogout());
  }
  addComputer(name: string, code: string) {
    return this.runAccountOperation(() => commandApi.computerAdd(name, code));
  }
  addThisComputer() {
    return this.runAccountOperation(() => commandApi.computerAddThis());
  }
  removeComputer(id: string) {
    return this.runAccountOperation(() => commandApi.computerRemove(id));
  }
  renameComputer(id: string, name: string) {
    return this.runAccountOperation(() => commandApi.computerRename(id, name));
  }

  clearError(): void {
    this.update({ error: null });
  }

  /** The presence poll runs while signed in with computers; it restarts when either changes. */
  private syncPresence(): void {
    const key = `${this.state.status}|${this.state.computers.length}`;
    if (key === this.presenceKey) return;
    this.presenceKey = key;
    this.stopPresence();
    if (this.state.status !== "logged_in" || this.state.computers.length === 0) return;
    const generation = this.presenceGeneration;
    const tick = async () => {
      try {
        const reply = asRecord(await commandApi.computersPresence());
        if (generation !== this.presenceGeneration || !this.alive) return;
        this.update({ online: Array.isArray(reply.online) ? reply.online.map(asText) : [], presenceFailed: false });
      } catch {
        // The last answer may no longer hold (the service is out of reach, say): presence is unknown.
        if (generation !== this.presenceGeneration || !this.alive) return;
        this.update({ online: [], presenceFailed: true });
      }
    };
    void tick();
    this.presenceTimer = setInterval(() => void tick(), PRESENCE_POLL_MS);
  }

  /** While signed in the list is taken up from the account now and then, so that a machine added,
   *  renamed or removed on another of the account's machines shows here too. It restarts at each
   *  sign-in; a reply that arrives after its poll stopped is dropped. */
  private syncRoster(): void {
    const key = this.state.status === "logged_in" ? `in|${this.state.username ?? ""}` : "";
    if (key === this.syncKey) return;
    this.syncKey = key;
    this.stopSync();
    if (key === "") return;
    const generation = this.syncGeneration;
    const tick = async () => {
      if (this.syncing || this.state.busy) return;  // an account operation reads the list itself
      this.syncing = true;
      try {
        const reply = await commandApi.computersSync();
        if (generation === this.syncGeneration && this.alive) this.takeComputers(reply);
      } catch {
        // The service may be out of reach for a while: the list stays as it is until the next round.
      } finally {
        this.syncing = false;
      }
    };
    this.syncTimer = setInterval(() => void tick(), SYNC_POLL_MS);
  }

  private stopSync(): void {
    this.syncGeneration += 1;
    if (this.syncTimer !== null) clearInterval(this.syncTimer);
    this.syncTimer = null;
  }

  private stopPresence(): void {
    this.presenceGeneration += 1;
    if (this.presenceTimer !== null) clearInterval(this.presenceTimer);
    this.presenceTimer = null;
  }
}
