// Which screen the window shows, and the machines rail's list.
import type { ComputerView, Favorite } from "../types";
import { isConnectionCode } from "./text";

export type Screen = "loading" | "onboarding" | "unlock" | "application";

export interface ScreenInputs {
  settingsLoaded: boolean;
  accountLoaded: boolean;
  accountStatus: string;
  accountForced: boolean;
  skippedOnboarding: boolean;
  /** The engine's first status poll has answered (started or not). */
  engineKnown: boolean;
}

export function pickScreen(s: ScreenInputs): Screen {
  if (!s.settingsLoaded) return "loading";
  if (!s.accountLoaded) return "loading";
  // No screen but this one before the engine's first answer (one round trip): the main view comes with
  // its banner in place, which would otherwise appear under the pointer a moment after the view.
  if (!s.engineKnown) return "loading";
  if (s.accountStatus === "logged_in") return "application";
  if (s.accountForced || !s.skippedOnboarding) {
    return s.accountStatus === "saved_account" ? "unlock" : "onboarding";
  }
  return "application";
}

export interface MachineEntry {
  id: string;
  name: string;
  code: string;
  /** true, false, or null when nothing is known. */
  online: boolean | null;
  active: boolean;
  /** This machine itself, as the account's list holds it on every machine of the account. */
  self: boolean;
  /** In the account's list or the favorites; false for a machine known only by its code. */
  saved: boolean;
}

export interface MachineSources {
  favorites: Favorite[];
  computers: ComputerView[];
  presence: string[];
  peerOnline: Record<string, boolean>;
  selectedCode: string | null;
  loggedIn: boolean;
  /** This machine's connection code, when known. */
  thisCode?: string | null;
  /** False while presence cannot be learnt (the service is out of reach, or its answer failed): every
   *  machine's presence is then unknown, but for those listed in `reachable`. */
  presenceKnown?: boolean;
  /** Machines known to be online whatever the service says (the other end of a live session). */
  reachable?: string[];
  /** Machines known by their code alone, listed after the saved ones: those with a conversation, and
   *  the selected code. Only connection codes are listed, and none that names this machine. */
  unsaved?: string[];
}

function known(peerOnline: Record<string, boolean>, code: string): boolean | null {
  return Object.prototype.hasOwnProperty.call(peerOnline, code) ? peerOnline[code] : null;
}

/** Roster computers first (only while signed in), then the favorites whose codes are not yet listed,
 *  then the machines known by their code alone. */
export function mergeMachines(src: MachineSources): MachineEntry[] {
  const out: MachineEntry[] = [];
  const listed = new Set<string>();
  const reachable = new Set(src.reachable ?? []);
  const presenceKnown = src.presenceKnown !== false;
  const presence = new Set(src.loggedIn && presenceKnown ? src.presence : []);
  const online = (code: string): boolean | null => {
    if (reachable.has(code) || presence.has(code)) return true;
    return presenceKnown ? known(src.peerOnline, code) : null;
  };
  const isSelf = (code: string, marked?: boolean) => marked === true || (!!src.thisCode && code === src.thisCode);
  if (src.loggedIn) {
    for (const c of src.computers) {
      listed.add(c.code);
      const self = isSelf(c.code, c.is_self);
      out.push({
        id: c.id,
        name: c.name === "" ? c.code : c.name,
        code: c.code,
        online: self ? null : online(c.code),
        active: c.code === src.selectedCode,
        self,
        saved: true,
      });
    }
  }
  for (const f of src.favorites) {
    if (listed.has(f.code)) continue;
    listed.add(f.code);
    const self = isSelf(f.code);
    out.push({
      id: f.id,
      name: f.name,
      code: f.code,
      online: self ? null : online(f.code),
      active: f.code === src.selectedCode,
      self,
      saved: true,
    });
  }
  for (const code of src.unsaved ?? []) {
    if (listed.has(code) || !isConnectionCode(code) || code === src.thisCode) continue;
    listed.add(code);
    out.push({ id: `unsaved-${code}`, name: code, code, online: online(code), active: code === src.selectedCode, self: false, saved: false });
  }
  return out;
}
