import { useEffect, useRef, useState, type FormEvent } from "react";
import { AssistantModel, assistantBusy, assistantConfigured } from "../models/assistant";
import { useModel } from "../models/observable";
import { plainError } from "../logic/friendly";
import { FormError, StatusChip } from "./common";

export const STARTERS = ["Save a machine for me", "Share this screen", "What can you do here?"] as const;
const KEY_MIN = 8;

export function AssistantPanel({ model }: { model: AssistantModel }) {
  const state = useModel(model);
  const busy = assistantBusy(state);
  const configured = assistantConfigured(state);
  const [composer, setComposer] = useState("");
  const [key, setKey] = useState("");
  const [setupOpen, setSetupOpen] = useState(false);
  const [sendError, setSendError] = useState<string | null>(null);
  const [keyError, setKeyError] = useState<string | null>(null);
  const log = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [state.messages.length, busy]);

  const sendText = async (text: string) => {
    setSendError(null);
    const failure = await model.send(text);
    if (failure !== null) setSendError(failure);
  };

  const sendComposer = () => {
    const text = composer.trim();
    if (text === "" || busy) return;
    setComposer("");
    void sendText(text);
  };

  const saveKey = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = key.trim();
    if (trimmed.length < KEY_MIN) return;
    setKeyError(null);
    const failure = await model.configure({ api_key: trimmed });
    if (failure === null) {
      setKey("");
      setSetupOpen(false);
    } else {
      setKeyError(failure);
    }
  };

  const clear = async () => {
    setSendError(null);
    const failure = await model.reset();
    if (failure !== null) setSendError(failure);
  };

  return (
    <aside className="assistant" role="region" aria-label="Assistant">
      <div className="assistant-head">
        <span className="assistant-title">Assistant</span>
        {state.status ? (
          <span className="assistant-chip">
            {configured ? (
              <StatusChip tone="good" text={state.status.model} />
            ) : (
              <StatusChip tone="warn" text="no key" />
            )}
          </span>
        ) : null}
        <button type="button" className="ghost" aria-expanded={setupOpen} onClick={() => setSetupOpen(!setupOpen)}>
          {setupOpen ? "Hide setup" : "Setup"}
        </button>
      </div>
      {setupOpen || !configured ? (
        <form className="assistant-setup" onSubmit={saveKey}>
          <p className="muted">
            Paste an OpenAI-compatible API key (DeepSeek by default). It is stored in the system keyring (Secret
            Service) — never in files or logs.
          </p>
          <label>
            <span>API key</span>
            <input
              type="password"
              value={key}
              placeholder="sk-…"
              autoComplete="off"
              spellCheck={false}
              onChange={(e) => setKey(e.target.value)}
            />
          </label>
          <FormError text={keyError} />
          <div>
            <button type="submit" className="primary" disabled={key.trim().length < KEY_MIN}>
              Save key
            </button>
          </div>
        </form>
      ) : null}
      <div className="assistant-log" ref={log}>
        {state.messages.length === 0 ? (
          <>
            <p className="muted">
              I can set up this app for you — save machines, change settings, start sharing — and once you connect,
              see and drive the remote screen to fix things.
            </p>
            <div className="starters">
              {STARTERS.map((text) => (
                <button
                  key={text}
                  type="button"
                  className="starter"
                  disabled={!configured}
                  onClick={() => void sendText(text)}
                >
                  {text}
                </button>
              ))}
            </div>
          </>
        ) : (
          state.messages.map((m) => {
            switch (m.kind) {
              case "user":
                return (
                  <div key={m.id} className="msg user">
                    {m.content}
                  </div>
                );
              case "assistant":
                return (
                  <div key={m.id} className="msg assistant-msg">
                    {m.content}
                  </div>
                );
              case "tool":
                return <ToolRow key={m.id} name={m.name} summary={m.summary} ok={m.ok} />;
              case "error":
                return (
                  <div key={m.id} className="msg error-msg" role="alert">
                    {plainError(m.message).message}
                  </div>
                );
            }
          })
        )}
        {busy ? (
          <div className="msg assistant-msg pending" aria-live="polite">
            working…
          </div>
        ) : null}
      </div>
      <div className="assistant-compose">
        <textarea
          aria-label="Message the assistant"
          placeholder={configured ? "ask anything, or give a task…" : "add your API key above first"}
          disabled={!configured}
          value={composer}
          onChange={(e) => setComposer(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              sendComposer();
            }
          }}
        />
        <FormError text={sendError} />
        <div className="compose-actions">
          <button type="button" className="ghost" title="Clear the conversation" onClick={() => void clear()}>
            Clear
          </button>
          <button
            type="button"
            className="primary"
            disabled={composer.trim() === "" || busy || !configured}
            onClick={sendComposer}
          >
            Send
          </button>
        </div>
      </div>
    </aside>
  );
}

/**
 * One tool call of the assistant: a compact line, cut to one line with its whole text as tooltip; a
 * click shows the whole text. A call that failed is marked so and shown whole from the start, so that
 * an answer of the assistant that says otherwise does not stand uncontradicted.
 */
function ToolRow({ name, summary, ok }: { name: string; summary: string; ok: boolean }) {
  const [open, setOpen] = useState(!ok);
  const cls = `msg tool-msg${ok ? "" : " failed"}${open ? " open" : ""}`;
  return (
    <button
      type="button"
      className={cls}
      aria-expanded={open}
      title={open ? undefined : summary}
      onClick={() => setOpen(!open)}
    >
      <span aria-hidden="true">⚙</span>
      <span className="tool-name">{name}</span>
      {ok ? null : <span className="tool-failed">failed</span>}
      <span className="tool-summary">{summary}</span>
    </button>
  );
}
