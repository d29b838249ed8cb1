import { useEffect, useRef, useState } from "react";
import { ChatModel } from "../models/chat";
import { useModel } from "../models/observable";
import { FormError } from "./common";
import { errorText } from "../bridge";
import { plainError, type PlainText } from "../logic/friendly";

/** A back-end text as a sentence of its own: a capital first letter. */
function sentence(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function senderCaption(sender: string): string {
  if (sender === "user") return "you";
  if (sender === "agent") return "your assistant";
  if (sender === "peer-user") return "them";
  return "their assistant";
}

export function ChatPanel({ name, model, serviceUrl = null }: { name: string | null; model: ChatModel; serviceUrl?: string | null }) {
  const state = useModel(model);
  const [composer, setComposer] = useState("");
  const [sendError, setSendError] = useState<PlainText | null>(null);
  const log = useRef<HTMLDivElement>(null);
  const selected = name !== null;

  useEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [state.lines.length]);

  const send = async () => {
    const text = composer.trim();
    if (text === "" || state.sending || !selected) return;
    setComposer("");
    setSendError(null);
    try {
      await model.send(text);
    } catch (error) {
      // Not sent, and not listed: the text comes back to the field, to send again once possible,
      // ahead of whatever the user typed while it was on its way.
      const plain = plainError(errorText(error), serviceUrl);
      setSendError({ message: `Not sent. ${sentence(plain.message)}`, hint: plain.hint });
      setComposer((now) => (now.trim() === "" ? text : `${text} ${now}`));
    }
  };

  return (
    <section className="conversation" aria-label="Conversation">
      <div className="conversation-log" ref={log}>
        {state.lines.length === 0 ? (
          <p className="muted">
            {selected
              ? `No messages yet with ${name}. Chat works even without a session — messages wait sealed until the machine returns.`
              : "Select a machine to see your conversation."}
          </p>
        ) : (
          state.lines.map((line) => {
            const incoming = line.sender.startsWith("peer");
            const agent = line.sender.endsWith("agent");
            const cls = `chat-msg ${incoming ? "incoming" : "outgoing"}${agent ? " agent" : ""}`;
            return (
              <div key={`${line.sender}|${line.id}|${line.ts_ms}`} className={cls}>
                <div className="chat-who">{senderCaption(line.sender)}</div>
                <div className="chat-body">{line.body}</div>
              </div>
            );
          })
        )}
      </div>
      <FormError text={sendError?.message ?? null} className="conversation-error" />
      {sendError?.hint ? <p className="hint conversation-error">{sendError.hint}</p> : null}
      <form
        className="conversation-compose"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <input
          aria-label="Chat message"
          placeholder={selected ? `message ${name}…` : "select a machine first"}
          disabled={!selected}
          value={composer}
          onChange={(e) => setComposer(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            if (!e.shiftKey && !e.nativeEvent.isComposing) void send();
          }}
        />
        <button type="submit" className="primary" disabled={composer.trim() === "" || !selected || state.sending}>
          Send
        </button>
      </form>
    </section>
  );
}
