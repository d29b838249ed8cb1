// The assistant model: the conversation log from assistant:// events and the 2000 ms status poll.
import { commandApi, errorText } from "../bridge";
import type { AgentConfigureFields, AgentStatus } from "../types";
import { Lifetime } from "./lifetime";
import { Observable, asRecord, asText } from "./observable";

export const AGENT_POLL_MS = 2000;

export type AssistantMessage =
  | { id: number; kind: "user"; content: string }
  | { id: number; kind: "assistant"; content: string }
  /** `ok` is false for a call that did not do its work (the back end says so; older ones do not). */
  | { id: number; kind: "tool"; name: string; summary: string; ok: boolean }
  | { id: number; kind: "error"; message: string };

export interface AssistantViewState {
  messages: AssistantMessage[];
  status: AgentStatus | null;
}

/** Busy is the status's flag; with no status known the assistant is idle and not configured. */
export function assistantBusy(s: AssistantViewState): boolean {
  return s.status ? s.status.busy === true : false;
}

export function assistantConfigured(s: AssistantViewState): boolean {
  return s.status ? s.status.configured === true : false;
}

export const ASSISTANT_EVENTS = ["assistant://message", "assistant://tool", "assistant://error", "assistant://busy"] as const;

type Distribute<T> = T extends unknown ? Omit<T, "id"> : never;

export class AssistantModel extends Observable<AssistantViewState> {
  private alive = false;
  private nextId = 1;
  private readonly lifetime = new Lifetime();
  private polling = false;

  constructor() {
    super({ messages: [], status: null });
  }

  start(): void {
    if (this.alive) return;
    this.alive = true;
    void this.poll();
    for (const name of ASSISTANT_EVENTS) this.lifetime.listen(name, (payload) => this.onEvent(name, payload));
    this.lifetime.every(AGENT_POLL_MS, () => void this.poll());
  }

  stop(): void {
    this.alive = false;
    this.lifetime.end();
  }

  private append(message: Distribute<AssistantMessage>): void {
    const entry = { ...message, id: this.nextId++ } as AssistantMessage;
    this.update({ messages: [...this.state.messages, entry] });
  }

  private onEvent(name: string, payload: unknown): void {
    if (!this.alive) return;
    const p = asRecord(payload);
    switch (name) {
      case "assistant://message":
        this.append({ kind: p.role === "user" ? "user" : "assistant", content: asText(p.content) });
        break;
      case "assistant://tool":
        this.append({ kind: "tool", name: asText(p.name), summary: asText(p.summary), ok: p.ok !== false });
        break;
      case "assistant://error":
        this.append({ kind: "error", message: asText(p.message) });
        break;
      case "assistant://busy":
        if (this.state.status) this.update({ status: { ...this.state.status, busy: p.on === true } });
        break;
    }
  }

  /** One agent_status read: success replaces the status, failure clears it. */
  async poll(): Promise<void> {
    if (this.polling) return;
    this.polling = true;
    try {
      await this.readStatus();
    } finally {
      this.polling = false;
    }
  }

  private async readStatus(): Promise<void> {
    try {
      const status = await commandApi.agentStatus();
      if (this.alive) this.update({ status });
    } catch {
      if (this.alive) this.update({ status: null });
    }
  }

  /** Hands a text to the assistant; the log gets it when the back end echoes it. Yields the failure text. */
  async send(text: string): Promise<string | null> {
    try {
      await commandApi.agentSend(text);
      return null;
    } catch (error) {
      return errorText(error);
    }
  }

  async configure(fields: AgentConfigureFields): Promise<string | null> {
    try {
      await commandApi.agentConfigure(fields);
    } catch (error) {
      return errorText(error);
    }
    await this.readStatus();
    return null;
  }

  async reset(): Promise<string | null> {
    try {
      await commandApi.agentReset();
    } catch (error) {
      return errorText(error);
    }
    if (this.alive) this.update({ messages: [] });
    return null;
  }
}
