import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  EngineModel,
  applyEngineEvent,
  applyStatus,
  initialFrontEndState,
  initialTracking,
  trackAttempts,
  type FrontEndState,
} from "../src/models/engine";
import { FakeBridge, IDENTITY, SETTINGS, deferred, monitor, settle, status } from "./fakeBridge";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__ORVELLO_IPC__;
});

describe("engine event transitions", () => {
  const consent = { controller_device_id: "feedfacefeedface", session_id: "s1", ai_session: true };
  const ended = { cause: "peer", code: "peer_disconnect", message: "bye", hint: null };
  const err = { code: "not_online", message: "The controller role is not Online; enable it first.", hint: "start it" };

  const cases: Array<[string, unknown, Partial<FrontEndState>, Partial<FrontEndState>]> = [
    ["engine://state", { machine: "host", state: "Online", session_id: null }, { engineStarted: false }, { hostState: "Online", engineStarted: true }],
    ["engine://state", { machine: "controller", state: "Requesting", session_id: null }, {}, { controllerState: "Requesting", engineStarted: true }],
    ["engine://state", { machine: "viewer", state: "Odd", session_id: null }, {}, { controllerState: "Odd", engineStarted: true }],
    ["engine://consent", consent, {}, { consent }],
    ["engine://session-established", { session_id: "s9", peer: "p" }, { consent }, { sessionId: "s9", consent: null }],
    ["engine://session-ended", ended, { consent, sessionId: "s9" }, { lastEnd: ended, consent: null, sessionId: null }],
    ["engine://peer", { device_id: "b", online: true }, { peerOnline: { a: true } }, { peerOnline: { a: true, b: true } }],
    // Said when b's session ended: b may well be online still, so nothing is known of it.
    ["engine://peer", { device_id: "b", online: false }, { peerOnline: { a: true, b: true } }, { peerOnline: { a: true } }],
    ["engine://caps", { origin: "host", monitors: [monitor("H1")] }, {}, { hostMonitors: [monitor("H1")] }],
    ["engine://caps", { origin: "peer", monitors: [monitor("P1")] }, {}, { peerMonitors: [monitor("P1")] }],
    ["engine://caps", { origin: "elsewhere", monitors: [monitor("P2")] }, {}, { peerMonitors: [monitor("P2")] }],
    ["engine://diagnostics", { snapshot: { fps: { capture: 1 } } }, {}, { diagnostics: { fps: { capture: 1 } } }],
    ["engine://error", err, {}, { lastError: err }],
    ["engine://info", { message: "Sharing monitor 2" }, {}, { lastInfo: "Sharing monitor 2" }],
    ["engine://chat", { peer: "x" }, {}, {}],
  ];

  it.each(cases)("%s %j", (name, payload, before, changed) => {
    const start = { ...initialFrontEndState(), ...before };
    expect(applyEngineEvent(start, name, payload)).toEqual({ ...start, ...changed });
  });

  it("keeps lastEnd, lastError and lastInfo until the next event of their kind", () => {
    let s = initialFrontEndState();
    s = applyEngineEvent(s, "engine://session-ended", ended);
    s = applyEngineEvent(s, "engine://error", err);
    s = applyEngineEvent(s, "engine://info", { message: "hi" });
    s = applyStatus(s, status({ controller_state: "Online", session_id: "s2" }));
    s = applyEngineEvent(s, "engine://session-established", { session_id: "s3", peer: null });
    expect([s.lastEnd, s.lastError, s.lastInfo, s.sessionId]).toEqual([ended, err, "hi", "s3"]);
  });

  it("an outage banner goes when the service is reached again or a machine registers; outcomes stay", () => {
    const outage = { code: "signaling_unreachable", message: "cannot reach the signaling service at http://s: refused", hint: "h" };
    const failedSend = { code: "transport_failure", message: "signaling: signaling http: Failed to connect to s port 1", hint: "h" };
    const ends: Array<[string, unknown]> = [
      ["engine://info", { message: "The signaling service can be reached again." }],
      ["engine://state", { machine: "host", state: "Online", session_id: null }],
      ["engine://state", { machine: "controller", state: "Online", session_id: null }],
    ];
    for (const error of [outage, failedSend]) {
      for (const [name, payload] of ends) {
        const s = applyEngineEvent(applyEngineEvent(initialFrontEndState(), "engine://error", error), name, payload);
        expect([name, s.lastError]).toEqual([name, null]);
      }
    }
    // An error that is no outage stays through all of it.
    let s = applyEngineEvent(initialFrontEndState(), "engine://error", err);
    for (const [name, payload] of ends) s = applyEngineEvent(s, name, payload);
    expect(s.lastError).toEqual(err);
    // Registering is no answer from the service yet.
    s = applyEngineEvent(applyEngineEvent(initialFrontEndState(), "engine://error", outage), "engine://state", {
      machine: "host",
      state: "Registering",
      session_id: null,
    });
    expect(s.lastError).toEqual(outage);
  });

  it("the engine's last words go once an engine answers; a session's link notices go with it", () => {
    let s = applyEngineEvent(initialFrontEndState(), "engine://info", { message: "engine stopped" });
    s = applyStatus(s, status());
    expect(s.lastInfo).toBeNull();
    s = applyEngineEvent(s, "engine://info", { message: "quality preset set to high" });
    s = applyStatus(s, status());
    expect(s.lastInfo).toBe("quality preset set to high");
    s = applyEngineEvent(s, "engine://info", {
      message: "The direct connection to the other machine is interrupted; reconnecting (the session ends if it stays silent for 20 seconds).",
    });
    s = applyEngineEvent(s, "engine://session-ended", ended);
    expect(s.lastInfo).toBeNull();
  });

  it("what the engine said during a session ends with it; what it said with no session live stays", () => {
    type S = ReturnType<typeof initialFrontEndState> & ReturnType<typeof initialTracking>;
    const step = (s: S, name: string, payload: unknown): S => trackAttempts(s, applyEngineEvent(s, name, payload), name, payload, 0);
    for (const [side, established] of [
      ["host", { session_id: "s1", peer: "feedfacefeedface" }],
      ["controller", { session_id: "s1", peer: "feedfacefeedface" }],
    ] as const) {
      let s: S = { ...initialFrontEndState(), ...initialTracking() };
      s = step(s, "engine://info", { message: "host quality preset set to high (applies at next pipeline rebuild)" });
      s = step(s, "engine://state", { machine: side, state: "Connected", session_id: "s1" });
      s = step(s, "engine://session-established", established);
      for (const message of ["controller selected monitor RIGHT", "paired machine feedfacefeedface proved its pairing", "quality preset set to high"]) {
        s = step(s, "engine://info", { message });
        expect(s.lastInfo).toBe(message);
      }
      s = step(s, "engine://session-ended", ended);
      expect([side, s.lastInfo]).toEqual([side, null]);
      // Said between sessions: it stays through the next session's end (of an attempt that never connected).
      s = step(s, "engine://info", { message: "controller role will not re-register after the next session end" });
      s = step(s, "engine://session-ended", { ...ended, code: "rejected", cause: "Rejected(Declined)" });
      expect(s.lastInfo).toBe("controller role will not re-register after the next session end");
    }
  });

  it("a new session takes the place of how the last one ended", () => {
    const before = {
      ...initialFrontEndState(),
      ...initialTracking(),
      lastAttempt: { end: { cause: "User", code: "user_disconnect", message: "m", hint: null }, stage: "hosting" as const, peer: "p" },
    };
    const payload = { session_id: "s2", peer: "p" };
    const after = trackAttempts(before, applyEngineEvent(before, "engine://session-established", payload), "engine://session-established", payload, 0);
    expect(after.lastAttempt).toBeNull();
  });

  it("does not break on payloads of the wrong shape", () => {
    const s = initialFrontEndState();
    expect(() => {
      applyEngineEvent(s, "engine://caps", { origin: "host", monitors: "nope" });
      applyEngineEvent(s, "engine://state", null);
      applyEngineEvent(s, "engine://consent", 7);
    }).not.toThrow();
    expect(applyEngineEvent(s, "engine://caps", { origin: "host", monitors: "nope" }).hostMonitors).toEqual([]);
  });
});

