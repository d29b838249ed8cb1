import { describe, expect, it } from "vitest";
import { mergeMachines, pickScreen, type ScreenInputs } from "../src/logic/screen";
import {
  NO_RELAY_HINT,
  controllerStateView,
  hostStateView,
  isSharing,
  monitorChoices,
  monitorLabel,
  sessionEndText,
} from "../src/logic/tables";
import { isValidUsername, normalizeCode, normalizeServiceUrl } from "../src/logic/text";
import { plainError } from "../src/logic/friendly";
import {
  encoderText,
  fpsText,
  inputText,
  linkText,
  queueRows,
  stageRows,
} from "../src/logic/diagnostics";

describe("pickScreen", () => {
  const base: ScreenInputs = {
    settingsLoaded: true,
    accountLoaded: true,
    accountStatus: "logged_out",
    accountForced: false,
    skippedOnboarding: false,
    engineKnown: true,
  };
  it.each<[string, Partial<ScreenInputs>, string]>([
    ["settings not read yet", { settingsLoaded: false, accountStatus: "logged_in" }, "loading"],
    ["account state not loaded yet", { accountLoaded: false, skippedOnboarding: true }, "loading"],
    ["engine not answered yet", { engineKnown: false, skippedOnboarding: true }, "loading"],
    ["signed in, even when forced", { accountStatus: "logged_in", accountForced: true }, "application"],
    ["no account, not skipped", {}, "onboarding"],
    ["saved account, not skipped", { accountStatus: "saved_account" }, "unlock"],
    ["no account, skipped", { skippedOnboarding: true }, "application"],
    ["saved account, skipped", { accountStatus: "saved_account", skippedOnboarding: true }, "application"],
    ["skipped but asked for from the header", { skippedOnboarding: true, accountForced: true }, "onboarding"],
    ["saved account asked for from the header", { accountStatus: "saved_account", skippedOnboarding: true, accountForced: true }, "unlock"],
  ])("%s", (_name, over, screen) => {
    expect(pickScreen({ ...base, ...over })).toBe(screen);
  });
});

describe("mergeMachines", () => {
  const favorites = [
    { id: "f1", name: "Mom", code: "aaa" },
    { id: "f2", name: "Lab (fav)", code: "bbb" },
  ];
  const computers = [
    { id: "r1", name: "Lab", code: "bbb" },
    { id: "r2", name: "", code: "ccc" },
  ];

  it("lists roster computers first under their names, then favorites not yet listed", () => {
    const list = mergeMachines({ favorites, computers, presence: [], peerOnline: {}, selectedCode: "ccc", loggedIn: true });
    expect(list.map((m) => [m.id, m.name, m.code, m.active])).toEqual([
      ["r1", "Lab", "bbb", false],
      ["r2", "ccc", "ccc", true],
      ["f1", "Mom", "aaa", false],
    ]);
  });

  it("ignores the roster and presence while not signed in", () => {
    const list = mergeMachines({ favorites, computers, presence: ["aaa"], peerOnline: {}, selectedCode: null, loggedIn: false });
    expect(list.map((m) => [m.id, m.online])).toEqual([
      ["f1", null],
      ["f2", null],
    ]);
  });

  it("marks this machine, in the account's list or the favorites, and gives it no presence", () => {
    const list = mergeMachines({
      favorites: [{ id: "f1", name: "Desk", code: "ddd" }, ...favorites],
      computers: [{ id: "r0", name: "Office", code: "eee", is_self: true }, ...computers],
      presence: ["eee", "ddd"],
      peerOnline: {},
      selectedCode: null,
      loggedIn: true,
      thisCode: "ddd",
    });
    expect(list.map((m) => [m.code, m.self, m.online])).toEqual([
      ["eee", true, null],
      ["bbb", false, null],
      ["ccc", false, null],
      ["ddd", true, null],
      ["aaa", false, null],
    ]);
  });

  it("while presence is not known every machine's is unknown, but the other end of a live session", () => {
    const list = mergeMachines({
      favorites,
      computers,
      presence: ["bbb"],
      peerOnline: { ccc: false, aaa: true },
      selectedCode: null,
      loggedIn: true,
      presenceKnown: false,
      reachable: ["ccc"],
    });
    expect(list.map((m) => [m.code, m.online])).toEqual([
      ["bbb", null],
      ["ccc", true],
      ["aaa", null],
    ]);
  });

  it("lists machines known by their code alone last, once, never this machine nor a text that is no code", () => {
    const saved = [{ id: "f1", name: "Mom", code: "aaaa000000000001" }];
    const list = mergeMachines({
      favorites: saved,
      computers: [],
      presence: [],
      peerOnline: { bbbb000000000002: true },
      selectedCode: "cccc000000000003",
      loggedIn: false,
      thisCode: "dddd000000000004",
      unsaved: ["bbbb000000000002", "aaaa000000000001", "dddd000000000004", "lab-1", "bbbb000000000002", "cccc000000000003"],
    });
    expect(list.map((m) => [m.name, m.saved, m.online, m.active])).toEqual([
      ["Mom", true, null, false],
      ["bbbb000000000002", false, true, false],
      ["cccc000000000003", false, null, true],
    ]);
  });

  it("presence wins over an offline peer event; otherwise the last peer event decides", () => {
    const list = mergeMachines({
      favorites,
      computers,
      presence: ["bbb"],
      peerOnline: { bbb: false, ccc: false, aaa: true },
      selectedCode: null,
      loggedIn: true,
    });
    expect(list.map((m) => [m.code, m.online])).toEqual([
      ["bbb", true],
      ["ccc", false],
      ["aaa", true],
    ]);
  });
});

