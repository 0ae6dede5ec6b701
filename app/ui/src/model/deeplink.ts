// The page's side of deep links: the payload of "j8stream-open" to a computer id.
/** The computer id a payload names, or null for the Computers screen alone (or an undecodable id). */
export function deepLinkTarget(payload: unknown): string | null {
  if (typeof payload !== "string") return null;
  const rest = payload.replace(/^\/?computers\/?/, "");
  if (!rest) return null;
  try {
    return decodeURIComponent(rest);
  } catch {
    return null;
  }
}