describe("status merge", () => {
  it("takes the reply's fields and keeps known monitors when a list comes back empty", () => {
    let s = applyEngineEvent(initialFrontEndState(), "engine://caps", { origin: "host", monitors: [monitor("H1")] });
    s = applyEngineEvent(s, "engine://caps", { origin: "peer", monitors: [monitor("P1")] });
    const viewer = { created: true, fullscreen: false, focused: true, scale: "one_to_one" };
    s = applyStatus(s, status({ host_state: "Online", controller_state: "Connected", session_id: "s1", viewer, active_monitor: "P1", quality: "high" }));
    expect(s).toMatchObject({
      hostState: "Online",
      controllerState: "Connected",
      sessionId: "s1",
      hostMonitors: [monitor("H1")],
      peerMonitors: [monitor("P1")],
      viewer,
      activeMonitor: "P1",
      quality: "high",
      engineStarted: true,
    });
    s = applyStatus(s, status({ peer_monitors: [monitor("P7")] }));
    expect([s.hostMonitors, s.peerMonitors]).toEqual([[monitor("H1")], [monitor("P7")]]);
  });

  it("says whether the picture is interrupted only when the reply says true", () => {
    const viewer = { created: true, fullscreen: false, focused: false, scale: "fit" };
    for (const [given, shown] of [[true, true], [false, false], [undefined, false], ["yes", false]] as const) {
      const s = applyStatus(initialFrontEndState(), status({ viewer: { ...viewer, picture_interrupted: given } }));
      expect(s.viewer.picture_interrupted).toBe(shown);
    }
  });
});

