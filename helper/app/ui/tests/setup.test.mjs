import assert from "node:assert/strict";
import { after, test } from "node:test";
import { app_state, close_all, open_page, pairing_view, until, workspace_row } from "../../../testkit/page/page.mjs";

after(close_all);

const paired = (fields = {}) => app_state({ paired: true, workspaces: [workspace_row("a")], ...fields });
const failed = (workspace, message) => pairing_view("failed", { workspace, message });

const open_setup = async (state, more = {}) => {
  const opened = await open_page({
    clock: true,
    script: { app_state: { value: state }, agent_sessions: { value: [] }, pair_start: { value: null },
      pair_cancel: { value: null }, ...more },
  });
  await opened.page.clock.runFor(10);
  assert.equal(await opened.screen(), "setup");
  return opened;
};
const texts = (page) => page.evaluate(() => ({
  title: document.querySelector(".setup .screen-title").textContent,
  subtitle: document.querySelector(".setup .screen-subtitle").textContent,
  footer: document.querySelector(".setup .screen-footer").textContent,
}));
const SUBTITLE_FIRST =
  "Your agents work on this computer, with the coding tools on it. It also opens files and launches apps for your tasks.";
const SUBTITLE_MORE = "Pair this computer with one more workspace. The ones it has keep taking their jobs.";
const NOTE = "You confirm a code in Vesparol next. Nothing is shared until you do.";
const pair_button = (page) => page.getByRole("button", { name: "Pair", exact: true });

for (const [name, state, title, subtitle, footer] of [
  ["nothing paired", app_state(), "Pair this computer", SUBTITLE_FIRST, `Pair${NOTE}`],
  ["a link while nothing is paired", app_state({ link: "https://acme.example" }), "Pair with acme.example", SUBTITLE_FIRST,
    `Pair${NOTE}`],
  ["a link while paired", paired({ link: "https://acme.example" }), "Pair with acme.example", SUBTITLE_FIRST, "PairCancel"],
  ["a link with a port", paired({ link: "http://localhost:8090" }), "Pair with localhost:8090", SUBTITLE_FIRST, "PairCancel"],
  ["a link that is no address", app_state({ link: "acme" }), "Pair with acme", SUBTITLE_FIRST, `Pair${NOTE}`],
]) {
  test(`setup texts: ${name}`, async () => {
    const { page, close } = await open_setup(state);
    assert.deepEqual(await texts(page), { title, subtitle, footer });
    await close();
  });
}

test("an address edited away from the link turns the title to adding a workspace", async () => {
  const { page, close } = await open_setup(paired({ link: "https://acme.example" }));
  await page.fill("#workspace", "https://acme.example/x");
  assert.deepEqual(await texts(page), { title: "Add a workspace", subtitle: SUBTITLE_MORE, footer: "PairCancel" });
  // Spaces around the link still equal it.
  await page.fill("#workspace", "  https://acme.example ");
  assert.equal((await texts(page)).title, "Pair with acme.example");
  await close();
});

test("\"Cancel\" leaves adding: the pairing is cancelled and the state asked again", async () => {
  const { page, bridge, close } = await open_setup(paired({ link: "https://acme.example" }));
  const before = (await bridge.calls("app_state")).length;
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.clock.runFor(10);
  const calls = (await bridge.calls()).map((c) => c.cmd).filter((c) => c === "pair_cancel" || c === "app_state");
  assert.deepEqual(calls.slice(before), ["pair_cancel", "app_state"]);
  await close();
});

test("a failed pairing shows its message and fills in its address", async () => {
  const { page, close } = await open_setup(app_state({ desktop_workspace: "https://desk.example",
    pairing: failed("https://typo.example", "No workspace answers at https://typo.example.") }));
  assert.equal(await page.locator("[data-setup-failed]").textContent(), "No workspace answers at https://typo.example.");
  assert.equal(await page.inputValue("#workspace"), "https://typo.example");
  await close();
});

for (const [name, state, address] of [
  ["the link first", app_state({ link: "https://l.example", desktop_workspace: "https://d.example",
    pairing: failed("https://f.example", "x") }), "https://l.example"],
  ["then a failed pairing's address", app_state({ desktop_workspace: "https://d.example",
    pairing: failed("https://f.example", "x") }), "https://f.example"],
  ["then the desktop app's workspace", app_state({ desktop_workspace: "https://d.example" }), "https://d.example"],
  ["else nothing", app_state(), ""],
]) {
  test(`prefilled address: ${name}`, async () => {
    const { page, close } = await open_setup(state);
    assert.equal(await page.inputValue("#workspace"), address);
    await close();
  });
}

for (const [name, state, shown] of [
  ["untouched, from the desktop app", app_state({ desktop_workspace: "https://d.example" }), true],
  ["with a link", app_state({ desktop_workspace: "https://d.example", link: "https://l.example" }), false],
  ["with a failure", app_state({ desktop_workspace: "https://d.example", pairing: failed("", "No.") }), false],
  ["without a desktop workspace", app_state(), false],
]) {
  test(`the desktop app's address note: ${name}`, async () => {
    const { page, close } = await open_setup(state);
    const note = page.locator("[data-address-source=desktop]");
    assert.equal(await note.isVisible(), shown);
    if (shown) {
      assert.equal(await note.textContent(), "From the Vesparol app on this computer.");
      await page.type("#computer", "x");
      assert.equal(await note.isVisible(), false);
    }
    await close();
  });
}

