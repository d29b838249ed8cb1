import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { AGENT_READY, AppPage, SETTINGS, baseReplies, overlaps, status, type Box } from "./harness";

let browser: Browser;
let app: AppPage | null = null;

beforeAll(async () => {
  const { launch } = await import("./harness");
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  if (app) {
    // Nothing the page did may have left this machine's routes, and no script may have failed.
    expect(app.blocked).toEqual([]);
    expect(app.pageErrors).toEqual([]);
    await app.close();
  }
  app = null;
});

async function open(replies = baseReplies(), size?: { width: number; height: number }) {
  app = await AppPage.open(browser, replies, size);
  return app;
}

const byRole = (page: Page, role: Parameters<Page["getByRole"]>[0], name: string) => page.getByRole(role, { name, exact: true });

async function box(page: Page, selector: string): Promise<Box> {
  const b = await page.locator(selector).first().boundingBox();
  if (!b) throw new Error(`${selector} is not shown`);
  return b;
}

/**
 * Nothing sticks out sideways: no element leaves the window or the column (header, rail, centre,
 * assistant, overlay) that holds it, and the page itself does not scroll sideways.
 */
async function expectNoSidewaysOverflow(page: Page) {
  const report = await page.evaluate(() => {
    const width = window.innerWidth;
    const out: string[] = [];
    const name = (el: Element) => `${el.tagName.toLowerCase()}.${String(el.className).replace(/ /g, ".")} "${(el.textContent ?? "").slice(0, 30)}"`;
    for (const el of Array.from(document.querySelectorAll("body *"))) {
      if (el.closest(".sr-only")) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.left < -0.5 || r.right > width + 0.5) out.push(`${name(el)} leaves the window: ${r.left}..${r.right}`);
      const column = el.parentElement?.closest(".app-head, .rail, .center, .assistant, .diag, .banner");
      if (!column) continue;
      const c = column.getBoundingClientRect();
      if (r.left < c.left - 0.5 || r.right > c.right + 0.5) out.push(`${name(el)} leaves ${name(column)}: ${r.left}..${r.right} in ${c.left}..${c.right}`);
    }
    return { scroll: document.documentElement.scrollWidth, width, out };
  });
  expect(report.out).toEqual([]);
  expect(report.scroll).toBeLessThanOrEqual(report.width);
}

/** Header items, banners and the three columns never cover one another. */
async function expectNoOverlap(page: Page, selectors: string[]) {
  const boxes = await Promise.all(selectors.map((s) => box(page, s)));
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      expect(overlaps(boxes[i], boxes[j]), `${selectors[i]} overlaps ${selectors[j]}`).toBe(false);
    }
  }
  const heads = await page.locator(".app-head .head-row > *").all();
  const headBoxes = (await Promise.all(heads.map((h) => h.boundingBox()))).filter((b): b is Box => b !== null);
  for (let i = 0; i < headBoxes.length; i++) {
    for (let j = i + 1; j < headBoxes.length; j++) expect(overlaps(headBoxes[i], headBoxes[j])).toBe(false);
  }
}

/** Waits longer than a notice's room waits for a resting pointer. */
const STEADY_WAIT_MS = 2000;

interface Place {
  id: number;
  what: string;
  notice: boolean;
  box: [number, number, number, number];
}

/**
 * Where every element of the window lies but the card's and the state chips' (which take their
 * words' width); each element keeps its id from one call to the next.
 */
async function places(page: Page): Promise<Place[]> {
  return page.evaluate(() => {
    const w = window as unknown as { __placeIds?: WeakMap<Element, number>; __placeNext?: number };
    const ids = (w.__placeIds ??= new WeakMap());
    return [...document.querySelectorAll(".app *")]
      .filter((e) => !e.closest(".consent-slot, .chip") && e.getClientRects().length > 0)
      .map((e) => {
        if (!ids.has(e)) ids.set(e, (w.__placeNext = (w.__placeNext ?? 0) + 1));
        const r = e.getBoundingClientRect();
        return {
          id: ids.get(e)!,
          what: `${e.tagName.toLowerCase()}.${String(e.className).split(" ")[0]} "${(e.textContent ?? "").slice(0, 30)}"`,
          notice: e.closest(".steady") !== null && e.closest(".steady > div") !== null,
          box: [r.left, r.top, r.width, r.height] as [number, number, number, number],
        };
      });
  });
}

/**
 * What moved by more than a pixel between two `places`, or went away (a notice that went from its
 * block of notices excepted, since its room stays); what came, or grew, is judged by what it moved.
 */
function movedSince(before: Place[], after: Place[]): string[] {
  const now = new Map(after.map((p) => [p.id, p]));
  const out: string[] = [];
  for (const p of before) {
    const q = now.get(p.id);
    if (!q) {
      if (!p.notice) out.push(`${p.what} at ${p.box.join(",")} is gone`);
    } else if (Math.abs(q.box[0] - p.box[0]) > 1 || Math.abs(q.box[1] - p.box[1]) > 1) {
      out.push(`${p.what} at ${p.box.join(",")} is now at ${q.box.join(",")}`);
    }
  }
  return out;
}

/** The outcome notice of an attempt that timed out, shown above the centre column. */
async function endedNotice(a: AppPage) {
  await a.emit("engine://state", { machine: "controller", state: "Requesting", session_id: null });
  await a.emit("engine://session-ended", { cause: "Timeout", code: "timeout", message: "m", hint: null });
  await a.emit("engine://state", { machine: "controller", state: "Online", session_id: null });
  const shown = a.page.getByRole("status", { name: "Last attempt" });
  await shown.waitFor();
  return shown;
}

/** A status of a live session controlling Mom's PC. */
function liveStatus(picture_interrupted: boolean) {
  return status({
    host_state: "Online",
    controller_state: "Connected",
    session_id: "s1",
    viewer: { created: true, fullscreen: false, focused: false, scale: "fit", picture_interrupted },
    peer_monitors: [{ desktop_left: 0, desktop_top: 0, height_px: 1080, is_primary: true, label: "", monitor_id: "DP-1", width_px: 1920 }],
    active_monitor: "DP-1",
  });
}

