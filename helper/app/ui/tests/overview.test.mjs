// The Overview tab: the blocked notice, the card by mode and pause, the switches, the version
// split and the one update line with its one button.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { close_all } from "../../../testkit/page/page.mjs";
import { args_of, click, online, open_status, seen, seen_all, show, workspace_row } from "./status_screen.mjs";

after(close_all);

const UPDATE = { ready: null, blocked: null, can_check: false, checking: false, failed: "", held: false, checked: null };
const personal = (fields = {}) => workspace_row("a", { status: online(), ...fields });
const shared = (fields = {}) => workspace_row("a", { mode: "shared", status: online(), ...fields });

test("the update notice says which version is blocked and where", async () => {
  const opened = await open_status({ app: { workspaces: [personal()], update: UPDATE } });
  assert.equal(await seen(opened.page, "[data-update-blocked]"), null);
  await show(opened, { workspaces: [personal()],
                       update: { ...UPDATE, blocked: { version: "0.3.0", folder: "/Applications" } } });
  assert.equal(await seen(opened.page, "[data-update-blocked]"),
    "Version 0.3.0 is out, but this account cannot change the app in /Applications. An admin has to install it.");
  await opened.close();
});

test("the card's rows and lines follow the mode, the service, the pause and the number of workspaces", async () => {
  const cases = [
    { what: "personal", app: {}, ws: personal(), agents: true,
      rows: ["Taking jobs", "While this app runs.", "Start at login"] },
    { what: "personal, paused", app: { paused: true }, ws: personal(), agents: true,
      rows: ["Taking jobs", "Paused: jobs and your agents wait in Vesparol.", "Start at login"] },
    { what: "shared, two workspaces", app: { more: true }, ws: shared(), agents: false,
      rows: ["Taking jobs", "For every workspace, while this app runs.", "Background service",
             "To take jobs with nobody signed in.", "Start at login"] },
    { what: "shared, paused", app: { paused: true }, ws: shared(), agents: false,
      rows: ["Taking jobs", "Paused: jobs wait in Vesparol.", "Background service",
             "To take jobs with nobody signed in.", "Start at login"] },
    { what: "shared with the service", app: { service: true, paused: true }, ws: shared(), agents: false,
      rows: ["Background service", "Runs with nobody signed in.", "Start at login"] },
  ];
  const opened = await open_status({ app: { workspaces: [personal()] } });
  const { page } = opened;
  for (const c of cases) {
    const { more, ...app } = c.app;
    await show(opened, { ...app, workspaces: more ? [c.ws, workspace_row("b")] : [c.ws] });
    const texts = (await seen_all(page, ".overview .card .row-title, .overview .card .row-line"))
      .filter((t) => t !== "Open Vesparol Helper in the tray when you sign in.");
    assert.deepEqual(texts, c.rows, c.what);
    assert.equal(await page.locator("[data-agents]").isVisible(), c.agents, c.what);
    assert.equal(await page.locator("[data-service-remove]").isVisible(), c.rows[1] === "Runs with nobody signed in.");
    assert.equal(await page.locator("[data-service-setup]").isVisible(), c.rows.includes("To take jobs with nobody signed in."));
  }
  await opened.close();
});

test("the switches run their commands and show the app state's values, not the click", async () => {
  const opened = await open_status({
    app: { workspaces: [personal()], paused: false, autostart: false },
    script: { set_paused: { value: null }, set_autostart: { value: null } },
  });
  const { page, bridge } = opened;
  const checked = (row) => page.getAttribute(`[data-${row}] [role="switch"]`, "aria-checked");
  assert.equal(await checked("taking"), "true");
  assert.equal(await checked("autostart"), "false");
  await click(opened, "[data-taking] .row-title");
  await click(opened, '[data-autostart] [role="switch"]');
  assert.deepEqual(await args_of(bridge, "set_paused"), [{ paused: true }]);
  assert.deepEqual(await args_of(bridge, "set_autostart"), [{ on: true }]);
  assert.equal(await checked("taking"), "true", "the state still says not paused");
  assert.equal(await checked("autostart"), "false");

  await show(opened, { workspaces: [personal()], paused: true, autostart: true });
  assert.equal(await checked("taking"), "false");
  assert.equal(await checked("autostart"), "true");
  await click(opened, "[data-taking]");
  await click(opened, "[data-autostart]");
  assert.deepEqual((await args_of(bridge, "set_paused"))[1], { paused: false });
  assert.deepEqual((await args_of(bridge, "set_autostart"))[1], { on: false });
  await opened.close();
});

