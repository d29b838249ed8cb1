// The chat model for the selected machine: its history and the lines that arrive while it is shown.
import { commandApi, listenEvent, type Unlisten } from "../bridge";
import type { ChatLine } from "../types";
import { Observable, asRecord, asText } from "./observable";

export interface ChatViewState {
  code: string | null;
  lines: ChatLine[];
  sending: boolean;
}

/** A chat line is one line by its sender, id and time stamp together; equal bodies are separate lines. */
export function sameLine(a: ChatLine, b: ChatLine): boolean {
  return a.sender === b.sender && a.id === b.id && a.ts_ms === b.ts_ms;
}

function toLine(value: unknown): ChatLine | null {
  const r = asRecord(value);
  if (typeof r.id !== "number" || typeof r.ts_ms !== "number") return null;
  return { id: r.id, ts_ms: r.ts_ms, sender: asText(r.sender), body: asText(r.body) };
}

export class ChatModel extends Observable<ChatViewState> {
  private unlisten: Unlisten | null = null;
  private generation = 0;
  private lastLocalId = 0;
  private readonly now: () => number;

  constructor(now: () => number = Date.now) {
    super({ code: null, lines: [], sending: false });
    this.now = now;
  }

  /** Serves another machine's code (or none): reads its history and listens for its lines. */
  setCode(code: string | null): void {
    if (code === this.state.code && (code === null || this.unlisten)) return;
    this.end();
    this.update({ code, lines: [] });
    void this.refresh();
    if (code !== null) {
      const generation = this.generation;
      this.unlisten = listenEvent("engine://chat", (payload) => {
        if (generation === this.generation) this.onChat(payload);
      });
    }
  }

  stop(): void {
    this.end();
  }

  private end(): void {
    this.generation += 1;
    if (this.unlisten) this.unlisten();
    this.unlisten = null;
  }

  private append(line: ChatLine): void {
    if (this.state.lines.some((l) => sameLine(l, line))) return;
    this.update({ lines: [...this.state.lines, line] });
  }

  private onChat(payload: unknown): void {
    const p = asRecord(payload);
    const code = this.state.code;
    if (code === null || p.peer !== code) return;
    const line = toLine({ ...p, sender: `peer-${asText(p.sender)}` });
    if (line) this.append(line);
  }

  /** Reads the history again. Lines that arrived while the read was under way are kept. */
  async refresh(): Promise<void> {
    const code = this.state.code;
    const generation = this.generation;
    if (code === null) {
      this.update({ lines: [] });
      return;
    }
    let history: ChatLine[] = [];
    try {
      const reply = await commandApi.chatHistory(code);
      history = Array.isArray(reply) ? reply.map(toLine).filter((l): l is ChatLine => l !== null) : [];
    } catch {
      history = [];
    }
    if (generation !== this.generation || code !== this.state.code) return;
    const arrived = this.state.lines.filter((l) => !history.some((h) => sameLine(h, l)));
    this.update({ lines: [...history, ...arrived] });
  }

  /** Sends a line to the selected machine; a failure is passed on to the caller. */
  async send(text: string): Promise<void> {
    const body = text.trim();
    const code = this.state.code;
    if (body === "" || code === null || this.state.sending) return;
    const generation = this.generation;
    this.update({ sending: true });
    try {
      await commandApi.chatSend(code, body, false);
      if (generation === this.generation) {
        // The line's own identity: two sends in the same millisecond are still two lines.
        const ts = this.now();
        const id = Math.max(ts, this.lastLocalId + 1);
        this.lastLocalId = id;
        this.append({ id, ts_ms: ts, sender: "user", body });
      }
    } finally {
      this.update({ sending: false });
    }
  }
}
