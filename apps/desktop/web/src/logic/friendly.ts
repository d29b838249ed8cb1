// The words a user reads for the back end's layer texts ("signaling http: Could not resolve host…",
// "provider request failed: … 401", "credential manager: …"). A text no rule knows is shown as it is.

export interface PlainText {
  message: string;
  hint: string | null;
}

/** How to reach a working service from wherever the text is shown. */
export function serviceHint(serviceUrl: string | null): string {
  const local = "To use the local development service, start it on this machine with orvello-dev-server";
  const where = serviceUrl ? ` — the address in use is ${serviceUrl}` : "";
  return `${local}; or change the service URL in Settings${where}.`;
}

const UNREACHABLE = /could not resolve host|couldn't resolve|couldn't connect|could not connect|failed to connect|connection refused|timed out|timeout was reached|network error|network is unreachable/i;

/** The user's words for a back-end error text; `serviceUrl` names the signaling service in the hint. */
export function plainError(text: string, serviceUrl: string | null = null): PlainText {
  const lower = text.toLowerCase();
  if (lower.startsWith("provider request failed:")) {
    if (/returned error: 40[13]\b/.test(lower)) {
      return { message: "The assistant's provider refused the key — open Setup and enter a valid API key.", hint: null };
    }
    if (/returned error: 429\b/.test(lower)) {
      return { message: "The assistant's provider is limiting requests — wait a minute and try again.", hint: null };
    }
    if (UNREACHABLE.test(text)) {
      return {
        message: "Could not reach the assistant's provider — check the connection and the provider address in Setup.",
        hint: null,
      };
    }
  }
  if (lower.startsWith("credential manager:")) {
    return {
      message: "The system keyring could not keep the sign-in, so it was not saved on this machine.",
      hint: "Start a Secret Service keyring (for example gnome-keyring) and sign in again.",
    };
  }
  if (isServiceUnreachableText(text)) {
    return { message: "Could not reach the signaling service.", hint: serviceHint(serviceUrl) };
  }
  if (lower.startsWith("inbox send:")) {
    // A chat line outside a session travels through the signaling service's inbox.
    if (UNREACHABLE.test(text)) {
      return { message: "Could not reach the signaling service, which carries chat outside a session.", hint: serviceHint(serviceUrl) };
    }
    const status = /^inbox send: http (\d{3})$/.exec(lower);
    if (status) return { message: `The signaling service did not take the message (HTTP ${status[1]}).`, hint: null };
  }
  return { message: text, hint: null };
}

/** The engine's outage notice ("cannot reach the signaling service at …") and a signaling send that
 *  failed for want of the service ("signaling: signaling http: Failed to connect …"). */
function isServiceUnreachableText(text: string): boolean {
  const lower = text.toLowerCase();
  return lower.startsWith("cannot reach the signaling service") || (lower.startsWith("signaling") && UNREACHABLE.test(text));
}

/** The code of the engine's error that tells of the signaling service out of reach. */
export const SERVICE_UNREACHABLE_CODE = "signaling_unreachable";

/** The engine's notice that ends an outage of the signaling service. */
export const SERVICE_REACHABLE_TEXT = "The signaling service can be reached again.";

/** An engine error that tells of the signaling service out of reach: a condition, which ends when the
 *  service can be reached again. */
export function isServiceOutage(error: { code: string; message: string }): boolean {
  return error.code === SERVICE_UNREACHABLE_CODE || isServiceUnreachableText(error.message);
}
