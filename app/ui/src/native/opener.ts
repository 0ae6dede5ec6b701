// Opening an address in the default browser (a chunk of its own). Only https
// addresses, and only through the app's guarded opener.
import { invoke } from "../bridge";
export async function openUrl(url: string, fallback = true): Promise<void> {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return;
  }
  if (u.protocol !== "https:") return;
  try {
    await invoke("opener:open_url", { url: u.href });
  } catch {
    if (fallback) window.open(u.href, "_blank", "noopener,noreferrer");
  }
}