describe("state tables", () => {
  it.each([
    ["Idle", "neutral", false],
    ["Registering", "progress", false],
    ["Online", "good", false],
    ["ConsentPrompted", "warn", true],
    ["Exchanging", "progress", false],
    ["Connecting", "progress", false],
    ["Connected", "good", false],
    ["Disconnected", "bad", false],
    ["Melting", "neutral", false],
    ["toString", "neutral", false],
  ])("host %s has tone %s, consent %s", (state, tone, consent) => {
    expect(hostStateView(state)).toEqual({ tone, consentAllowed: consent });
  });

  it.each([
    // A connect can be started whenever no attempt or session is under way: the form turns the role on.
    ["Idle", "neutral", "Controller off", true, false, false],
    ["Registering", "progress", "Going online…", true, false, false],
    ["Online", "good", "Ready to connect", true, false, false],
    ["Requesting", "progress", "Requesting…", false, true, false],
    ["Offering", "progress", "Exchanging connection details…", false, true, false],
    ["Connecting", "progress", "Connecting…", false, true, false],
    ["Connected", "good", "Session live", false, false, true],
    ["Disconnected", "bad", "Session ended", true, false, false],
  ])("controller %s: %s %s form=%s cancel=%s controls=%s", (state, tone, text, form, cancel, controls) => {
    const v = controllerStateView(state);
    expect([v.tone, v.status, v.connectForm, v.cancel, v.sessionControls]).toEqual([tone, text, form, cancel, controls]);
  });

  it("an unmapped controller state names itself and offers nothing", () => {
    expect(controllerStateView("Paused")).toEqual({
      tone: "neutral",
      status: "Unknown controller state",
      detail: "The engine reported an unmapped state (Paused).",
      connectForm: false,
      cancel: false,
      sessionControls: false,
    });
  });

  // A host role that is on, whatever its state, is stopped by the one button; a stopped host rests in
  // Idle, where the button shares again.
  it.each([
    ["Idle", false],
    ["Registering", true],
    ["Online", true],
    ["ConsentPrompted", true],
    ["Connected", true],
    ["Disconnected", true],
  ])("host %s counts as sharing: %s", (state, sharing) => {
    expect(isSharing(state)).toBe(sharing);
  });
});

describe("sessionEndText", () => {
  it.each([
    ["user_disconnect", "You ended the session.", null],
    ["peer_disconnect", "The other machine ended the session.", null],
    ["timeout", "The session timed out before the direct connection opened.", NO_RELAY_HINT],
    ["rejected", "The host declined the connection.", null],
    ["canceled", "The connection attempt was canceled.", null],
    ["collision", "Both machines tried to connect at once; the tie-break canceled this side.", null],
    ["transport_error", "The direct connection failed or dropped.", NO_RELAY_HINT],
    ["something_new", "The session ended.", null],
    ["constructor", "The session ended.", null],
  ])("%s", (code, title, hint) => {
    expect(sessionEndText(code)).toEqual({ title, hint });
  });

  it("the no-relay hint reads as written", () => {
    expect(NO_RELAY_HINT).toBe(
      "This build supports direct connections only (no relay). If both machines are behind symmetric NAT or UDP is blocked, the connection cannot be established until TURN is added (deferred by the MVP plan).",
    );
  });
});

