// The open-source parts J8 Remote is built from, and how their licence texts are put together.
export interface NoticeRow { name: string; version: string; license: string; url: string; integration: string; obligation: string; role: string; section: string; holder?: string }
export interface AreaRow { area: string; parts: string; how: string; gpl: string }

// Placeholders until the repositories are public.
export const SOURCE_URL = "https://j8.invalid/source";
export const STREAM_SOURCE_URL = "https://j8.invalid/source/streaming";

export const NOTICES: NoticeRow[] = [
  { name: "libsodium", version: "1.0.18", license: "ISC", url: "https://github.com/jedisct1/libsodium", integration: "dep", obligation: "notice", role: "Keys and signatures", section: "3.1", holder: "2013-2024 Frank Denis" },
  { name: "BLAKE3", version: "1.3.1", license: "CC0-1.0, Apache-2.0", url: "https://github.com/BLAKE3-team/BLAKE3", integration: "dep", obligation: "notice", role: "Checks every copied file", section: "3.1", holder: "Jack O'Connor and Samuel Neves" },
  { name: "SQLite", version: "3.40.1", license: "", url: "https://sqlite.org", integration: "dep", obligation: "", role: "The background service's records", section: "3.1" },
  { name: "libarchive", version: "3.6.2", license: "BSD-2-Clause", url: "https://github.com/libarchive/libarchive", integration: "shared library, loaded when needed", obligation: "notice", role: "Unpacks archives", section: "3.1", holder: "2003-2018 Tim Kientzle" },
  { name: "PulseAudio client library", version: "16.1", license: "LGPL-2.1+", url: "https://gitlab.freedesktop.org/pulseaudio/pulseaudio", integration: "shared library, loaded when needed", obligation: "replaceable, source", role: "Sound for voice", section: "3.1" },
  { name: "libxcb", version: "1.15", license: "MIT", url: "https://gitlab.freedesktop.org/xorg/lib/libxcb", integration: "shared library, loaded when needed", obligation: "notice", role: "Screenshots and input on X11", section: "3.1", holder: "2001-2006 Bart Massey, Jamey Sharp, and Josh Triplett" },
  { name: "OpenSSL", version: "3.0.19", license: "Apache-2.0", url: "https://github.com/openssl/openssl", integration: "dep", obligation: "notice", role: "Encrypted connections", section: "3.1" },
  { name: "fmt", version: "9.1.0", license: "MIT", url: "https://github.com/fmtlib/fmt", integration: "dep", obligation: "notice", role: "Text formatting", section: "3.1", holder: "2012 - present, Victor Zverovich and {fmt} contributors" },
  { name: "toml++", version: "3.3.0", license: "MIT", url: "https://github.com/marzer/tomlplusplus", integration: "dep", obligation: "notice", role: "Settings files", section: "3.1", holder: "Mark Gillard" },
  { name: "Opus", version: "1.3.1", license: "BSD-3-Clause", url: "https://opus-codec.org", integration: "dep", obligation: "notice", role: "Voice", section: "3.1", holder: "2001-2011 Xiph.Org, Skype Limited, Octasic, Jean-Marc Valin, Timothy B. Terriberry, CSIRO, Gregory Maxwell, Mark Borgerding, Erik de Castro Lopo" },
  { name: "libcurl", version: "7.88.1", license: "curl", url: "https://curl.se", integration: "dep", obligation: "notice", role: "Web requests of the background service", section: "3.1" },
  { name: "Brotli", version: "1.0.9", license: "MIT", url: "https://github.com/google/brotli", integration: "dep", obligation: "notice", role: "Stores this page inside the app", section: "3.2", holder: "2009, 2010, 2013-2016 by the Brotli Authors" },
  { name: "GTK", version: "3.24.38", license: "LGPL-2.1+", url: "https://gitlab.gnome.org/GNOME/gtk", integration: "shared library", obligation: "replaceable, source", role: "The app's window", section: "3.2" },
  { name: "WebKitGTK", version: "2.50.6", license: "LGPL-2.1+", url: "https://webkitgtk.org", integration: "shared library", obligation: "replaceable, source", role: "Draws this page", section: "3.2" },
  { name: "libnotify", version: "0.8.1", license: "LGPL-2.1+", url: "https://gitlab.gnome.org/GNOME/libnotify", integration: "shared library", obligation: "replaceable, source", role: "Notifications", section: "3.2" },
  { name: "Preact", version: "11.3.0", license: "MIT", url: "https://github.com/preactjs/preact", integration: "bundled", obligation: "notice", role: "The page's user interface library", section: "4", holder: "2015-present Jason Miller" },
  { name: "wouter-preact", version: "3.11.1", license: "Unlicense", url: "https://github.com/molefrog/wouter", integration: "bundled", obligation: "none", role: "The page's routes", section: "4" },
  { name: "Lucide", version: "1.74.0", license: "ISC", url: "https://github.com/lucide-icons/lucide", integration: "bundled", obligation: "notice", role: "Icons", section: "4", holder: "Lucide Contributors 2022" },
  { name: "xterm.js", version: "6.0.0", license: "MIT", url: "https://github.com/xtermjs/xterm.js", integration: "bundled", obligation: "notice", role: "The terminal", section: "4", holder: "2017-2019, The xterm.js authors" },
  { name: "Geist and Geist Mono", version: "5.3.1", license: "OFL-1.1", url: "https://github.com/vercel/geist-font", integration: "bundled font", obligation: "notice", role: "The page's type", section: "4" },
];

