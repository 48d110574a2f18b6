// The page builds its nodes from text only: no markup from strings, no code from strings. The
// content policy's Trusted Types refuse these at run time; this finds them before they ship.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const src = join(dirname(fileURLToPath(import.meta.url)), "../src");

const FORBIDDEN = [
  ["innerHTML", /\binnerHTML\b/],
  ["outerHTML", /\bouterHTML\b/],
  ["insertAdjacentHTML", /\binsertAdjacentHTML\b/],
  ["document.write", /\bdocument\s*\.\s*write(ln)?\b/],
  ["eval", /(?<![\w$.])eval\s*\(|\[\s*["'`]eval["'`]\s*\]/],
  ["new Function", /\bnew\s+Function\b|(?<![\w$.])Function\s*\(/],
  ["a string timer", /\bset(Timeout|Interval)\s*\(\s*(["'`]|[\w$.]*\s*\+\s*["'`])/],
];

const findings = (text) => {
  const out = [];
  text.split("\n").forEach((line, i) => {
    for (const [name, pattern] of FORBIDDEN) if (pattern.test(line)) out.push(`${i + 1}: ${name}`);
  });
  return out;
};

test("the check finds each forbidden form and passes the allowed ones", () => {
  for (const [line, found] of [
    ["node.innerHTML = text;", ["innerHTML"]],
    ["x.outerHTML", ["outerHTML"]],
    ["node.insertAdjacentHTML('beforeend', t)", ["insertAdjacentHTML"]],
    ["document.write(t)", ["document.write"]],
    ["document . writeln(t)", ["document.write"]],
    ["eval(code)", ["eval"]],
    ["window['eval'](code)", ["eval"]],
    ["const f = new Function('a', body);", ["new Function"]],
    ["Function('return 1')()", ["new Function"]],
    ["setTimeout('tick()', 10)", ["a string timer"]],
    ["setInterval(`go`, 10)", ["a string timer"]],
    ["setTimeout(prefix + 'x', 1)", ["a string timer"]],
    ["node.textContent = text;", []],
    ["setTimeout(() => tick(), 10)", []],
    ["setInterval(tick, FRAME_TICK_MS)", []],
    ["const evaluate = (x) => x; retrieval(1)", []],
    ["typeof make_status_screen === \"function\"", []],
  ]) {
    assert.deepEqual(findings(line).map((f) => f.replace(/^\d+: /, "")), found, line);
  }
});

test("no page source builds markup or code from text", () => {
  const files = readdirSync(src).filter((n) => n.endsWith(".js") || n.endsWith(".html"));
  assert.ok(files.includes("frame.js"), "the page's sources were found");
  const all = files.flatMap((name) => findings(readFileSync(join(src, name), "utf8")).map((f) => `${name}:${f}`));
  assert.deepEqual(all, []);
});