describe("monitorLabel", () => {
  it.each([
    [{ monitor_id: "DP-1", label: "Dell U2720", is_primary: false }, 0, "Dell U2720"],
    [{ monitor_id: "DP-1", label: "Dell U2720", is_primary: true }, 0, "Dell U2720 (primary)"],
    [{ monitor_id: "HDMI-2", label: "", is_primary: false }, 1, "HDMI-2 — display 2"],
    [{ monitor_id: "HDMI-2", label: "", is_primary: true }, 1, "HDMI-2 — display 2 (primary)"],
  ])("%j at %i reads %s", (m, i, text) => {
    expect(monitorLabel(m, i)).toBe(text);
  });
});

describe("monitorChoices", () => {
  it("adds the id to labels that two monitors share, and only to those", () => {
    const monitors = [
      { monitor_id: "LEFT", label: "1280x800", is_primary: true },
      { monitor_id: "RIGHT", label: "1280x800", is_primary: false },
      { monitor_id: "screen", label: "2560x800", is_primary: false },
      { monitor_id: "HDMI-2", label: "", is_primary: false },
      { monitor_id: "HDMI-3", label: "", is_primary: false },
    ];
    expect(monitorChoices(monitors)).toEqual([
      { value: "LEFT", label: "1280x800 — LEFT (primary)" },
      { value: "RIGHT", label: "1280x800 — RIGHT" },
      { value: "screen", label: "2560x800" },
      { value: "HDMI-2", label: "HDMI-2 — display 4" },
      { value: "HDMI-3", label: "HDMI-3 — display 5" },
    ]);
  });
});

describe("input rules", () => {
  it.each([
    ["  ABCdef0123 ", "abcdef0123"],
    ["a b", "a b"],
    ["", ""],
  ])("normalizeCode(%j) = %j", (input, out) => {
    expect(normalizeCode(input)).toBe(out);
  });

  it.each([
    ["  signal.example.com  ", "https://signal.example.com"],
    ["https://signal.example.com/ ", "https://signal.example.com/"],
    ["   ", ""],
    ["", ""],
    ["wss://signal.example.com", "wss://signal.example.com"],
    ["http://127.0.0.1:8787", "http://127.0.0.1:8787"],
    ["http://localhost:8787/", "http://localhost:8787/"],
    ["http://[::1]:8787", "http://[::1]:8787"],
    ["http://127.255.0.9", "http://127.255.0.9"],
    ["http://signal.example.com", "https://signal.example.com"],
    ["HTTP://signal.example.com/x", "https://signal.example.com/x"],
    ["http://localhost.example.com", "https://localhost.example.com"],
    ["http://127.0.0.1.example.com", "https://127.0.0.1.example.com"],
    ["http://localhost@evil.example.com", "https://localhost@evil.example.com"],
    ["http://evil.example.com#@localhost", "https://evil.example.com#@localhost"],
    ["localhost:8787", "https://localhost:8787"],
  ])("normalizeServiceUrl(%j) = %j", (input, out) => {
    expect(normalizeServiceUrl(input)).toBe(out);
  });

  it.each([
    ["alice", true],
    ["  Alice.B ", true],
    ["a1_", true],
    ["ab", false],
    ["a".repeat(32), true],
    ["a".repeat(33), false],
    [".alice", false],
    ["_alice", false],
    ["-alice", false],
    ["al ice", false],
    ["alice!", false],
    ["élan", false],
  ])("isValidUsername(%j) = %s", (name, ok) => {
    expect(isValidUsername(name)).toBe(ok);
  });
});

