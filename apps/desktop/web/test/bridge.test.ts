import { afterEach, describe, expect, it } from "vitest";
import { BRIDGE_MISSING, commandApi, errorText, invokeCommand, listenEvent } from "../src/bridge";
import { FakeBridge, settle } from "./fakeBridge";

afterEach(() => {
  delete window.__ORVELLO_IPC__;
});

const SETTINGS_PATCH = {
  device_id: "d",
  device_name: " n ",
  signaling_base_url: "https://x",
  default_quality: "high",
  default_viewer_scale: "fit",
  skipped_onboarding: true,
};

// Every wrapper, what it is called with, and the exact command and argument object that must reach the shell.
const WRAPPERS: Array<[keyof typeof commandApi, unknown[], string, Record<string, unknown>]> = [
  ["getIdentity", [], "get_identity", {}],
  ["getSettings", [], "get_settings", {}],
  ["setSettings", [SETTINGS_PATCH], "set_settings", { patch: SETTINGS_PATCH }],
  ["listFavorites", [], "list_favorites", {}],
  ["addFavorite", ["Mom", "abc"], "add_favorite", { args: { name: "Mom", code: "abc" } }],
  ["removeFavorite", ["f1"], "remove_favorite", { args: { id: "f1" } }],
  ["renameFavorite", ["f1", "New"], "rename_favorite", { args: { id: "f1", name: "New" } }],
  ["accountState", [], "account_state", {}],
  ["accountRegister", ["alice", "pw 12345"], "account_register", { args: { username: "alice", password: "pw 12345" } }],
  ["accountLogin", ["alice", "secret12"], "account_login", { args: { username: "alice", password: "secret12" } }],
  ["accountUnlock", ["secret12"], "account_unlock", { args: { password: "secret12" } }],
  ["accountLogout", [], "account_logout", {}],
  ["computersList", [], "computers_list", {}],
  ["computerAdd", ["Lab", "c0de"], "computer_add", { args: { name: "Lab", code: "c0de" } }],
  ["computerAddThis", [], "computer_add_this", {}],
  ["computerRemove", ["r1"], "computer_remove", { args: { id: "r1" } }],
  ["computerRename", ["r1", "Den"], "computer_rename", { args: { id: "r1", name: "Den" } }],
  ["computersSync", [], "computers_sync", {}],
  ["computersPresence", [], "computers_presence", {}],
  ["engineStart", [], "engine_start", {}],
  ["engineStatus", [], "engine_status", {}],
  ["hostStart", [], "host_start", {}],
  ["hostStop", [], "host_stop", {}],
  ["controllerStart", [], "controller_start", {}],
  ["controllerStop", [], "controller_stop", {}],
  ["connect", ["abcdef"], "connect", { args: { code: "abcdef" } }],
  ["cancelConnect", [], "cancel_connect", {}],
  ["disconnect", [], "disconnect", {}],
  ["consentAccept", [], "consent_accept", {}],
  ["consentReject", [], "consent_reject", {}],
  ["setQuality", ["high"], "set_quality", { args: { preset: "high" } }],
  ["selectMonitor", ["DISPLAY2"], "select_monitor", { args: { monitor_id: "DISPLAY2" } }],
  ["listMonitors", [], "list_monitors", {}],
  ["viewerSetScale", ["one_to_one"], "viewer_set_scale", { scale: "one_to_one" }],
  ["viewerToggleFullscreen", [], "viewer_toggle_fullscreen", {}],
  ["agentStatus", [], "agent_status", {}],
  ["agentConfigure", [{ api_key: "sk-1234567" }], "agent_configure", { args: { api_key: "sk-1234567" } }],
  ["agentSend", ["hello"], "agent_send", { args: { text: "hello" } }],
  ["agentReset", [], "agent_reset", {}],
  ["chatSend", ["abc", "hi", false], "chat_send", { args: { code: "abc", text: "hi", agent: false } }],
  ["chatHistory", ["abc"], "chat_history", { code: "abc" }],
  ["pairingsList", [], "pairings_list", {}],
  ["pairingRemove", ["abc"], "pairing_remove", { code: "abc" }],
];

describe("commandApi", () => {
  it("has one wrapper per back-end command and no other", () => {
    expect(Object.keys(commandApi).sort()).toEqual(WRAPPERS.map((w) => w[0]).sort());
    expect(new Set(WRAPPERS.map((w) => w[2])).size).toBe(WRAPPERS.length);
  });

  it.each(WRAPPERS)("%s sends the exact command and argument object", async (wrapper, params, cmd, args) => {
    const bridge = new FakeBridge().on(cmd, () => null);
    const fn = commandApi[wrapper] as (...a: unknown[]) => Promise<unknown>;
    await expect(fn(...params)).resolves.toBeNull();
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it("chat_send defaults the agent flag to false", async () => {
    const bridge = new FakeBridge().reply("chat_send", null);
    await commandApi.chatSend("abc", "hi");
    expect(bridge.calls[0].args).toEqual({ args: { code: "abc", text: "hi", agent: false } });
  });

  it("passes the reply through unchanged", async () => {
    const reply = { status: "logged_in", username: "al", expires_ms: 5 };
    new FakeBridge().reply("account_state", reply);
    await expect(commandApi.accountState()).resolves.toEqual(reply);
  });
});

describe("invokeCommand failures", () => {
  it.each([
    ["an Error", new Error("engine not started (set the signaling URL and go online first)")],
    ["a plain string", "engine not started (set the signaling URL and go online first)"],
    ["an object with a message", { message: "engine not started (set the signaling URL and go online first)" }],
  ])("a rejection with %s becomes exactly the command's text", async (_what, rejection) => {
    new FakeBridge().on("engine_status", () => Promise.reject(rejection));
    await expect(invokeCommand("engine_status")).rejects.toThrow(
      /^engine not started \(set the signaling URL and go online first\)$/,
    );
  });

  it("an unknown name fails with the shell's own text", async () => {
    new FakeBridge();
    await expect(invokeCommand("Connect", {})).rejects.toThrow("Command Connect not found");
  });

  it("without a shell bridge every call fails with a clear text", async () => {
    await expect(commandApi.engineStatus()).rejects.toThrow(BRIDGE_MISSING);
  });

  it.each([
    ["text", "text"],
    [new Error("boom"), "boom"],
    [42, "42"],
    [null, "null"],
  ])("errorText(%s) is %s", (input, text) => {
    expect(errorText(input)).toBe(text);
  });
});

describe("listenEvent", () => {
  it("delivers payloads until the subscription is ended", async () => {
    const bridge = new FakeBridge();
    const got: unknown[] = [];
    const end = listenEvent("engine://info", (p) => got.push(p));
    await settle();
    bridge.emit("engine://info", { message: "one" });
    end();
    bridge.emit("engine://info", { message: "two" });
    expect(got).toEqual([{ message: "one" }]);
    expect(bridge.listenerCount("engine://info")).toBe(0);
  });

  it("a subscription that completes after it was ended is ended at once", async () => {
    const bridge = new FakeBridge();
    bridge.holdListens();
    const got: unknown[] = [];
    const end = listenEvent("engine://info", (p) => got.push(p));
    await settle();
    end();
    bridge.releaseListens();
    await settle();
    expect(bridge.listenerCount("engine://info")).toBe(0);
    bridge.emit("engine://info", { message: "late" });
    expect(got).toEqual([]);
  });

  it("without a shell bridge it ends quietly", async () => {
    const end = listenEvent("engine://info", () => {});
    await settle();
    expect(() => end()).not.toThrow();
  });
});
