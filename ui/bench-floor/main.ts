// The memory benchmark's React floor: an empty React root, mounted as the page mounts its own.
import { createRoot } from "react-dom/client";

createRoot(document.getElementById("root")!).render(null);
