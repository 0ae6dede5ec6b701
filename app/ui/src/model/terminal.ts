// A shell on a computer through the daemon's terminal WebSocket, which the app opens for the page.
import { channel, closeChannel, invoke } from "../bridge";
import { toApiError } from "../lib/errors";
import { base64ToBytes, bytesToBase64, queryString } from "../lib/values";
import { findComputer } from "./computers";

export interface TerminalSession { send(data: string | Uint8Array): void; resize(cols: number, rows: number): void; close(): void }
export interface TerminalHandlers { onData(b: Uint8Array): void; onExit(code?: number): void; onClose(reason: string): void }

/** One channel message of the socket, handed to the handlers. */
export function terminalMessage(msg: any, h: TerminalHandlers): void {
  if (!msg || typeof msg !== "object") return;
  if (msg.kind === "binary" && typeof msg.data === "string") h.onData(base64ToBytes(msg.data));
  else if (msg.kind === "text" && typeof msg.data === "string") {
    let j: any;
    try {
      j = JSON.parse(msg.data);
    } catch {
      return;
    }
    if (j && typeof j === "object" && j.type === "exit") h.onExit(typeof j.code === "number" ? j.code : undefined);
  } else if (msg.kind === "close") h.onClose(String(msg.reason ?? ""));
}

export async function openTerminal(id: string, size: { cols: number; rows: number }, h: TerminalHandlers): Promise<TerminalSession> {
  const c = await findComputer(id);
  const ch = channel((m) => terminalMessage(m, h));
  let wsId: unknown;
  try {
    wsId = await invoke("ws_open", { ip: c.ip, path: `/v1/terminal${queryString({ cols: size.cols, rows: size.rows })}`, onEvent: ch });
  } catch (e) {
    closeChannel(ch);
    throw toApiError(e, id);
  }
  const enc = new TextEncoder();
  return {
    send(data) {
      const bytes = typeof data === "string" ? enc.encode(data) : data;
      invoke("ws_send", { id: wsId, kind: "binary", data: bytesToBase64(bytes) }).catch(() => {});
    },
    resize(cols, rows) {
      invoke("ws_send", { id: wsId, kind: "text", data: JSON.stringify({ type: "resize", cols, rows }) }).catch(() => {});
    },
    close() {
      invoke("ws_close", { id: wsId }).catch(() => {});
      closeChannel(ch);
    },
  };
}
