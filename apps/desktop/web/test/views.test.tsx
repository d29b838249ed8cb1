import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { AccountCard, type AccountCardProps } from "../src/views/AccountCard";
import { AppRoot } from "../src/views/AppRoot";
import { AssistantModel } from "../src/models/assistant";
import { AssistantPanel } from "../src/views/AssistantPanel";
import { CONSENT_ARM_MS, ConsentCard } from "../src/views/session";
import { TYPING_WINDOW_MS, forgetKeys, watchKeys } from "../src/logic/typing";
import { FakeBridge, IDENTITY, SETTINGS, deferred, settle, status } from "./fakeBridge";

afterEach(() => {
  cleanup();
  forgetKeys();
  delete window.__ORVELLO_IPC__;
});

const NOT_STARTED = "engine not started (set the signaling URL and go online first)";

function appBackend(settings: Partial<typeof SETTINGS> = {}) {
  return new FakeBridge()
    .reply("get_identity", IDENTITY)
    .reply("get_settings", { ...SETTINGS, ...settings })
    .reply("list_favorites", [{ id: "f1", name: "Mom", code: "aaaa000000000001" }])
    .reply("account_state", { status: "logged_out", username: null, expires_ms: null })
    .fail("engine_status", NOT_STARTED)
    .reply("agent_status", { base_url: "https://api.example.test/v1", busy: false, configured: true, model: "deepseek-flash" })
    .reply("chat_history", []);
}

/** Waits until the consent card's Accept counts (it does not while the card is new). */
async function armed(accept: HTMLElement) {
  await waitFor(() => expect(accept.getAttribute("aria-disabled")).toBeNull(), { timeout: 5000 });
}

const withoutPolls = (bridge: FakeBridge) =>
  bridge.names().filter((n) => n !== "engine_status" && n !== "agent_status" && n !== "chat_history");

function card(over: Partial<AccountCardProps> = {}) {
  const props: AccountCardProps = {
    mode: "signin",
    username: null,
    busy: false,
    error: null,
    onModeChange: vi.fn(),
    onSignIn: vi.fn(),
    onCreate: vi.fn(),
    onUnlock: vi.fn(),
    onDismissError: vi.fn(),
    onSkip: vi.fn(),
    onOtherAccount: vi.fn(),
    serviceUrl: "http://127.0.0.1:8787",
    onServiceUrl: vi.fn(async () => null),
    ...over,
  };
  render(<AccountCard {...props} />);
  return props;
}

describe("account card rules", () => {
  it.each([
    ["signin", "  Alice.B ", "pass word", "onSignIn", ["alice.b", "pass word"]],
    ["create", "bob", " 1234567", "onCreate", ["bob", " 1234567"]],
  ] as const)("%s sends the normalised name and the password as typed", async (mode, name, pw, action, sent) => {
    const props = card({ mode });
    const user = userEvent.setup();
    await user.type(screen.getByLabelText("Username"), name);
    await user.type(screen.getByLabelText("Password"), pw);
    await user.keyboard("{Enter}");
    expect(props[action]).toHaveBeenCalledWith(...sent);
    // The password goes with every submission that passed the checks; the name stays.
    expect(screen.getByLabelText("Password")).toHaveProperty("value", "");
    expect(screen.getByLabelText("Username")).toHaveProperty("value", name);
  });

  it.each(["signin", "create", "unlock"] as const)(
    "%s empties the password after each submission, whatever the service answers",
    async (mode) => {
      const props = card({ mode });
      cleanup();
      const { rerender } = render(<AccountCard {...props} />);
      const user = userEvent.setup();
      if (mode !== "unlock") await user.type(screen.getByLabelText("Username"), "alice");
      for (const error of [
        "network error: Failed to connect to 127.0.0.1 port 8787",
        "service error 409 username_taken",
        "service error 429 rate_limited",
        "service error 401 invalid_credentials",
      ]) {
        await user.type(screen.getByLabelText("Password"), "password1");
        await user.keyboard("{Enter}");
        rerender(<AccountCard {...props} error={error} />);
        expect([error, (screen.getByLabelText("Password") as HTMLInputElement).value]).toEqual([error, ""]);
        rerender(<AccountCard {...props} error={null} />);
      }
      const sent = mode === "unlock" ? props.onUnlock : mode === "create" ? props.onCreate : props.onSignIn;
      expect(sent).toHaveBeenCalledTimes(4);
    },
  );

  it.each([
    ["ab", "password1", "Username: 3–32 characters: lowercase letters, digits, . _ -"],
    ["a".repeat(33), "password1", "Username: 3–32 characters: lowercase letters, digits, . _ -"],
    ["_alice", "password1", "Username: 3–32 characters: lowercase letters, digits, . _ -"],
    ["alice", "1234567", "At least 8 characters."],
  ])("refuses %j / %j locally", async (name, pw, text) => {
    const props = card();
    const user = userEvent.setup();
    await user.type(screen.getByLabelText("Username"), name);
    await user.type(screen.getByLabelText("Password"), pw);
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(props.onSignIn).not.toHaveBeenCalled();
    expect(screen.getByLabelText("Password")).toHaveProperty("value", pw);
  });

  it("unlock asks for the password only, greets the saved user and titles its banner", async () => {
    const props = card({ mode: "unlock", username: "alice", error: "service error 401 invalid_credentials" });
    expect(screen.queryByLabelText("Username")).toBeNull();
    expect(screen.getByText("Welcome back, @alice")).toBeTruthy();
    const banner = screen.getByRole("alert");
    expect(within(banner).getByText("Unlock problem")).toBeTruthy();
    expect(within(banner).getByText("Wrong username or password.")).toBeTruthy();
    const user = userEvent.setup();
    await user.type(screen.getByLabelText("Password"), "short");
    await user.keyboard("{Enter}");
    expect(props.onUnlock).not.toHaveBeenCalled();
    await user.type(screen.getByLabelText("Password"), "-enough");
    await user.keyboard("{Enter}");
    expect(props.onUnlock).toHaveBeenCalledWith("short-enough");
    await user.click(screen.getByRole("button", { name: "Dismiss error" }));
    expect(props.onDismissError).toHaveBeenCalled();
  });

  it("greets an unknown saved user as user; other modes title the banner Account problem", () => {
    card({ mode: "unlock" });
    expect(screen.getByText("Welcome back, @user")).toBeTruthy();
    cleanup();
    card({ mode: "create", error: "No account service configured. Open Settings and set the service URL first." });
    expect(within(screen.getByRole("alert")).getByText("Account problem")).toBeTruthy();
    expect(screen.getByText("No account service configured. Open Settings and set the service URL first.")).toBeTruthy();
  });

  it("a service out of reach: the card says how to start the local one and takes another URL right here", async () => {
    // The back end quotes the address it was sent, which carries the "https://" the form put in front.
    const refused = (url: string) => `${JSON.stringify(url)} is not a service address: it holds a blank.`;
    const onServiceUrl = vi.fn(async (url: string) => (url.includes("bad") ? refused(url) : null));
    card({ error: "network error: Failed to connect to 127.0.0.1 port 8787", onServiceUrl });
    const banner = screen.getByRole("alert");
    expect(within(banner).getByText("Could not reach the account service.")).toBeTruthy();
    expect(banner.textContent).toContain(
      "start it on this machine with orvello-dev-server; or change the service URL in Settings — the address in use is http://127.0.0.1:8787.",
    );
    const field = screen.getByLabelText("Service URL");
    expect(field).toHaveProperty("value", "http://127.0.0.1:8787");
    const user = userEvent.setup();
    await user.clear(field);
    await user.type(field, "bad host");
    await user.click(screen.getByRole("button", { name: "Use this service" }));
    expect(onServiceUrl).toHaveBeenLastCalledWith("https://bad host");
    expect(screen.getByText(refused("bad host"))).toBeTruthy();  // what was typed
    await user.clear(field);
    await user.type(field, " signal.example.com ");
    await user.click(screen.getByRole("button", { name: "Use this service" }));
    expect(onServiceUrl).toHaveBeenLastCalledWith("https://signal.example.com");
    expect(screen.getByText("Saved — try again.")).toBeTruthy();
    cleanup();
    // Other errors get no URL form.
    card({ error: "service error 401 invalid_credentials" });
    expect(screen.queryByLabelText("Service URL")).toBeNull();
  });

  it("the unlock card offers a sign-in as another user; the other cards do not", async () => {
    const props = card({ mode: "unlock", username: "alice" });
    await userEvent.setup().click(screen.getByRole("button", { name: "Sign in as another user" }));
    expect(props.onOtherAccount).toHaveBeenCalled();
    cleanup();
    card({ mode: "signin" });
    expect(screen.queryByRole("button", { name: "Sign in as another user" })).toBeNull();
  });

  it("does nothing while an operation runs", async () => {
    const props = card({ busy: true });
    const user = userEvent.setup();
    const button = screen.getByRole("button", { name: "Working…" });
    expect(button).toHaveProperty("disabled", true);
    await user.type(screen.getByLabelText("Username"), "alice");
    await user.type(screen.getByLabelText("Password"), "password1{Enter}");
    expect(props.onSignIn).not.toHaveBeenCalled();
  });
});

