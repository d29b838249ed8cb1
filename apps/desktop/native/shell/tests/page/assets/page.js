// A stand-in front end: shows this machine's identity and settings through the bridge.
const root = document.getElementById("root");
const ipc = window.__ORVELLO_IPC__;
const line = (text, cls) => {
  const p = document.createElement("p");
  p.textContent = text;
  if (cls) p.className = cls;
  root.appendChild(p);
  return p;
};
const h = document.createElement("h1");
h.textContent = "Orvello";
root.appendChild(h);
if (!ipc) {
  line("the application bridge is not available in this window", "error");
} else {
  ipc.invoke("get_identity", {}).then(
    (id) => line("Connection code: " + id.connection_code + "  ·  " + id.device_name, "identity"),
    (e) => line(e.message, "error"),
  );
  ipc.invoke("get_settings", {}).then(
    (s) => line("Service: " + (s.signaling_base_url || "(none)") + "  ·  quality " + s.default_quality, "settings"),
    (e) => line(e.message, "error"),
  );
  ipc.listen("engine://state", (p) => line(p.machine + " " + p.state, "state"));
}
