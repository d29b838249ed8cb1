import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AGENT_POLL_MS, AssistantModel, assistantBusy, assistantConfigured } from "../src/models/assistant";
import { FakeBridge, deferred, settle } from "./fakeBridge";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__ORVELLO_IPC__;
});

const ready = { base_url: "https://api.example.test/v1", busy: false, configured: true, model: "deepseek-flash" };

async function started(_bridge: FakeBridge) {
  const model = new AssistantModel();
  model.start();
  await settle();
  return model;
}

describe("AssistantModel", () => {
  it("reads the status at start and every 2 s; a failed read clears it", async () => {
    const bridge = new FakeBridge().reply("agent_status", ready);
    const model = await started(bridge);
    expect(bridge.count("agent_status")).toBe(1);
    expect(assistantConfigured(model.getState())).toBe(true);
    await vi.advanceTimersByTimeAsync(AGENT_POLL_MS * 2);
    expect(bridge.count("agent_status")).toBe(3);

    bridge.reply("agent_status", { ...ready, busy: true });
    await vi.advanceTimersByTimeAsync(AGENT_POLL_MS);
    expect(assistantBusy(model.getState())).toBe(true);
    bridge.fail("agent_status", "assistant stopped");
    await vi.advanceTimersByTimeAsync(AGENT_POLL_MS);
    expect(model.getState().status).toBeNull();
    expect([assistantBusy(model.getState()), assistantConfigured(model.getState())]).toEqual([false, false]);
    model.stop();
  });

  it("turns events into numbered messages in order of arrival", async () => {
    const bridge = new FakeBridge().reply("agent_status", ready);
    const model = await started(bridge);
    bridge.emit("assistant://message", { kind: "message", role: "user", content: "save my mom's pc" });
    bridge.emit("assistant://tool", { kind: "tool_call", name: "add_favorite", summary: "saved Mom" });
    bridge.emit("assistant://tool", { kind: "tool_call", name: "machine_add", ok: false, summary: "machine_add failed: no" });
    bridge.emit("assistant://message", { kind: "message", role: "assistant", content: "Done." });
    bridge.emit("assistant://message", { kind: "message", role: "peer-agent", content: "from the other side" });
    bridge.emit("assistant://error", { kind: "error", message: "no API key set" });
    bridge.emit("assistant://done", { kind: "done", ok: true });
    expect(model.getState().messages).toEqual([
      { id: 1, kind: "user", content: "save my mom's pc" },
      { id: 2, kind: "tool", name: "add_favorite", summary: "saved Mom", ok: true },
      { id: 3, kind: "tool", name: "machine_add", summary: "machine_add failed: no", ok: false },
      { id: 4, kind: "assistant", content: "Done." },
      { id: 5, kind: "assistant", content: "from the other side" },
      { id: 6, kind: "error", message: "no API key set" },
    ]);
    model.stop();
  });

  it("a busy event sets busy only while a status is known", async () => {
    const bridge = new FakeBridge().fail("agent_status", "assistant stopped");
    const model = await started(bridge);
    bridge.emit("assistant://busy", { kind: "busy", on: true });
    expect(model.getState().status).toBeNull();
    expect(assistantBusy(model.getState())).toBe(false);

    bridge.reply("agent_status", ready);
    await vi.advanceTimersByTimeAsync(AGENT_POLL_MS);
    bridge.emit("assistant://busy", { kind: "busy", on: true });
    expect(assistantBusy(model.getState())).toBe(true);
    model.stop();
  });

  it("send adds nothing itself and yields the failure text", async () => {
    const bridge = new FakeBridge().reply("agent_status", ready).reply("agent_send", null);
    const model = await started(bridge);
    await expect(model.send("hello")).resolves.toBeNull();
    expect(bridge.argsOf("agent_send")).toEqual([{ args: { text: "hello" } }]);
    expect(model.getState().messages).toEqual([]);
    bridge.fail("agent_send", "assistant is busy");
    await expect(model.send("again")).resolves.toBe("assistant is busy");
    model.stop();
  });

  it("configure sends the fields, then reads the status again even while a poll is waiting", async () => {
    const bridge = new FakeBridge();
    const slow = deferred();
    bridge.on("agent_status", () => slow.promise);
    const model = await started(bridge);
    bridge.reply("agent_configure", ready);
    bridge.reply("agent_status", ready);
    await expect(model.configure({ api_key: "sk-12345678" })).resolves.toBeNull();
    expect(bridge.names().slice(-2)).toEqual(["agent_configure", "agent_status"]);
    expect(bridge.argsOf("agent_configure")).toEqual([{ args: { api_key: "sk-12345678" } }]);
    expect(assistantConfigured(model.getState())).toBe(true);
    model.stop();
  });

  it("reset empties the log only after agent_reset succeeded", async () => {
    const bridge = new FakeBridge().reply("agent_status", ready).fail("agent_reset", "assistant stopped");
    const model = await started(bridge);
    bridge.emit("assistant://message", { kind: "message", role: "assistant", content: "hi" });
    await expect(model.reset()).resolves.toBe("assistant stopped");
    expect(model.getState().messages).toHaveLength(1);
    bridge.reply("agent_reset", null);
    await expect(model.reset()).resolves.toBeNull();
    expect(model.getState().messages).toEqual([]);
    bridge.emit("assistant://message", { kind: "message", role: "assistant", content: "next" });
    expect(model.getState().messages[0].id).toBe(2);
    model.stop();
  });

  it("stops polling and listening when stopped", async () => {
    const bridge = new FakeBridge().reply("agent_status", ready);
    const model = await started(bridge);
    model.stop();
    const polls = bridge.count("agent_status");
    await vi.advanceTimersByTimeAsync(AGENT_POLL_MS * 3);
    expect(bridge.count("agent_status")).toBe(polls);
    for (const e of ["assistant://message", "assistant://tool", "assistant://error", "assistant://busy"]) {
      expect(bridge.listenerCount(e)).toBe(0);
    }
  });
});
