// Waking an offline computer: through a computer on its network, else from here.
import { invoke } from "../bridge";
import { TEXTS } from "../lib/platform";
import { callComputer, Computer } from "./computers";

const prefix24 = (ip: string) => ip.split(".").slice(0, 3).join(".");

export function findWakeRelay(target: Computer, list: Computer[]): Computer | null {
  const prefixes = new Set(target.macs.map((m) => prefix24(m.ip)));
  for (const c of list) {
    if (!c.online || c.daemon !== "ok" || c.id === target.id) continue;
    const lan = Array.isArray(c.info?.lan) ? c.info!.lan : [];
    if (lan.some((e: any) => typeof e?.ip === "string" && prefixes.has(prefix24(e.ip)))) return c;
  }
  return null;
}

export async function wake(id: string, mac: string): Promise<unknown> {
  return (await callComputer(id, "POST", "/v1/wake", { body: { mac }, timeout_s: 150 })).json;
}

export async function wakeComputer(target: Computer, list: Computer[]): Promise<string> {
  const mac = target.macs[0]?.mac;
  if (!mac) throw new Error("J8 does not know this computer's network address yet. It learns it the first time the computer is online.");
  const relay = findWakeRelay(target, list);
  if (relay) {
    await wake(relay.id, mac);
    return `Asked ${relay.name} to wake ${target.name}.`;
  }
  await invoke("wol_send", { mac });
  return `Sent a wake packet from ${TEXTS.thisMachine}. It only reaches ${target.name} on the same network.`;
}

/** The toast text of a failed wake: an exception's message, else the value's text. */
export function wakeFailureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
