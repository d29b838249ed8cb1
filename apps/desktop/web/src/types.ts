// Records that travel over the shell bridge, as the back end writes them.

export interface MonitorEntry {
  monitor_id: string;
  label: string;
  width_px: number;
  height_px: number;
  is_primary: boolean;
  desktop_left: number;
  desktop_top: number;
}

export interface ViewerInfo {
  created: boolean;
  fullscreen: boolean;
  focused: boolean;
  scale: string;
  /** The picture has stalled: the other machine's screen moved on and its new picture does not come
   *  through. Absent in replies of back ends that do not tell. */
  picture_interrupted?: boolean;
}

export interface EngineCounters {
  input_sent_fast: number;
  input_sent_reliable: number;
  input_all_keys_up_sent: number;
  frames_captured: number;
  frames_encoded: number;
  frames_presented: number;
  keyframes: number;
  monitor_switches: number;
  encoder_rebuilds: number;
}

export interface EngineStatusReply {
  host_state: string;
  controller_state: string;
  session_id: string | null;
  viewer: ViewerInfo;
  host_monitors: MonitorEntry[];
  peer_monitors: MonitorEntry[];
  active_monitor: string | null;
  quality: string;
  encoder: string | null;
  counters: EngineCounters;
}

export interface IdentityView {
  device_id: string;
  device_name: string;
  connection_code: string;
}

export interface SettingsView {
  device_id: string;
  device_name: string;
  signaling_base_url: string;
  default_quality: string;
  default_viewer_scale: string;
  skipped_onboarding: boolean;
}

/** What set_settings takes: the settings record with the edited fields replaced. */
export type SettingsPatch = SettingsView;

export interface Favorite {
  id: string;
  name: string;
  code: string;
}

export type AccountStatus = "logged_out" | "saved_account" | "logged_in";

export interface AccountStateView {
  status: AccountStatus | string;
  username: string | null;
  expires_ms: number | null;
}

export interface ComputerView {
  id: string;
  name: string;
  code: string;
  is_self?: boolean;
  [key: string]: unknown;
}

export interface ComputersView {
  computers: ComputerView[];
  server_version: number;
}

export interface PresenceView {
  online: string[];
}

export interface ChatLine {
  id: number;
  ts_ms: number;
  sender: string;
  body: string;
}

export interface Pairing {
  code: string;
  created_ms: number;
  pending_ack: boolean;
  [key: string]: unknown;
}

export interface AgentStatus {
  base_url: string;
  busy: boolean;
  configured: boolean;
  model: string;
}

export interface AgentConfigureFields {
  api_key?: string;
  base_url?: string;
  model?: string;
}

export interface ListMonitorsReply {
  host: MonitorEntry[];
  peer: MonitorEntry[];
}

// Event payloads.

export interface ConsentPayload {
  controller_device_id: string;
  session_id: string;
  ai_session: boolean;
}

export interface SessionEndedPayload {
  cause: string;
  code: string;
  message: string;
  hint: string | null;
}

export interface EngineErrorPayload {
  code: string;
  message: string;
  hint: string | null;
}

export interface ChatEventPayload {
  peer: string;
  id: number;
  ts_ms: number;
  sender: string;
  body: string;
}

/** The diagnostics snapshot of engine://diagnostics; every part may be missing. */
export interface DiagnosticsSnapshot {
  stages_ms?: Record<string, { count?: number; p50_ms?: number; p95_ms?: number } | null> | null;
  fps?: Record<string, number> | null;
  link?: {
    send_bitrate_kbps?: number | null;
    recv_bitrate_kbps?: number | null;
    rtt_ms?: number | null;
    loss_percent?: number | null;
  } | null;
  encoder_kind?: string | null;
  encoder_rebuilds?: number | null;
  input?: {
    applied?: number;
    suppressed?: number;
    gaps?: number;
    all_keys_up?: number;
    held?: number;
    inject_errors?: number;
  } | null;
  queues?: Record<string, { depth?: number; capacity?: number; high_water?: number; dropped?: number } | null> | null;
  [key: string]: unknown;
}
