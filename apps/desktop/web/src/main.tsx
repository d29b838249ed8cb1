import { createRoot } from "react-dom/client";
import { AppRoot } from "./views/AppRoot";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("#root missing in index.html");
createRoot(root).render(<AppRoot />);
