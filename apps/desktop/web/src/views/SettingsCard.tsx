import { useEffect, useRef, useState, type FormEvent } from "react";
import type { SettingsPatch, SettingsView } from "../types";
import { QUALITY_PRESETS, VIEWER_SCALES } from "../logic/tables";
import { normalizeServiceUrl } from "../logic/text";
import { DEFAULT_SIGNALING_URL, EXAMPLE_SIGNALING_URL } from "../config";
import { Section, SelectField } from "./common";

/**
 * The back end's text for a refused save, said about what the user typed: the address sent may carry
 * an "https://" that the form put in front, which the user never typed.
 */
export function saveProblem(error: string, typed: string, sent: string): string {
  const quotedSent = JSON.stringify(sent);
  if (sent !== "" && error.includes(quotedSent)) return error.replace(quotedSent, JSON.stringify(typed.trim()));
  return error;
}

export function SettingsCard({
  settings,
  onSave,
  onProblem,
}: {
  settings: SettingsView | null;
  /** Saves the patch; yields the failure text, or null once saved. */
  onSave: (patch: SettingsPatch) => Promise<string | null>;
  /** Tells a failed save (in the window's "Connection problem" banner). */
  onProblem: (text: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [url, setUrl] = useState("");
  const [name, setName] = useState("");
  const [quality, setQuality] = useState("balanced");
  const [scale, setScale] = useState("fit");
  const [saving, setSaving] = useState(false);
  const filledFrom = useRef<string | null>(null);

  // The form is filled again only when the record names another machine or another service.
  useEffect(() => {
    if (!settings) return;
    const identity = `${settings.device_id}${settings.signaling_base_url}`;
    if (identity === filledFrom.current) return;
    filledFrom.current = identity;
    setUrl(settings.signaling_base_url);
    setName(settings.device_name);
    setQuality(settings.default_quality);
    setScale(settings.default_viewer_scale);
  }, [settings]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!settings || saving) return;
    setSaving(true);
    const sent = normalizeServiceUrl(url);
    try {
      const failure = await onSave({
        ...settings,
        device_name: name,
        signaling_base_url: sent,
        default_quality: quality,
        default_viewer_scale: scale,
      });
      if (failure !== null) onProblem(saveProblem(failure, url, sent));
    } finally {
      setSaving(false);
    }
  };

  const current = settings?.signaling_base_url ?? "";
  return (
    <Section
      title="Settings"
      actions={
        <button type="button" className="ghost" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? "Close" : "Open"}
        </button>
      }
    >
      {!open ? (
        <p className="muted">
          Signaling service: {current ? <span className="code">{current}</span> : "not configured"}
        </p>
      ) : (
        <form className="settings-form" onSubmit={submit}>
          <label>
            <span>Signaling service URL</span>
            <input
              value={url}
              placeholder={EXAMPLE_SIGNALING_URL}
              spellCheck={false}
              autoComplete="off"
              onChange={(e) => setUrl(e.target.value)}
            />
          </label>
          <p className="muted">
            The default is the local development service,{" "}
            <span className="code">{DEFAULT_SIGNALING_URL}</span>, started on this machine with{" "}
            <span className="code">orvello-dev-server --port 8787</span>; another machine's service needs an https://
            address. Clear the field to opt out (accounts and the engine then need a URL set before use).
          </p>
          <label>
            <span>This machine's display name</span>
            <input value={name} placeholder="Office PC" onChange={(e) => setName(e.target.value)} />
          </label>
          <SelectField label="Default quality" choices={QUALITY_PRESETS} value={quality} onChange={setQuality} />
          <SelectField label="Default viewer scale" choices={VIEWER_SCALES} value={scale} onChange={setScale} />
          <div>
            <button type="submit" className="primary" disabled={saving}>
              {saving ? "Saving…" : "Save settings"}
            </button>
          </div>
        </form>
      )}
    </Section>
  );
}
