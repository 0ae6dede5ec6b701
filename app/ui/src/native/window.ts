// The window's framework functions (a chunk of its own, loaded on first use).
import { invoke } from "../bridge";
export const setTheme = (theme: "light" | "dark" | null) => invoke("window:set_theme", { theme });
export const startDragging = () => invoke("window:start_dragging");
export const setFocus = () => invoke("window:set_focus");
export const appVersion = () => invoke<string>("app:version");
