// Drives the window page in a headless Chromium. The page comes from a loopback server that
// serves the built page files with the application's own content policy, and finds a scripted
// stand-in of the application's channel (FakeBridge) in place before its first script runs.
//
//   const { page, bridge, close } = await open_page({ script: { app_state: { value: {...} } } });
//
// A script maps a command to its answer, or to a list of answers used in turn (the last one
// repeats). An answer is { value }, { error } or { hold: true } (answered only by
// bridge.release), each with an optional `delay` in ms. "event:listen" and "event:unlisten"
// answer null unless scripted; any other command without an answer fails with a text.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { basename, dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../../..");
const ui = join(repo, "helper/app/ui");

// The application's policy, read from where the application declares it, so the two never drift.
export const content_security_policy = (() => {
  const header = readFileSync(join(repo, "helper/app/src/shell/policy.hpp"), "utf8");
  const start = header.indexOf("kContentSecurityPolicy =");
  const end = header.indexOf(";\n", start);
  const pieces = [...header.slice(start, end).matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
  if (pieces.length === 0) throw new Error("the application's content policy was not found");
  return pieces.join("");
})();

// A build of the current page sources, with `extra` scripts joined after those ORDER names,
// made once per version of them in the temporary folder.
export const build_page = (extra = []) => {
  const src = join(ui, "src");
  const hash = createHash("sha256");
  hash.update(readFileSync(join(ui, "build_assets.py")));
  for (const file of extra) {
    hash.update(basename(file));
    hash.update(readFileSync(file));
  }
  for (const name of readdirSync(src).sort()) {
    hash.update(name);
    hash.update(readFileSync(join(src, name)));
  }
  const dist = join(tmpdir(), `vesparol-page-${hash.digest("hex").slice(0, 16)}`);
  if (existsSync(join(dist, "index.html"))) return dist;
  const building = `${dist}.${process.pid}`;
  rmSync(building, { recursive: true, force: true });
  mkdirSync(join(building, "src"), { recursive: true });
  for (const name of readdirSync(src)) copyFileSync(join(src, name), join(building, "src", name));
  for (const file of extra) copyFileSync(file, join(building, "src", basename(file)));
  const order = readFileSync(join(src, "ORDER"), "utf8").trimEnd();
  writeFileSync(join(building, "src", "ORDER"), [order, ...extra.map((file) => basename(file))].join("\n") + "\n");
  const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  execFileSync(python, ["-B", join(ui, "build_assets.py"), join(building, "src"), join(building, "dist"),
    join(building, "table.cpp")], { stdio: "inherit" });
  try {
    renameSync(join(building, "dist"), dist);
  } catch {
    // Another test file built the same sources first.
  }
  rmSync(building, { recursive: true, force: true });
  return dist;
};

// The built page: the build tree's copy when the test runner names it, else a build of the
// current sources.
const page_files = () => process.env.VESPAROL_UI_DIST || build_page();

const TYPES = {
  ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
  ".woff2": "font/woff2", ".txt": "text/plain",
};

// Serves the page's files on 127.0.0.1 as the application serves its scheme: every answer
// carries the content policy and forbids type sniffing; "/" is the page itself.
export const serve_page = async (dist = page_files()) => {
  const root = resolve(dist);
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const file = normalize(join(root, path === "/" ? "index.html" : decodeURIComponent(path)));
    const headers = { "Content-Security-Policy": content_security_policy, "X-Content-Type-Options": "nosniff" };
    if (!file.startsWith(root + sep) || !existsSync(file)) {
      res.writeHead(404, { ...headers, "Content-Type": "text/plain" });
      res.end();
      return;
    }
    res.writeHead(200, { ...headers, "Content-Type": TYPES[extname(file)] || "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
};

// Runs in the page before its scripts: the shell's script interface as the page's bridge uses
// it, a message handler whose postMessage resolves to the JSON text of {ok, value} or {ok, error}.
const install_fake_bridge = ({ script, storage }) => {
  const answers = {};
  const used = {};
  const held = [];
  const calls = [];
  for (const [cmd, answer] of Object.entries(script)) answers[cmd] = answer;
  if (storage) for (const [key, value] of Object.entries(storage)) window.localStorage.setItem(key, value);
  const next = (cmd) => {
    const scripted = answers[cmd];
    if (scripted === undefined) {
      return cmd === "event:listen" || cmd === "event:unlisten" ? { value: null } : { error: `nothing scripted for ${cmd}` };
    }
    if (!Array.isArray(scripted)) return scripted;
    const i = used[cmd] ?? 0;
    used[cmd] = i + 1;
    return scripted[Math.min(i, scripted.length - 1)];
  };
  const postMessage = (message) => {
    const call = { cmd: message.cmd, args: message.args, at: Date.now(), answered: false };
    calls.push(call);
    const answer = next(message.cmd);
    return new Promise((resolve) => {
      const give = () => {
        call.answered = true;
        resolve(JSON.stringify("error" in answer ? { ok: false, error: answer.error } : { ok: true, value: answer.value ?? null }));
      };
      if (answer.hold) held.push({ cmd: message.cmd, give });
      else setTimeout(give, answer.delay ?? 0);
    });
  };
  Object.defineProperty(window, "webkit", { value: { messageHandlers: { vesparol: { postMessage } } } });
  Object.defineProperty(window, "__fake_bridge", {
    value: {
      calls,
      set(cmd, answer) {
        answers[cmd] = answer;
        used[cmd] = 0;
      },
      release(cmd) {
        const i = held.findIndex((h) => h.cmd === cmd);
        if (i < 0) return false;
        held.splice(i, 1)[0].give();
        return true;
      },
      emit(name, payload) {
        window.__vesparol.receive(name, JSON.stringify(payload));
      },
    },
  });
};

let browser_promise = null;
const browser = () => {
  browser_promise ??= chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  return browser_promise;
};

let server_promise = null;

// Waits, on the test's own clock, until `check` returns something truthy; returns it.
export const until = async (check, { timeout = 5000, what = "the condition" } = {}) => {
  const end = Date.now() + timeout;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
};

// Opens the page. `script` answers the commands (without one there is no channel and the page
// uses its sample back end); `query` is the page address's query; `storage` fills local
// storage first; `clock` installs a paused virtual clock (then page.clock.runFor moves it);
// `dark` sets the system's dark-mode preference.
export const open_page = async ({ script = null, query = "", storage = null, clock = false, dark = false } = {}) => {
  server_promise ??= serve_page();
  const server = await server_promise;
  const context = await (await browser()).newContext({ colorScheme: dark ? "dark" : "light" });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    // The browser's own request of a site icon is answered 404, as in the application.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text());
  });
  if (clock) {
    // Paused ahead of the start, before the page exists: the clock runs until then.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(60_000);
  }
  if (script) await page.addInitScript(install_fake_bridge, { script, storage });
  else if (storage) {
    await page.addInitScript((s) => {
      for (const [k, v] of Object.entries(s)) window.localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(`${server.origin}/${query ? `?${query}` : ""}`);
  const bridge = {
    calls: (cmd) => page.evaluate((c) => window.__fake_bridge.calls.filter((x) => !c || x.cmd === c)
      .map(({ cmd, args, at, answered }) => ({ cmd, args, at, answered })), cmd),
    set: (cmd, answer) => page.evaluate(([c, a]) => window.__fake_bridge.set(c, a), [cmd, answer]),
    release: (cmd) => page.evaluate((c) => window.__fake_bridge.release(c), cmd),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__fake_bridge.emit(n, p), [name, payload]),
    // Resolves once `cmd` has been called `count` times in all.
    called: (cmd, count = 1) => until(async () => (await bridge.calls(cmd)).length >= count,
      { what: `${count} call(s) of ${cmd}` }),
  };
  return {
    page,
    bridge,
    errors,
    screen: () => page.evaluate(() => document.querySelector("main")?.dataset.screen ?? null),
    close: () => context.close(),
  };
};

// Ends the browser and the server; the test file's last `after` calls it.
export const close_all = async () => {
  if (browser_promise) await (await browser_promise).close();
  if (server_promise) await (await server_promise).close();
  browser_promise = null;
  server_promise = null;
};

// The state the application reports, with every field empty unless given.
export const app_state = (fields = {}) => ({
  paired: false, workspaces: [], hidden_apps: [], added_apps: [], hostname: "", version: "0.2.27 (d169d76)",
  update: null, paused: false, service: false, pairing: null, autostart: false, movable: null, link: null,
  desktop_workspace: "", ...fields,
});

// A paired workspace row.
export const workspace_row = (id, fields = {}) => ({
  id, workspace: `https://${id}.example`, name: `${id} computer`, mode: "personal", status: null, hosting: false,
  actions_folder: `/home/me/.vesparol-helper/${id}/actions`, ...fields,
});

// A pairing view.
export const pairing_view = (state, fields = {}) => ({
  state, code: "", approve_url: "", workspace: "", id: "", mode: "personal", message: "", ...fields,
});
