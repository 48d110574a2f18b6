// The status screen's header, picker, Jobs dot, footer, failure line and workspace changes.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { close_all } from "../../../testkit/page/page.mjs";
import { NOW, app_state, args_of, click, online, open_status, seen, seen_all, show, tick, until, workspace_row }
  from "./status_screen.mjs";

after(close_all);

const NOT_ANSWERING = "The background service is not answering. Restart the computer, or remove and set up the service again.";
const NOT_RUNNING = "The helper is not running. Quit and open Vesparol Helper again.";

test("the state word, its marker and its note follow the workspace's status", async () => {
  const cases = [
    { what: "paused, personal", app: { paused: true }, ws: { status: online() }, word: "Paused", note: null },
    { what: "paused, shared and handled by the service", app: { paused: true, service: true },
      ws: { mode: "shared", status: online() }, word: "Online", note: null },
    { what: "removed with a message", ws: { status: { state: "removed", live: false, message: "Taken off by Ada." } },
      word: "Removed", note: "Taken off by Ada." },
    { what: "removed without one", ws: { status: { state: "removed", live: true } },
      word: "Removed", note: "The workspace removed this computer." },
    { what: "offline", ws: { workspace: "http://127.0.0.1:8090/w", status: online({ state: "offline" }) },
      word: "Offline", note: "Cannot reach 127.0.0.1:8090. It keeps trying." },
    { what: "starting", ws: { status: online({ state: "starting" }) }, word: "Starting", note: null },
    { what: "online", ws: { status: online() }, word: "Online", note: null },
    { what: "not live, shared with the service", app: { service: true },
      ws: { mode: "shared", status: online({ live: false }) }, word: "Not running", note: NOT_ANSWERING },
    { what: "shared without the service", ws: { mode: "shared", status: null }, word: "Not running", note: NOT_RUNNING },
    { what: "no status", ws: { status: null }, word: "Not running", note: NOT_RUNNING },
  ];
  const opened = await open_status({ app: { workspaces: [workspace_row("a")] } });
  for (const c of cases) {
    await show(opened, { ...c.app, workspaces: [workspace_row("a", c.ws)] });
    const { page } = opened;
    assert.equal(await page.getAttribute("[data-status]", "data-status"), c.word, c.what);
    assert.equal(await seen(page, "[data-state-word]"), c.word, c.what);
    assert.equal(await seen(page, "[data-note]"), c.note, c.what);
  }
  await opened.close();
});

test("the line under the name names the host with its port and who the computer works for", async () => {
  const cases = [
    { ws: { workspace: "http://localhost:8090" }, line: "localhost:8090 · Just me" },
    { ws: { workspace: "https://acme.example/team", mode: "shared" }, line: "acme.example · The workspace" },
    { ws: { workspace: "acme" }, line: "acme · Just me" },
  ];
  const opened = await open_status({ app: { workspaces: [workspace_row("a")] } });
  for (const c of cases) {
    await show(opened, { workspaces: [workspace_row("a", c.ws)] });
    assert.equal(await seen(opened.page, "[data-workspace-picker]"), c.line);
  }
  await opened.close();
});

