import { createRoot } from "react-dom/client";
import { App } from "./App";
import { installDragRegions } from "./shell";
import "./index.css";

installDragRegions();
createRoot(document.getElementById("root")!).render(<App />);
