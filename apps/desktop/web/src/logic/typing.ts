// Whether the user is typing: a text field has the focus, or a key went down a moment ago. A prompt
// that comes meanwhile leaves the keyboard where it is, since the keys already on their way were
// meant for what the user was typing.

/** How recent the last key must be for the user to count as typing. */
export const TYPING_WINDOW_MS = 2000;

/** An event's time on the clock of performance.now(); an event stamped on another clock counts as now. */
export function eventTime(event: { timeStamp: number }): number {
  const now = performance.now();
  return event.timeStamp > 0 && event.timeStamp <= now ? event.timeStamp : now;
}

let lastKeyAt: number | null = null;

/**
 * Notes the time of every key that goes down in `target` (before any handler of the page can stop
 * it) until the returned function is called.
 */
export function watchKeys(target: Window = window): () => void {
  const onKey = (e: KeyboardEvent) => {
    lastKeyAt = eventTime(e);
  };
  target.addEventListener("keydown", onKey, true);
  return () => target.removeEventListener("keydown", onKey, true);
}

/** Forgets the last key (for tests). */
export function forgetKeys(): void {
  lastKeyAt = null;
}

const TEXT_INPUTS = new Set(["", "text", "search", "email", "url", "tel", "password", "number"]);

/** True for an element that takes typed text: a text field, a text area, or editable content. */
function isTextEntry(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return !el.disabled && !el.readOnly;
  if (el instanceof HTMLInputElement) return TEXT_INPUTS.has(el.type) && !el.disabled && !el.readOnly;
  return el instanceof HTMLElement && el.isContentEditable;
}

/** True while the focus is in a text field, or a key went down within TYPING_WINDOW_MS of `now`. */
export function userIsTyping(now: number = performance.now()): boolean {
  if (isTextEntry(document.activeElement)) return true;
  return lastKeyAt !== null && now - lastKeyAt < TYPING_WINDOW_MS;
}
