// Service addresses shown in the settings help line. The default is the one the back end's settings
// start with; the local one is the development service's usual address.
export const DEFAULT_SIGNALING_URL = "https://orvello-signal.vercel.app";
export const LOCAL_DEV_SIGNALING_URL = "http://127.0.0.1:8787";
export const EXAMPLE_SIGNALING_URL = "https://your-service.vercel.app";