test("renaming in place calls only for a new name, and a failure keeps the field open with its text", async () => {
  const ws = workspace_row("a", { name: "Desk", status: online() });
  const opened = await open_status({
    app: { workspaces: [ws] },
    script: { helper_rename: [{ error: "That name is taken." }, { value: null }, { hold: true }] },
  });
  const { page, bridge } = opened;

  await page.click("[data-name]");
  assert.equal(await page.evaluate(() => document.activeElement.matches("[data-name-input]")), true);
  assert.deepEqual(await page.evaluate(() => {
    const f = document.activeElement;
    return [f.value, f.selectionStart, f.selectionEnd];
  }), ["Desk", 0, 4]);
  await page.keyboard.press("Enter");
  await tick(opened, 10);
  assert.deepEqual(await args_of(bridge, "helper_rename"), []);
  assert.equal(await seen(page, "[data-name-input]"), null);
  assert.equal(await seen(page, "[data-name]"), "Desk");

  await page.click("[data-name]");
  await page.keyboard.type("  Studio  ");
  await page.keyboard.press("Enter");
  await tick(opened, 10);
  await tick(opened, 10);
  assert.deepEqual(await args_of(bridge, "helper_rename"), [{ workspace: "a", name: "Studio" }]);
  assert.equal(await page.locator("[data-name-input]").isVisible(), true);
  assert.equal(await page.inputValue("[data-name-input]"), "  Studio  ");
  assert.equal(await seen(page, "[data-name-line]"), "That name is taken.");
  assert.equal(await page.evaluate(() => document.activeElement.matches("[data-name-input]")), true);

  const refreshes = (await bridge.calls("app_state")).length;
  await bridge.set("app_state", { value: app_state({ paired: true, workspaces: [{ ...ws, name: "Studio" }] }) });
  await page.keyboard.press("Enter");
  await tick(opened, 10);
  await tick(opened, 10);
  assert.deepEqual((await args_of(bridge, "helper_rename"))[1], { workspace: "a", name: "Studio" });
  assert.equal((await bridge.calls("app_state")).length, refreshes + 1, "the rename refreshes");
  assert.equal(await seen(page, "[data-name-input]"), null);
  assert.equal(await seen(page, "[data-name]"), "Studio");

  await page.click("[data-name]");
  await page.keyboard.type("Other");
  await page.keyboard.press("Escape");
  await tick(opened, 10);
  assert.equal((await args_of(bridge, "helper_rename")).length, 2, "Escape renames nothing");
  assert.equal(await seen(page, "[data-name]"), "Studio");

  await page.click("[data-name]");
  await page.keyboard.type("Lab");
  await page.click("[data-state-word]");
  await tick(opened, 10);
  assert.deepEqual((await args_of(bridge, "helper_rename"))[2], { workspace: "a", name: "Lab" }, "leaving the field commits");
  assert.equal(await seen(page, "[data-name-line]"), "Renaming…");
  assert.equal(await page.locator("[data-name-input]").isDisabled(), true);
  await bridge.release("helper_rename");
  await tick(opened, 10);
  await tick(opened, 10);
  assert.equal(await seen(page, "[data-name-input]"), null);
  assert.equal(await seen(page, "[data-name-line]"), "a.example · Just me");
  await opened.close();
});

test("a shared workspace's name opens its page instead of a field; a nameless one is This computer", async () => {
  const ws = workspace_row("s", { name: "", mode: "shared", status: online() });
  const opened = await open_status({ app: { workspaces: [ws] }, script: { open_page: { error: "no browser" } } });
  const { page, bridge } = opened;
  assert.equal(await seen(page, "[data-name]"), "This computer");
  assert.equal(await page.getAttribute("[data-name]", "aria-label"), "Rename it in Vesparol");
  await click(opened, "[data-name]");
  assert.deepEqual(await args_of(bridge, "open_page"), [{ page: "helper", workspace: "s" }]);
  assert.equal(await seen(page, "[data-name-input]"), null);
  assert.equal(await seen(page, "[data-name-line]"), "s.example · The workspace", "a failed open shows nothing");

  await show(opened, { workspaces: [{ ...ws, status: online({ name: "Mac mini" }) }] });
  assert.equal(await seen(page, "[data-name]"), "Mac mini", "the status's name stands in for a missing one");
  await opened.close();
});

test("a field keeps its focus, selection and typed text over three refreshes", async () => {
  const opened = await open_status({ app: { workspaces: [workspace_row("a", { status: online() })] } });
  const { page, bridge } = opened;
  await page.click("[data-name]");
  await page.keyboard.press("End");
  await page.keyboard.type(" two");
  await page.evaluate(() => document.activeElement.setSelectionRange(2, 5));
  const before = (await bridge.calls("app_state")).length;
  for (let i = 0; i < 3; i++) {
    await show(opened, { workspaces: [workspace_row("a", { status: online({ updated: i }) })] });
  }
  assert.ok((await bridge.calls("app_state")).length >= before + 3);
  assert.deepEqual(await page.evaluate(() => {
    const f = document.activeElement;
    return [f.getAttribute("data-name-input") !== null, f.value, f.selectionStart, f.selectionEnd];
  }), [true, "a computer two", 2, 5]);
  await opened.close();
});

