import "@fontsource-variable/geist";
import "@fontsource-variable/geist-mono";
import "./style.css";
import { render } from "preact";
import { Monitor } from "lucide-preact";
import { inApp } from "./bridge";
import { OS } from "./lib/platform";
import { Shell } from "./screens/Shell";

// What the inline theme script set before the first paint ("none" when the policy blocked it).
document.documentElement.dataset.themeAtStart = document.documentElement.dataset.theme ?? "none";
document.documentElement.dataset.os = OS;
const root = document.getElementById("root")!;
// "?empty" leaves the root empty: the navigation benchmark's reference document.
if (new URLSearchParams(location.search).has("empty")) {
  /* nothing drawn */
} else if (inApp()) render(<Shell />, root);
else
  render(
    <div class="outside">
      <Monitor size={40} />
      <h1>Open J8 Remote from the desktop app</h1>
      <p>This page only works inside J8 Remote on your computer.</p>
    </div>,
    root,
  );
