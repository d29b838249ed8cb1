import { Children, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { Tone } from "../logic/tables";

/**
 * A pill with a tone dot; announced as "{label}: {text}", or the text alone when there is no label.
 * With `room`, the texts it may show, it keeps the width of the widest of them.
 */
export function StatusChip({ tone, label, text, room }: { tone: Tone; label?: string; text: string; room?: readonly string[] }) {
  return (
    <span className={`chip chip-${tone}`} role="status" aria-label={label ? `${label}: ${text}` : text}>
      <span className="chip-dot" aria-hidden="true" />
      {label ? <span className="chip-label">{label}</span> : null}
      <span className="chip-text">{room ? <RoomyText text={text} room={room} /> : text}</span>
    </span>
  );
}

/**
 * A text that keeps the room of the widest of `room` besides its own: when a machine's state changes
 * (a request comes, a connect starts), the row it stands in keeps its width and its wrapping, and
 * nothing beside or below it moves under the pointer.
 */
export function RoomyText({ text, room }: { text: string; room: readonly string[] }) {
  return (
    <span className="roomy">
      <span>{text}</span>
      {room.map((r) => (
        <span key={r} className="roomy-room" aria-hidden="true">
          {r}
        </span>
      ))}
    </span>
  );
}

export function Section({
  title,
  actions,
  children,
  className,
}: {
  title: string;
  actions?: ReactNode;
  children?: ReactNode;
  className?: string;
}) {
  return (
    <section className={className ? `section ${className}` : "section"} aria-label={title}>
      <div className="section-head">
        <h2>{title}</h2>
        {actions ? <div className="section-actions">{actions}</div> : null}
      </div>
      {children}
    </section>
  );
}

export function ErrorBanner({
  message,
  hint,
  title = "Connection problem",
  onDismiss,
}: {
  message: string;
  hint?: string | null;
  title?: string;
  onDismiss: () => void;
}) {
  return (
    <div className="banner banner-error" role="alert">
      <div className="banner-body">
        <strong>{title}</strong> <span className="banner-message">{message}</span>
        {hint ? <div className="hint">{hint}</div> : null}
      </div>
      <button type="button" aria-label="Dismiss error" onClick={onDismiss}>
        Dismiss
      </button>
    </div>
  );
}

/** An inline error line under a form; nothing when there is no text. */
export function FormError({ text, className }: { text: string | null; className?: string }) {
  if (!text) return null;
  return (
    <div className={className ? `form-error ${className}` : "form-error"} role="alert">
      {text}
    </div>
  );
}

export interface Choice {
  value: string;
  label: string;
}

/** One radio button per choice; choosing one reports its value (the checked one follows `checked`). */
export function RadioChoices({
  name,
  choices,
  checked,
  onChoose,
}: {
  name: string;
  choices: ReadonlyArray<Choice>;
  checked: string | null;
  onChoose: (value: string) => void;
}) {
  return (
    <>
      {choices.map((c, i) => (
        <label className="radio" key={`${c.value}-${i}`}>
          <input type="radio" name={name} checked={c.value === checked} onChange={() => onChoose(c.value)} />
          <span>{c.label}</span>
        </label>
      ))}
    </>
  );
}

/** A labelled selection among fixed choices. */
export function SelectField({
  label,
  choices,
  value,
  onChange,
}: {
  label: string;
  choices: ReadonlyArray<Choice>;
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <label>
      <span>{label}</span>
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {choices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
    </label>
  );
}

/** How long a pointer resting on nothing that takes a click must stay still before the room goes. */
export const STEADY_REST_MS = 1500;
const CLICKABLE = "button, input, textarea, select, a, label, [role=button], [role=tab], [role=radio]";

/**
 * A block of notices that come and go by themselves (the engine's banner, errors, outcomes). When one
 * comes or goes, everything below it in its column would move under a pointer that may be about to
 * click (a Connect that starts the engine takes the engine's banner away a second later; the service's
 * outage banner comes while the pointer rests on Stop sharing). So while the pointer is below the
 * block's top within its columns the block keeps its height, none when it held no notice: a notice
 * that goes leaves its room, one that comes takes that room first and is drawn over what lies below
 * beyond it. The height follows the notices again once the pointer is elsewhere (above the block, in
 * another column, out of the window), once it has rested a while on nothing that takes a click, or
 * when the window loses the focus or changes size. While `frozen` (a card is drawn over the column)
 * the block keeps the height it has, wherever the pointer goes: what the card covers stays where it
 * was, and a pointer resting on the card's text moves nothing below it.
 */
export function SteadyBlock({ className, children, frozen = false }: { className?: string; children?: ReactNode; frozen?: boolean }) {
  const outer = useRef<HTMLDivElement | null>(null);
  const inner = useRef<HTMLDivElement | null>(null);
  // The height kept while the pointer may be about to click below; null while the block follows its notices.
  const [held, setHeld] = useState<number | null>(null);
  const heldRef = useRef<number | null>(null);
  // Whether notices stand out of the height kept, drawn over what lies below.
  const [over, setOver] = useState(false);
  useLayoutEffect(() => {
    setOver(held !== null && (inner.current?.offsetHeight ?? 0) > held);
  });

  const frozenRef = useRef(frozen);
  frozenRef.current = frozen;
  useLayoutEffect(() => {
    if (frozen && heldRef.current === null) {
      heldRef.current = inner.current ? inner.current.offsetHeight : 0;
      setHeld(heldRef.current);
    }
  }, [frozen]);

  useEffect(() => {
    const hold = (height: number | null) => {
      heldRef.current = height;
      setHeld(height);
    };
    const release = () => {
      if (heldRef.current !== null && !frozenRef.current) hold(null);
    };
    let rest: ReturnType<typeof setTimeout> | null = null;
    const onMove = (e: PointerEvent) => {
      const box = outer.current?.getBoundingClientRect();
      if (!box) return;
      const below = e.clientY >= box.top && e.clientX >= box.left && e.clientX <= box.right;
      if (!below) release();
      else if (heldRef.current === null) hold(inner.current ? inner.current.offsetHeight : 0);
      if (rest !== null) clearTimeout(rest);
      const { clientX, clientY } = e;
      rest = setTimeout(() => {
        const under = document.elementFromPoint?.(clientX, clientY);
        if (!under?.closest(CLICKABLE)) release();
      }, STEADY_REST_MS);
    };
    const onOut = (e: MouseEvent) => {
      if (e.relatedTarget === null) release();  // the pointer left the window
    };
    document.addEventListener("pointermove", onMove);
    document.addEventListener("mouseout", onOut);
    window.addEventListener("blur", release);
    window.addEventListener("resize", release);
    return () => {
      if (rest !== null) clearTimeout(rest);
      document.removeEventListener("pointermove", onMove);
      document.removeEventListener("mouseout", onOut);
      window.removeEventListener("blur", release);
      window.removeEventListener("resize", release);
    };
  }, []);

  const none = held === 0 || (held === null && Children.toArray(children).length === 0);
  const classes = ["steady", className, none ? "steady-none" : null, over ? "steady-over" : null].filter(Boolean).join(" ");
  return (
    <div ref={outer} className={classes} style={held !== null ? { height: held } : undefined}>
      <div ref={inner}>{children}</div>
    </div>
  );
}
