// Which screen the window shows, and the machines rail's list.
import type { ComputerView, Favorite } from "../types";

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
}

export interface MachineSources {
  favorites: Favorite[];
  computers: ComputerView[];
  presence: string[];
  peerOnline: Record<string, boolean>;
  selectedCode: string | null;
  loggedIn: boolean;
}

function known(peerOnline: Record<string, boolean>, code: string): boolean | null {
  return Object.prototype.hasOwnProperty.call(peerOnline, code) ? peerOnline[code] : null;
}

/** Roster computers first (only while signed in), then the favorites whose codes are not yet listed. */
export function mergeMachines(src: MachineSources): MachineEntry[] {
  const out: MachineEntry[] = [];
  const listed = new Set<string>();
  if (src.loggedIn) {
    const presence = new Set(src.presence);
    for (const c of src.computers) {
      listed.add(c.code);
      out.push({
        id: c.id,
        name: c.name === "" ? c.code : c.name,
        code: c.code,
        online: presence.has(c.code) ? true : known(src.peerOnline, c.code),
        active: c.code === src.selectedCode,
      });
    }
  }
  for (const f of src.favorites) {
    if (listed.has(f.code)) continue;
    listed.add(f.code);
    out.push({
      id: f.id,
      name: f.name,
      code: f.code,
      online: known(src.peerOnline, f.code),
      active: f.code === src.selectedCode,
    });
  }
  return out;
}