function backend() {
  return new FakeBridge()
    .reply("get_identity", IDENTITY)
    .reply("get_settings", SETTINGS)
    .reply("list_favorites", [{ id: "f1", name: "Mom", code: "aaa" }]);
}

describe("EngineModel", () => {
  it("reads identity and settings together, then the favorites", async () => {
    const bridge = backend();
    const model = new EngineModel();
    model.start();
    await settle();
    expect(bridge.names().filter((n) => n !== "engine_status")).toEqual(["get_identity", "get_settings", "list_favorites"]);
    expect(model.getState()).toMatchObject({ identity: IDENTITY, settings: SETTINGS, favorites: [{ id: "f1" }], commandError: null });
    model.stop();
  });

  it("stores neither identity nor settings when one start-up read fails", async () => {
    const bridge = backend().fail("get_settings", "read settings.json: denied");
    const model = new EngineModel();
    model.start();
    await settle();
    expect(model.getState()).toMatchObject({ identity: null, settings: null, commandError: "read settings.json: denied" });
    expect(bridge.count("list_favorites")).toBe(0);
    model.stop();
  });

  it("polls at once and then every second; failed polls change nothing after the first but that it is not started", async () => {
    const bridge = backend();
    const first = deferred();
    bridge.on("engine_status", () => first.promise);
    const model = new EngineModel();
    model.start();
    await settle();
    // Not known before the first answer: the window claims neither.
    expect(bridge.count("engine_status")).toBe(1);
    expect(model.getState().engineStarted).toBeNull();
    first.reject(new Error("engine not started (set the signaling URL and go online first)"));
    await settle();
    expect(model.getState().engineStarted).toBe(false);
    bridge.fail("engine_status", "engine not started (set the signaling URL and go online first)");
    const before = model.getState();
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.count("engine_status")).toBe(3);
    expect(model.getState()).toBe(before);
    expect(model.getState().commandError).toBeNull();
    // A role's state comes from a started engine, though its polls are still failing: the window
    // no longer says it is not started.
    bridge.emit("engine://state", { machine: "host", state: "Registering", session_id: null });
    expect(model.getState()).toMatchObject({ engineStarted: true, hostState: "Registering" });

    bridge.reply("engine_status", status({ host_state: "Registering" }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(model.getState()).toMatchObject({ engineStarted: true, hostState: "Registering" });
    model.stop();
  });

  it("never has two polls waiting at once", async () => {
    const bridge = backend();
    const pending = deferred();
    bridge.on("engine_status", () => pending.promise);
    const model = new EngineModel();
    model.start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.count("engine_status")).toBe(1);
    pending.resolve(status());
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.count("engine_status")).toBe(2);
    model.stop();
  });

  it("follows its nine events and lets go of them when stopped", async () => {
    const bridge = backend();
    const model = new EngineModel();
    model.start();
    await settle();
    bridge.emit("engine://state", { machine: "host", state: "ConsentPrompted", session_id: null });
    expect(model.getState().hostState).toBe("ConsentPrompted");
    model.stop();
    for (const name of ["engine://state", "engine://consent", "engine://caps", "engine://info", "engine://session-ended"]) {
      expect(bridge.listenerCount(name)).toBe(0);
    }
    bridge.emit("engine://state", { machine: "host", state: "Online", session_id: null });
    expect(model.getState().hostState).toBe("ConsentPrompted");
    expect(bridge.listenerCount("engine://chat")).toBe(0);
    expect(bridge.listenerCount("engine://pairing")).toBe(0);
  });

  it("reads the saved machines again after an assistant tool changed them, and the settings after settings_set", async () => {
    const bridge = backend();
    const model = new EngineModel();
    model.start();
    await settle();
    bridge.reply("list_favorites", [{ id: "f2", name: "Mum", code: "0011aabbccddeeff" }]);
    for (const name of ["status", "machines_list", "chat_send"]) bridge.emit("assistant://tool", { kind: "tool_call", name, summary: "" });
    await settle();
    expect(bridge.count("list_favorites")).toBe(1);
    for (const name of ["machine_add", "machine_remove", "machine_rename"]) {
      bridge.emit("assistant://tool", { kind: "tool_call", name, summary: "" });
    }
    await settle();
    expect(bridge.count("list_favorites")).toBe(4);
    expect(model.getState().favorites).toEqual([{ id: "f2", name: "Mum", code: "0011aabbccddeeff" }]);

    bridge.reply("get_settings", { ...SETTINGS, device_name: "Den" });
    bridge.emit("assistant://tool", { kind: "tool_call", name: "settings_set", summary: "settings updated: device_name" });
    await settle();
    expect(model.getState().settings).toMatchObject({ device_name: "Den" });
    model.stop();
    expect(bridge.listenerCount("assistant://tool")).toBe(0);
  });

  it("drops replies that arrive after it was stopped", async () => {
    const bridge = backend();
    const identity = deferred();
    bridge.on("get_identity", () => identity.promise);
    const model = new EngineModel();
    model.start();
    model.stop();
    identity.resolve(IDENTITY);
    await settle();
    expect(model.getState().identity).toBeNull();
    expect(bridge.count("list_favorites")).toBe(0);
  });

  it("run clears the command error on success and sets it on failure, never failing itself", async () => {
    backend();
    const model = new EngineModel();
    model.start();
    await settle();
    await expect(model.run(() => Promise.reject(new Error("engine command queue full")))).resolves.toBe(false);
    expect(model.getState().commandError).toBe("engine command queue full");
    await expect(model.run(() => Promise.resolve(null))).resolves.toBe(true);
    expect(model.getState().commandError).toBeNull();
    model.stop();
  });

  it("controllerReady waits while the controller role comes up, and no longer than its limit", async () => {
    const bridge = backend();
    const model = new EngineModel();
    model.start();
    await settle();
    const state = (s: string) => bridge.emit("engine://state", { machine: "controller", state: s, session_id: null });
    let ready = false;
    void model.controllerReady(20000).then(() => (ready = true));
    for (const s of ["Registering", "Disconnected", "Registering"]) {
      state(s);
      await settle();
      expect(ready).toBe(false);
    }
    state("Online");
    await settle();
    expect(ready).toBe(true);

    // A role in an attempt is not coming up: the engine answers the connect itself.
    state("Requesting");
    await expect(model.controllerReady(20000)).resolves.toBeUndefined();

    state("Idle");
    ready = false;
    void model.controllerReady(20000).then(() => (ready = true));
    await vi.advanceTimersByTimeAsync(19999);
    expect(ready).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(ready).toBe(true);
    model.stop();
  });

  it("saveSettings replaces the settings with the reply, or keeps them and reports the failure", async () => {
    const bridge = backend();
    const model = new EngineModel();
    model.start();
    await settle();
    const saved = { ...SETTINGS, device_name: "Den" };
    bridge.reply("set_settings", saved);
    await expect(model.saveSettings(saved)).resolves.toEqual(saved);
    expect(model.getState().settings).toEqual(saved);

    bridge.fail("set_settings", "write settings.tmp: No space left on device");
    await expect(model.saveSettings({ ...saved, device_name: "X" })).resolves.toBeNull();
    expect(model.getState()).toMatchObject({ settings: saved, commandError: "write settings.tmp: No space left on device" });
    model.stop();
  });
});