export const AREAS: AreaRow[] = [
  { area: "Background service", parts: "libsodium, BLAKE3, SQLite, libarchive, PulseAudio, libxcb, OpenSSL, fmt, toml++, Opus, libcurl", how: "linked into j8", gpl: "No" },
  { area: "This app", parts: "GTK, WebKitGTK, libnotify, Brotli", how: "linked; the LGPL libraries as exchangeable shared libraries", gpl: "No" },
  { area: "This page", parts: "Preact, wouter-preact, Lucide, xterm.js, Geist", how: "bundled into the page", gpl: "No" },
];

export interface NoticeEntry extends NoticeRow { id: string; source: string; group: string; offer: string | null }

export function groupOf(section: string): string {
  if (section === "2.7") return "Code adapted into J8";
  if (section.startsWith("2.")) return "Streaming, computer use and network";
  if (section.startsWith("3.")) return "Libraries of the app and its background service";
  if (section === "4") return "Libraries of this page";
  return "Other";
}

const ids = (license: string) => license.split(",").map((x) => x.trim()).filter(Boolean);

export function noticeEntry(r: NoticeRow): NoticeEntry {
  const l = ids(r.license);
  const offer = l.includes("GPL-3.0")
    ? "J8 starts this program as a separate process and does not link it into J8. If J8 distributes a binary of it, J8 provides the complete corresponding source for exactly that version on request, and keeps it available for at least three years after the last distribution."
    : l.some((x) => x.startsWith("LGPL"))
      ? "J8 ships this library as a separate, exchangeable file. The source of the exact version is available at the address below, and you may replace the library with your own build."
      : null;
  return { ...r, id: `${r.section}:${r.name}:${r.version}`, source: r.url, license: r.license || "See source", group: groupOf(r.section), offer };
}

export const ENTRIES = NOTICES.map(noticeEntry);

export function holderOf(r: NoticeRow): string {
  return r.holder ?? `the ${r.name.replace(/\s*\(.*$/, "")} authors`;
}

export async function licenseText(r: NoticeRow): Promise<string> {
  const list = ids(r.license === "See source" ? "" : r.license);
  if (!list.length) return `The license text is published with the source at ${r.url}.`;
  const holder = holderOf(r);
  const parts: string[] = [];
  for (const id of list) {
    if (id === "GPL-3.0") parts.push((await import("../licenses/gpl-3.0")).default);
    else if (id === "LGPL-2.1+" || id === "LGPL-3.0") {
      const fsf = id.includes("3") ? "https://www.gnu.org/licenses/lgpl-3.0.html" : "https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html";
      parts.push(
        `GNU Lesser General Public License (${id})\n\nThis library is free software under the GNU Lesser General Public License. You may use, study and redistribute it, and you may replace the copy that J8 ships with your own build of the same library: J8 uses it as a separate, dynamically loaded library that can be exchanged without changing J8. The complete license text is published by the Free Software Foundation at ${fsf} and is also shipped in the library's own folder next to the program. The corresponding source of the exact version J8 ships is available at ${STREAM_SOURCE_URL}.`,
      );
    } else if (id === "Unlicense") parts.push("This is free and unencumbered software released into the public domain: anyone may copy, modify, publish, use, sell or distribute it, for any purpose, without conditions. The full text is at https://unlicense.org.");
    else if (id === "CC0-1.0") parts.push("The authors dedicated this work to the public domain under Creative Commons CC0 1.0: it may be copied, changed and used for any purpose without asking. The full text is at https://creativecommons.org/publicdomain/zero/1.0/legalcode.");
    else {
      const { STANDARD } = await import("../licenses/standard");
      const f = STANDARD[id];
      parts.push(f ? f(holder) : `${id}. The license text for ${holder} is published with its source at the address shown.\n`);
    }
  }
  return parts.join("\n\n----\n\n");
}
