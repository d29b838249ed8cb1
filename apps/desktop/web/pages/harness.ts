// Drives the built front end in Debian's Chromium. Every request goes through a route: the app's own
// files are answered from the build folder and anything else is aborted, so no test reaches the network.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = path.resolve(here, "..");
export const DIST_DIR = process.env.ORVELLO_WEB_DIST_DIR || path.join(WEB_DIR, "dist");
export const SHOTS_DIR = process.env.ORVELLO_WEB_SHOTS_DIR || path.join(WEB_DIR, "test-results");
export const ORIGIN = "http://orvello.invalid";

const CHROMIUM = process.env.ORVELLO_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-default-apps",
  "--disable-extensions",
  "--no-default-browser-check",
];

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export async function launch(): Promise<Browser> {
  if (!existsSync(path.join(DIST_DIR, "index.html"))) {
    throw new Error(`no built front end in ${DIST_DIR}: run "npm run build" first`);
  }
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: install Debian's chromium package`);
  return chromium.launch({ executablePath: CHROMIUM, headless: true, chromiumSandbox: false, args: CHROMIUM_ARGS });
}

export type Replies = Record<string, { ok: unknown } | { err: string }>;

export interface ShellCall {
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * Installed before the page's own scripts: the bridge global in the shape the desktop shell provides
 * (invoke, listen, dispatch), answering from a reply table that the test can change at any time.
 */
function installFakeShell(initial: Replies) {
  type Handler = (payload: unknown) => void;
  const replies: Replies = { ...initial };
  const calls: ShellCall[] = [];
  const listeners = new Map<string, Set<Handler>>();
  const ipc = Object.freeze({
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const r = replies[cmd];
      if (!r) return Promise.reject(new Error(`Command ${cmd} not found`));
      if ("err" in r) return Promise.reject(new Error(r.err));
      return Promise.resolve(JSON.parse(JSON.stringify(r.ok ?? null)));
    },
    listen(event: string, handler: Handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(handler);
      });
    },
    dispatch(event: string, payloadJson: string) {
      for (const h of [...(listeners.get(event) ?? [])]) h(JSON.parse(payloadJson));
    },
  });
  Object.defineProperty(window, "__ORVELLO_IPC__", { value: ipc, writable: false, configurable: false });
  Object.defineProperty(window, "__TEST_SHELL__", {
    value: {
      calls,
      set(cmd: string, reply: { ok: unknown } | { err: string }) {
        replies[cmd] = reply;
      },
      listenerCount(event: string) {
        return listeners.get(event)?.size ?? 0;
      },
    },
  });
}

export class AppPage {
  constructor(
    readonly context: BrowserContext,
    readonly page: Page,
    readonly blocked: string[],
  ) {}

  static async open(browser: Browser, replies: Replies, size = { width: 1180, height: 800 }): Promise<AppPage> {
    const context = await browser.newContext({ viewport: size, serviceWorkers: "block" });
    const blocked: string[] = [];
    await context.route("**/*", async (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== ORIGIN) {
        blocked.push(url.href);
        return route.abort();
      }
      const rel = url.pathname === "/" ? "/index.html" : url.pathname;
      const file = path.join(DIST_DIR, path.normalize(rel));
      if (!file.startsWith(DIST_DIR) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
      return route.fulfill({
        status: 200,
        contentType: TYPES[path.extname(file)] ?? "application/octet-stream",
        body: readFileSync(file),
      });
    });
    context.setDefaultTimeout(20_000);
    const page = await context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.addInitScript(installFakeShell, replies);
    await page.goto(`${ORIGIN}/index.html`);
    const app = new AppPage(context, page, blocked);
    app.pageErrors = errors;
    return app;
  }

  pageErrors: string[] = [];

  async close(): Promise<void> {
    await this.context.close();
  }

  calls(): Promise<ShellCall[]> {
    return this.page.evaluate(() => (window as unknown as { __TEST_SHELL__: { calls: ShellCall[] } }).__TEST_SHELL__.calls);
  }

  /** The commands the page sent, leaving out the polls. */
  async commands(): Promise<ShellCall[]> {
    const polls = new Set(["engine_status", "agent_status", "computers_presence", "computers_sync"]);
    return (await this.calls()).filter((c) => !polls.has(c.cmd));
  }

  async set(cmd: string, reply: { ok: unknown } | { err: string }): Promise<void> {
    await this.page.evaluate(
      ([c, r]) => (window as unknown as { __TEST_SHELL__: { set: (c: string, r: unknown) => void } }).__TEST_SHELL__.set(c as string, r),
      [cmd, reply] as const,
    );
  }

  /** Pushes an event the way the shell does: the name and the payload as JSON text. */
  async emit(event: string, payload: unknown): Promise<void> {
    await this.page.evaluate(
      ([e, p]) => (window as unknown as { __ORVELLO_IPC__: { dispatch: (e: string, p: string) => void } }).__ORVELLO_IPC__.dispatch(e, p),
      [event, JSON.stringify(payload)] as const,
    );
  }

  async screenshot(name: string): Promise<string> {
    mkdirSync(SHOTS_DIR, { recursive: true });
    const file = path.join(SHOTS_DIR, name);
    await this.page.screenshot({ path: file });
    return file;
  }
}

export { SETTINGS, status } from "../test/fixtures";
import { SETTINGS } from "../test/fixtures";

export const AGENT_READY = { base_url: "https://api.example.test/v1", busy: false, configured: true, model: "deepseek-flash" };

/** A back end with this machine set up, two saved machines, no account and the engine not started. */
export function baseReplies(over: Replies = {}): Replies {
  return {
    get_identity: { ok: { device_id: SETTINGS.device_id, device_name: "Office PC", connection_code: SETTINGS.device_id } },
    get_settings: { ok: SETTINGS },
    list_favorites: {
      ok: [
        { id: "f1", name: "Mom's PC", code: "a1b2c3d4e5f60718" },
        { id: "f2", name: "Workshop laptop with a very long name indeed", code: "99aa88bb77cc66dd" },
      ],
    },
    account_state: { ok: { status: "logged_out", username: null, expires_ms: null } },
    engine_status: { err: "engine not started (set the signaling URL and go online first)" },
    agent_status: { ok: AGENT_READY },
    chat_history: { ok: [] },
    ...over,
  };
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.width - 0.5 && b.x < a.x + a.width - 0.5 && a.y < b.y + b.height - 0.5 && b.y < a.y + a.height - 0.5;
}