/** A request comes from feedfacefeedface, a machine in no list, and the host is prompted. */
async function prompted(a: AppPage) {
  await a.set("engine_status", { ok: status({ host_state: "ConsentPrompted", controller_state: "Online" }) });
  await a.emit("engine://consent", { ai_session: false, controller_device_id: "feedfacefeedface", session_id: "s1" });
  await a.emit("engine://state", { machine: "host", state: "ConsentPrompted", session_id: null });
}

interface Point {
  x: number;
  y: number;
}

/** Draws the pointer for a screenshot (the browser's own shots show none). */
async function drawPointer(page: Page, { x, y }: Point) {
  await page.evaluate(({ x, y }) => {
    const dot = document.createElement("div");
    dot.style.cssText = `position:fixed;left:${x - 6}px;top:${y - 6}px;width:12px;height:12px;border-radius:6px;` +
      "background:#f0f;border:2px solid #fff;z-index:1000;pointer-events:none";
    document.body.appendChild(dot);
  }, { x, y });
}

describe("the front end in a browser", () => {
  it("starts on the account card, skips to the application and lays it out at 1180x800 and 900x600", async () => {
    const a = await open(baseReplies({ get_settings: { ok: { ...SETTINGS, skipped_onboarding: false } } }));
    const { page } = a;
    await byRole(page, "heading", "Orvello").waitFor();
    await expect(page.title()).resolves.toBe("Orvello");
    await a.screenshot("account-card-1180x800.png");

    await a.set("set_settings", { ok: SETTINGS });
    await byRole(page, "button", "Skip for now →").click();
    await byRole(page, "heading", "Orvello").waitFor();
    expect((await a.commands()).filter((c) => c.cmd === "set_settings")).toEqual([
      { cmd: "set_settings", args: { patch: { ...SETTINGS, skipped_onboarding: true } } },
    ]);

    // A lived-in window: the engine running, a session live, messages in both panels.
    await a.set("engine_status", {
      ok: status({
        host_state: "Online",
        controller_state: "Connected",
        session_id: "s1",
        viewer: { created: true, fullscreen: false, focused: false, scale: "fit" },
        peer_monitors: [
          { desktop_left: 0, desktop_top: 0, height_px: 1080, is_primary: true, label: "", monitor_id: "DP-1", width_px: 1920 },
          { desktop_left: 1920, desktop_top: 0, height_px: 1440, is_primary: false, label: "Dell U2720", monitor_id: "DP-2", width_px: 2560 },
        ],
        active_monitor: "DP-1",
      }),
    });
    await a.set("chat_history", {
      ok: [
        { id: 1, ts_ms: 1, sender: "user", body: "Hi Mom, I'll fix the printer now." },
        { id: 2, ts_ms: 2, sender: "peer-user", body: "Thank you! It says paper jam but there is no paper in it." },
        { id: 3, ts_ms: 3, sender: "peer-agent", body: "averyveryveryveryveryverylongwordwithoutanyspacesthatmustwrapinsidethebubble" },
      ],
    });
    await byRole(page, "button", "Mom's PC").click();
    await byRole(page, "region", "Session").waitFor();
    await a.emit("assistant://message", { kind: "message", role: "user", content: "Share this screen" });
    await a.emit("assistant://tool", { kind: "tool_call", name: "host_start", summary: "sharing started; the host role is going online and will accept requests" });
    await a.emit("assistant://message", { kind: "message", role: "assistant", content: "Done — this machine is shared.\nGive them code 0123456789abcdef." });
    await a.emit("engine://info", { message: "Streaming DP-1 at 1920x1080" });

    await expectNoOverlap(page, [".app-head", ".rail", ".center", ".assistant"]);
    await expectNoSidewaysOverflow(page);
    const [rail, center, assistant] = [await box(page, ".rail"), await box(page, ".center"), await box(page, ".assistant")];
    expect(Math.round(rail.width)).toBe(240);
    expect(Math.round(assistant.width)).toBe(340);
    expect(center.x).toBeGreaterThan(rail.x + rail.width);
    expect(assistant.x).toBeGreaterThan(center.x + center.width);
    expect(assistant.y + assistant.height).toBeLessThanOrEqual(800);
    await a.screenshot("app-1180x800.png");

    await page.setViewportSize({ width: 900, height: 600 });
    await expectNoOverlap(page, [".app-head", ".rail", ".center", ".assistant"]);
    await expectNoSidewaysOverflow(page);
    const [nRail, nCenter, nAssistant] = [await box(page, ".rail"), await box(page, ".center"), await box(page, ".assistant")];
    expect(Math.round(nRail.width)).toBe(200);
    expect(nAssistant.y).toBeGreaterThanOrEqual(Math.max(nRail.y + nRail.height, nCenter.y + nCenter.height) - 0.5);
    expect(Math.round(nAssistant.x)).toBe(Math.round(nRail.x));
    expect(Math.round(nAssistant.x + nAssistant.width)).toBe(Math.round(nCenter.x + nCenter.width));
    expect(nAssistant.height).toBeLessThanOrEqual(600 * 0.4 + 0.5);
    await a.screenshot("app-900x600.png");

    // The smallest window the application allows still keeps everything in place.
    await page.setViewportSize({ width: 760, height: 540 });
    await expectNoOverlap(page, [".app-head", ".rail", ".center", ".assistant"]);
    await expectNoSidewaysOverflow(page);
    // The machine list keeps room for its rows, and the assistant's log stays above its input.
    const [list, row] = [await box(page, ".rail-list"), await box(page, ".rail-row")];
    expect(list.height).toBeGreaterThanOrEqual(row.height);
    await expectNoOverlap(page, [".assistant-head", ".assistant-log", ".assistant-compose"]);
    await a.screenshot("app-760x540.png");
  });

  it("keeps a new user's window in order at 760x540: the key's setup, the assistant and the outcome in view", async () => {
    const noKey = { ...AGENT_READY, configured: false };
    const a = await open(baseReplies({ agent_status: { ok: noKey } }), { width: 760, height: 540 });
    const { page } = a;
    await byRole(page, "button", "Save key").waitFor();
    // The assistant's parts lie one below the other, and the page itself does not scroll.
    await expectNoOverlap(page, [".app-head", ".rail", ".center", ".assistant"]);
    await expectNoOverlap(page, [".assistant-head", ".assistant-setup", ".assistant-log", ".assistant-compose"]);
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    expect(height).toBeLessThanOrEqual(540);

    // The user typed a code at the form low in the column; the outcome above it is scrolled into view.
    await page.getByPlaceholder("Ask the host for their code").focus();
    await page.locator(".center").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    // The form goes while the request waits, and comes back (taking the focus) after the end is told.
    await a.emit("engine://state", { machine: "controller", state: "Requesting", session_id: null });
    await a.emit("engine://session-ended", { cause: "Timeout", code: "timeout", message: "m", hint: null });
    for (const state of ["Disconnected", "Registering", "Online"]) {
      await a.emit("engine://state", { machine: "controller", state, session_id: null });
    }
    const outcome = page.getByRole("status", { name: "Last attempt" });
    await outcome.waitFor();
    await expect.poll(async () => {
      const [shown, column] = [await outcome.boundingBox(), await box(page, ".center")];
      return shown !== null && shown.y >= column.y - 0.5 && shown.y + shown.height <= column.y + column.height + 0.5;
    }).toBe(true);
    await a.screenshot("app-760x540-new-user.png");
  });

  it("does not move the page under a click: a notice that goes leaves its room until the pointer is away", async () => {
    const a = await open(baseReplies({ engine_start: { ok: null }, controller_start: { ok: null } }), { width: 760, height: 540 });
    const { page } = a;
    const banner = page.getByText("The engine is not started yet", { exact: false });
    await banner.waitFor();
    const field = page.getByPlaceholder("Ask the host for their code");
    const connect = byRole(page, "region", "Control another machine").getByRole("button", { name: "Connect" });
    const top = async () => (await field.boundingBox())!.y;

    // Connect starts the engine; its banner goes with the next status poll, a second later, while the
    // pointer still rests on Connect.
    await field.fill("a1b2c3d4e5f60718");
    await connect.click();
    await expect.poll(async () => (await a.commands()).map((c) => c.cmd)).toContain("controller_start");
    const before = await top();
    const workspace = async () => (await box(page, ".workspace")).y;
    const columnsAt = await workspace();
    await a.set("engine_status", { ok: status() });
    await banner.waitFor({ state: "detached" });
    // However long the pointer rests on Connect, the form stays where it was clicked.
    await page.waitForTimeout(2000);
    expect(await top()).toBe(before);
    expect(await workspace()).toBe(columnsAt);
    await a.screenshot("steady-after-engine-start-760x540.png");
    // A new notice takes the room that was left.
    await a.emit("engine://error", { code: "send_failed", message: "quality change failed: no transport", hint: null });
    await page.getByText("quality change failed: no transport").waitFor();
    expect(await top()).toBe(before);
    // A taller one is drawn over the columns rather than pushing them down.
    await a.emit("engine://info", { message: "A notice of many words. ".repeat(40) });
    await page.getByText("A notice of many words.", { exact: false }).waitFor();
    await a.screenshot("steady-notice-over-columns-760x540.png");
    expect(await top()).toBe(before);
    expect(await workspace()).toBe(columnsAt);

    // Once the pointer is away (over the header), or rests on nothing that takes a click, the room goes.
    await a.emit("engine://info", { message: "shared monitor set to DP-1" });
    await byRole(page, "button", "Dismiss error").click();
    await page.mouse.move(20, 10);
    await expect.poll(workspace).toBeLessThan(columnsAt - 20);
    await a.emit("engine://error", { code: "send_failed", message: "monitor select failed: no transport", hint: null });
    const grown = await workspace();
    await byRole(page, "button", "Dismiss error").click();
    await page.waitForTimeout(300);
    expect(await workspace()).toBe(grown);
    const heading = await box(page, ".machine-heading");
    await page.mouse.move(heading.x + 5, heading.y + heading.height / 2);
    await expect.poll(workspace, { timeout: 5000 }).toBeLessThan(grown - 20);
    await expectNoOverlap(page, [".app-head", ".rail", ".center", ".assistant"]);
  });

  // Where no notice was shown, one that comes while the pointer rests on a button below is drawn over
  // the columns, as a banner of its own, and takes its place in the flow once the pointer is away.
  it.each([
    {
      what: "the service's outage banner above the columns, the pointer on Stop sharing",
      target: (page: Page) => byRole(page, "navigation", "Machines").getByRole("button", { name: "Stop sharing" }),
      column: ".app",
      notice: async (a: AppPage) => {
        await a.emit("engine://error", {
          code: "signaling_unreachable",
          message: "cannot reach the signaling service at http://127.0.0.1:8787: connect: Connection refused",
          hint: "A session already on the direct connection goes on; the service is tried again meanwhile.",
        });
        return a.page.getByRole("alert").filter({ hasText: "Could not reach the signaling service." });
      },
    },
    {
      what: "how an attempt ended above the centre column, the pointer on Send of a chat line typed",
      target: (page: Page) => page.locator(".conversation-compose").getByRole("button", { name: "Send" }),
      column: ".center",
      notice: async (a: AppPage) => {
        await a.emit("engine://state", { machine: "controller", state: "Requesting", session_id: null });
        await a.emit("engine://session-ended", { cause: "Timeout", code: "timeout", message: "m", hint: null });
        for (const state of ["Disconnected", "Registering", "Online"]) {
          await a.emit("engine://state", { machine: "controller", state, session_id: null });
        }
        return a.page.getByRole("status", { name: "Last attempt" });
      },
    },
  ])("does not move the page under a click: a notice that comes is drawn over the columns: $what", async ({ target, column, notice }) => {
    const a = await open(baseReplies({ engine_status: { ok: status({ host_state: "Online", controller_state: "Online" }) } }), {
      width: 900,
      height: 600,
    });
    const { page } = a;
    await byRole(page, "button", "Mom's PC").click();
    await page.getByLabel("Chat message").fill("I will try again in a minute");
    const button = target(page);
    await button.waitFor();
    const at = (await button.boundingBox())!;
    await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);

    const shown = await notice(a);
    await shown.waitFor();
    // However long the pointer rests on the button, the button stays where it was.
    await page.waitForTimeout(2000);
    expect(await button.boundingBox()).toEqual(at);
    // The notice lies on top of what is below it, within its column, opaque and with a shadow.
    const over = (await shown.boundingBox())!;
    const on = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("[role=alert], [role=status]")?.textContent ?? null, {
      x: over.x + 8,
      y: over.y + over.height - 4,
    });
    expect(on).toBe(await shown.textContent());
    const within = await box(page, column);
    expect(over.x).toBeGreaterThanOrEqual(within.x - 0.5);
    expect(over.x + over.width).toBeLessThanOrEqual(Math.min(within.x + within.width, 900) + 0.5);
    const layer = await shown.evaluate((el) => {
      const style = getComputedStyle(el.closest(".steady > div")!);
      return { background: style.backgroundColor, shadow: style.boxShadow };
    });
    expect(layer.background).toMatch(/^rgb\(/);
    expect(layer.shadow).not.toBe("none");
    await a.screenshot(`steady-notice-comes-${column.slice(1)}-900x600.png`);

    // Once the pointer is away (over the header), the notice takes its place and the button moves below it.
    await page.mouse.move(20, 10);
    await expect.poll(async () => (await button.boundingBox())!.y).toBeGreaterThan(at.y + 20);
    expect(overlaps((await shown.boundingBox())!, (await button.boundingBox())!)).toBe(false);
    await expect(shown.evaluate((el) => getComputedStyle(el.closest(".steady > div")!).boxShadow)).resolves.toBe("none");
  });

  // A request that comes while the pointer rests on a control at the top of the centre column moves
  // nothing in any of the column's layouts: the card is drawn over the top of the column, a click the
  // moment it comes (meant for the control) accepts nothing, and however long the pointer then rests
  // on the card (a hand on the mouse moves it a pixel now and then), nothing below it moves.
  it.each([
    { layout: "no notice yet", size: { width: 1180, height: 800 }, setup: async (): Promise<Point | null> => null },
    { layout: "no notice yet, the smallest window", size: { width: 760, height: 540 }, setup: async () => null },
    {
      layout: "a notice shown",
      size: { width: 1180, height: 800 },
      setup: async (a: AppPage) => {
        // The notice came while the pointer was away (over the header), and took its place; the
        // pointer then rests on its Dismiss.
        await a.page.mouse.move(20, 10);
        const at = (await (await endedNotice(a)).getByRole("button", { name: "Dismiss" }).boundingBox())!;
        return { x: at.x + at.width / 2, y: at.y + at.height / 2 };
      },
    },
    {
      layout: "a notice drawn over the column",
      size: { width: 1180, height: 800 },
      setup: async (a: AppPage) => {
        // The notice came while the pointer rested on Connect below it.
        await endedNotice(a);
        return null;
      },
    },
    {
      layout: "a notice dismissed",
      size: { width: 1180, height: 800 },
      setup: async (a: AppPage) => {
        // The notice took its place, and the pointer rests where its Dismiss was: the room stands
        // empty until the pointer goes.
        await a.page.mouse.move(20, 10);
        const dismiss = (await endedNotice(a)).getByRole("button", { name: "Dismiss" });
        const at = (await dismiss.boundingBox())!;
        await dismiss.click();
        await a.page.getByRole("status", { name: "Last attempt" }).waitFor({ state: "detached" });
        return { x: at.x + at.width / 2, y: at.y + at.height / 2 };
      },
    },
    {
      layout: "the assistant's setup open under the columns",
      size: { width: 900, height: 600 },
      setup: async (a: AppPage) => {
        await byRole(a.page, "button", "Setup").click();
        await a.page.getByLabel("API key").waitFor();
        return null;
      },
    },
  ])("a connection request moves nothing under the pointer, and a click as it comes accepts nothing: $layout", async ({ layout, size, setup }) => {
    const a = await open(baseReplies({ engine_status: { ok: status({ host_state: "Online", controller_state: "Online" }) } }), size);
    const { page } = a;
    for (const cmd of ["consent_accept", "controller_start", "connect"]) await a.set(cmd, { ok: null });
    await byRole(page, "button", "Mom's PC").click();
    const connect = page.locator(".selected").getByRole("button", { name: "Connect", exact: true });
    await connect.waitFor();
    const on = async () => {
      const at = (await connect.boundingBox())!;
      return { x: at.x + at.width / 2, y: at.y + at.height / 2 };
    };
    await page.mouse.move((await on()).x, (await on()).y);
    // The pointer rests on Connect, or where the layout's setup left it.
    const pointer = (await setup(a)) ?? (await on());
    await page.mouse.move(pointer.x, pointer.y);
    const before = await places(page);

    await prompted(a);
    const dialog = page.getByRole("alertdialog", { name: "Connection request" });
    await dialog.waitFor();
    await page.mouse.down();
    await page.mouse.up();
    // Nothing below the card moved, the card lies over the column, and the click did nothing.
    expect(movedSince(before, await places(page))).toEqual([]);
    const card = (await dialog.boundingBox())!;
    const center = await box(page, ".center");
    expect(card.x).toBeGreaterThanOrEqual(center.x - 0.5);
    expect(card.x + card.width).toBeLessThanOrEqual(center.x + center.width + 0.5);
    await expect(dialog.evaluate((el) => getComputedStyle(el).boxShadow)).resolves.not.toBe("none");
    expect((await a.commands()).map((c) => c.cmd).filter((c) => ["consent_accept", "controller_start", "connect"].includes(c))).toEqual([]);
    // The pointer rests on the card, a pixel off, for longer than any notice waits for it.
    await page.mouse.move(pointer.x + 1, pointer.y);
    await page.waitForTimeout(STEADY_WAIT_MS);
    expect(movedSince(before, await places(page))).toEqual([]);
    await drawPointer(page, pointer);
    await a.screenshot(`consent-over-page-${layout.replace(/[^a-z]+/g, "-")}-${size.width}x${size.height}.png`);

    // Once the card has been shown a while, Accept takes a click.
    await dialog.getByRole("button", { name: "Accept" }).click();
    await expect.poll(async () => (await a.commands()).filter((c) => c.cmd === "consent_accept").length).toBe(1);
  });

  // A notice that comes while the pointer rests on a control of the column moves nothing under it;
  // the engine's info line, which comes and goes at any time, covers nothing of the columns either.
  it.each([
    {
      notice: "the picture stalls, the pointer on a Quality choice",
      session: true,
      coversNothing: false,
      target: (page: Page) => byRole(page, "region", "Session").getByRole("radio", { name: "High (1440p60, 12 Mbps)" }),
      show: async (a: AppPage) => {
        await a.set("engine_status", { ok: liveStatus(true) });
        return byRole(a.page, "region", "Session").getByRole("status", { name: "Picture interrupted" });
      },
    },
    {
      notice: "this machine is controlled, the pointer on Send of the chat line",
      session: false,
      coversNothing: false,
      target: (page: Page) => page.locator(".conversation-compose").getByRole("button", { name: "Send" }),
      show: async (a: AppPage) => {
        await prompted(a);
        const accept = a.page.getByRole("alertdialog", { name: "Connection request" }).getByRole("button", { name: "Accept" });
        await accept.and(a.page.locator(":not([aria-disabled])")).waitFor();
        // Nobody was typing: Accept has the focus, and Enter answers once the card may be answered.
        await a.page.keyboard.press("Enter");
        await expect.poll(async () => (await a.commands()).filter((c) => c.cmd === "consent_accept").length).toBe(1);
        await a.set("engine_status", { ok: status({ host_state: "Connected", controller_state: "Online", session_id: "s1" }) });
        await a.emit("engine://session-established", { session_id: "s1", peer: "feedfacefeedface" });
        await a.emit("engine://state", { machine: "host", state: "Connected", session_id: "s1" });
        return a.page.getByRole("status").filter({ hasText: "feedfacefeedface is controlling this machine" });
      },
    },
    {
      notice: "a request withdrawn, the pointer on the selected machine's Connect",
      session: false,
      coversNothing: false,
      target: (page: Page) => page.locator(".selected").getByRole("button", { name: "Connect", exact: true }),
      show: async (a: AppPage) => {
        await prompted(a);
        await a.page.getByRole("alertdialog", { name: "Connection request" }).waitFor();
        await a.set("engine_status", { ok: status({ host_state: "Online", controller_state: "Online" }) });
        await a.emit("engine://state", { machine: "host", state: "Online", session_id: null });
        return a.page.getByRole("status").filter({ hasText: "withdrew its connection request" });
      },
    },
    {
      notice: "the engine's info line, the pointer on the selected machine's Connect",
      session: false,
      coversNothing: true,
      target: (page: Page) => page.locator(".selected").getByRole("button", { name: "Connect", exact: true }),
      show: async (a: AppPage) => {
        await a.emit("engine://info", { message: "controller selected monitor RIGHT" });
        return a.page.getByText("controller selected monitor RIGHT");
      },
    },
  ])("a notice moves nothing under the pointer: $notice", async ({ notice, session, coversNothing, target, show }) => {
    const a = await open(baseReplies({ engine_status: { ok: session ? liveStatus(false) : status({ host_state: "Online", controller_state: "Online" }) } }));
    const { page } = a;
    for (const cmd of ["consent_accept", "set_quality"]) await a.set(cmd, { ok: null });
    await byRole(page, "button", "Mom's PC").click();
    const control = target(page);
    await control.waitFor();
    const at = (await control.boundingBox())!;
    await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
    const before = await places(page);

    const shown = await show(a);
    await shown.waitFor();
    await page.mouse.move(at.x + at.width / 2 + 1, at.y + at.height / 2);
    await page.waitForTimeout(STEADY_WAIT_MS);
    expect(movedSince(before, await places(page))).toEqual([]);
    if (coversNothing) {
      // Where it lies, nothing of the columns is hidden under it.
      const over = (await shown.boundingBox())!;
      const hidden = await page.evaluate(
        (b) => [...document.querySelectorAll(".workspace *")]
          .filter((e) => e.children.length === 0 && e.getClientRects().length > 0)
          .map((e) => [e, e.getBoundingClientRect()] as const)
          .filter(([, r]) => r.left < b.x + b.width && b.x < r.right && r.top < b.y + b.height && b.y < r.bottom)
          .map(([e]) => `${e.tagName.toLowerCase()} "${(e.textContent ?? "").slice(0, 30)}"`),
        over,
      );
      expect(hidden).toEqual([]);
    }
    await a.screenshot(`notice-moves-nothing-${notice.split(",")[0].replace(/[^a-z]+/g, "-")}-1180x800.png`);
  });

  // A user typing a chat line as a request comes (some way into a paragraph typed at ten keys a
  // second) goes on typing into the line: its Enters send it, nothing is accepted, and nothing typed
  // is lost. Then Tab (or Shift+Tab) leads to Accept, and Enter accepts.
  it.each([
    { arrives_ms: 200, then: "Tab" },
    { arrives_ms: 1200, then: "Shift+Tab" },
  ])("typing goes on into the chat line as a request comes $arrives_ms ms in; $then then Enter accepts", async ({ arrives_ms, then }) => {
    const a = await open(baseReplies({ engine_status: { ok: status({ host_state: "Online", controller_state: "Online" }) } }));
    const { page } = a;
    for (const cmd of ["consent_accept", "chat_send"]) await a.set(cmd, { ok: null });
    await byRole(page, "button", "Mom's PC").click();
    const line = page.getByLabel("Chat message");
    await line.click();
    const paragraph = ["on my way", "bring the cable too", "and then we can talk about the"];
    const typed = page.keyboard.type(paragraph.join("\n"), { delay: 100 });
    await page.waitForTimeout(arrives_ms);
    await prompted(a);
    const dialog = page.getByRole("alertdialog", { name: "Connection request" });
    await dialog.waitFor();
    await typed;

    const sent = async () => (await a.commands()).filter((c) => c.cmd === "chat_send").map((c) => (c.args as { args: { text: string } }).args.text);
    await expect.poll(sent).toEqual(paragraph.slice(0, 2));
    await expect(line.inputValue()).resolves.toBe(paragraph[2]);
    await expect(line.evaluate((el) => el === document.activeElement)).resolves.toBe(true);
    expect((await a.commands()).some((c) => c.cmd === "consent_accept")).toBe(false);
    await a.screenshot(`consent-over-typing-${arrives_ms}ms-1180x800.png`);

    await page.keyboard.press(then);
    const accept = dialog.getByRole("button", { name: "Accept" });
    await expect(accept.evaluate((el) => el === document.activeElement)).resolves.toBe(true);
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await a.commands()).filter((c) => c.cmd === "consent_accept").length).toBe(1);
  });

  it("takes the focus to Accept when nobody was typing: an Enter at once does nothing, one once the card may be answered accepts", async () => {
    const a = await open(baseReplies({ engine_status: { ok: status({ host_state: "Online", controller_state: "Online" }) } }));
    const { page } = a;
    await a.set("consent_accept", { ok: null });
    await byRole(page, "heading", "Orvello").click();
    // No key for longer than typing lasts.
    await page.waitForTimeout(2100);
    await prompted(a);
    const accept = page.getByRole("alertdialog", { name: "Connection request" }).getByRole("button", { name: "Accept" });
    await expect.poll(() => accept.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Enter");
    await accept.and(page.locator(":not([aria-disabled])")).waitFor();
    expect((await a.commands()).some((c) => c.cmd === "consent_accept")).toBe(false);
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await a.commands()).filter((c) => c.cmd === "consent_accept").length).toBe(1);
  });

  it("connects by code: controller_start then connect, and no connect after a failure", async () => {
    // The page starts the engine itself when a click comes before its first status poll (a second
    // after it opens), so the start is answered too.
    const a = await open(baseReplies({ engine_status: { ok: status({ controller_state: "Online" }) }, engine_start: { ok: null } }));
    const { page } = a;
    const field = page.getByPlaceholder("Ask the host for their code");
    await field.waitFor();
    await expect(field.evaluate((el) => el === document.activeElement)).resolves.toBe(true);

    await a.set("controller_start", { err: "engine command queue full" });
    await field.fill("  A1B2C3D4E5F60718 ");
    await byRole(page, "region", "Control another machine").getByRole("button", { name: "Connect" }).click();
    await page.getByRole("alert").filter({ hasText: "engine command queue full" }).waitFor();
    expect((await a.commands()).map((c) => c.cmd)).not.toContain("connect");

    await a.set("controller_start", { ok: null });
    await a.set("connect", { ok: null });
    await byRole(page, "region", "Control another machine").getByRole("button", { name: "Connect" }).click();
    await page.getByRole("alert").filter({ hasText: "engine command queue full" }).waitFor({ state: "detached" });
    // The connect waits for the controller to be Online, which the next status poll tells.
    const sent = async () => (await a.commands()).filter((c) => c.cmd === "controller_start" || c.cmd === "connect");
    await expect.poll(sent).toEqual([
      { cmd: "controller_start", args: {} },
      { cmd: "controller_start", args: {} },
      { cmd: "connect", args: { args: { code: "a1b2c3d4e5f60718" } } },
    ]);
    // The code typed became the selection, since none was selected.
    await byRole(page, "heading", "Mom's PC").waitFor();

    // Requesting: the form gives way to "Cancel request", which cancels.
    await a.set("engine_status", { ok: status({ controller_state: "Requesting" }) });
    await a.set("cancel_connect", { ok: null });
    await byRole(page, "button", "Cancel request").click();
    await expect.poll(async () => (await a.commands()).some((c) => c.cmd === "cancel_connect")).toBe(true);
    await expect(field.count()).resolves.toBe(0);
  });

  it("asks for consent, then steers the session and reports how it ended", async () => {
    const a = await open(baseReplies({ engine_status: { ok: status({ host_state: "ConsentPrompted" }) } }));
    const { page } = a;
    for (const cmd of ["consent_accept", "set_quality", "select_monitor", "viewer_set_scale", "viewer_toggle_fullscreen", "disconnect"]) {
      await a.set(cmd, { ok: null });
    }
    await byRole(page, "heading", "Orvello").waitFor();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __TEST_SHELL__: { listenerCount: (e: string) => number } }).__TEST_SHELL__.listenerCount("engine://consent"))).toBe(1);
    await a.emit("engine://consent", { ai_session: false, controller_device_id: "feedfacefeedface", session_id: "s1" });
    const dialog = page.getByRole("alertdialog", { name: "Connection request" });
    await dialog.waitFor();
    await expect(dialog.innerText()).resolves.toContain("feedfacefeedface asks to control this machine.");
    await expect(dialog.innerText()).resolves.toContain("The other side sees nothing until you accept.");
    await dialog.getByRole("button", { name: "Accept" }).click();
    await a.screenshot("consent-1180x800.png");

    await a.set("engine_status", {
      ok: status({
        host_state: "Online",
        controller_state: "Connected",
        viewer: { created: true, fullscreen: false, focused: false, scale: "fit" },
        peer_monitors: [
          { desktop_left: -1920, desktop_top: 0, height_px: 1080, is_primary: false, label: "", monitor_id: "DP-1", width_px: 1920 },
          { desktop_left: 0, desktop_top: 0, height_px: 1440, is_primary: true, label: "Dell U2720", monitor_id: "DP-2", width_px: 2560 },
        ],
        active_monitor: "DP-2",
      }),
    });
    await dialog.waitFor({ state: "detached" });
    const session = byRole(page, "region", "Session");
    await session.waitFor();
    await expect(session.getByText("Click it to send keyboard and mouse; F11 toggles fullscreen.", { exact: false }).count()).resolves.toBe(1);
    await expect(session.getByRole("radio", { name: "Dell U2720 (primary)" }).isChecked()).resolves.toBe(true);
    await session.getByRole("radio", { name: "DP-1 — display 1" }).click();
    await session.getByRole("radio", { name: "High (1440p60, 12 Mbps)" }).click();
    await session.getByRole("radio", { name: "1:1 pixels" }).click();
    await session.getByRole("button", { name: "Fullscreen (F11)" }).click();
    // A picture that stalls is said in the session's column while the status says so.
    const connected = (picture_interrupted: boolean) =>
      a.set("engine_status", {
        ok: status({
          host_state: "Online",
          controller_state: "Connected",
          viewer: { created: true, fullscreen: false, focused: false, scale: "fit", picture_interrupted },
          active_monitor: "DP-2",
        }),
      });
    await connected(true);
    const stalled = session.getByRole("status", { name: "Picture interrupted" });
    await stalled.waitFor();
    await expect(stalled.innerText()).resolves.toContain(
      "Picture interrupted: the other machine's screen is not coming through, so the viewer shows an older picture.",
    );
    await a.screenshot("picture-interrupted-1180x800.png");
    await connected(false);
    await stalled.waitFor({ state: "detached" });
    await session.getByRole("button", { name: "Disconnect" }).click();
    await expect.poll(async () => (await a.commands()).filter((c) => c.cmd !== "chat_history").slice(-6)).toEqual([
      { cmd: "consent_accept", args: {} },
      { cmd: "select_monitor", args: { args: { monitor_id: "DP-1" } } },
      { cmd: "set_quality", args: { args: { preset: "high" } } },
      { cmd: "viewer_set_scale", args: { scale: "one_to_one" } },
      { cmd: "viewer_toggle_fullscreen", args: {} },
      { cmd: "disconnect", args: {} },
    ]);

    await a.set("engine_status", { ok: status({ host_state: "Online", controller_state: "Disconnected" }) });
    await a.emit("engine://session-ended", { cause: "transport", code: "transport_error", hint: "their own hint", message: "their own text" });
    // A live session that drops is a lost connection, and the words stay after the role is back Online.
    await page.getByText("The connection to the other machine was lost.").waitFor();
    await page.getByText("Check both machines' network, then connect again.").waitFor();
    await a.set("engine_status", { ok: status({ host_state: "Online", controller_state: "Online" }) });
    await page.getByRole("button", { name: "Connect", exact: true }).first().waitFor();
    await expect(page.getByText("The connection to the other machine was lost.").count()).resolves.toBe(1);
    await expect(page.getByText("their own text").count()).resolves.toBe(0);
    await a.screenshot("outcome-1180x800.png");
  });

  it("saves settings and adds a machine", async () => {
    const a = await open();
    const { page } = a;
    await byRole(page, "button", "Settings").click();
    const settings = byRole(page, "region", "Settings");
    await settings.getByText("signal.example.test").waitFor();
    await settings.getByRole("button", { name: "Open" }).click();
    const url = settings.getByLabel("Signaling service URL");
    await expect(url.inputValue()).resolves.toBe("https://signal.example.test");
    await url.fill("  my-signal.example.org ");
    await settings.getByLabel("This machine's display name").fill("  Den PC ");
    await settings.getByLabel("Default quality").selectOption("low");
    await settings.getByLabel("Default viewer scale").selectOption("one_to_one");
    const saved = { ...SETTINGS, device_name: "  Den PC ", signaling_base_url: "https://my-signal.example.org", default_quality: "low", default_viewer_scale: "one_to_one" };
    await a.set("set_settings", { ok: saved });
    await settings.getByRole("button", { name: "Save settings" }).click();
    await expect.poll(async () => (await a.commands()).filter((c) => c.cmd === "set_settings")).toEqual([
      { cmd: "set_settings", args: { patch: saved } },
    ]);
    await expect(url.inputValue()).resolves.toBe("https://my-signal.example.org");

    // A failed save shows the back end's text in the "Connection problem" banner; the card stays open.
    await a.set("set_settings", { err: "write /data/settings.tmp: Permission denied" });
    await settings.getByRole("button", { name: "Save settings" }).click();
    const problem = page.getByRole("alert").filter({ hasText: "write /data/settings.tmp: Permission denied" });
    await problem.waitFor();
    await expect(problem.getByText("Connection problem").count()).resolves.toBe(1);
    await expect(settings.getByRole("alert").count()).resolves.toBe(0);
    await expect(url.inputValue()).resolves.toBe("https://my-signal.example.org");
    await problem.getByRole("button", { name: "Dismiss error" }).click();
    await problem.waitFor({ state: "detached" });

    // Adding a machine: the code trimmed and lower-cased, the name trimmed (the code when blank).
    await byRole(page, "button", "+ Add").click();
    await a.set("add_favorite", { err: "this code is already in favorites" });
    await page.getByLabel("Connection code", { exact: true }).first().fill(" A1B2C3D4E5F60718 ");
    await byRole(page, "button", "Save").click();
    await page.locator(".rail-add").getByRole("alert").filter({ hasText: "this code is already in favorites" }).waitFor();

    await a.set("add_favorite", { ok: { id: "f3", name: "ffff000011112222", code: "ffff000011112222" } });
    await a.set("list_favorites", {
      ok: [
        { id: "f1", name: "Mom's PC", code: "a1b2c3d4e5f60718" },
        { id: "f3", name: "ffff000011112222", code: "ffff000011112222" },
      ],
    });
    await page.locator(".rail-add").getByLabel("Connection code").fill("FFFF000011112222");
    await byRole(page, "button", "Save").click();
    await page.locator(".rail-add").waitFor({ state: "detached" });
    expect((await a.commands()).filter((c) => c.cmd === "add_favorite").map((c) => c.args)).toEqual([
      { args: { name: "a1b2c3d4e5f60718", code: "a1b2c3d4e5f60718" } },
      { args: { name: "ffff000011112222", code: "ffff000011112222" } },
    ]);
    await expect(page.locator(".rail-row.active .rail-name").innerText()).resolves.toBe("ffff000011112222");
    await byRole(page, "heading", "ffff000011112222").waitFor();
  });

  it("talks to the assistant and chats with the selected machine", async () => {
    const a = await open(baseReplies({ agent_status: { ok: { ...AGENT_READY, configured: false } } }));
    const { page } = a;
    const assistant = byRole(page, "region", "Assistant");
    await assistant.getByText("no key").waitFor();
    const keyField = assistant.getByLabel("API key");
    const saveKey = assistant.getByRole("button", { name: "Save key" });
    await keyField.fill("  sk-1234  ");
    await expect(saveKey.isDisabled()).resolves.toBe(true);
    await expect(assistant.getByText("system keyring (Secret Service)", { exact: false }).count()).resolves.toBe(1);
    await a.set("agent_configure", { ok: AGENT_READY });
    await keyField.fill("  sk-12345  ");
    await saveKey.click();
    // Only now is the assistant configured: a status poll before the click would have taken the key
    // field away. The read after the save, or the next poll, shows it.
    await a.set("agent_status", { ok: AGENT_READY });
    await assistant.getByText("deepseek-flash").waitFor();
    await keyField.waitFor({ state: "detached" });
    expect((await a.commands()).filter((c) => c.cmd === "agent_configure").map((c) => c.args)).toEqual([{ args: { api_key: "sk-12345" } }]);

    await a.set("agent_send", { ok: null });
    await assistant.getByRole("button", { name: "Share this screen" }).click();
    const composer = assistant.getByLabel("Message the assistant");
    await composer.fill("  connect me to Mom  ");
    await composer.press("Enter");
    await expect.poll(async () => (await a.commands()).filter((c) => c.cmd === "agent_send").map((c) => c.args)).toEqual([
      { args: { text: "Share this screen" } },
      { args: { text: "connect me to Mom" } },
    ]);
    await a.emit("assistant://message", { kind: "message", role: "user", content: "connect me to Mom" });
    await a.emit("assistant://busy", { kind: "busy", on: true });
    await assistant.getByText("working…").waitFor();
    await a.emit("assistant://error", { kind: "error", message: "no API key set — open the assistant panel and add your DeepSeek key" });
    await assistant.getByRole("alert").filter({ hasText: "no API key set" }).waitFor();

    // Chat with the selected machine.
    await a.set("chat_history", { ok: [{ id: 1, ts_ms: 1, sender: "agent", body: "I saved your printer settings." }] });
    await a.set("chat_send", { ok: null });
    await byRole(page, "button", "Mom's PC").click();
    const chat = page.locator(".conversation");
    await chat.getByText("I saved your printer settings.").waitFor();
    await expect(chat.locator(".chat-msg.outgoing.agent .chat-who").innerText()).resolves.toBe("YOUR ASSISTANT");
    const line = chat.getByLabel("Chat message");
    await line.fill("same words");
    await line.press("Enter");
    await line.fill("same words");
    await chat.getByRole("button", { name: "Send" }).click();
    await expect.poll(() => chat.locator(".chat-msg.outgoing:not(.agent)").count()).toBe(2);
    await a.emit("engine://chat", { body: "from mom", id: 10, peer: "a1b2c3d4e5f60718", sender: "agent", ts_ms: 10 });
    await a.emit("engine://chat", { body: "not for this window", id: 11, peer: "99aa88bb77cc66dd", sender: "user", ts_ms: 11 });
    await chat.getByText("from mom").waitFor();
    await expect(chat.locator(".chat-msg.incoming.agent .chat-who").innerText()).resolves.toBe("THEIR ASSISTANT");
    await expect(chat.getByText("not for this window").count()).resolves.toBe(0);
    expect((await a.commands()).filter((c) => c.cmd === "chat_send").map((c) => c.args)).toEqual([
      { args: { code: "a1b2c3d4e5f60718", text: "same words", agent: false } },
      { args: { code: "a1b2c3d4e5f60718", text: "same words", agent: false } },
    ]);
  });

  it("opens the diagnostics overlay on Ctrl+Shift+D at the window's right side", async () => {
    const a = await open();
    const { page } = a;
    await byRole(page, "heading", "Orvello").waitFor();
    await a.emit("engine://diagnostics", {
      snapshot: {
        stages_ms: { capture_to_encode: { count: 120, p50_ms: 4.26, p95_ms: 9.8 }, encode: { count: 120, p50_ms: 123.4, p95_ms: 180 } },
        fps: { capture: 59.7, encode: 59.2 },
        link: { send_bitrate_kbps: 5821.456, recv_bitrate_kbps: 48.2, rtt_ms: 23, loss_percent: 0.5 },
        encoder_kind: "openh264",
        encoder_rebuilds: 0,
        input: { applied: 12, suppressed: 0, gaps: 0, all_keys_up: 1, held: 0, inject_errors: 0 },
        queues: { encode: { depth: 1, capacity: 3, high_water: 2, dropped: 0 } },
      },
    });
    await page.keyboard.press("Control+Shift+D");
    const diag = byRole(page, "region", "Diagnostics");
    await diag.waitFor();
    await diag.getByText("tx 5821.46 kbps · rx 48.2 kbps · rtt 23 ms · loss 0.5%").waitFor();
    await expect(diag.getByRole("row", { name: "encode 123 ms 180 ms 120" }).count()).resolves.toBe(1);
    const b = await box(page, ".diag");
    expect([Math.round(b.width), Math.round(1180 - b.x - b.width), Math.round(b.y)]).toEqual([360, 16, 72]);
    await a.screenshot("diagnostics-1180x800.png");
    await page.keyboard.press("Control+Shift+d");
    await diag.waitFor({ state: "detached" });
  });
});
