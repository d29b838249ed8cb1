import { listenEvent, type Unlisten } from "../bridge";

/** What a model holds while it runs: its event subscriptions and its timers, all ended together. */
export class Lifetime {
  private unlisten: Unlisten[] = [];
  private timers: ReturnType<typeof setInterval>[] = [];

  listen(event: string, handler: (payload: unknown) => void): void {
    this.unlisten.push(listenEvent(event, handler));
  }

  every(ms: number, tick: () => void): void {
    this.timers.push(setInterval(tick, ms));
  }

  end(): void {
    for (const u of this.unlisten) u();
    for (const t of this.timers) clearInterval(t);
    this.unlisten = [];
    this.timers = [];
  }
}
