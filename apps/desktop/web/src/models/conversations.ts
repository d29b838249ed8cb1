// The machines this one has chatted with, saved or not: a line from a paired machine that is in no
// saved list must still be found, read and answered. The back end keeps one history per machine; the
// paired machines are those whose lines can come through the inbox, so at start the model reads the
// pairings and keeps those whose history holds a line, and then adds every machine a line arrives from.
import { commandApi } from "../bridge";
import { isConnectionCode } from "../logic/text";
import { Lifetime } from "./lifetime";
import { Observable, asRecord, asText } from "./observable";

export interface ConversationsState {
  /** Connection codes, in the order they became known. */
  codes: string[];
}

export class ConversationsModel extends Observable<ConversationsState> {
  private readonly lifetime = new Lifetime();
  private alive = false;

  constructor() {
    super({ codes: [] });
  }

  start(): void {
    if (this.alive) return;
    this.alive = true;
    this.lifetime.listen("engine://chat", (payload) => {
      if (this.alive) this.note(asText(asRecord(payload).peer));
    });
    void this.load();
  }

  stop(): void {
    this.alive = false;
    this.lifetime.end();
  }

  /** A machine a line went to or came from. Only a connection code names a conversation. */
  note(code: string): void {
    if (!isConnectionCode(code) || this.state.codes.includes(code)) return;
    this.update({ codes: [...this.state.codes, code] });
  }

  /** The paired machines whose history holds a line. Failures leave the list as it is. */
  private async load(): Promise<void> {
    let pairings: unknown;
    try {
      pairings = await commandApi.pairingsList();
    } catch {
      return;
    }
    const codes = (Array.isArray(pairings) ? pairings : []).map((p) => asText(asRecord(p).code)).filter(isConnectionCode);
    const held = await Promise.all(
      codes.map(async (code) => {
        try {
          const lines = await commandApi.chatHistory(code);
          return Array.isArray(lines) && lines.length > 0;
        } catch {
          return false;
        }
      }),
    );
    if (!this.alive) return;
    codes.forEach((code, i) => {
      if (held[i]) this.note(code);
    });
  }
}
