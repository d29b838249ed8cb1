// Service addresses shown in the settings help line. The default is the one the back end's settings
// start with: the local development service at its default port.
export const DEFAULT_SIGNALING_URL = "http://127.0.0.1:8787";
export const EXAMPLE_SIGNALING_URL = "https://signal.example.com";