for (const [name, state, computer] of [
  ["the first workspace's name", paired({ link: "https://l.example", hostname: "mac.local" }), "a computer"],
  ["else the host name without .local", app_state({ hostname: "studio-mac.local" }), "studio-mac"],
  ["a host name not ending in .local", app_state({ hostname: "build.localhost" }), "build.localhost"],
]) {
  test(`prefilled computer name: ${name}`, async () => {
    const { page, close } = await open_setup(state);
    assert.equal(await page.inputValue("#computer"), computer);
    await close();
  });
}

for (const field of ["#workspace", "#computer"]) {
  test(`typing into ${field} stops prefilling both fields`, async () => {
    const { page, bridge, close } = await open_setup(app_state({ desktop_workspace: "https://d.example", hostname: "one" }));
    await page.focus(field);
    await page.keyboard.press("End");
    await page.keyboard.type("!");
    await bridge.set("app_state", { value: app_state({ link: "https://l.example", hostname: "two" }) });
    await page.clock.runFor(2000);
    const expected = {
      "#workspace": field === "#workspace" ? "https://d.example!" : "https://d.example",
      "#computer": field === "#computer" ? "one!" : "one",
    };
    assert.deepEqual({ "#workspace": await page.inputValue("#workspace"), "#computer": await page.inputValue("#computer") },
      expected);
    await close();
  });
}

for (const [name, steps, mode] of [
  ["untouched", [], "personal"],
  ["the workspace chosen", ["toggle", "shared"], "shared"],
  ["the server toggle closed after choosing the workspace", ["toggle", "shared", "toggle"], "personal"],
  ["just me chosen back", ["toggle", "shared", "personal"], "personal"],
]) {
  test(`the mode sent: ${name}`, async () => {
    const { page, bridge, close } = await open_setup(app_state({ desktop_workspace: "https://d.example" }));
    const toggle = page.locator("[data-server-toggle]");
    assert.equal(await toggle.getAttribute("aria-expanded"), "false");
    assert.equal(await page.locator("[data-mode=shared]").isVisible(), false);
    for (const step of steps) {
      if (step === "toggle") await toggle.click();
      else await page.locator(`[data-mode=${step}]`).click();
    }
    const chosen = await page.locator("[aria-pressed=true]").getAttribute("data-mode");
    assert.equal(chosen, mode);
    await pair_button(page).click();
    await page.clock.runFor(10);
    assert.equal((await bridge.calls("pair_start"))[0].args.mode, mode);
    await close();
  });
}

test("the server toggle shows the workspace choice", async () => {
  const { page, close } = await open_setup(app_state());
  await page.locator("[data-server-toggle]").click();
  assert.equal(await page.locator("[data-server-toggle]").getAttribute("aria-expanded"), "true");
  const shared = page.locator("[data-mode=shared]");
  assert.equal(await shared.isVisible(), true);
  assert.match(await shared.textContent(), /^The workspaceA render node or server/);
  await close();
});

test("Enter or \"Pair\" sends one pairing start with trimmed texts while it runs", async () => {
  const { page, bridge, close } = await open_page({
    script: { app_state: { value: app_state({ hostname: "mac" }) }, pair_start: { value: null, delay: 400 } },
  });
  await until(async () => (await page.locator("main").getAttribute("data-screen")) === "setup");
  await page.fill("#workspace", "  https://acme.example  ");
  await page.fill("#computer", "  ");
  await page.press("#workspace", "Enter");
  await page.press("#computer", "Enter");
  await pair_button(page).click({ force: true });
  assert.equal(await pair_button(page).isDisabled(), true);
  await bridge.called("pair_start");
  await until(async () => !(await pair_button(page).isDisabled()), { what: "the submission to end" });
  const starts = await bridge.calls("pair_start");
  assert.deepEqual(starts.map((c) => c.args), [{ workspace: "https://acme.example", name: "", mode: "personal" }]);
  // The submission refreshes after the start.
  const order = (await bridge.calls()).map((c) => c.cmd).filter((c) => c !== "event:listen");
  assert.equal(order[order.indexOf("pair_start") + 1], "app_state");
  await close();
});

for (const address of ["", "   "]) {
  test(`"Pair" is disabled for the address "${address}"`, async () => {
    const { page, bridge, close } = await open_setup(app_state());
    await page.fill("#workspace", address);
    assert.equal(await pair_button(page).isDisabled(), true);
    await page.press("#workspace", "Enter");
    await page.clock.runFor(10);
    assert.deepEqual(await bridge.calls("pair_start"), []);
    await page.fill("#workspace", "x");
    assert.equal(await pair_button(page).isDisabled(), false);
    await close();
  });
}
