import { afterEach, describe, expect, it } from "vitest";
import { ChatModel } from "../src/models/chat";
import { FakeBridge, deferred, settle } from "./fakeBridge";

afterEach(() => {
  delete window.__ORVELLO_IPC__;
});

const history = [
  { id: 1, ts_ms: 1000, sender: "user", body: "hi" },
  { id: 5, ts_ms: 1005, sender: "peer-user", body: "hello" },
];

function chat(payload: Partial<{ peer: string; id: number; ts_ms: number; sender: string; body: string }>) {
  return { peer: "aaa", id: 9, ts_ms: 2000, sender: "user", body: "yo", ...payload };
}

async function serving(_bridge: FakeBridge, code: string | null, now?: () => number) {
  const model = new ChatModel(now);
  model.setCode(code);
  await settle();
  return model;
}

describe("ChatModel", () => {
  it("reads the selected machine's history; no code means no lines; a failed read gives none", async () => {
    const bridge = new FakeBridge().reply("chat_history", history);
    const model = await serving(bridge, "aaa");
    expect(bridge.argsOf("chat_history")).toEqual([{ code: "aaa" }]);
    expect(model.getState().lines).toEqual(history);
    model.setCode(null);
    await settle();
    expect(model.getState().lines).toEqual([]);
    bridge.fail("chat_history", "read chat: denied");
    model.setCode("bbb");
    await settle();
    expect(model.getState().lines).toEqual([]);
    model.stop();
  });

  it("appends a line from the selected machine under its peer sender, once per identity", async () => {
    const bridge = new FakeBridge().reply("chat_history", history);
    const model = await serving(bridge, "aaa");
    bridge.emit("engine://chat", chat({ peer: "bbb" }));
    bridge.emit("engine://chat", chat({ id: 5, ts_ms: 1005, sender: "user", body: "again" }));
    bridge.emit("engine://chat", chat({ sender: "agent", body: "do it" }));
    bridge.emit("engine://chat", chat({ sender: "agent", body: "do it" }));
    bridge.emit("engine://chat", chat({ id: 5, ts_ms: 3000, sender: "user", body: "hello" }));
    expect(model.getState().lines.slice(2)).toEqual([
      { id: 9, ts_ms: 2000, sender: "peer-agent", body: "do it" },
      { id: 5, ts_ms: 3000, sender: "peer-user", body: "hello" },
    ]);
    model.stop();
  });

  it("a repeated text sent twice shows twice, each as its own line", async () => {
    const bridge = new FakeBridge().reply("chat_history", []).reply("chat_send", null);
    let clock = 5000;
    const model = await serving(bridge, "aaa", () => clock);
    await model.send("  same  ");
    await model.send("same");
    clock = 6000;
    await model.send("same");
    expect(bridge.argsOf("chat_send")).toEqual([
      { args: { code: "aaa", text: "same", agent: false } },
      { args: { code: "aaa", text: "same", agent: false } },
      { args: { code: "aaa", text: "same", agent: false } },
    ]);
    expect(model.getState().lines.map((l) => [l.sender, l.body, l.ts_ms])).toEqual([
      ["user", "same", 5000],
      ["user", "same", 5000],
      ["user", "same", 6000],
    ]);
    model.stop();
  });

  it("sends nothing when the text is blank, no machine is selected, or a send is under way", async () => {
    const bridge = new FakeBridge().reply("chat_history", []);
    const first = deferred();
    bridge.on("chat_send", () => first.promise);
    const model = await serving(bridge, "aaa");
    await model.send("   ");
    const pending = model.send("one");
    expect(model.getState().sending).toBe(true);
    await model.send("two");
    first.resolve(null);
    await pending;
    expect(bridge.argsOf("chat_send")).toEqual([{ args: { code: "aaa", text: "one", agent: false } }]);
    model.setCode(null);
    await model.send("three");
    expect(bridge.count("chat_send")).toBe(1);
    model.stop();
  });

  it("passes a failed send on and clears sending", async () => {
    const bridge = new FakeBridge().reply("chat_history", []).fail("chat_send", "no pairing with aaa — connect once to establish chat");
    const model = await serving(bridge, "aaa");
    await expect(model.send("hi")).rejects.toThrow("no pairing with aaa — connect once to establish chat");
    expect(model.getState()).toMatchObject({ sending: false, lines: [] });
    model.stop();
  });

  it("changing the code ends the old subscription and drops the old history's late reply", async () => {
    const bridge = new FakeBridge();
    const slow = deferred();
    bridge.on("chat_history", (args) => (args.code === "aaa" ? slow.promise : []));
    const model = await serving(bridge, "aaa");
    model.setCode("bbb");
    await settle();
    expect(bridge.listenerCount("engine://chat")).toBe(1);
    slow.resolve(history);
    await settle();
    expect(model.getState()).toMatchObject({ code: "bbb", lines: [] });
    bridge.emit("engine://chat", chat({ peer: "aaa" }));
    bridge.emit("engine://chat", chat({ peer: "bbb", body: "for b" }));
    expect(model.getState().lines.map((l) => l.body)).toEqual(["for b"]);
    model.stop();
    expect(bridge.listenerCount("engine://chat")).toBe(0);
  });

  it("keeps a line that arrived while the history was being read", async () => {
    const bridge = new FakeBridge();
    const slow = deferred();
    bridge.on("chat_history", () => slow.promise);
    const model = await serving(bridge, "aaa");
    bridge.emit("engine://chat", chat({ id: 77, ts_ms: 7000, body: "live" }));
    slow.resolve(history);
    await settle();
    expect(model.getState().lines.map((l) => l.body)).toEqual(["hi", "hello", "live"]);
    model.stop();
  });
});
