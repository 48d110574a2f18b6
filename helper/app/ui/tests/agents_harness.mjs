// Opens the page with the agents section and the Jobs tab mounted on their own beside the
// frame (agents_harness.js), built from the current sources, behind the page test kit's server
// and FakeBridge.
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const kit = await import("../../../testkit/page/page.mjs");
// The kit serves whatever this names; it is read when the first page opens.
process.env.VESPAROL_UI_DIST = kit.build_page([join(here, "agents_harness.js")]);
export const { until, close_all } = kit;

// A workspace entry as the state report gives it, with a live status.
export const personal = (id, status = {}) => ({
  id, workspace: `https://${id}.example`, name: "", mode: "personal",
  status: { state: "online", live: true, jobs: [], agents: null, ...status },
});

// A tool row as `agents_tools` gives it.
export const tool = (brand, fields = {}) => ({
  brand, name: brand[0].toUpperCase() + brand.slice(1), installed: true, signed_in: true, linked: false, signin: "",
  ...fields,
});

// A live session row as `agent_sessions` gives it.
export const session = (id, fields = {}) => ({
  workspace: "https://w1.example", workspace_id: "w1", id, kind: "workspace", thread_id: "", card_id: "", board_id: "",
  card_key: "", title: "", agent_id: "", agent_name: "", brand: "claude", tool: "Claude Code", model: "", effort: "",
  since: "", doing: "", tokens: 0, busy: false, lane: false, ...fields,
});

// Opens the harness page with `script` for the commands, mounts both components and gives
// `show(view)` to hand them a view ({app, sessions, workspace}).
export const open_harness = async ({ script = {}, clock = false } = {}) => {
  // The frame runs too; its first refresh never answers, so it stays on its empty frame.
  const opened = await kit.open_page({ script: { app_state: { hold: true }, agents_tools: { value: [] }, ...script }, clock });
  const { page } = opened;
  await page.waitForFunction(() => window.__harness !== undefined);
  await page.evaluate(() => window.__harness.mount());
  const show = (view) => page.evaluate((v) => window.__harness.update(v),
    { app: { paused: false }, sessions: [], workspace: null, ...view });
  const text = (selector) => page.locator(selector).first().textContent();
  const texts = (selector) => page.locator(selector).allTextContents();
  const visible = (selector) => page.locator(selector).first().isVisible();
  // Waits until `selector`'s text is `want`; answers the text it saw last on a time-out.
  const text_is = async (selector, want) => {
    try {
      await until(async () => (await page.locator(selector).count()) > 0 && (await text(selector)) === want,
        { what: `${selector} to read ${want}` });
    } catch {
      // the caller's assertion shows what was there
    }
    return (await page.locator(selector).count()) > 0 ? text(selector) : null;
  };
  // Waits until `selector` is seen (or not); answers what it saw last.
  const visible_is = async (selector, want) => {
    try {
      await until(async () => (await visible(selector)) === want, { what: `${selector} to be ${want ? "seen" : "gone"}` });
    } catch {
      // the caller's assertion shows what was there
    }
    return visible(selector);
  };
  // The computed colours of the frame's colour tokens, as getComputedStyle writes them.
  const colours = (names) => page.evaluate((tokens) => {
    const probe = document.createElement("span");
    document.body.append(probe);
    const out = tokens.map((t) => {
      probe.style.color = `rgb(var(${t}))`;
      return getComputedStyle(probe).color;
    });
    probe.remove();
    return out;
  }, names);
  // Closes the page after checking that it ran without a script error.
  const done = async () => {
    const errors = [...opened.errors];
    await opened.close();
    assert.deepEqual(errors, [], "the page reported errors");
  };
  return { ...opened, show, text, texts, visible, text_is, visible_is, colours, done };
};
