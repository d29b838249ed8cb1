import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commandApi, errorText } from "../bridge";
import type { EngineErrorPayload } from "../types";
import { AccountModel } from "../models/account";
import { AssistantModel } from "../models/assistant";
import { ChatModel } from "../models/chat";
import { ConversationsModel } from "../models/conversations";
import { EngineModel } from "../models/engine";
import { useModel } from "../models/observable";
import { mergeMachines, pickScreen } from "../logic/screen";
import {
  HOST_STATE_NAMES,
  attemptOutcome,
  controllerStateView,
  hostStateView,
  isSharing,
} from "../logic/tables";
import { normalizeCode } from "../logic/text";
import { watchKeys } from "../logic/typing";
import { SERVICE_UNREACHABLE_CODE, isServiceOutage, plainError } from "../logic/friendly";
import { AccountCard } from "./AccountCard";
import { AssistantPanel } from "./AssistantPanel";
import { ChatPanel } from "./ChatPanel";
import { DiagnosticsPanel } from "./DiagnosticsPanel";
import { MachinesRail } from "./MachinesRail";
import { SettingsCard } from "./SettingsCard";
import { ErrorBanner, StatusChip, SteadyBlock } from "./common";
import { ConnectPanel, ConsentCard, ControlledBanner, SelectedMachine, SessionControls } from "./session";

export interface Models {
  engine: EngineModel;
  account: AccountModel;
  assistant: AssistantModel;
  chat: ChatModel;
  conversations: ConversationsModel;
}

export function createModels(): Models {
  return {
    engine: new EngineModel(),
    account: new AccountModel(),
    assistant: new AssistantModel(),
    chat: new ChatModel(),
    conversations: new ConversationsModel(),
  };
}

/** True for the diagnostics shortcut, whichever case the letter reports. */
export function isDiagnosticsShortcut(e: Pick<KeyboardEvent, "ctrlKey" | "shiftKey" | "key">): boolean {
  return e.ctrlKey && e.shiftKey && (e.key === "d" || e.key === "D");
}

