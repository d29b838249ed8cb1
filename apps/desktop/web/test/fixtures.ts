// Back-end records shared by the unit tests and the page tests.

export const SETTINGS = {
  device_id: "0123456789abcdef",
  device_name: "Office PC",
  signaling_base_url: "https://signal.example.test",
  default_quality: "balanced",
  default_viewer_scale: "fit",
  skipped_onboarding: true,
};

export const IDENTITY = {
  device_id: "0123456789abcdef",
  device_name: "Office PC",
  connection_code: "0123456789abcdef",
};

export function status(over: Record<string, unknown> = {}) {
  return {
    host_state: "Idle",
    controller_state: "Idle",
    session_id: null,
    viewer: { created: false, fullscreen: false, focused: false, scale: "fit" },
    host_monitors: [],
    peer_monitors: [],
    active_monitor: null,
    quality: "balanced",
    encoder: null,
    counters: {
      input_sent_fast: 0,
      input_sent_reliable: 0,
      input_all_keys_up_sent: 0,
      frames_captured: 0,
      frames_encoded: 0,
      frames_presented: 0,
      keyframes: 0,
      monitor_switches: 0,
      encoder_rebuilds: 0,
    },
    ...over,
  };
}

export function monitor(id: string, over: Record<string, unknown> = {}) {
  return {
    desktop_left: 0,
    desktop_top: 0,
    height_px: 1080,
    is_primary: false,
    label: "",
    monitor_id: id,
    width_px: 1920,
    ...over,
  };
}
