import assert from "node:assert/strict";
import { after, test } from "node:test";
import { app_state, close_all, open_page, pairing_view } from "../../../testkit/page/page.mjs";

after(close_all);

const open_pairing = async (view, more = {}) => {
  const opened = await open_page({
    clock: true,
    script: { app_state: { value: app_state({ pairing: view }) }, pair_cancel: { value: null },
      open_page: { value: null }, ...more },
  });
  await opened.page.clock.runFor(10);
  assert.equal(await opened.screen(), "pairing");
  return opened;
};

const seen = (page) => page.evaluate(() => {
  const root = document.querySelector("[data-pairing]");
  const code = root.querySelector("[data-code]");
  const copy = root.querySelector("[data-copy-code]");
  const waiting = root.querySelector(".waiting-line");
  return {
    state: root.dataset.pairing,
    title: root.querySelector(".screen-title").textContent,
    subtitle: root.querySelector(".screen-subtitle").textContent,
    code: code.textContent,
    struck: getComputedStyle(code).textDecorationLine === "line-through",
    copy: copy.disabled ? "disabled" : copy.getAttribute("aria-label"),
    waiting: waiting.hidden ? null : waiting.textContent,
    buttons: [...root.querySelectorAll("footer button")].map((b) => `${b.textContent}${b.disabled ? " (disabled)" : ""}`),
  };
});

const CONFIRM = "Confirm the code in Vesparol";
const OPEN_AT = (at) => `The page is open in your browser${at}. Sign in if it asks, check that this is the computer, and click Pair.`;

for (const [name, view, expected] of [
  ["starting", pairing_view("starting"), {
    state: "starting", title: CONFIRM, subtitle: "Asking your workspace for a code.", code: "····-····", struck: false,
    copy: "disabled", waiting: "Waiting for you to confirm it", buttons: ["Open the page again (disabled)", "Cancel"] }],
  ["waiting", pairing_view("waiting", { code: "AB12-CD34", approve_url: "https://acme.example/approve",
    workspace: "https://acme.example:8443" }), {
    state: "waiting", title: CONFIRM, subtitle: OPEN_AT(" at acme.example:8443"), code: "AB12-CD34", struck: false,
    copy: "Copy the code", waiting: "Waiting for you to confirm it", buttons: ["Open the page again", "Cancel"] }],
  ["waiting after a failed poll, at no address", pairing_view("waiting", { code: "AB12-CD34", workspace: "acme",
    message: "The workspace did not answer." }), {
    state: "waiting", title: CONFIRM, subtitle: OPEN_AT(""), code: "AB12-CD34", struck: false, copy: "Copy the code",
    waiting: "Still waiting: The workspace did not answer.", buttons: ["Open the page again (disabled)", "Cancel"] }],
  ["expired with its code", pairing_view("expired", { code: "AB12-CD34", approve_url: "https://acme.example/approve",
    workspace: "https://acme.example" }), {
    state: "expired", title: "The code ran out", subtitle: "Nobody confirmed it within ten minutes. Start again for a new one.",
    code: "AB12-CD34", struck: true, copy: "disabled", waiting: null, buttons: ["Start again"] }],
  ["expired without a code", pairing_view("expired"), {
    state: "expired", title: "The code ran out", subtitle: "Nobody confirmed it within ten minutes. Start again for a new one.",
    code: "····-····", struck: true, copy: "disabled", waiting: null, buttons: ["Start again"] }],
]) {
  test(`pairing screen: ${name}`, async () => {
    const { page, close } = await open_pairing(view);
    assert.deepEqual(await seen(page), expected);
    await close();
  });
}

test("copying puts the code on the clipboard and says so for 1600 ms", async () => {
  const { page, close } = await open_pairing(pairing_view("waiting", { code: "AB12-CD34" }));
  const copy = page.locator("[data-copy-code]");
  await copy.click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "AB12-CD34");
  assert.equal(await copy.getAttribute("aria-label"), "Code copied");
  await page.clock.runFor(1000);
  await copy.click(); // a new copy starts the 1600 ms again
  // The mark restarts once the write is done: reading the clipboard waits for that write.
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "AB12-CD34");
  await page.clock.runFor(1599);
  assert.equal(await copy.getAttribute("aria-label"), "Code copied");
  await page.clock.runFor(2);
  assert.equal(await copy.getAttribute("aria-label"), "Copy the code");
  await close();
});

test("\"Open the page again\" opens the approve page", async () => {
  const { page, bridge, close } = await open_pairing(pairing_view("waiting", { code: "AB12-CD34",
    approve_url: "https://acme.example/approve" }));
  await page.getByRole("button", { name: "Open the page again" }).click();
  await page.clock.runFor(10);
  assert.deepEqual((await bridge.calls("open_page")).map((c) => c.args), [{ page: "approve" }]);
  await close();
});

for (const [label, view] of [
  ["Cancel", pairing_view("waiting", { code: "AB12-CD34" })],
  ["Start again", pairing_view("expired", { code: "AB12-CD34" })],
]) {
  test(`"${label}" cancels the pairing, then refreshes to the setup screen`, async () => {
    const { page, bridge, screen, close } = await open_pairing(view);
    await bridge.set("app_state", { value: app_state() });
    const before = (await bridge.calls("app_state")).length;
    await page.getByRole("button", { name: label, exact: true }).click();
    await page.clock.runFor(10);
    const calls = (await bridge.calls()).map((c) => c.cmd).filter((c) => c === "pair_cancel" || c === "app_state");
    assert.deepEqual(calls.slice(before), ["pair_cancel", "app_state"]);
    assert.equal(await screen(), "setup");
    await close();
  });
}
