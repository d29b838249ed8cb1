import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AccountModel, PRESENCE_POLL_MS, SYNC_POLL_MS, friendlyAccountError } from "../src/models/account";
import { FakeBridge, deferred, settle } from "./fakeBridge";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__ORVELLO_IPC__;
});

describe("friendlyAccountError", () => {
  it.each([
    ["service error 409 username_taken", "That username is already taken — try another."],
    ["service error 401 invalid_credentials: nope", "Wrong username or password."],
    ["service error 429 RATE_LIMITED", "Too many attempts — wait a minute and try again."],
    ["network error: connection refused", "Could not reach the account service."],
    ["Could Not Reach host", "Could not reach the account service."],
    [
      "credential manager: CredWriteW: the keyring is locked",
      "The system keyring could not keep the sign-in, so it was not saved on this machine. Start a Secret Service keyring (for example gnome-keyring) and sign in again.",
    ],
    ["username_taken and rate_limited", "That username is already taken — try another."],
    ["No account service configured. Open Settings and set the service URL first.", "No account service configured. Open Settings and set the service URL first."],
  ])("%s", (text, shown) => {
    expect(friendlyAccountError(text)).toBe(shown);
  });
});

const loggedIn = { status: "logged_in", username: "alice", expires_ms: 1_900_000_000_000 };
const loggedOut = { status: "logged_out", username: null, expires_ms: null };
const roster = (n: number) => ({
  computers: Array.from({ length: n }, (_, i) => ({ id: `r${i}`, name: `PC ${i}`, code: `c${i}`, is_self: false })),
  server_version: 7,
});

describe("AccountModel", () => {
  it("reads the state once at start; a stored session also brings its computers", async () => {
    const bridge = new FakeBridge().reply("account_state", loggedIn).reply("computers_list", roster(1)).reply("computers_presence", { online: [] });
    const model = new AccountModel();
    model.start();
    await settle();
    expect(bridge.names().slice(0, 2)).toEqual(["account_state", "computers_list"]);
    expect(model.getState()).toMatchObject({ status: "logged_in", username: "alice", expiresMs: 1_900_000_000_000, loaded: true, serverVersion: 7 });
    model.stop();
  });

  it("a state other than logged_in empties computers, version and presence but keeps the error", async () => {
    const bridge = new FakeBridge().reply("account_state", loggedIn).reply("computers_list", roster(2)).reply("computers_presence", { online: ["c1"] });
    const model = new AccountModel();
    model.start();
    await settle();
    bridge.fail("account_login", "service error 401 invalid_credentials");
    await model.login("alice", "password1");
    bridge.reply("account_state", { status: "saved_account", username: "alice", expires_ms: 5 });
    await model.refresh();
    expect(model.getState()).toMatchObject({
      status: "saved_account",
      username: "alice",
      expiresMs: null,
      computers: [],
      serverVersion: 0,
      online: [],
      error: "service error 401 invalid_credentials",
    });
    model.stop();
  });

  it("runs an operation, then reads the state, then the computers; busy only while it runs", async () => {
    const bridge = new FakeBridge().reply("account_state", loggedOut);
    const model = new AccountModel();
    model.start();
    await settle();
    bridge.clearCalls();
    const login = deferred();
    bridge.on("account_login", () => login.promise).reply("computers_list", roster(0));
    const result = model.login("alice", "password1");
    expect(model.getState()).toMatchObject({ busy: true, error: null });
    bridge.reply("account_state", loggedIn);
    login.resolve(loggedIn);
    await expect(result).resolves.toBeNull();
    expect(bridge.calls).toEqual([
      { cmd: "account_login", args: { args: { username: "alice", password: "password1" } } },
      { cmd: "account_state", args: {} },
      { cmd: "computers_list", args: {} },
    ]);
    expect(model.getState()).toMatchObject({ busy: false, status: "logged_in", error: null });
    model.stop();
  });

  it("a failed operation yields its text, reads nothing more, and clears busy", async () => {
    const bridge = new FakeBridge().reply("account_state", loggedOut);
    const model = new AccountModel();
    model.start();
    await settle();
    bridge.clearCalls();
    bridge.fail("account_unlock", "No saved account on this machine.");
    await expect(model.unlock("password1")).resolves.toBe("No saved account on this machine.");
    expect(bridge.names()).toEqual(["account_unlock"]);
    expect(model.getState()).toMatchObject({ busy: false, error: "No saved account on this machine." });
    model.clearError();
    expect(model.getState().error).toBeNull();
    model.stop();
  });

  it("a failed computers read after a good operation is ignored", async () => {
    new FakeBridge().reply("account_state", loggedOut).reply("account_logout", loggedOut).fail("computers_list", "Not signed in — unlock or sign in first.");
    const model = new AccountModel();
    model.start();
    await settle();
    await model.logout();
    expect(model.getState()).toMatchObject({ busy: false, error: null, status: "logged_out" });
    model.stop();
  });

  it.each<[string, string, unknown[]]>([
    ["addComputer", "computer_add", ["Lab", "c9"]],
    ["addThisComputer", "computer_add_this", []],
    ["removeComputer", "computer_remove", ["r1"]],
    ["renameComputer", "computer_rename", ["r1", "Den"]],
    ["register", "account_register", ["bob", "password1"]],
  ])("%s is an account operation around %s", async (op, cmd, params) => {
    const bridge = new FakeBridge().reply("account_state", loggedIn).reply("computers_list", roster(0)).reply(cmd, roster(0));
    const model = new AccountModel();
    model.start();
    await settle();
    bridge.clearCalls();
    const fn = (model as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[op].bind(model);
    await expect(fn(...params)).resolves.toBeNull();
    expect(bridge.names()).toEqual([cmd, "account_state", "computers_list"]);
    model.stop();
  });
});

describe("presence poll", () => {
  it("runs only while signed in with computers, at once and then every 30 s", async () => {
    const bridge = new FakeBridge().reply("account_state", loggedIn).reply("computers_list", roster(0)).reply("computers_presence", { online: ["c0"] });
    const model = new AccountModel();
    model.start();
    await settle();
    await vi.advanceTimersByTimeAsync(PRESENCE_POLL_MS * 2);
    expect(bridge.count("computers_presence")).toBe(0);

    bridge.reply("computer_add", roster(1)).reply("computers_list", roster(1));
    await model.addComputer("PC 0", "c0");
    await settle();
    expect(bridge.count("computers_presence")).toBe(1);
    expect(model.getState().online).toEqual(["c0"]);
    await vi.advanceTimersByTimeAsync(PRESENCE_POLL_MS);
    expect(bridge.count("computers_presence")).toBe(2);

    // A change in the number of computers restarts it at once.
    bridge.reply("computers_list", roster(2));
    await model.addComputer("PC 1", "c1");
    await settle();
    expect(bridge.count("computers_presence")).toBe(3);
    await vi.advanceTimersByTimeAsync(PRESENCE_POLL_MS - 1);
    expect(bridge.count("computers_presence")).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.count("computers_presence")).toBe(4);

    // Signing out stops it and empties presence.
    bridge.reply("account_logout", loggedOut).reply("account_state", loggedOut).fail("computers_list", "Not signed in — unlock or sign in first.");
    await model.logout();
    await vi.advanceTimersByTimeAsync(PRESENCE_POLL_MS * 3);
    expect(bridge.count("computers_presence")).toBe(4);
    expect(model.getState()).toMatchObject({ online: [], computers: [] });
    model.stop();
  });

  it("drops a reply that arrives after its poll stopped; a failure makes presence unknown", async () => {
    const bridge = new FakeBridge().reply("account_state", loggedIn).reply("computers_list", roster(1));
    const late = deferred();
    bridge.on("computers_presence", () => late.promise);
    const model = new AccountModel();
    model.start();
    await settle();
    expect(bridge.count("computers_presence")).toBe(1);
    bridge.reply("account_logout", loggedOut).reply("account_state", loggedOut).fail("computers_list", "Not signed in — unlock or sign in first.");
    await model.logout();
    late.resolve({ online: ["c0"] });
    await settle();
    expect(model.getState().online).toEqual([]);

    // A failed read says nothing of who is online now: the last answer goes, and presence is unknown
    // until a read succeeds.
    bridge.reply("account_state", loggedIn).reply("computers_list", roster(1)).reply("computers_presence", { online: ["c0"] });
    bridge.reply("account_login", loggedIn);
    await model.login("alice", "password1");
    await settle();
    expect(model.getState()).toMatchObject({ online: ["c0"], presenceFailed: false });
    bridge.fail("computers_presence", "network error: timeout");
    await vi.advanceTimersByTimeAsync(PRESENCE_POLL_MS);
    expect(model.getState()).toMatchObject({ online: [], presenceFailed: true, error: null });
    bridge.reply("computers_presence", { online: ["c0"] });
    await vi.advanceTimersByTimeAsync(PRESENCE_POLL_MS);
    expect(model.getState()).toMatchObject({ online: ["c0"], presenceFailed: false });
    model.stop();
    const calls = bridge.count("computers_presence");
    await vi.advanceTimersByTimeAsync(PRESENCE_POLL_MS * 2);
    expect(bridge.count("computers_presence")).toBe(calls);
  });
});

