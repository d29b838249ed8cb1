import { useState, type FormEvent } from "react";
import { friendlyAccountError, isUnreachableAccountError } from "../models/account";
import { serviceHint } from "../logic/friendly";
import { PASSWORD_MIN, USERNAME_RULE, isValidUsername, normalizeServiceUrl, normalizeUsername } from "../logic/text";
import { ErrorBanner, FormError } from "./common";
import { saveProblem } from "./SettingsCard";

export type AccountMode = "signin" | "create" | "unlock";

export interface AccountCardProps {
  mode: AccountMode;
  username: string | null;
  busy: boolean;
  error: string | null;
  onModeChange: (mode: "signin" | "create") => void;
  onSignIn: (username: string, password: string) => void;
  onCreate: (username: string, password: string) => void;
  onUnlock: (password: string) => void;
  onDismissError: () => void;
  onSkip: () => void;
  /** The unlock screen's way to another account. */
  onOtherAccount: () => void;
  /** The service in use, and a way to change it from here when it cannot be reached. */
  serviceUrl: string | null;
  onServiceUrl: (url: string) => Promise<string | null>;
}

const PASSWORD_RULE = "At least 8 characters.";

export function AccountCard(props: AccountCardProps) {
  const { mode, busy, error } = props;
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [localError, setLocalError] = useState<string | null>(null);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (mode === "unlock") {
      if (password.length < PASSWORD_MIN) {
        setLocalError(PASSWORD_RULE);
        return;
      }
      setLocalError(null);
      props.onUnlock(password);
      setPassword("");  // emptied after every submission, so that no password lingers in the card
      return;
    }
    const name = normalizeUsername(username);
    if (!isValidUsername(name)) {
      setLocalError(`Username: ${USERNAME_RULE}`);
      return;
    }
    if (password.length < PASSWORD_MIN) {
      setLocalError(PASSWORD_RULE);
      return;
    }
    setLocalError(null);
    if (mode === "create") props.onCreate(name, password);
    else props.onSignIn(name, password);
    setPassword("");
  };

  const submitLabel = busy ? "Working…" : mode === "unlock" ? "Unlock" : mode === "create" ? "Create account" : "Sign in";

  return (
    <div className="onboarding-wrap">
      <div className="onboarding-card">
        <h1>Orvello</h1>
        {mode === "unlock" ? (
          <>
            <p className="muted">Welcome back, @{props.username || "user"}</p>
            <p className="hint">
              Your saved computers are encrypted on this machine — enter your password to unlock the list.
            </p>
          </>
        ) : (
          <>
            <div className="onboarding-tabs" role="tablist" aria-label="Sign in or create an account">
              {(
                [
                  ["signin", "Sign in"],
                  ["create", "Create account"],
                ] as const
              ).map(([value, label]) => (
                <button
                  key={value}
                  type="button"
                  role="tab"
                  aria-selected={mode === value}
                  className={mode === value ? "tab-active" : undefined}
                  onClick={() => props.onModeChange(value)}
                >
                  {label}
                </button>
              ))}
            </div>
            <p className="hint">
              {mode === "create"
                ? "Your saved computers sync, encrypted end to end — only your password can read the list."
                : "Access the saved computer list for this account."}
            </p>
          </>
        )}
        <form className="onboarding-form" onSubmit={submit} noValidate>
          {mode !== "unlock" ? (
            <>
              <label>
                <span>Username</span>
                <input
                  name="username"
                  value={username}
                  placeholder="alice"
                  autoComplete="username"
                  spellCheck={false}
                  autoCapitalize="off"
                  onChange={(e) => setUsername(e.target.value)}
                />
              </label>
              <span className="hint">{USERNAME_RULE}</span>
            </>
          ) : null}
          <label>
            <span>Password</span>
            <input
              type="password"
              name="password"
              value={password}
              placeholder={mode === "create" ? "At least 8 characters" : "Password"}
              autoComplete={mode === "create" ? "new-password" : "current-password"}
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
          {mode === "create" ? <span className="hint">{PASSWORD_RULE}</span> : null}
          <FormError text={localError} />
          <div>
            <button type="submit" className="primary" disabled={busy}>
              {submitLabel}
            </button>
          </div>
        </form>
        {error ? (
          <ErrorBanner
            title={mode === "unlock" ? "Unlock problem" : "Account problem"}
            message={friendlyAccountError(error)}
            hint={isUnreachableAccountError(error) ? serviceHint(props.serviceUrl) : null}
            onDismiss={props.onDismissError}
          />
        ) : null}
        {error && isUnreachableAccountError(error) ? (
          <ServiceUrlForm current={props.serviceUrl} onSave={props.onServiceUrl} />
        ) : null}
        {mode === "unlock" ? (
          <button type="button" className="ghost" onClick={props.onOtherAccount}>
            Sign in as another user
          </button>
        ) : null}
        <button type="button" className="ghost onboarding-skip" onClick={props.onSkip}>
          Skip for now →
        </button>
      </div>
    </div>
  );
}

/** The service URL, changed right on the first screen when the service cannot be reached. */
function ServiceUrlForm({ current, onSave }: { current: string | null; onSave: (url: string) => Promise<string | null> }) {
  const [url, setUrl] = useState(current ?? "");
  const [problem, setProblem] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const next = normalizeServiceUrl(url);
    if (next === "") {
      setProblem("Enter the service URL.");
      return;
    }
    const failed = await onSave(next);
    setProblem(failed === null ? null : saveProblem(failed, url, next));
    setSaved(failed === null);
    if (failed === null) setUrl(next);
  };
  return (
    <form className="onboarding-form" aria-label="Change the service" onSubmit={(e) => void submit(e)} noValidate>
      <label>
        <span>Service URL</span>
        <input name="service_url" value={url} spellCheck={false} onChange={(e) => setUrl(e.target.value)} />
      </label>
      <FormError text={problem} />
      {saved ? <span className="hint">Saved — try again.</span> : null}
      <div>
        <button type="submit">Use this service</button>
      </div>
    </form>
  );
}
