// A refresh that brings the state the page already shows writes nothing into the page: every
// write makes the web view restyle and repaint, and the page refreshes every second for as long
// as the window is open.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { close_all } from "../../../testkit/page/page.mjs";
import { NOW, online, open_status, show, tick, workspace_row } from "./status_screen.mjs";

after(close_all);

// Ten workspaces in different states, the shown one with sessions and jobs of every kind.
const places = () => Array.from({ length: 10 }, (_, i) => workspace_row(`w${i}`, {
  status: i === 0
    ? online({ agents: { state: "running", tasks: 1 },
               jobs: [{ id: "j1", title: "Build", status: "running", at: NOW - 130, asked_by: "Ada" },
                      { id: "j2", title: "Lint", status: "failed", error: "Broke", at: NOW - 4000 },
                      { id: "j3", title: "Test", status: "done", at: NOW - 3000, asked_by: "Bo" }] })
    : [online(), online({ state: "offline" }), null, { state: "removed", live: false }][i % 4],
}));
const sessions = [
  { id: "s1", workspace_id: "w0", busy: true, brand: "claude", tool: "Claude Code", title: "Fix it", card_key: "T-1",
    since: new Date((NOW - 300) * 1000).toISOString(), tokens: 48200, doing: "mcp__vesparol__get_card" },
  { id: "s2", workspace_id: "w0", busy: false, brand: "codex", tool: "Codex" },
];

// Mutations the page records over three refreshes of an unchanged state, by target and kind.
const writes_over_refreshes = async (page, opened) => {
  await page.evaluate(() => {
    window.__writes = [];
    window.__observer = new MutationObserver((records) => {
      for (const r of records) {
        const at = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        window.__writes.push(`${r.type} ${r.attributeName ?? ""} on ${at?.className?.baseVal ?? at?.className ?? ""}`);
      }
    });
    window.__observer.observe(document.documentElement,
      { subtree: true, childList: true, attributes: true, characterData: true });
  });
  for (let i = 0; i < 3; i++) await tick(opened);
  return page.evaluate(() => {
    window.__observer.disconnect();
    return window.__writes;
  });
};

test("refreshes of an unchanged state write nothing, on every tab", async () => {
  const shown = [
    { what: "at work", first: (w) => w, sessions },
    { what: "offline", first: (w) => ({ ...w, status: online({ state: "offline" }) }), sessions: [] },
    { what: "not running", first: (w) => ({ ...w, status: null }), sessions: [] },
  ];
  for (const c of shown) {
    const [first, ...rest] = places();
    const app = { workspaces: [c.first(first), ...rest] };
    const opened = await open_status({ app, sessions: c.sessions });
    const { page } = opened;
    for (const tab of ["overview", "apps", "jobs"]) {
      await page.locator(`[data-tab="${tab}"]`).click();
      await show(opened, app, c.sessions);
      await show(opened, app, c.sessions);
      assert.deepEqual(await writes_over_refreshes(page, opened), [], `${c.what}, ${tab}`);
    }
    await opened.close();
  }
});

test("no working mark animates while nothing works", async () => {
  const app = { workspaces: places().map((w) => ({ ...w, status: w.status && { ...w.status, jobs: [],
                                                                            agents: { state: "off" } } })) };
  const opened = await open_status({ app, sessions: [] });
  const { page } = opened;
  for (const tab of ["overview", "apps", "jobs"]) {
    await page.locator(`[data-tab="${tab}"]`).click();
    await show(opened, app, []);
    const running = await page.evaluate(() =>
      document.getAnimations().filter((a) => a.playState === "running")
        .map((a) => `${a.animationName} on ${a.effect?.target?.className ?? ""}`)
        .filter((a) => !a.startsWith("screen-fade") && !a.startsWith("slide-")));
    assert.deepEqual(running, [], tab);
  }
  await opened.close();
});