describe("computer list sync", () => {
  it("takes up the account's list every 30 s while signed in, and stops when signed out", async () => {
    const bridge = new FakeBridge().reply("account_state", loggedIn).reply("computers_list", roster(1)).reply("computers_presence", { online: [] });
    bridge.reply("computers_sync", roster(2));
    const model = new AccountModel();
    model.start();
    await settle();
    expect(bridge.count("computers_sync")).toBe(0);  // signing in took up the list already
    await vi.advanceTimersByTimeAsync(SYNC_POLL_MS);
    expect(bridge.count("computers_sync")).toBe(1);
    // Another machine added one: it shows here.
    expect(model.getState().computers.map((c) => c.code)).toEqual(["c0", "c1"]);

    // A failed round keeps the list.
    bridge.fail("computers_sync", "network error: connection refused");
    await vi.advanceTimersByTimeAsync(SYNC_POLL_MS);
    expect(bridge.count("computers_sync")).toBe(2);
    expect(model.getState()).toMatchObject({ error: null });
    expect(model.getState().computers).toHaveLength(2);

    // Another machine removed both.
    bridge.reply("computers_sync", roster(0));
    await vi.advanceTimersByTimeAsync(SYNC_POLL_MS);
    expect(model.getState().computers).toEqual([]);

    const late = deferred();
    bridge.on("computers_sync", () => late.promise);
    await vi.advanceTimersByTimeAsync(SYNC_POLL_MS);
    bridge.reply("account_logout", loggedOut).reply("account_state", loggedOut).fail("computers_list", "Not signed in — unlock or sign in first.");
    await model.logout();
    late.resolve(roster(3));
    await settle();
    expect(model.getState().computers).toEqual([]);
    const calls = bridge.count("computers_sync");
    await vi.advanceTimersByTimeAsync(SYNC_POLL_MS * 3);
    expect(bridge.count("computers_sync")).toBe(calls);
    model.stop();
  });
});
