import assert from "node:assert/strict";
import { after, test } from "node:test";
import { app_state, close_all, open_page, pairing_view, until, workspace_row } from "../../../testkit/page/page.mjs";

after(close_all);

const approved = (id) => pairing_view("approved", { mode: "shared", id, workspace: "https://b.example" });
const shared_state = (fields = {}) => app_state({ paired: true, pairing: approved("b"),
  workspaces: [workspace_row("a"), workspace_row("b", { name: "Render node", mode: "shared" })], ...fields });
const SUBTITLE = " is paired for the workspace. To take jobs with nobody signed in, and after a restart, it runs as a background service.";
const INSTALL = "Set up the background service";

const open_service = async (state, more = {}, clock = true) => {
  const opened = await open_page({
    clock,
    script: { app_state: { value: state }, agent_sessions: { value: [] }, ...more },
  });
  if (clock) await opened.page.clock.runFor(10);
  else await until(async () => (await opened.screen()) === "service", { what: "the service screen" });
  assert.equal(await opened.screen(), "service");
  return opened;
};

for (const [name, state, who] of [
  ["the workspace's name", shared_state(), "Render node"],
  ["a nameless workspace", shared_state({ workspaces: [workspace_row("b", { name: "", mode: "shared" })] }), "This computer"],
]) {
  test(`service screen names ${name}`, async () => {
    const { page, close } = await open_service(state);
    assert.equal(await page.locator(".service .screen-title").textContent(), "One last step");
    assert.equal(await page.locator(".service .screen-subtitle").textContent(), who + SUBTITLE);
    await close();
  });
}

test("a program that cannot be installed from where it runs says why and cannot install", async () => {
  const movable = "Move Vesparol Helper to Applications first: the service cannot run it from a disk image.";
  const { page, bridge, close } = await open_service(shared_state({ movable }));
  assert.equal(await page.locator("[data-service-error]").textContent(), movable);
  const install = page.getByRole("button", { name: INSTALL });
  assert.equal(await install.isDisabled(), true);
  await install.click({ force: true });
  await page.clock.runFor(10);
  assert.deepEqual(await bridge.calls("install_service"), []);
  await close();
});

test("a failed install shows its failure word for word, and a new attempt clears it", async () => {
  const failure = "Cancelled.";
  const { page, bridge, close } = await open_service(shared_state(), {
    install_service: [{ error: failure, delay: 300 }, { hold: true }],
  }, false);
  const install = page.getByRole("button", { name: INSTALL });
  await install.click();
  assert.equal(await install.isDisabled(), true);
  assert.equal(await page.locator(`button:has-text("${INSTALL}") .spinner`).count(), 1);
  await until(async () => (await page.locator("[data-service-error]").count()) === 1, { what: "the failure" });
  assert.equal(await page.locator("[data-service-error]").textContent(), failure);
  assert.equal(await install.isDisabled(), false);
  await install.click();
  await bridge.called("install_service", 2);
  assert.equal(await page.locator("[data-service-error]").count(), 0);
  await close();
});

test("an install refreshes, and the installed service leads to the status screen", async () => {
  const { page, bridge, screen, close } = await open_service(shared_state(), { install_service: { value: null } });
  await bridge.set("app_state", { value: shared_state({ service: true }) });
  await page.getByRole("button", { name: INSTALL }).click();
  await page.clock.runFor(10);
  assert.equal(await screen(), "status");
  await close();
});

test("\"Not now\" moves on to the status screen", async () => {
  const { page, screen, close } = await open_service(shared_state());
  await page.getByRole("button", { name: "Not now" }).click();
  assert.equal(await screen(), "status");
  await close();
});
