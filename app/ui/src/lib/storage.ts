// The page's few settings in local storage; failures never show.
export const KEYS = {
  theme: "j8stream.theme",
  macs: "j8stream.macs",
  onboarded: "j8stream.onboarded",
  preset: "j8stream.preset",
  display: (id: string) => `j8stream.display.${id}`,
  decided: "j8stream.decided",
  approverLabel: "j8stream.approverLabel",
  localNetworkAsked: "j8stream.localNetworkAsked",
} as const;

export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
export function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    /* ignored */
  }
}
export function readJson<T>(key: string, dflt: T): T {
  const t = readKey(key);
  if (t === null) return dflt;
  try {
    return JSON.parse(t) as T;
  } catch {
    return dflt;
  }
}