// Accept counts only for an act meant for the card: one that began on it once it had been shown a
// while. Enter at the end of a chat line, or a click meant for the button that was under the pointer,
// handed the machine to a stranger.
describe("consent card", () => {
  // Testing Library waits on its own timers through the jest global when timers are faked.
  const global = globalThis as { jest?: unknown };
  let unwatch: (() => void) | null = null;
  afterEach(() => {
    unwatch?.();
    unwatch = null;
    vi.useRealTimers();
    delete global.jest;
  });

  /** A chat line and, `keyAgoMs` after a key went down (none: no key), the card. */
  function prompt(opts: { focus?: "field" | "button" | "none"; keyAgoMs?: number } = {}) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance", "Date"] });
    global.jest = { advanceTimersByTime: (ms: number) => vi.advanceTimersByTime(ms) };
    unwatch = watchKeys(window);
    const onAccept = vi.fn();
    const onReject = vi.fn();
    const onLine = vi.fn();
    const view = render(
      <>
        <form onSubmit={(e) => { e.preventDefault(); onLine((e.currentTarget.elements[0] as HTMLInputElement).value); }}>
          <input aria-label="Chat message" defaultValue="on my way" />
        </form>
        <button type="button">Elsewhere</button>
        <div id="slot" />
      </>,
    );
    if (opts.focus === "field") {
      const field = screen.getByLabelText("Chat message") as HTMLInputElement;
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
    }
    if (opts.focus === "button") screen.getByRole("button", { name: "Elsewhere" }).focus();
    if (opts.keyAgoMs !== undefined) {
      fireEvent.keyDown(document.activeElement ?? document.body, { key: "Shift" });
      vi.advanceTimersByTime(opts.keyAgoMs);
    }
    view.rerender(
      <>
        <form onSubmit={(e) => { e.preventDefault(); onLine((e.currentTarget.elements[0] as HTMLInputElement).value); }}>
          <input aria-label="Chat message" defaultValue="on my way" />
        </form>
        <button type="button">Elsewhere</button>
        <ConsentCard consent={{ controller_device_id: "feedfacefeedface", session_id: "s1", ai_session: false }}
          from="feedfacefeedface" onAccept={onAccept} onReject={onReject} />
      </>,
    );
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    const accept = screen.getByRole("button", { name: "Accept" });
    return { onAccept, onReject, onLine, user, accept, field: screen.getByLabelText("Chat message") as HTMLInputElement };
  }
  const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

  it.each([
    ["Enter", (u: ReturnType<typeof userEvent.setup>) => u.keyboard("{Enter}")],
    ["Space", (u: ReturnType<typeof userEvent.setup>) => u.keyboard(" ")],
    ["a click", (u: ReturnType<typeof userEvent.setup>) => u.click(screen.getByRole("button", { name: "Accept" }))],
  ])("nobody typing: Accept takes the focus; %s does not accept while the card is new, and does once it has been shown a while", async (_, act_) => {
    const { onAccept, user, accept } = prompt();
    expect(document.activeElement).toBe(accept);
    expect(accept.getAttribute("aria-disabled")).toBe("true");
    await act_(user);
    advance(CONSENT_ARM_MS - 10);
    await act_(user);
    expect(onAccept).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(accept);
    advance(10);
    expect(accept.getAttribute("aria-disabled")).toBeNull();
    await act_(user);
    expect(onAccept).toHaveBeenCalledTimes(1);
  });

  // Where the focus is when the card comes, and how long ago a key went down.
  it.each([
    { when: "a text field has the focus", focus: "field" as const, keyAgoMs: undefined, takes: false },
    { when: "a key went down 1.9 s ago", focus: "none" as const, keyAgoMs: TYPING_WINDOW_MS - 100, takes: false },
    { when: "a key went down on a button 1.9 s ago", focus: "button" as const, keyAgoMs: TYPING_WINDOW_MS - 100, takes: false },
    { when: "the last key went down 2 s ago", focus: "none" as const, keyAgoMs: TYPING_WINDOW_MS, takes: true },
    { when: "a button has the focus and no key went down", focus: "button" as const, keyAgoMs: undefined, takes: true },
  ])("Accept takes the focus only when nobody is typing: $when", ({ focus, keyAgoMs, takes }) => {
    const { accept } = prompt({ focus, keyAgoMs });
    if (takes) expect(document.activeElement).toBe(accept);
    else expect(document.activeElement).not.toBe(accept);
    if (focus === "field") expect(document.activeElement).toBe(screen.getByLabelText("Chat message"));
  });

  it("while a line is typed the keys stay in it and its Enter sends it; Tab, Shift+Tab or a click on the card lead to Accept", async () => {
    for (const lead of ["{Tab}", "{Shift>}{Tab}{/Shift}", "card"]) {
      const { onAccept, onLine, user, accept, field } = prompt({ focus: "field" });
      await user.keyboard(" and then{Enter}");
      advance(CONSENT_ARM_MS + 500);
      await user.keyboard(" we talk{Enter}");
      expect(onLine.mock.calls).toEqual([["on my way and then"], ["on my way and then we talk"]]);
      expect(document.activeElement).toBe(field);
      expect(onAccept).not.toHaveBeenCalled();
      // A click on the card's text, or Tab from outside it, brings the focus to Accept, whose keys then count.
      if (lead === "card") await user.click(screen.getByText("asks to control this machine.", { exact: false }));
      else await user.keyboard(lead);
      expect([lead, document.activeElement]).toEqual([lead, accept]);
      await user.keyboard("{Enter}");
      expect([lead, onAccept.mock.calls.length]).toEqual([lead, 1]);
      cleanup();
    }
  });

  it("a character typed on Accept stops its keys until the user brings the focus back; a click still counts", async () => {
    const { onAccept, user, accept } = prompt();
    expect(document.activeElement).toBe(accept);
    advance(CONSENT_ARM_MS + 100);
    await user.keyboard("and then");
    await user.keyboard(" ");
    await user.keyboard("{Enter}");
    expect(onAccept).not.toHaveBeenCalled();
    // Away and back by Tab: the keys count again.
    await user.keyboard("{Tab}");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Reject" }));
    await user.keyboard("{Shift>}{Tab}{/Shift}");
    expect(document.activeElement).toBe(accept);
    await user.keyboard("{Enter}");
    expect(onAccept).toHaveBeenCalledTimes(1);

    cleanup();
    const again = prompt();
    advance(CONSENT_ARM_MS + 100);
    await again.user.keyboard("x");
    await again.user.click(again.accept);
    expect(again.onAccept).toHaveBeenCalledTimes(1);
  });

  it("a held key's repeats and a press that began while the card was new do not accept; Reject counts at once", async () => {
    const { onAccept, onReject, user, accept } = prompt();
    await user.pointer({ keys: "[MouseLeft>]", target: accept });
    advance(CONSENT_ARM_MS + 100);
    await user.pointer({ keys: "[/MouseLeft]", target: accept });
    expect(onAccept).not.toHaveBeenCalled();
    // A key held down repeats on Accept: its presses do nothing there (false: the page kept the key).
    expect(fireEvent.keyDown(accept, { key: "Enter", repeat: true })).toBe(false);
    expect(fireEvent.keyDown(accept, { key: "Enter" })).toBe(true);
    await user.click(screen.getByRole("button", { name: "Reject" }));
    expect(onReject).toHaveBeenCalledTimes(1);
    cleanup();

    const again = prompt({ focus: "field" });
    await again.user.click(screen.getByRole("button", { name: "Reject" }));
    expect(again.onReject).toHaveBeenCalledTimes(1);
    expect(again.onAccept).not.toHaveBeenCalled();
  });
});

