// Input rules shared by the forms.

/** Connection codes are compared as typed, after trimming and lower-casing. */
export function normalizeCode(code: string): string {
  return code.trim().toLowerCase();
}

/** The rule the back end applies to every code it is handed. */
export const CODE_RULE = "a connection code is 16 characters, 0-9 and a-f";
export const CODE_RULE_TEXT = `Check the code: ${CODE_RULE}.`;

/** A connection code: exactly 16 characters of 0-9 and a-f (after normalizeCode). */
export function isConnectionCode(code: string): boolean {
  return /^[0-9a-f]{16}$/.test(code);
}

/** Why a typed code cannot be used, or null when it can (it is checked as normalizeCode leaves it). */
export function codeProblem(typed: string): string | null {
  const code = normalizeCode(typed);
  if (code === "") return "Enter a connection code.";
  return isConnectionCode(code) ? null : CODE_RULE_TEXT;
}

const LOOPBACK_HOST = /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i;

function authorityHost(rest: string): string {
  const end = rest.search(/[/?#]/);
  let authority = end === -1 ? rest : rest.slice(0, end);
  const at = authority.lastIndexOf("@");
  if (at !== -1) authority = authority.slice(at + 1);
  if (authority.startsWith("[")) {
    const close = authority.indexOf("]");
    return close === -1 ? authority : authority.slice(0, close + 1);
  }
  const colon = authority.indexOf(":");
  return colon === -1 ? authority : authority.slice(0, colon);
}

/**
 * The signaling service URL as it is saved: trimmed; empty stays empty (no service); a URL without a
 * scheme gets "https://". Plain http is kept only for loopback hosts (the local development server);
 * anywhere else it becomes https, since the device token and the account secrets travel on this link.
 */
export function normalizeServiceUrl(text: string): string {
  const url = text.trim();
  if (url === "") return url;
  if (!url.includes("://")) return `https://${url}`;
  const plain = /^http:\/\//i.exec(url);
  if (plain) {
    const rest = url.slice(plain[0].length);
    if (!LOOPBACK_HOST.test(authorityHost(rest))) return `https://${rest}`;
  }
  return url;
}

export const USERNAME_PATTERN = /^[a-z0-9][a-z0-9._-]{2,31}$/;
export const USERNAME_RULE = "3–32 characters: lowercase letters, digits, . _ -";
export const PASSWORD_MIN = 8;

export function normalizeUsername(name: string): string {
  return name.trim().toLowerCase();
}

/** The account name rule, checked on the normalised name. */
export function isValidUsername(name: string): boolean {
  const normalized = normalizeUsername(name);
  return normalized.length >= 3 && normalized.length <= 32 && USERNAME_PATTERN.test(normalized);
}
