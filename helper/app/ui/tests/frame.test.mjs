import assert from "node:assert/strict";
import { after, test } from "node:test";
import { app_state, close_all, open_page, pairing_view, until, workspace_row } from "../../../testkit/page/page.mjs";

after(close_all);

const paired = (fields = {}) => app_state({ paired: true, workspaces: [workspace_row("a"), workspace_row("b")], ...fields });
// The refresh's own calls, without those the screens make.
const commands = async (bridge) =>
  (await bridge.calls()).map((c) => c.cmd).filter((c) => c === "app_state" || c === "agent_sessions");
const stored = (page) => page.evaluate(() => window.localStorage.getItem("helper.workspace"));
const service_subtitle = (page) => page.locator(".service .screen-subtitle").textContent();

test("a refresh asks for the sessions only while the computer is paired", async () => {
  const { page, bridge, close } = await open_page({
    clock: true,
    script: { app_state: [{ value: app_state() }, { value: paired() }], agent_sessions: { value: null } },
  });
  await page.clock.runFor(10);
  assert.deepEqual(await commands(bridge), ["app_state"]);
  await page.clock.runFor(1000);
  assert.deepEqual(await commands(bridge), ["app_state", "app_state", "agent_sessions"]);
  await close();
});

test("a failed state call leaves the screen as it was", async () => {
  const waiting = app_state({ pairing: pairing_view("waiting", { code: "AB12-CD34", workspace: "https://a.example" }) });
  const { page, screen, close } = await open_page({
    clock: true,
    script: { app_state: [{ value: waiting }, { error: "the application is busy" }] },
  });
  await page.clock.runFor(10);
  assert.equal(await screen(), "pairing");
  await page.clock.runFor(2000);
  assert.equal(await screen(), "pairing");
  assert.equal(await page.locator("[data-code]").textContent(), "AB12-CD34");
  await close();
});

test("a slow earlier answer never replaces a later one", async () => {
  // The tick at 1 s is answered at 2.5 s with a paired state; a reload between gets "starting".
  const { page, bridge, screen, close } = await open_page({
    clock: true,
    script: {
      app_state: [
        { value: app_state() },
        { value: paired(), delay: 1500 },
        { value: app_state({ pairing: pairing_view("starting") }) },
      ],
      pair_start: { value: null },
    },
  });
  await page.clock.runFor(1010);
  assert.equal(await screen(), "setup");
  await page.fill("#workspace", "https://a.example");
  await page.getByRole("button", { name: "Pair", exact: true }).click();
  await page.clock.runFor(10);
  assert.equal(await screen(), "pairing");
  await page.clock.runFor(1500); // past the slow answer, before the next tick
  assert.equal((await bridge.calls("app_state")).filter((c) => c.answered).length, 3);
  assert.equal(await screen(), "pairing");
  await close();
});

test("ticks are skipped while a refresh runs", async () => {
  const { page, bridge, close } = await open_page({
    clock: true,
    script: { app_state: { value: app_state(), delay: 3000 } },
  });
  await page.clock.runFor(10_000);
  const count = (await bridge.calls("app_state")).length;
  assert.ok(count >= 3 && count <= 4, `${count} calls in 10 s of 3-second answers`);
  await close();
});

const approved = (mode, id, fields = {}) => pairing_view("approved", { mode, id, code: "AB12-CD34", ...fields });

for (const [name, state, expected] of [
  ["no state yet", null, "loading"],
  ["a pairing starting", paired({ pairing: pairing_view("starting") }), "pairing"],
  ["a pairing waiting", app_state({ pairing: pairing_view("waiting") }), "pairing"],
  ["a pairing expired", paired({ pairing: pairing_view("expired") }), "pairing"],
  ["nothing paired", app_state(), "setup"],
  ["a failed pairing with nothing paired", app_state({ pairing: pairing_view("failed", { message: "No." }) }), "setup"],
  ["a pending link while paired", paired({ link: "https://c.example" }), "setup"],
  ["a shared approval without the service", paired({ pairing: approved("shared", "b") }), "service"],
  ["a shared approval with the service", paired({ service: true, pairing: approved("shared", "b") }), "status"],
  ["a personal approval", paired({ pairing: approved("personal", "b") }), "status"],
  ["a failed pairing while paired", paired({ pairing: pairing_view("failed", { message: "No." }) }), "status"],
  ["paired", paired(), "status"],
]) {
  test(`screen choice: ${name} shows ${expected}`, async () => {
    const { page, screen, close } = await open_page({
      clock: true,
      script: { app_state: state ? { value: state } : { hold: true }, agent_sessions: { value: [] } },
    });
    await page.clock.runFor(10);
    assert.equal(await screen(), expected);
    await close();
  });
}