test("the picker lists every workspace with its state, and picks or adds one", async () => {
  const a = workspace_row("a", { name: "Desk", status: online() });
  const b = workspace_row("b", { name: "", mode: "shared", workspace: "http://127.0.0.1:9000",
                                 status: online({ state: "offline" }) });
  const opened = await open_status({ app: { workspaces: [a, b] }, storage: { "helper.workspace": "a" } });
  const { page } = opened;
  assert.equal(await seen(page, "[data-workspace]"), null, "the menu starts closed");
  await page.click("[data-workspace-picker]");
  assert.deepEqual(await seen_all(page, "[data-workspace] .menu-sub"),
    ["Desk · Just me · Online", "This computer · The workspace · Offline"]);
  assert.deepEqual(await seen_all(page, "[data-workspace] .menu-host"), ["a.example", "127.0.0.1:9000"]);
  assert.deepEqual(await page.$$eval("[data-workspace]", (rows) => rows.map((r) => r.getAttribute("aria-checked"))),
    ["true", "false"]);

  await page.click('[data-workspace="b"]');
  await tick(opened, 10);
  assert.equal(await seen(page, "[data-workspace]"), null, "choosing closes the menu");
  assert.equal(await seen(page, "[data-name]"), "This computer");
  assert.equal(await page.getAttribute("[data-status]", "data-status"), "Offline");
  assert.equal(await page.evaluate(() => localStorage.getItem("helper.workspace")), "b");

  await page.click("[data-workspace-picker]");
  await page.click("[data-add-workspace]");
  await tick(opened, 10);
  assert.equal(await opened.screen(), "setup");
  await opened.close();
});

test("the Jobs dot shows for a running job or a busy session of this workspace", async () => {
  const session = (workspace_id, busy) => ({ id: `${workspace_id}-${busy}`, workspace_id, busy, title: "t" });
  const cases = [
    { what: "nothing runs", jobs: [{ id: "1", status: "done" }], sessions: [], dot: null },
    { what: "a running job", jobs: [{ id: "1", status: "running" }], sessions: [session("a", false)],
      dot: "A job is running" },
    { what: "a busy session, no job", jobs: [], sessions: [session("a", true)], dot: "Agents are working" },
    { what: "both", jobs: [{ id: "1", status: "running" }], sessions: [session("a", true)], dot: "Agents are working" },
    { what: "another workspace's busy session", jobs: [], sessions: [session("b", true)], dot: null },
  ];
  const opened = await open_status({ app: { workspaces: [workspace_row("a")] } });
  for (const c of cases) {
    await show(opened, { workspaces: [workspace_row("a", { status: online({ jobs: c.jobs }) })] }, c.sessions);
    await tick(opened, 10);
    const dot = opened.page.locator('[data-tab="jobs"] [data-jobs-dot]');
    assert.equal(await dot.isVisible() ? await dot.getAttribute("aria-label") : null, c.dot, c.what);
  }
  await opened.close();
});

test("the footer confirms before unpairing and opens the log and the workspace", async () => {
  const ws = workspace_row("a", { workspace: "https://acme.example:8443/x", status: online() });
  const opened = await open_status({
    app: { workspaces: [ws] },
    script: { unpair: { hold: true }, reveal: { error: "no" }, open_page: { value: null } },
  });
  const { page, bridge } = opened;
  await click(opened, "[data-log]");
  await click(opened, "[data-open-workspace]");
  assert.deepEqual(await args_of(bridge, "reveal"), [{ what: "log" }]);
  assert.deepEqual(await args_of(bridge, "open_page"), [{ page: "workspace", workspace: "a" }]);
  assert.equal(await seen(page, "[data-failure]"), null, "their failures are not shown");

  await click(opened, "[data-unpair-open]");
  assert.equal(await seen(page, ".confirm-text"), "Take this computer off acme.example:8443?");
  await click(opened, "[data-keep]");
  assert.equal(await seen(page, ".confirm-text"), null);
  assert.deepEqual(await args_of(bridge, "unpair"), []);

  await click(opened, "[data-unpair-open]");
  await click(opened, "[data-unpair-confirm]");
  assert.deepEqual(await args_of(bridge, "unpair"), [{ workspace: "a" }]);
  const button = page.locator("[data-unpair-confirm]");
  assert.equal(await button.isDisabled(), true, "disabled while it runs");
  assert.equal(await button.locator(".spinner").count(), 1, "with its spinner");

  await bridge.set("app_state", { value: { paired: false, workspaces: [] } });
  await bridge.release("unpair");
  await tick(opened, 10);
  await tick(opened, 10);
  await until(async () => (await opened.screen()) === "setup", { what: "the setup screen after unpairing" });
  await opened.close();
});