export function AppRoot() {
  const [models] = useState(createModels);
  useEffect(() => {
    models.engine.start();
    models.account.start();
    models.assistant.start();
    models.conversations.start();
    return () => {
      models.engine.stop();
      models.account.stop();
      models.assistant.stop();
      models.chat.stop();
      models.conversations.stop();
    };
  }, [models]);

  const engine = useModel(models.engine);
  const account = useModel(models.account);
  const conversations = useModel(models.conversations);
  const chat = useModel(models.chat);

  const [diagnosticsOpen, setDiagnosticsOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [accountForced, setAccountForced] = useState(false);
  const [accountMode, setAccountMode] = useState<"signin" | "create">("signin");
  const [selectedCode, setSelectedCode] = useState<string | null>(null);
  // After a sign-out the saved account offers its unlock; this shows the sign-in for another user instead.
  const [otherAccount, setOtherAccount] = useState(false);

  useEffect(() => {
    models.chat.setCode(selectedCode);
  }, [models, selectedCode]);
  // A machine with a line in its conversation stays listed once another is picked, saved or not.
  const chatHeld = chat.code !== null && chat.lines.length > 0 ? chat.code : null;
  useEffect(() => {
    if (chatHeld !== null) models.conversations.note(chatHeld);
  }, [models, chatHeld]);

  // The consent card asks whether the user is typing when it comes.
  useEffect(() => watchKeys(window), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isDiagnosticsShortcut(e)) return;
      e.preventDefault();
      setDiagnosticsOpen((open) => !open);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // Flows. Each failure lands in the engine model's command error.
  const ensureEngine = useCallback(async (): Promise<boolean> => {
    if (models.engine.getState().engineStarted) return true;
    try {
      await commandApi.engineStart();
      return true;
    } catch (error) {
      models.engine.clearCommandError();
      models.engine.setCommandError(errorText(error));
      return false;
    }
  }, [models]);

  const connectTo = useCallback(
    async (rawCode: string) => {
      const code = normalizeCode(rawCode);
      models.engine.beginAttempt(code);
      if (!(await ensureEngine())) return;
      await models.engine.run(async () => {
        await commandApi.controllerStart();
        // A role that was off registers first: a connect sent before it is Online would be refused.
        await models.engine.controllerReady();
        await commandApi.connect(code);
      });
    },
    [models, ensureEngine],
  );

  const share = useCallback(async () => {
    if (!(await ensureEngine())) return;
    await models.engine.run(() => commandApi.hostStart());
  }, [models, ensureEngine]);

  const run = (op: () => Promise<unknown>) => void models.engine.run(op);

  const afterAccount = (result: string | null) => {
    if (result !== null) return;
    setAccountForced(false);
    setOtherAccount(false);
    // The favorites follow through the account's list (the effect below).
  };

  // The service URL as changed from the first screen; the error text, or null once saved.
  const saveServiceUrl = async (url: string): Promise<string | null> => {
    const settings = models.engine.getState().settings;
    if (!settings) return "The settings are not loaded yet.";
    try {
      models.engine.takeSettings(await commandApi.setSettings({ ...settings, signaling_base_url: url }));
    } catch (error) {
      return errorText(error);
    }
    models.account.clearError();
    return null;
  };

  const skip = async () => {
    setAccountForced(false);
    setOtherAccount(false);
    const settings = models.engine.getState().settings;
    if (settings && !settings.skipped_onboarding) {
      await models.engine.saveSettings({ ...settings, skipped_onboarding: true });
    }
  };

  const signOut = async () => {
    await models.account.logout();
    const settings = models.engine.getState().settings;
    if (settings && !settings.skipped_onboarding) {
      await models.engine.saveSettings({ ...settings, skipped_onboarding: true });
    }
    await models.engine.refreshFavorites();
  };

  // Signed in, the back end saves the machine in the account's list (and so on its other machines).
  const addMachine = async (name: string, code: string): Promise<string | null> => {
    try {
      await commandApi.addFavorite(name, code);
    } catch (error) {
      return errorText(error);
    }
    await models.engine.refreshFavorites();
    if (models.account.getState().status === "logged_in") await models.account.refreshComputers();
    setSelectedCode(code);
    return null;
  };

  // The favorites follow the account's list whenever it changes, also by another machine's hand.
  // (Not while an account operation runs: it reads the favorites itself when it ends.)
  const rosterKey =
    account.status === "logged_in" && !account.busy
      ? `${account.serverVersion}|` + account.computers.map((c) => `${c.id}\u0000${c.name}\u0000${c.code}`).join("\u0001")
      : "";
  useEffect(() => {
    if (rosterKey !== "") void models.engine.refreshFavorites();
  }, [models, rosterKey]);

  // The machine at the other end of a live session is online, whatever presence said before; while
  // the service is out of reach (or its presence answer failed) nobody else's presence is known.
  const livePeer = engine.sessionPeer && engine.sessionId ? engine.sessionPeer : null;
  // The machine this one controls is the one the centre column shows, however the session began (the
  // assistant or an MCP client may have started it).
  const controlledPeer = engine.controllerState === "Connected" ? livePeer : null;
  useEffect(() => {
    if (controlledPeer !== null) setSelectedCode(controlledPeer);
  }, [controlledPeer]);
  const serviceDown = engine.lastError !== null && isServiceOutage(engine.lastError);
  const presenceKnown = !serviceDown && !account.presenceFailed;
  const thisCode = engine.identity?.connection_code ?? null;
  const machines = useMemo(
    () =>
      mergeMachines({
        favorites: engine.favorites,
        computers: account.computers,
        presence: account.online,
        peerOnline: engine.peerOnline,
        selectedCode,
        loggedIn: account.status === "logged_in",
        thisCode,
        presenceKnown,
        reachable: livePeer ? [livePeer] : [],
        unsaved: [...conversations.codes, ...(selectedCode ? [selectedCode] : []), ...(livePeer ? [livePeer] : [])],
      }),
    [
      engine.favorites,
      account.computers,
      account.online,
      account.status,
      engine.peerOnline,
      selectedCode,
      thisCode,
      presenceKnown,
      livePeer,
      conversations.codes,
    ],
  );

  // A machine is named by its saved name where it has one, and by its code as well.
  const nameOf = (code: string | null): string => {
    if (!code) return "the other machine";
    const known = machines.find((m) => m.code === code);
    return known && known.name !== code ? `${known.name} (${code})` : code;
  };

  // A new outcome is scrolled into view: in a low window the column may show the form below it.
  const outcomeRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (engine.lastAttempt) outcomeRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [engine.lastAttempt]);

  const screen = pickScreen({
    settingsLoaded: engine.settings !== null,
    accountLoaded: account.loaded,
    accountStatus: account.status,
    accountForced,
    skippedOnboarding: engine.settings?.skipped_onboarding === true,
    engineKnown: engine.engineStarted !== null,
  });

  if (screen === "loading") {
    return (
      <div className="app">
        <p className="onboarding-loading muted" role="status">
          Loading…
        </p>
      </div>
    );
  }

  if (screen === "onboarding" || screen === "unlock") {
    return (
      <div className="app">
        <AccountCard
          mode={screen === "unlock" && !otherAccount ? "unlock" : accountMode}
          username={account.username}
          busy={account.busy}
          error={account.error}
          onModeChange={setAccountMode}
          onSignIn={(u, p) => void models.account.login(u, p).then(afterAccount)}
          onCreate={(u, p) => void models.account.register(u, p).then(afterAccount)}
          onUnlock={(p) => void models.account.unlock(p).then(afterAccount)}
          onDismissError={() => models.account.clearError()}
          onSkip={() => void skip()}
          onOtherAccount={() => {
            setOtherAccount(true);
            setAccountMode("signin");
          }}
          serviceUrl={engine.settings?.signaling_base_url || null}
          onServiceUrl={saveServiceUrl}
        />
      </div>
    );
  }

  const serviceUrl = engine.settings?.signaling_base_url || null;
  const host = hostStateView(engine.hostState);
  const controller = controllerStateView(engine.controllerState);
  const selected = machines.find((m) => m.code === selectedCode) ?? null;
  const canConnect = controller.connectForm;
  const outcome = engine.lastAttempt
    ? attemptOutcome(engine.lastAttempt.end, engine.lastAttempt.stage, nameOf(engine.lastAttempt.peer))
    : null;
  const controlledBy = engine.hostState === "Connected" ? engine.sessionPeer ?? engine.consent?.controller_device_id ?? null : null;
  // While the card is drawn over the centre column, nothing under it moves.
  const cardShown = host.consentAllowed && engine.consent !== null;

  return (
    <div className="app agent-first">
      <header className="app-head">
        <h1>Orvello</h1>
        {/* The engine's last notice, on one line of the header: it takes no room of its own, so it
            moves nothing and covers nothing when it comes or goes. */}
        <p className="info-line head-info" title={engine.lastInfo ?? undefined}>
          {engine.lastInfo}
        </p>
        <div className="row head-row">
          {/* While shared, the chip keeps the width of the longest state name: a request that comes
              does not wrap the header anew and move the columns under the pointer. */}
          <StatusChip
            tone={host.tone}
            label="Host"
            text={engine.hostState}
            room={isSharing(engine.hostState) ? HOST_STATE_NAMES : undefined}
          />
          <StatusChip tone={controller.tone} label="Controller" text={engine.controllerState} />
          {account.status === "logged_in" && account.username ? (
            <span className="chip chip-good account-chip" title="Signed in">
              <span className="chip-dot" aria-hidden="true" />
              <span className="chip-text">@{account.username}</span>
            </span>
          ) : (
            <button
              type="button"
              onClick={() => {
                setAccountMode("signin");
                setAccountForced(true);
              }}
            >
              Sign in
            </button>
          )}
          {account.status === "logged_in" ? (
            <button type="button" onClick={() => void signOut()}>
              Sign out
            </button>
          ) : null}
          <button type="button" aria-pressed={settingsOpen} onClick={() => setSettingsOpen(!settingsOpen)}>
            Settings
          </button>
          <button
            type="button"
            aria-pressed={diagnosticsOpen}
            onClick={() => setDiagnosticsOpen(!diagnosticsOpen)}
          >
            Diagnostics (Ctrl+Shift+D)
          </button>
        </div>
      </header>

      <SteadyBlock className="notices" frozen={cardShown}>
        {engine.commandError ? (
          <ErrorBanner
            {...plainError(engine.commandError, serviceUrl)}
            onDismiss={() => models.engine.clearCommandError()}
          />
        ) : null}
        {engine.lastError ? <LastErrorBanner error={engine.lastError} serviceUrl={serviceUrl} /> : null}
        {engine.engineStarted === false ? (
          <div className="banner banner-info" role="status">
            <div>
              The engine is not started yet — press <strong>Start engine</strong> once the signaling service is
              configured (Settings), or just ask the assistant to connect: it starts the engine for you.
            </div>
            <button type="button" className="primary" onClick={() => run(() => commandApi.engineStart())}>
              Start engine
            </button>
          </div>
        ) : null}
      </SteadyBlock>

      <div className="workspace">
        <MachinesRail
          machines={machines}
          thisCode={engine.identity?.connection_code ?? null}
          hostState={engine.hostState}
          sharing={isSharing(engine.hostState)}
          canConnect={canConnect}
          onPick={setSelectedCode}
          onConnect={(code) => void connectTo(code)}
          onAdd={addMachine}
          onShare={() => void share()}
          onStopSharing={() => run(() => commandApi.hostStop())}
        />
        <main className="center" aria-label="Selected machine">
          {/* The card comes over the top of the column, in a place of its own that takes no room: the
              column does not move under a pointer that was about to click when a request comes. */}
          <div className="consent-slot">
            {cardShown && engine.consent ? (
              <ConsentCard
                // Another request is another card: its guard starts anew.
                key={`${engine.consent.controller_device_id}|${engine.consent.session_id}`}
                consent={engine.consent}
                from={nameOf(engine.consent.controller_device_id)}
                onAccept={() => {
                  models.engine.answerConsent();
                  run(() => commandApi.consentAccept());
                }}
                onReject={() => {
                  models.engine.answerConsent();
                  run(() => commandApi.consentReject());
                }}
              />
            ) : null}
          </div>
          <SteadyBlock className="center-notices" frozen={cardShown}>
            {controlledBy !== null ? (
              <ControlledBanner who={nameOf(controlledBy)} onStop={() => run(() => commandApi.hostStop())} />
            ) : null}
            {engine.hostNotice ? (
              <div className="banner banner-info" role="status">
                <div>
                  {engine.hostNotice.timedOut
                    ? `The request from ${nameOf(engine.hostNotice.from)} was not answered within 30 seconds, so it was declined.`
                    : `${nameOf(engine.hostNotice.from)} withdrew its connection request before you answered.`}
                </div>
                <button type="button" onClick={() => models.engine.dismissHostNotice()}>
                  Dismiss
                </button>
              </div>
            ) : null}
            {outcome ? (
              <div className="banner banner-info outcome" role="status" aria-label="Last attempt" ref={outcomeRef}>
                <div>
                  <div className="outcome-title">{outcome.title}</div>
                  {outcome.hint ? <div className="hint">{outcome.hint}</div> : null}
                </div>
                <button type="button" onClick={() => models.engine.dismissOutcome()}>
                  Dismiss
                </button>
              </div>
            ) : null}
          </SteadyBlock>
          <SelectedMachine
            machine={selected}
            canConnect={canConnect}
            onConnect={(code) => void connectTo(code)}
            onSave={addMachine}
          />
          <ChatPanel name={selected ? selected.name : null} model={models.chat} serviceUrl={serviceUrl} />
          <ConnectPanel
            controllerState={engine.controllerState}
            onConnect={(raw) => {
              // The machine connected to becomes the one shown, so the heading names it.
              const code = normalizeCode(raw);
              setSelectedCode(code);
              void connectTo(code);
            }}
            onCancel={() => run(() => commandApi.cancelConnect())}
          />
          {controller.sessionControls ? (
            <SessionControls
              monitors={engine.peerMonitors}
              activeMonitor={engine.activeMonitor}
              quality={engine.quality}
              scale={engine.viewer.scale || engine.settings?.default_viewer_scale || "fit"}
              viewer={engine.viewer}
              onQuality={(preset) => run(() => commandApi.setQuality(preset))}
              onMonitor={(id) => run(() => commandApi.selectMonitor(id))}
              onScale={(scale) => run(() => commandApi.viewerSetScale(scale))}
              onFullscreen={() => run(() => commandApi.viewerToggleFullscreen())}
              onDisconnect={() => run(() => commandApi.disconnect())}
            />
          ) : null}
          {settingsOpen ? (
            <div className="center-card">
              <SettingsCard
                settings={engine.settings}
                onSave={(patch) => models.engine.saveSettingsFromCard(patch)}
                onProblem={(text) => models.engine.settingsProblem(text)}
              />
            </div>
          ) : null}
        </main>
        <AssistantPanel model={models.assistant} />
      </div>

      {diagnosticsOpen ? <DiagnosticsPanel snapshot={engine.diagnostics} /> : null}
    </div>
  );
}

/** The engine's own error: Dismiss hides it until the engine reports the next one (even with equal text). */
function LastErrorBanner({ error, serviceUrl }: { error: EngineErrorPayload; serviceUrl: string | null }) {
  const [dismissed, setDismissed] = useState<EngineErrorPayload | null>(null);
  if (dismissed === error) return null;
  // A text the page words itself comes with its own hint (a failed signaling link is no NAT problem);
  // the engine's outage notice keeps its word on what goes on meanwhile, before how to reach a service.
  const plain = plainError(error.message, serviceUrl);
  const worded = plain.message !== error.message;
  const outage = error.code === SERVICE_UNREACHABLE_CODE && error.hint;
  const hint = !worded ? error.hint : outage ? `${error.hint} ${plain.hint ?? ""}`.trim() : plain.hint;
  return <ErrorBanner message={plain.message} hint={hint} onDismiss={() => setDismissed(error)} />;
}