test("an approval chooses its workspace once and ends the service's \"Not now\"", async () => {
  const { page, bridge, screen, close } = await open_page({
    clock: true,
    storage: { "helper.workspace": "a" },
    script: { app_state: { value: paired({ pairing: approved("shared", "b") }) }, agent_sessions: { value: [] } },
  });
  await page.clock.runFor(10);
  assert.equal(await stored(page), "b");
  assert.equal(await screen(), "service");
  await page.click("text=Not now");
  assert.equal(await screen(), "status");
  // The same approval again is not acted on again: the person's own choice and "Not now" stay.
  await bridge.emit("helper://workspace", "a");
  await page.clock.runFor(2000);
  assert.equal(await stored(page), "a");
  assert.equal(await screen(), "status");
  // A new approval is.
  await bridge.set("app_state", { value: paired({ pairing: approved("shared", "a") }) });
  await page.clock.runFor(1000);
  assert.equal(await screen(), "service");
  await close();
});

test("a stored workspace no longer paired falls back to the first, and the stored id stays", async () => {
  // A shared approval without an id is about the chosen workspace.
  const { page, close } = await open_page({
    clock: true,
    storage: { "helper.workspace": "gone" },
    script: { app_state: { value: paired({ pairing: approved("shared", "") }) }, agent_sessions: { value: [] } },
  });
  await page.clock.runFor(10);
  assert.match(await service_subtitle(page), /^a computer is paired/);
  assert.equal(await stored(page), "gone");
  await close();
});

test("the workspace event chooses a workspace, and an empty one changes nothing", async () => {
  const { page, bridge, close } = await open_page({
    clock: true,
    storage: { "helper.workspace": "b" },
    script: { app_state: { value: paired({ pairing: approved("shared", "") }) }, agent_sessions: { value: [] } },
  });
  await page.clock.runFor(10);
  assert.match(await service_subtitle(page), /^b computer is paired/);
  await bridge.emit("helper://workspace", "");
  await page.clock.runFor(1000);
  assert.equal(await stored(page), "b");
  assert.match(await service_subtitle(page), /^b computer is paired/);
  await bridge.emit("helper://workspace", "a");
  assert.equal(await stored(page), "a");
  assert.match(await service_subtitle(page), /^a computer is paired/);
  await close();
});

for (const [query, system_dark, dark] of [
  ["theme=dark", false, true],
  ["theme=x", true, false],
  ["theme=", true, false],
  ["", true, true],
  ["", false, false],
]) {
  test(`theme: "${query}" with the system ${system_dark ? "dark" : "light"} is ${dark ? "dark" : "light"}`, async () => {
    const { page, close } = await open_page({ query, dark: system_dark, script: { app_state: { value: app_state() } } });
    await until(async () => (await page.locator("main").getAttribute("data-screen")) === "setup");
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), dark);
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), dark ? "dark" : "light");
    await close();
  });
}

test("a field keeps its focus, selection and typed text over refreshes", async () => {
  const { page, bridge, close } = await open_page({
    clock: true,
    script: { app_state: { value: app_state({ desktop_workspace: "https://d.example", hostname: "mac.local" }) } },
  });
  await page.clock.runFor(10);
  await page.fill("#computer", "Render box");
  await page.evaluate(() => document.getElementById("computer").setSelectionRange(2, 5));
  await page.clock.runFor(3000);
  assert.ok((await bridge.calls("app_state")).length >= 4);
  assert.deepEqual(await page.evaluate(() => {
    const field = document.activeElement;
    return [field.id, field.value, field.selectionStart, field.selectionEnd];
  }), ["computer", "Render box", 2, 5]);
  assert.equal(await page.inputValue("#workspace"), "https://d.example");
  await close();
});

for (const name of ["setup", "pairing", "service", "status"]) {
  test(`the sample back end's "${name}" state renders its screen`, async () => {
    const { page, errors, close } = await open_page({ query: `mock=${name}` });
    await until(async () => (await page.locator("main").getAttribute("data-screen")) === name, { what: name });
    assert.deepEqual(errors, []);
    // The samples have the shapes the application sends: nothing renders as an object's name.
    assert.doesNotMatch(await page.evaluate(() => document.body.textContent), /\[object /);
    await close();
  });
}

test("a scroll area keeps its width and right margin when it starts to overflow", async () => {
  const { page, close } = await open_page({ clock: true, script: { app_state: { value: app_state() } } });
  await page.clock.runFor(10);
  const measure = () => page.evaluate(() => {
    const area = document.querySelector(".setup .screen-body");
    const style = getComputedStyle(area);
    const bar = area.offsetWidth - area.clientWidth;
    return { client: area.clientWidth, margin: parseFloat(style.paddingRight) + bar, overflowing: area.scrollHeight > area.clientHeight };
  });
  await page.setViewportSize({ width: 420, height: 2000 });
  await page.clock.runFor(50);
  const roomy = await measure();
  await page.setViewportSize({ width: 420, height: 300 });
  await page.clock.runFor(50);
  const crowded = await measure();
  assert.deepEqual([roomy.overflowing, crowded.overflowing], [false, true]);
  assert.equal(crowded.client, roomy.client);
  assert.equal(crowded.margin, 22.5); // the screen's 1.5 rem, bar included
  // Someone else's change of the area's class is measured again.
  await page.evaluate(() => { document.querySelector(".setup .screen-body").className = "screen-body scroll-area"; });
  await page.clock.runFor(50);
  assert.deepEqual(await measure(), crowded);
  await close();
});