test("a failed action's text stands in the failure line word for word, else the movable text", async () => {
  const ws = workspace_row("a", { status: online() });
  const opened = await open_status({
    app: { workspaces: [ws], movable: "Move Vesparol Helper to Applications first." },
    script: { set_autostart: { error: "The login item could not be changed: denied." } },
  });
  const { page } = opened;
  assert.equal(await seen(page, "[data-failure]"), "Move Vesparol Helper to Applications first.");
  await click(opened, "[data-autostart]");
  assert.equal(await seen(page, "[data-failure]"), "The login item could not be changed: denied.");
  await show(opened, { workspaces: [ws] });
  assert.equal(await seen(page, "[data-failure]"), "The login item could not be changed: denied.",
    "it stays until the next action or workspace");
  await opened.close();
});

test("showing another workspace closes the confirmation and the rename, clears the failure, resets storage", async () => {
  const a = workspace_row("a", { status: online({ roots: ["docs"] }) });
  const b = workspace_row("b", { status: online({ actions: ["tidy"] }) });
  const c = workspace_row("c", { status: online() });
  const opened = await open_status({
    app: { workspaces: [a, b, c] },
    storage: { "helper.workspace": "a" },
    script: { set_paused: { error: "busy" } },
  });
  const { page, bridge } = opened;
  await click(opened, '[data-tab="apps"]');
  assert.equal(await page.locator("[data-offers]").isVisible(), true, "roots open the storage panel");
  await click(opened, "[data-offers-toggle]");
  assert.equal(await page.locator("[data-offers]").isVisible(), false);
  await click(opened, '[data-tab="overview"]');
  await click(opened, "[data-taking]");
  assert.equal(await seen(page, "[data-failure]"), "busy");
  await click(opened, "[data-unpair-open]");
  await page.click("[data-name]");
  await page.keyboard.type("half");

  await bridge.emit("helper://workspace", "b");
  await tick(opened, 10);
  assert.equal(await seen(page, ".confirm-text"), null);
  assert.equal(await seen(page, "[data-name-input]"), null);
  assert.equal(await seen(page, "[data-failure]"), null);
  assert.equal(await page.getAttribute('[data-tab="overview"]', "aria-selected"), "true", "the tab stays");
  await click(opened, '[data-tab="apps"]');
  assert.equal(await page.locator("[data-offers]").isVisible(), true, "actions open it again");
  await bridge.emit("helper://workspace", "c");
  await tick(opened, 10);
  assert.equal(await page.locator("[data-offers]").isVisible(), false, "nothing to show keeps it closed");
  assert.equal(await page.getAttribute('[data-tab="apps"]', "aria-selected"), "true");
  await opened.close();
});

test("the relative clock counts minutes, hours and days, and the future as just now", async () => {
  const cases = [
    [59, "just now"], [60, "1m ago"], [3599, "59m ago"], [3600, "1h ago"], [86399, "23h ago"],
    [86400, "1d ago"], [3 * 86400 + 5, "3d ago"], [-120, "just now"],
  ];
  const update = { ready: null, blocked: null, can_check: true, checking: false, failed: "", held: false };
  const ws = workspace_row("a", { status: online() });
  const opened = await open_status({
    app: { workspaces: [ws], update: { ...update, checked: NOW } },
    script: { update_check: { value: null } },
  });
  let second = NOW;
  for (const [ago, text] of cases) {
    second += 10;
    await opened.bridge.set("app_state", { value: app_state({ paired: true, workspaces: [ws],
                                                              update: { ...update, checked: second - ago } }) });
    // Half way into a whole second, so the refresh right after the click reads that second.
    await opened.page.clock.setSystemTime(second * 1000 + 500);
    await click(opened, "[data-update-check]");
    assert.equal(await seen(opened.page, "[data-update-checked]"),
      `The newest version your workspaces offer. Checked ${text}.`, `${ago} s`);
  }
  await opened.close();
});

test("the relative clock moves on by itself while no refresh arrives", async () => {
  const ws = workspace_row("a", { status: online() });
  const opened = await open_status({
    app: { workspaces: [ws], update: { ready: null, blocked: null, can_check: true, checking: false, failed: "",
                                       held: false, checked: NOW } },
  });
  const line = () => seen(opened.page, "[data-update-checked]");
  assert.equal(await line(), "The newest version your workspaces offer. Checked just now.");
  await opened.bridge.set("app_state", { error: "gone" });
  await opened.bridge.set("agent_sessions", { error: "gone" });
  await tick(opened, 61_000);
  assert.equal(await line(), "The newest version your workspaces offer. Checked 1m ago.");
  await opened.close();
});
