// A scripted stand-in for the shell's bridge: records every invocation, answers from per-command
// handlers, and delivers events to the page's listeners.
import type { ShellIpc } from "../src/bridge";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** A handler returns the reply (or a promise of it); throwing or rejecting fails the call with that text. */
export type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeBridge {
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  /** Listen calls whose registration is held back until `releaseListens`. */
  private heldListens: Array<() => void> | null = null;

  constructor(handlers: Record<string, Handler> = {}) {
    for (const [cmd, h] of Object.entries(handlers)) this.handlers.set(cmd, h);
    const ipc: ShellIpc = {
      invoke: (cmd, args) => {
        this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        const handler = this.handlers.get(cmd);
        if (!handler) return Promise.reject(new Error(`Command ${cmd} not found`));
        try {
          return Promise.resolve(handler(args)).then((reply) => (reply === undefined ? null : reply));
        } catch (error) {
          return Promise.reject(error);
        }
      },
      listen: (event, handler) => {
        const register = () => {
          let set = this.listeners.get(event);
          if (!set) this.listeners.set(event, (set = new Set()));
          set.add(handler);
        };
        const unlisten = () => {
          this.listeners.get(event)?.delete(handler);
        };
        if (this.heldListens) {
          return new Promise((resolve) => {
            this.heldListens!.push(() => {
              register();
              resolve(unlisten);
            });
          });
        }
        register();
        return Promise.resolve(unlisten);
      },
    };
    window.__ORVELLO_IPC__ = ipc;
  }

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** A command that answers with this value every time. */
  reply(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  /** A command that fails with this text every time. */
  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw new Error(text);
    });
  }

  emit(event: string, payload: unknown): void {
    for (const l of [...(this.listeners.get(event) ?? [])]) l(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  holdListens(): void {
    this.heldListens = [];
  }

  releaseListens(): void {
    const held = this.heldListens ?? [];
    this.heldListens = null;
    for (const r of held) r();
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  clearCalls(): void {
    this.calls.length = 0;
  }
}

/** Lets every pending promise callback run (also under fake timers). */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export { IDENTITY, SETTINGS, monitor, status } from "./fixtures";