describe("application flows", () => {
  it("shows the account card first without an account, and skipping saves the flag once", async () => {
    const bridge = appBackend({ skipped_onboarding: false });
    bridge.on("set_settings", (args) => args.patch);
    render(<AppRoot />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Skip for now →" }));
    await screen.findByRole("heading", { name: "Orvello" });
    expect(bridge.argsOf("set_settings")).toEqual([{ patch: { ...SETTINGS, skipped_onboarding: true } }]);

    // Opened again from the header, skipping only closes the card.
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    await user.click(await screen.findByRole("button", { name: "Skip for now →" }));
    await screen.findByRole("heading", { name: "Orvello" });
    expect(bridge.count("set_settings")).toBe(1);
  });

  it("signing in runs the login, then the state, the computers and the favorites", async () => {
    const bridge = appBackend({ skipped_onboarding: false });
    render(<AppRoot />);
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText("Username"), "Alice");
    await user.type(screen.getByLabelText("Password"), "password1");
    bridge.clearCalls();
    bridge
      .reply("account_login", { status: "logged_in", username: "alice", expires_ms: null })
      .reply("computers_list", { computers: [], server_version: 1 })
      .on("account_state", () => ({ status: "logged_in", username: "alice", expires_ms: null }));
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByText("@alice");
    expect(withoutPolls(bridge)).toEqual(["account_login", "account_state", "computers_list", "list_favorites"]);
    expect(bridge.argsOf("account_login")).toEqual([{ args: { username: "alice", password: "password1" } }]);

    // Signing out: logout, state, computers, the skip flag (still false), then the favorites.
    bridge.clearCalls();
    bridge
      .reply("account_logout", { status: "logged_out", username: null, expires_ms: null })
      .reply("account_state", { status: "logged_out", username: null, expires_ms: null })
      .fail("computers_list", "Not signed in — unlock or sign in first.")
      .on("set_settings", (args) => args.patch);
    await user.click(screen.getByRole("button", { name: "Sign out" }));
    await screen.findByRole("button", { name: "Sign in" });
    await waitFor(() => expect(bridge.count("list_favorites")).toBe(1));
    expect(withoutPolls(bridge)).toEqual(["account_logout", "account_state", "computers_list", "set_settings", "list_favorites"]);
    expect(screen.getByRole("heading", { name: "Orvello" })).toBeTruthy();
  });

  it("after a sign-out the saved account's unlock card leads to a sign-in as another user", async () => {
    const bridge = appBackend({ skipped_onboarding: true });
    bridge.reply("account_state", { status: "saved_account", username: "alice", expires_ms: null });
    render(<AppRoot />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Sign in" }));
    expect(await screen.findByText("Welcome back, @alice")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Sign in as another user" }));
    await user.type(await screen.findByLabelText("Username"), "bob");
    await user.type(screen.getByLabelText("Password"), "password1");
    bridge
      .reply("account_login", { status: "logged_in", username: "bob", expires_ms: null })
      .reply("computers_list", { computers: [], server_version: 1 })
      .reply("account_state", { status: "logged_in", username: "bob", expires_ms: null });
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByText("@bob");
    expect(bridge.argsOf("account_login")).toEqual([{ args: { username: "bob", password: "password1" } }]);
  });

  it("words the engine's signaling failure for the user, with no NAT hint and the way to a service", async () => {
    const bridge = appBackend({ skipped_onboarding: true });
    bridge.reply("engine_status", status({}));
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "Orvello" });
    act(() =>
      bridge.emit("engine://error", {
        code: "transport_failure",
        message: "signaling: signaling http: Could not resolve host: orvello-signal.example",
        hint: "This build supports direct connections only (no relay).",
      }),
    );
    const banner = await screen.findByText("Could not reach the signaling service.");
    const text = banner.closest("[role=alert]")!.textContent!;
    expect(text).toContain("start it on this machine with orvello-dev-server");
    expect(text).not.toContain("relay");
    expect(text).not.toContain("Could not resolve host");
  });

  it("Ctrl+Shift+D toggles the diagnostics overlay in either case, only on the application screen", async () => {
    appBackend();
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "Orvello" });
    const press = (key: string) => fireEvent.keyDown(window, { key, ctrlKey: true, shiftKey: true, cancelable: true });
    expect(press("D")).toBe(false); // default action suppressed
    expect(screen.getByRole("region", { name: "Diagnostics" })).toBeTruthy();
    expect(screen.getByText("Waiting for counters…")).toBeTruthy();
    press("d");
    expect(screen.queryByRole("region", { name: "Diagnostics" })).toBeNull();
    expect(fireEvent.keyDown(window, { key: "d", ctrlKey: true, cancelable: true })).toBe(true);
    expect(screen.queryByRole("region", { name: "Diagnostics" })).toBeNull();
    const toggle = screen.getByRole("button", { name: "Diagnostics (Ctrl+Shift+D)" });
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-pressed")).toBe("true");

    cleanup();
    appBackend({ skipped_onboarding: false });
    render(<AppRoot />);
    await screen.findByRole("button", { name: "Skip for now →" });
    press("D");
    expect(screen.queryByRole("region", { name: "Diagnostics" })).toBeNull();
  });

  it("shows the main view only once the engine has answered, with its banner already there when it is off", async () => {
    const first = deferred();
    const bridge = appBackend().on("engine_status", () => first.promise);
    render(<AppRoot />);
    await waitFor(() => expect(bridge.count("engine_status")).toBe(1));
    await settle();
    // Before the first answer the window does not know: no view that a banner would push under the pointer.
    expect(screen.getByText("Loading…")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Connect to Mom" })).toBeNull();
    first.reject(new Error(NOT_STARTED));
    await screen.findByRole("button", { name: "Connect to Mom" });
    expect(screen.getByText(/engine is not started yet/)).toBeTruthy();

    cleanup();
    const running = appBackend().reply("engine_status", status());
    render(<AppRoot />);
    await screen.findByRole("button", { name: "Connect to Mom" });
    // The next poll's answer still says it runs: no banner.
    const polled = running.count("engine_status");
    expect(polled).toBeGreaterThan(0);
    await waitFor(() => expect(running.count("engine_status")).toBeGreaterThan(polled));
    await settle();
    expect(screen.queryByText(/engine is not started yet/)).toBeNull();
  });

  it("connecting starts the engine, then the controller, then sends connect; a failed step stops the chain", async () => {
    const bridge = appBackend();
    bridge.reply("engine_start", status()).fail("controller_start", "engine command queue full").reply("connect", null);
    render(<AppRoot />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Connect to Mom" }));
    expect(await screen.findByText("engine command queue full")).toBeTruthy();
    expect(withoutPolls(bridge).slice(-2)).toEqual(["engine_start", "controller_start"]);
    expect(bridge.count("connect")).toBe(0);
    bridge.fail("engine_start", "No signaling server configured.");
    await user.click(screen.getByRole("button", { name: "Share this machine" }));
    expect(await screen.findByText("No signaling server configured.")).toBeTruthy();
    expect(bridge.count("host_start")).toBe(0);

    // The role was off: connect waits until it is Online, since the engine would refuse it before.
    bridge.reply("engine_start", status()).reply("controller_start", null);
    await user.click(screen.getByRole("button", { name: "Connect to Mom" }));
    await waitFor(() => expect(bridge.count("controller_start")).toBe(2));
    act(() => bridge.emit("engine://state", { machine: "controller", state: "Registering", session_id: null }));
    expect(bridge.count("connect")).toBe(0);
    act(() => bridge.emit("engine://state", { machine: "controller", state: "Online", session_id: null }));
    await waitFor(() => expect(bridge.count("connect")).toBe(1));
    expect(withoutPolls(bridge).slice(-3)).toEqual(["engine_start", "controller_start", "connect"]);
    expect(bridge.argsOf("connect")).toEqual([{ args: { code: "aaaa000000000001" } }]);
    await waitFor(() => expect(screen.queryByText("engine command queue full")).toBeNull());
  });

  it("shows the consent card only while the host is prompted and a request is known", async () => {
    const bridge = appBackend();
    bridge.reply("consent_accept", null);
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "Orvello" });
    act(() => bridge.emit("engine://consent", { controller_device_id: "feedfacefeedface", session_id: "s1", ai_session: true }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    act(() => bridge.emit("engine://state", { machine: "host", state: "ConsentPrompted", session_id: null }));
    const dialog = screen.getByRole("alertdialog", { name: "Connection request" });
    expect(dialog.textContent).toContain("feedfacefeedface requests AI-agent control of this machine.");
    expect(dialog.textContent).not.toMatch(/password/i);
    const accept = within(dialog).getByRole("button", { name: "Accept" });
    // The connect form's field has the focus, and keeps it.
    expect(document.activeElement).toBe(screen.getByPlaceholderText("Ask the host for their code"));
    await armed(accept);
    await userEvent.setup().click(accept);
    await waitFor(() => expect(bridge.count("consent_accept")).toBe(1));
    act(() => bridge.emit("engine://state", { machine: "host", state: "Exchanging", session_id: "s1" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("another request that comes while the card is up is held back as a new card is", async () => {
    const bridge = appBackend().reply("consent_accept", null);
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "Orvello" });
    const accept = () => within(screen.getByRole("alertdialog", { name: "Connection request" })).getByRole("button", { name: "Accept" });
    act(() => bridge.emit("engine://consent", { controller_device_id: "feedfacefeedface", session_id: "s1", ai_session: false }));
    act(() => bridge.emit("engine://state", { machine: "host", state: "ConsentPrompted", session_id: null }));
    await armed(accept());
    act(() => bridge.emit("engine://consent", { controller_device_id: "beefbeefbeefbeef", session_id: "s2", ai_session: false }));
    expect(screen.getByRole("alertdialog").textContent).toContain("beefbeefbeefbeef asks to control this machine.");
    expect(accept().getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(accept());
    await settle();
    expect(bridge.count("consent_accept")).toBe(0);
  });

  it("Enter at the end of a chat line as a request comes sends the line and accepts nothing; Tab then Enter accepts", async () => {
    const bridge = appBackend().reply("consent_accept", null).reply("chat_send", null);
    render(<AppRoot />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Mom" }));
    const field = screen.getByLabelText("Chat message") as HTMLInputElement;
    await user.type(field, "on my way");
    // The request comes as the user reaches for Enter: the keys stay in the line.
    act(() => bridge.emit("engine://consent", { controller_device_id: "feedfacefeedface", session_id: "s1", ai_session: false }));
    act(() => bridge.emit("engine://state", { machine: "host", state: "ConsentPrompted", session_id: null }));
    const accept = within(screen.getByRole("alertdialog", { name: "Connection request" })).getByRole("button", { name: "Accept" });
    expect(document.activeElement).toBe(field);
    await user.keyboard("{Enter}");
    await waitFor(() => expect(bridge.argsOf("chat_send")).toEqual([{ args: { code: "aaaa000000000001", text: "on my way", agent: false } }]));
    // Once the card may be answered, the user's keys still go to the line until they move to the card.
    await armed(accept);
    await user.keyboard("see you{Enter}");
    await waitFor(() => expect(bridge.count("chat_send")).toBe(2));
    expect(bridge.count("consent_accept")).toBe(0);
    expect(screen.getByRole("alertdialog", { name: "Connection request" })).toBeTruthy();
    await user.keyboard("{Tab}");
    expect(document.activeElement).toBe(accept);
    await user.keyboard("{Enter}");
    await waitFor(() => expect(bridge.count("consent_accept")).toBe(1));
    act(() => bridge.emit("engine://state", { machine: "host", state: "Exchanging", session_id: "s1" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    // The focus is back in the line.
    expect(document.activeElement).toBe(field);
  });

  it("the first screen takes a code with the role off, says the rule for a wrong one and sends nothing for it", async () => {
    const bridge = appBackend();
    bridge.reply("engine_start", status()).reply("controller_start", null).reply("connect", null);
    render(<AppRoot />);
    const field = await screen.findByPlaceholderText("Ask the host for their code");
    const connect = within(screen.getByRole("region", { name: "Control another machine" })).getByRole("button", { name: "Connect" });
    fireEvent.change(field, { target: { value: "lab-1" } });
    fireEvent.click(connect);
    expect(await screen.findByText("Check the code: a connection code is 16 characters, 0-9 and a-f.")).toBeTruthy();
    expect(bridge.count("engine_start") + bridge.count("controller_start") + bridge.count("connect")).toBe(0);
    fireEvent.change(field, { target: { value: " AAAA000000000002 " } });
    fireEvent.click(connect);
    await waitFor(() => expect(bridge.count("controller_start")).toBe(1));
    act(() => bridge.emit("engine://state", { machine: "controller", state: "Online", session_id: null }));
    await waitFor(() => expect(bridge.argsOf("connect")).toEqual([{ args: { code: "aaaa000000000002" } }]));
    // The machine connected to is the one shown, by its code, offered to be saved.
    expect(screen.getByRole("heading", { name: "aaaa000000000002" })).toBeTruthy();
    expect(screen.getByRole("form", { name: "Save this machine" })).toBeTruthy();
  });

  it("a line from a paired machine in no saved list is listed from its history at start, answered and saved", async () => {
    const B = "bbbb000000000002";
    const C = "cccc000000000003";
    const favorites = [{ id: "f1", name: "Mom", code: "aaaa000000000001" }];
    const bridge = appBackend()
      .reply("pairings_list", [
        { code: B, created_ms: 1, pending_ack: false },
        { code: "dddd000000000004", created_ms: 2, pending_ack: false },
      ])
      .on("chat_history", (args) => (args.code === B ? [{ id: 5, ts_ms: 5, sender: "peer-user", body: "hello from B" }] : []))
      .on("list_favorites", () => [...favorites])
      .reply("chat_send", null)
      .on("add_favorite", (args) => {
        const { name, code } = args.args as { name: string; code: string };
        favorites.push({ id: "f2", name, code });
        return favorites[1];
      });
    render(<AppRoot />);
    const user = userEvent.setup();
    const rail = await screen.findByRole("navigation", { name: "Machines" });
    // Listed by its code, marked as not saved; the paired machine without a line is not listed.
    const unsaved = (code: string) => new RegExp(`^${code}\\s*not saved$`);
    const row = await within(rail).findByRole("button", { name: unsaved(B) });
    expect(within(rail).queryByRole("button", { name: /dddd000000000004/ })).toBeNull();
    await user.click(row);
    expect(screen.getByRole("heading", { name: B })).toBeTruthy();
    const log = screen.getByRole("region", { name: "Conversation" });
    expect(await within(log).findByText("hello from B")).toBeTruthy();
    const field = screen.getByLabelText("Chat message");
    expect([field.hasAttribute("disabled"), field.getAttribute("placeholder")]).toEqual([false, `message ${B}…`]);
    await user.type(field, "hi B, got it{Enter}");
    await waitFor(() => expect(bridge.argsOf("chat_send")).toEqual([{ args: { code: B, text: "hi B, got it", agent: false } }]));
    expect(await within(log).findByText("hi B, got it")).toBeTruthy();

    // A line from another unsaved machine while this one is shown: that machine is listed too.
    act(() => bridge.emit("engine://chat", { peer: C, id: 9, ts_ms: 9, sender: "user", body: "me too" }));
    expect(await within(rail).findByRole("button", { name: unsaved(C) })).toBeTruthy();

    // Saved under a name, it is listed once, by that name.
    await user.type(screen.getByLabelText("Name for this machine"), " Helper desk ");
    await user.click(screen.getByRole("button", { name: "Save machine" }));
    await waitFor(() => expect(bridge.argsOf("add_favorite")).toEqual([{ args: { name: "Helper desk", code: B } }]));
    expect(await screen.findByRole("heading", { name: "Helper desk" })).toBeTruthy();
    expect(within(rail).queryByRole("button", { name: unsaved(B) })).toBeNull();
    expect(screen.queryByRole("form", { name: "Save this machine" })).toBeNull();
  });

  it("a machine saved with a code that is no connection code stays listed, marked invalid, with no Connect", async () => {
    const bridge = appBackend();
    bridge.reply("list_favorites", [
      { id: "f1", name: "Mom", code: "aaaa000000000001" },
      { id: "f2", name: "Lab", code: "lab-1" },
    ]);
    render(<AppRoot />);
    const lab = (await screen.findByText("Lab")).closest("li") as HTMLElement;
    expect(within(lab).getByText("invalid code")).toBeTruthy();
    const connectLab = within(lab).getByRole("button", { name: "Connect to Lab" }) as HTMLButtonElement;
    expect(connectLab.disabled).toBe(true);
    fireEvent.click(connectLab);
    const mom = screen.getByText("Mom").closest("li") as HTMLElement;
    expect(within(mom).queryByText("invalid code")).toBeNull();
    expect((within(mom).getByRole("button", { name: "Connect to Mom" }) as HTMLButtonElement).disabled).toBe(false);
    expect(bridge.count("connect")).toBe(0);
  });

  it("keeps the outcome of the last attempt on screen through the role's registering again, until dismissed", async () => {
    const bridge = appBackend();
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "Orvello" });
    const attempt = [
      { machine: "controller", state: "Requesting" },
      { machine: "controller", state: "Disconnected" },
    ];
    for (const st of attempt) act(() => bridge.emit("engine://state", { ...st, session_id: null }));
    act(() => bridge.emit("engine://session-ended", { cause: "Timeout", code: "timeout", message: "x", hint: "relay" }));
    for (const state of ["Registering", "Online"]) {
      act(() => bridge.emit("engine://state", { machine: "controller", state, session_id: null }));
    }
    const banner = screen.getByRole("status", { name: "Last attempt" });
    expect(banner.textContent).toContain("No machine answered at the other machine.");
    expect(banner.textContent).toContain("Check the code with the other machine's user");
    expect(banner.textContent).not.toMatch(/NAT|relay/);
    fireEvent.click(within(banner).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("status", { name: "Last attempt" })).toBeNull();

    // A declined request, then a host that stops sharing: each in its own words.
    const ends: Array<[string[], Record<string, string>, string]> = [
      [["Requesting", "Disconnected"], { cause: "Rejected(Declined)", code: "rejected" },
        "The host declined the connection.Ask its user to accept the request when it appears, then connect again."],
      // A host that had just stopped sharing answers that it does not share.
      [["Requesting", "Disconnected"], { cause: "Rejected(Unavailable)", code: "rejected" },
        "is not sharing its screen.Ask its user to share it (Share this machine), then connect again."],
      [["Requesting", "Offering", "Connecting", "Connected", "Disconnected"], { cause: "Peer", code: "peer_disconnect" },
        "The other machine ended the session.It stopped sharing or closed its window. Ask its user to share again, then connect."],
      // A host that ended the session because it could not confirm the pairing says so.
      [["Requesting", "Offering", "Connecting", "Connected", "Disconnected"], { cause: "Peer", code: "pairing_not_confirmed" },
        "the other machine ended the session before it had confirmed its pairing with this machine.It may no longer hold that pairing. Connect again: the request then waits for its user to accept it."],
    ];
    for (const [states, end, words] of ends) {
      for (const state of states) act(() => bridge.emit("engine://state", { machine: "controller", state, session_id: null }));
      act(() => bridge.emit("engine://session-ended", { ...end, message: "m", hint: null }));
      act(() => bridge.emit("engine://state", { machine: "controller", state: "Online", session_id: null }));
      expect(screen.getByRole("status", { name: "Last attempt" }).textContent).toContain(words);
    }
  });

  it("names a saved machine in the consent card and offers a prominent Stop while it controls this one", async () => {
    const bridge = appBackend();
    bridge.reply("consent_accept", null).reply("host_stop", null);
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "Orvello" });
    act(() => bridge.emit("engine://consent", { controller_device_id: "aaaa000000000001", session_id: "s1", ai_session: false }));
    act(() => bridge.emit("engine://state", { machine: "host", state: "ConsentPrompted", session_id: null }));
    const dialog = screen.getByRole("alertdialog", { name: "Connection request" });
    expect(dialog.textContent).toContain("Mom (aaaa000000000001) asks to control this machine.");
    await armed(within(dialog).getByRole("button", { name: "Accept" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Accept" }));
    act(() => bridge.emit("engine://state", { machine: "host", state: "Connected", session_id: "s1" }));
    act(() => bridge.emit("engine://session-established", { session_id: "s1", peer: "aaaa000000000001" }));
    const controlled = screen.getByRole("status", { name: "Being controlled" });
    expect(controlled.textContent).toContain("Mom (aaaa000000000001) is controlling this machine");
    fireEvent.click(within(controlled).getByRole("button", { name: "Stop" }));
    await waitFor(() => expect(bridge.count("host_stop")).toBe(1));
  });

  it("closes a prompt whose request was withdrawn with a line that says so", async () => {
    const bridge = appBackend();
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "Orvello" });
    act(() => bridge.emit("engine://consent", { controller_device_id: "bbbb000000000002", session_id: "s1", ai_session: false }));
    act(() => bridge.emit("engine://state", { machine: "host", state: "ConsentPrompted", session_id: null }));
    act(() => bridge.emit("engine://state", { machine: "host", state: "Online", session_id: null }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(await screen.findByText("bbbb000000000002 withdrew its connection request before you answered.")).toBeTruthy();
  });

  it("shows text from peers and the back end as text, never as markup", async () => {
    const bridge = appBackend();
    bridge.reply("chat_history", [{ id: 1, ts_ms: 1, sender: "peer-user", body: '<img src=x onerror="window.__pwned=1">' }]);
    render(<AppRoot />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Mom" }));
    expect(await screen.findByText('<img src=x onerror="window.__pwned=1">')).toBeTruthy();
    act(() => bridge.emit("engine://error", { code: "x", message: "<b>bold</b>", hint: "<i>hint</i>" }));
    expect(screen.getByText("<b>bold</b>")).toBeTruthy();
    expect(document.querySelector("img, b, i")).toBeNull();
  });

  it("Escape empties the connect field; Enter sends to the assistant and Shift+Enter breaks the line", async () => {
    const bridge = appBackend();
    bridge.on("engine_status", () => status({ controller_state: "Online" })).reply("agent_send", null);
    render(<AppRoot />);
    const user = userEvent.setup();
    const field = await screen.findByPlaceholderText("Ask the host for their code");
    await user.type(field, "abc");
    await user.keyboard("{Escape}");
    expect(field).toHaveProperty("value", "");

    const composer = await screen.findByLabelText("Message the assistant");
    await waitFor(() => expect(composer).toHaveProperty("disabled", false));
    await user.type(composer, "first line{Shift>}{Enter}{/Shift}second");
    expect(bridge.count("agent_send")).toBe(0);
    await user.keyboard("{Enter}");
    await waitFor(() => expect(bridge.argsOf("agent_send")).toEqual([{ args: { text: "first line\nsecond" } }]));
    expect(composer).toHaveProperty("value", "");
  });
});

describe("what the window says is true now", () => {
  const hostButton = () => within(screen.getByRole("navigation", { name: "Machines" })).getAllByRole("button").pop()!;
  // The engine's status polls answer with the host state it last announced, as the engine's do: a poll
  // answered between an announcement and the click after it (a second apart on a loaded machine) keeps
  // the state instead of taking it back to Idle.
  let hostNow = "Idle";
  const hostState = (bridge: FakeBridge, state: string) => {
    hostNow = state;
    act(() => bridge.emit("engine://state", { machine: "host", state, session_id: null }));
  };

  it("the sharing button says what it does in every host state, and a host that stopped shares again", async () => {
    hostNow = "Idle";
    const bridge = appBackend()
      .on("engine_status", () => status({ host_state: hostNow }))
      .reply("host_start", null)
      .reply("host_stop", null);
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "Orvello" });
    const user = userEvent.setup();
    for (const [state, label] of [
      ["Idle", "Share this machine"],
      ["Registering", "Stop sharing"],
      ["Online", "Stop sharing"],
      ["Connected", "Stop sharing"],
      ["Disconnected", "Stop sharing"],
      ["Idle", "Share this machine"],
    ]) {
      hostState(bridge, state);
      expect([state, hostButton().textContent]).toEqual([state, label]);
    }
    await user.click(hostButton());
    await waitFor(() => expect(bridge.count("host_start")).toBe(1));
    hostState(bridge, "Online");
    await user.click(hostButton());
    await waitFor(() => expect(bridge.count("host_stop")).toBe(1));
    hostState(bridge, "Idle");
    await user.click(hostButton());
    await waitFor(() => expect(bridge.count("host_start")).toBe(2));
  });

  it("the outage banner goes when the service answers again, and presence is unknown meanwhile", async () => {
    const bridge = appBackend().reply("engine_status", status());
    render(<AppRoot />);
    await screen.findByRole("heading", { name: "Orvello" });
    const dot = () => screen.getByText("Mom").closest("li")!.querySelector(".dot")!.getAttribute("title");
    act(() => bridge.emit("engine://peer", { device_id: "aaaa000000000001", online: true }));
    expect(dot()).toBe("online");
    act(() =>
      bridge.emit("engine://error", {
        code: "signaling_unreachable",
        message: "cannot reach the signaling service at http://127.0.0.1:8787: connect: Connection refused",
        hint: "A session already on the direct connection goes on.",
      }),
    );
    const banner = screen.getByRole("alert");
    expect(banner.textContent).toContain("Could not reach the signaling service.");
    expect(banner.textContent).not.toContain("Connection refused");
    // What goes on meanwhile, as the engine says it, then how to reach a service.
    expect(banner.querySelector(".hint")!.textContent).toMatch(
      /^A session already on the direct connection goes on\. To use the local development service, start it/,
    );
    expect(dot()).toBe("unknown");
    act(() => bridge.emit("engine://info", { message: "The signaling service can be reached again." }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("The signaling service can be reached again.")).toBeTruthy();
    expect(dot()).toBe("online");
  });

  it("a session begun elsewhere (an MCP client) is shown and listed; its end leaves the machine's presence unknown", async () => {
    const bridge = appBackend();
    render(<AppRoot />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Mom" }));
    const peer = "cccc000000000003";
    const row = () => within(screen.getByRole("navigation", { name: "Machines" })).getByText(peer).closest("li")!;
    for (const state of ["Requesting", "Offering", "Connecting", "Connected"]) {
      act(() => bridge.emit("engine://state", { machine: "controller", state, session_id: null }));
    }
    act(() => bridge.emit("engine://session-established", { session_id: "s1", peer }));
    expect(screen.getByRole("heading", { name: peer, level: 2 })).toBeTruthy();
    expect(row().textContent).toContain("not saved");
    // The user looks at another machine meanwhile: the one under control stays listed.
    await user.click(screen.getByRole("button", { name: "Mom" }));
    expect(row()).toBeTruthy();
    await user.click(row().querySelector(".rail-pick")!);
    act(() => bridge.emit("engine://session-ended", { cause: "User", code: "user_disconnect", message: "m", hint: null }));
    act(() => bridge.emit("engine://peer", { device_id: peer, online: false }));
    act(() => bridge.emit("engine://state", { machine: "controller", state: "Disconnected", session_id: null }));
    expect(row().querySelector(".dot")!.getAttribute("title")).toBe("unknown");
    expect(document.querySelector(".selected")!.textContent).toContain("presence unknown");
  });

  it("this machine in the list is marked as this machine and offered no Connect", async () => {
    appBackend().reply("list_favorites", [
      { id: "f1", name: "Mom", code: "aaaa000000000001" },
      { id: "f2", name: "Office PC", code: IDENTITY.connection_code },
    ]);
    render(<AppRoot />);
    const self = (await screen.findByText("Office PC", { selector: ".rail-name" })).closest("li") as HTMLElement;
    expect(within(self).getByText("this machine")).toBeTruthy();
    expect(within(self).queryByRole("button", { name: /^Connect/ })).toBeNull();
    expect(screen.getByRole("button", { name: "Connect to Mom" })).toBeTruthy();
    fireEvent.click(within(self).getByRole("button", { name: "Office PC" }));
    expect(screen.getByText("This is the machine you are using: others connect to it with this code while it is shared.")).toBeTruthy();
    expect(within(document.querySelector(".selected") as HTMLElement).queryByRole("button")).toBeNull();
  });

  it("a chat line the service did not take says so in a user's words, and its text comes back", async () => {
    appBackend().fail(
      "chat_send",
      "inbox send: Failed to connect to 127.0.0.1 port 8787 after 0 ms: Couldn't connect to server",
    );
    render(<AppRoot />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Mom" }));
    await user.type(screen.getByLabelText("Chat message"), "hello{Enter}");
    expect(await screen.findByText("Not sent. Could not reach the signaling service, which carries chat outside a session.")).toBeTruthy();
    expect(document.body.textContent).not.toContain("Couldn't connect");
    expect(screen.getByLabelText("Chat message")).toHaveProperty("value", "hello");
  });

  it("a chat line that fails while the user types on comes back ahead of what was typed", async () => {
    let refuse: (error: Error) => void = () => {};
    appBackend().on("chat_send", () => new Promise((_, reject) => (refuse = reject)));
    render(<AppRoot />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Mom" }));
    const field = screen.getByLabelText("Chat message");
    await user.type(field, "hello{Enter}");
    await user.type(field, "and more");
    await act(async () => refuse(new Error("inbox send: network error: timeout")));
    expect(await screen.findByText(/^Not sent\./)).toBeTruthy();
    expect(field).toHaveProperty("value", "hello and more");
  });

  it("a refused settings save is told in the Connection problem banner, quoting what was typed", async () => {
    const refused = (url: string) =>
      `${JSON.stringify(url)} is not a service address: it holds a blank. Enter one such as https://signal.example.com or http://127.0.0.1:8787.`;
    const bridge = appBackend().on("set_settings", (args) => {
      throw new Error(refused((args.patch as { signaling_base_url: string }).signaling_base_url));
    });
    render(<AppRoot />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Settings" }));
    const settings = screen.getByRole("region", { name: "Settings" });
    await user.click(within(settings).getByRole("button", { name: "Open" }));
    const field = within(settings).getByLabelText("Signaling service URL");
    await user.clear(field);
    await user.type(field, "hello world");
    await user.click(within(settings).getByRole("button", { name: "Save settings" }));
    // The form sent "https://hello world"; the banner speaks of what the user typed.
    const banner = await screen.findByRole("alert");
    expect(within(banner).getByText("Connection problem")).toBeTruthy();
    expect(banner.querySelector(".banner-message")!.textContent).toBe(refused("hello world"));
    expect(settings.contains(banner)).toBe(false);
    expect(bridge.argsOf("set_settings")).toHaveLength(1);
    expect(within(settings).getByRole("button", { name: "Save settings" })).toBeTruthy();  // the card stays open

    // A failure that names no address is shown as the back end says it.
    const refusal = "write /data/settings.tmp: Permission denied";
    bridge.fail("set_settings", refusal);
    await user.click(within(settings).getByRole("button", { name: "Save settings" }));
    await waitFor(() => expect(screen.getByRole("alert").querySelector(".banner-message")!.textContent).toBe(refusal));
    await user.click(screen.getByRole("button", { name: "Dismiss error" }));
    expect(screen.queryByRole("alert")).toBeNull();

    // A save that succeeds after a failed one takes its banner away.
    bridge.fail("set_settings", refusal);
    await user.click(within(settings).getByRole("button", { name: "Save settings" }));
    await screen.findByRole("alert");
    bridge.on("set_settings", (args) => args.patch);
    await user.click(within(settings).getByRole("button", { name: "Save settings" }));
    await waitFor(() => expect(bridge.argsOf("set_settings")).toHaveLength(4));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    // ... but not a banner about something else.
    bridge.fail("engine_start", "no signaling service is set");
    await user.click(screen.getByRole("button", { name: "Share this machine" }));
    await waitFor(() => expect(screen.getByRole("alert").querySelector(".banner-message")!.textContent).toBe("no signaling service is set"));
    await user.click(within(settings).getByRole("button", { name: "Save settings" }));
    await waitFor(() => expect(bridge.argsOf("set_settings")).toHaveLength(5));
    await settle();
    expect(screen.getByRole("alert").querySelector(".banner-message")!.textContent).toBe("no signaling service is set");
  });
});

describe("assistant tool rows", () => {
  it("a failed call is marked and shown whole; a successful one opens on a click", async () => {
    const bridge = new FakeBridge().reply("agent_status", { base_url: "", busy: false, configured: true, model: "m" });
    const model = new AssistantModel();
    model.start();
    render(<AssistantPanel model={model} />);
    await settle();
    const failure = "machine_add failed: Check the code: a connection code is 16 characters, 0-9 and a-f.";
    act(() => {
      bridge.emit("assistant://tool", { kind: "tool_call", name: "machine_add", ok: false, summary: failure });
      bridge.emit("assistant://tool", { kind: "tool_call", name: "status", ok: true, summary: "{ host_state: Online }" });
    });
    const [failed, done] = Array.from(document.querySelectorAll(".tool-msg")) as HTMLElement[];
    expect(failed.classList.contains("failed")).toBe(true);
    expect(failed.getAttribute("aria-expanded")).toBe("true");
    expect(failed.textContent).toBe(`⚙machine_addfailed${failure}`);
    expect(done.classList.contains("failed")).toBe(false);
    expect(done.getAttribute("aria-expanded")).toBe("false");
    expect(done.getAttribute("title")).toBe("{ host_state: Online }");
    fireEvent.click(done);
    expect(done.getAttribute("aria-expanded")).toBe("true");
    model.stop();
  });
});

describe("assistant panel", () => {
  const status = { base_url: "https://api.example.test/v1", busy: true, configured: true, model: "deepseek-flash" };

  it("starters send while the assistant is busy; the composer does not", async () => {
    const bridge = new FakeBridge().reply("agent_status", status).reply("agent_send", null);
    const model = new AssistantModel();
    model.start();
    render(<AssistantPanel model={model} />);
    const user = userEvent.setup();
    await screen.findByText("working…");
    await user.click(screen.getByRole("button", { name: "What can you do here?" }));
    const composer = screen.getByLabelText("Message the assistant");
    await user.type(composer, "and this?{Enter}");
    expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", true);
    await waitFor(() => expect(bridge.argsOf("agent_send")).toEqual([{ args: { text: "What can you do here?" } }]));
    expect(composer).toHaveProperty("value", "and this?");
    model.stop();
  });

  it("a key of 7 characters after trimming cannot be saved; a failed save keeps the key and says why", async () => {
    const bridge = new FakeBridge()
      .reply("agent_status", { ...status, busy: false, configured: false })
      .fail("agent_configure", "secret service store: keyring locked");
    const model = new AssistantModel();
    model.start();
    render(<AssistantPanel model={model} />);
    const user = userEvent.setup();
    const key = await screen.findByLabelText("API key");
    await user.type(key, "  sk-1234  ");
    expect(screen.getByRole("button", { name: "Save key" })).toHaveProperty("disabled", true);
    expect(screen.getByLabelText("Message the assistant")).toHaveProperty("disabled", true);
    await user.clear(key);
    await user.type(key, " sk-12345 ");
    await user.click(screen.getByRole("button", { name: "Save key" }));
    expect(await screen.findByText("secret service store: keyring locked")).toBeTruthy();
    expect(bridge.argsOf("agent_configure")).toEqual([{ args: { api_key: "sk-12345" } }]);
    expect(key).toHaveProperty("value", " sk-12345 ");
    model.stop();
  });
});
