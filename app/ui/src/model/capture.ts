// Screenshots, captures and clipboards of another computer.
import { invoke } from "../bridge";
import { toApiError } from "../lib/errors";
import { asNumber, asText, asTime, isObject, queryString } from "../lib/values";
import { callComputer, findComputer } from "./computers";

export interface Picture { deviceId: string; url: string; mime: string; bytes: number; width: number; height: number; scale: number; takenAt: string }

export async function screenshot(id: string, o: { scale?: number; format?: string; display?: string } = {}): Promise<Picture> {
  const scale = o.scale ?? 0.5;
  const format = o.format ?? "jpeg";
  const r = await callComputer(id, "GET", `/v1/screenshot${queryString({ scale, format, display: o.display })}`, { binary: true, timeout_s: 150 });
  const h = r.headers ?? {};
  const ct = typeof h["content-type"] === "string" ? h["content-type"].split(";")[0].trim() : "";
  const mime = ct || (format === "png" ? "image/png" : "image/jpeg");
  const b64 = r.b64 ?? "";
  return {
    deviceId: id,
    url: `data:${mime};base64,${b64}`,
    mime,
    bytes: Math.floor((b64.length * 3) / 4),
    width: asNumber(h["x-j8-width"]),
    height: asNumber(h["x-j8-height"]),
    scale: asNumber(h["x-j8-scale"], scale),
    takenAt: new Date().toISOString(),
  };
}

export async function clipboardGet(id: string): Promise<any> {
  return (await callComputer(id, "GET", "/v1/clipboard")).json;
}
export async function clipboardPut(id: string, body: unknown): Promise<void> {
  await callComputer(id, "PUT", "/v1/clipboard", { body, timeout_s: 150 });
}

export interface Capture { id: string; kind: string; created_at: string; mime: string; bytes?: number; width?: number; height?: number; caller: string; note?: string }
export async function captureCreate(id: string, o: { format?: string; scale?: number; note?: string } = {}): Promise<Capture> {
  const body: Record<string, unknown> = { format: o.format ?? "png" };
  if (o.scale !== undefined) body.scale = o.scale;
  if (o.note !== undefined) body.note = o.note;
  const j = (await callComputer(id, "POST", "/v1/captures", { body, timeout_s: 150 })).json;
  const c = isObject(j) ? j : {};
  return {
    id: asText(c.id), kind: c.kind === "recording" ? "recording" : "screenshot", created_at: asTime(c.created_at) ?? new Date().toISOString(),
    mime: asText(c.mime, "image/png"), bytes: typeof c.bytes === "number" ? c.bytes : undefined, width: typeof c.width === "number" ? c.width : undefined,
    height: typeof c.height === "number" ? c.height : undefined, caller: asText(c.caller), note: typeof c.note === "string" ? c.note : undefined,
  };
}
export async function captureSave(id: string, captureId: string, then: "reveal" | "open" = "reveal"): Promise<any> {
  const c = await findComputer(id);
  try {
    return await invoke("capture_download", { ip: c.ip, device: id, id: captureId, dest: "downloads", then });
  } catch (e) {
    throw toApiError(e, id);
  }
}
