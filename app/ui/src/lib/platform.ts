// The operating system the page runs on and the texts that differ by it.
export type Os = "macos" | "windows" | "linux";

export function detectOs(platform: string, userAgent: string): Os {
  const t = `${platform} ${userAgent}`.toLowerCase();
  if (t.includes("win")) return "windows";
  if (t.includes("mac") || t.includes("iphone") || t.includes("ipad")) return "macos";
  return "linux";
}

export function pageOs(): Os {
  try {
    return detectOs(navigator.platform ?? "", navigator.userAgent ?? "");
  } catch {
    return "linux";
  }
}

export interface PlatformTexts {
  thisMachine: string;
  thisMachineCap: string;
  startAtLoginDesc: string;
  approverTitle: string;
  approverLead: string;
  approverPrivate: string;
  approverRegistered: string;
  approverNewKey: string;
  presenceTitle: (name: string) => string;
  presenceBody: (name: string) => string;
  allowDenied: (app: string) => string;
  notPaired: string;
}

export function platformTexts(os: Os): PlatformTexts {
  const mac = os === "macos";
  const where = os === "windows" ? "in Settings > Apps > Startup, where it shows as J8 Remote" : "in Startup Applications, where it shows as J8 Remote";
  const store = os === "windows" ? "Windows Credential Manager" : "your desktop keyring";
  const privStore = os === "windows" ? "Credential Manager" : "the keyring";
  const presence = mac ? "Touch ID or your password" : os === "windows" ? "Windows Hello or your PIN" : "your password";
  return {
    thisMachine: mac ? "this Mac" : "this computer",
    thisMachineCap: mac ? "This Mac" : "This computer",
    startAtLoginDesc: mac
      ? "Keeps J8 Remote in the menu bar, so approval notifications arrive and your computers are one click away."
      : `Keeps J8 Remote in the system tray, so approval notifications arrive and your computers are one click away. You can find it ${where}.`,
    approverTitle: mac ? "This Mac can approve requests" : "This computer can approve requests",
    approverLead: mac
      ? "When another computer's policy says **ask**, you can approve it from this app. The decision is signed with a key that stays in this Mac's keychain. A computer accepts it only after someone at that computer adds the public key once."
      : `When another computer's policy says **ask**, you can approve it from this app. The decision is signed with a key that stays in ${store} on this computer. A computer accepts it only after someone at that computer adds the public key once.`,
    approverPrivate: `The private half never leaves ${mac ? "the keychain" : privStore} and is never shown, not even to this window.`,
    approverRegistered: mac ? "This Mac can approve ask-mode requests there." : "This computer can approve ask-mode requests there.",
    approverNewKey: `If you think the key has leaked, or you are retiring ${mac ? "this Mac" : "this computer"}. Every computer that had the old key stops accepting approvals from here until you register the new one.`,
    presenceTitle: (n) =>
      mac ? `Confirm with Touch ID on ${n}` : os === "windows" ? `Confirm with Windows Hello on ${n}` : `Confirm with your password on ${n}`,
    presenceBody: (n) => `After you press Approve, ${n} asks for ${presence}. Nothing runs until you confirm.`,
    allowDenied: (app) =>
      mac
        ? `macOS will not ask again. Switch ${app} on in System Settings.`
        : os === "windows"
          ? `Windows will not ask again. Switch ${app} on in Windows Settings.`
          : `Linux will not ask again. Switch ${app} on in your desktop settings.`,
    notPaired: mac ? "That computer no longer knows this Mac. Pair again to stream." : "That computer no longer knows this computer. Pair again to stream.",
  };
}

export const OS = pageOs();
export const TEXTS = platformTexts(OS);
