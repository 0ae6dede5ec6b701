// System notifications (a chunk of its own).
import { invoke } from "../bridge";
import { OS } from "../lib/platform";
export async function notify(title: string, body: string): Promise<void> {
  try {
    if (OS === "linux") {
      await invoke("notify_linux", { title, body });
      return;
    }
    let granted = await invoke<boolean>("notification:is_permission_granted");
    if (!granted) granted = (await invoke<string>("notification:request_permission")) === "granted";
    if (granted) await invoke("notification:notify", { title, body });
  } catch {
    /* ignored */
  }
}