test("the service buttons install and remove through the runner; Set up waits while the app must move", async () => {
  const opened = await open_status({
    app: { workspaces: [shared()], service: false },
    script: { install_service: { hold: true }, remove_service: { value: null } },
  });
  const { page, bridge } = opened;
  await click(opened, "[data-service-setup]");
  assert.equal(await page.locator("[data-service-setup]").isDisabled(), true);
  assert.equal(await page.locator("[data-service-setup] .spinner").count(), 1);
  await bridge.release("install_service");
  await show(opened, { workspaces: [shared()], service: true });
  assert.equal(await page.locator("[data-service-remove]").isDisabled(), false);
  await click(opened, "[data-service-remove]");
  assert.deepEqual((await bridge.calls()).filter((c) => c.cmd.endsWith("_service")).map((c) => c.cmd),
    ["install_service", "remove_service"]);

  await show(opened, { workspaces: [shared()], service: false, movable: "Move it to Applications first." });
  assert.equal(await page.locator("[data-service-setup]").isDisabled(), true);
  await opened.close();
});

test("the version splits into version and build only in its one form", async () => {
  const cases = [
    ["0.2.27 (d169d76)", "Vesparol Helper 0.2.27", "Build d169d76"],
    ["0.2.27   (d169d76)", "Vesparol Helper 0.2.27", "Build d169d76"],
    ["0.2.27", "Vesparol Helper 0.2.27", null],
    ["0.2.27(d169d76)", "Vesparol Helper 0.2.27(d169d76)", null],
    ["0.2 beta (d169d76)", "Vesparol Helper 0.2 beta (d169d76)", null],
    ["0.2.27 (d169d76) dirty", "Vesparol Helper 0.2.27 (d169d76) dirty", null],
  ];
  const opened = await open_status({ app: { workspaces: [personal()] } });
  for (const [version, line, build] of cases) {
    await show(opened, { workspaces: [personal()], version });
    assert.equal(await seen(opened.page, "[data-version-line]"), line, version);
    assert.equal(await seen(opened.page, "[data-build]"), build, version);
  }
  await opened.close();
});

test("one update line and at most one button, in their order", async () => {
  const READY = "Version 0.3.0 is ready. It also starts by itself once this window is closed and nothing is running.";
  const HELD = "Something is still running here. It starts by itself once that ends and this window is closed.";
  const cases = [
    { what: "nothing to say", update: { ...UPDATE, can_check: true }, line: null, button: "update-check" },
    { what: "no update state", update: null, line: null, button: null },
    { what: "cannot check", update: { ...UPDATE, checked: 100 }, line: null, button: null },
    { what: "failed over everything", update: { ...UPDATE, failed: "The download broke.", checking: true, held: true,
      ready: "0.3.0", can_check: true }, line: ["update-failed", "The download broke."], button: "update-restart" },
    { what: "checking", update: { ...UPDATE, checking: true, can_check: true, checked: 100 },
      line: ["update-checking", "Checking for updates…"], button: "update-check" },
    { what: "held over ready", update: { ...UPDATE, held: true, ready: "0.3.0", can_check: true },
      line: ["update-held", HELD], button: "update-restart" },
    { what: "ready", update: { ...UPDATE, ready: "0.3.0" }, line: ["update-ready", READY], button: "update-restart" },
    { what: "checked, blocked", update: { ...UPDATE, can_check: true, checked: 100,
      blocked: { version: "0.3.0", folder: "/Applications" } }, line: null, button: "update-check" },
    { what: "checked never", update: { ...UPDATE, can_check: true, checked: 0 }, line: null, button: "update-check" },
  ];
  const markers = ["update-failed", "update-checking", "update-held", "update-ready", "update-checked"];
  const opened = await open_status({ app: { workspaces: [personal()] } });
  const { page } = opened;
  for (const c of cases) {
    await show(opened, { workspaces: [personal()], update: c.update });
    const lines = [];
    for (const m of markers) {
      const text = await seen(page, `[data-${m}]`);
      if (text !== null) lines.push([m, text]);
    }
    assert.deepEqual(lines, c.line ? [c.line] : [], c.what);
    const buttons = [];
    for (const m of ["update-restart", "update-check"]) if (await page.locator(`[data-${m}]`).isVisible()) buttons.push(m);
    assert.deepEqual(buttons, c.button ? [c.button] : [], c.what);
    if (c.button === "update-check") {
      assert.equal(await page.locator("[data-update-check]").isDisabled(), c.update.checking, c.what);
      assert.equal(await page.locator("[data-update-check] .spinner").count(), c.update.checking ? 1 : 0, c.what);
    }
  }
  await opened.close();
});

test("the update buttons run the restart and the check", async () => {
  const opened = await open_status({
    app: { workspaces: [personal()], update: { ...UPDATE, ready: "0.3.0", can_check: true } },
    script: { update_restart: { value: null }, update_check: { error: "No workspace answered." } },
  });
  await click(opened, "[data-update-restart]");
  await show(opened, { workspaces: [personal()], update: { ...UPDATE, can_check: true } });
  await click(opened, "[data-update-check]");
  assert.deepEqual((await opened.bridge.calls()).filter((c) => c.cmd.startsWith("update_")).map((c) => c.cmd),
    ["update_restart", "update_check"]);
  assert.equal(await seen(opened.page, "[data-failure]"), "No workspace answered.");
  await opened.close();
});
