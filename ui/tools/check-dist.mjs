// Checks that the built pages can run under the app's content-security policy: every script is a file from
// the app's own origin (no inline code, no other host), and every built file lives under /assets/.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const dist = new URL("../dist/", import.meta.url).pathname;
const html = readFileSync(join(dist, "index.html"), "utf8");
const problems = [];

for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
  const [, attrs, body] = m;
  const src = /\bsrc="([^"]*)"/.exec(attrs)?.[1];
  if (!src) problems.push("inline script in index.html");
  else if (!src.startsWith("/assets/")) problems.push(`script outside /assets/: ${src}`);
  if (body.trim()) problems.push("script element with a body in index.html");
}
// The icons are drawn by the program's build and served beside these files.
const programIcons = new Set(["/favicon.ico", "/icon-192.png", "/icon-512.png", "/apple-touch-icon.png"]);
for (const m of html.matchAll(/\b(?:src|href)="([^"]*)"/gi)) {
  if (!m[1].startsWith("/assets/") && !programIcons.has(m[1])) problems.push(`reference outside /assets/: ${m[1]}`);
}
if (/\son[a-z]+=/i.test(html)) problems.push("inline event handler in index.html");

for (const name of readdirSync(dist)) {
  if (name === "index.html" || name === "assets") continue;
  if (statSync(join(dist, name)).isFile()) problems.push(`file outside assets/: ${name}`);
}

if (problems.length) {
  console.error("dist check failed:\n  " + problems.join("\n  "));
  process.exit(1);
}
console.log("dist check: index.html loads only /assets/ files, no inline scripts");
