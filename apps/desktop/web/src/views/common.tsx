import type { ReactNode } from "react";
import type { Tone } from "../logic/tables";

/** A pill with a tone dot; announced as "{label}: {text}", or the text alone when there is no label. */
export function StatusChip({ tone, label, text }: { tone: Tone; label?: string; text: string }) {
  return (
    <span className={`chip chip-${tone}`} role="status" aria-label={label ? `${label}: ${text}` : text}>
      <span className="chip-dot" aria-hidden="true" />
      {label ? <span className="chip-label">{label}</span> : null}
      <span className="chip-text">{text}</span>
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