describe("diagnostics formats", () => {
  const snapshot = {
    stages_ms: {
      decode_to_present: { count: 4, p50_ms: 12.34, p95_ms: 100 },
      capture_to_encode: { count: 10, p50_ms: 123.4, p95_ms: 250.6 },
      encode: { count: 0, p50_ms: 1, p95_ms: 2 },
      custom_stage: { count: 3, p50_ms: 1, p95_ms: 1 },
    },
    fps: { capture: 59.6, present: 30.2 },
    link: { send_bitrate_kbps: 1234.5678, recv_bitrate_kbps: 0, rtt_ms: 20.1, loss_percent: 2.5 },
    encoder_kind: "openh264",
    encoder_rebuilds: 2,
    input: { applied: 10, suppressed: 1, gaps: 0, all_keys_up: 2, held: 3, inject_errors: 0 },
    queues: { encode: { depth: 1, capacity: 4, high_water: 3, dropped: 0 }, send: { depth: 0, capacity: 8, high_water: 1, dropped: 5 } },
  };

  it("lists stages with samples in pipeline order", () => {
    expect(stageRows(snapshot)).toEqual([
      { stage: "capture_to_encode", p50: "123 ms", p95: "251 ms", count: 10 },
      { stage: "decode_to_present", p50: "12.3 ms", p95: "100 ms", count: 4 },
    ]);
    expect(stageRows({})).toEqual([]);
  });

  it("formats the labelled values", () => {
    expect(fpsText(snapshot)).toBe("capture 60 · present 30");
    expect(linkText(snapshot)).toBe("tx 1234.57 kbps · rx 0 kbps · rtt 20.1 ms · loss 2.5%");
    expect(encoderText(snapshot)).toBe("openh264 (rebuilds 2)");
    expect(inputText(snapshot)).toBe("applied 10 · stale 1 · gaps 0 · all-up 2 · held 3");
    expect(queueRows(snapshot)).toEqual([
      { name: "encode", depth: "1/4", highWater: 3, dropped: 0 },
      { name: "send", depth: "0/8", highWater: 1, dropped: 5 },
    ]);
  });

  it("shows missing parts as dashes and leaves optional parts out", () => {
    const bare = { fps: {}, link: null, encoder_kind: null, encoder_rebuilds: 0, input: { applied: 1, suppressed: 0, gaps: 0, all_keys_up: 0, held: 0, inject_errors: 4 }, queues: {} };
    expect(fpsText(bare)).toBe("—");
    expect(linkText(bare)).toBe("—");
    expect(linkText({ link: { send_bitrate_kbps: 5 } })).toBe("tx 5 kbps · rx — · rtt — · loss —");
    expect(encoderText(bare)).toBe("—");
    expect(inputText(bare)).toBe("applied 1 · stale 0 · gaps 0 · all-up 0 · held 0 · blocked 4");
    expect(queueRows(bare)).toEqual([]);
  });
});

describe("plainError", () => {
  const HINT =
    "To use the local development service, start it on this machine with orvello-dev-server; or change the service URL in Settings — the address in use is http://127.0.0.1:8787.";
  it.each<[string, string, string | null]>([
    ["provider request failed: The requested URL returned error: 401", "The assistant's provider refused the key — open Setup and enter a valid API key.", null],
    ["provider request failed: The requested URL returned error: 403", "The assistant's provider refused the key — open Setup and enter a valid API key.", null],
    ["provider request failed: The requested URL returned error: 429", "The assistant's provider is limiting requests — wait a minute and try again.", null],
    ["provider request failed: Could not resolve host: api.example", "Could not reach the assistant's provider — check the connection and the provider address in Setup.", null],
    ["provider request failed: The requested URL returned error: 500", "provider request failed: The requested URL returned error: 500", null],
    ["credential manager: CredWriteW: the keyring is locked", "The system keyring could not keep the sign-in, so it was not saved on this machine.", "Start a Secret Service keyring (for example gnome-keyring) and sign in again."],
    ["signaling: signaling http: Could not resolve host: x.example", "Could not reach the signaling service.", HINT],
    ["signaling http: Failed to connect to 127.0.0.1 port 8787", "Could not reach the signaling service.", HINT],
    ["signaling: the service refused the token", "signaling: the service refused the token", null],
    // The host's outage banner and the controller's read the same.
    ["cannot reach the signaling service at http://127.0.0.1:8787: connect: Connection refused", "Could not reach the signaling service.", HINT],
    // A chat line outside a session goes through the service's inbox.
    ["inbox send: Failed to connect to 127.0.0.1 port 8787 after 0 ms: Couldn't connect to server", "Could not reach the signaling service, which carries chat outside a session.", HINT],
    ["inbox send: HTTP 503", "The signaling service did not take the message (HTTP 503).", null],
    ["no pairing with 0011aabb0011aabb — connect once to establish chat", "no pairing with 0011aabb0011aabb — connect once to establish chat", null],
    ["The host declined the connection (Declined).", "The host declined the connection (Declined).", null],
  ])("%s", (raw, message, hint) => {
    expect(plainError(raw, "http://127.0.0.1:8787")).toEqual({ message, hint });
  });
});
