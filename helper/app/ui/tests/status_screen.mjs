// Shared steps of the status screen's tests: open the page on a paired state with a virtual clock,
// move the clock by refresh ticks, and read what the person sees.
import { open_page, until, app_state, workspace_row } from "../../../testkit/page/page.mjs";

export { app_state, workspace_row, until };

// The page's time in seconds once opened; relative times in the tests are counted from it.
export const NOW = 1_800_000_000;

export const online = (fields = {}) => ({ state: "online", live: true, ...fields });

// Opens the status screen on `app` (merged into a paired state) with `sessions`; `script` adds or
// replaces command answers.
export const open_status = async ({ app = {}, sessions = [], script = {}, storage = null } = {}) => {
  const opened = await open_page({
    script: {
      app_state: { value: app_state({ paired: true, ...app }) },
      agent_sessions: { value: sessions },
      ...script,
    },
    storage,
    clock: true,
  });
  await opened.page.clock.setSystemTime(NOW * 1000);
  await tick(opened);
  await until(async () => (await opened.screen()) === "status", { what: "the status screen" });
  return opened;
};

// Lets the page's timers run for `ms` of its own time (the refresh ticks every 1000 ms).
export const tick = async ({ page }, ms = 1000) => {
  await page.clock.runFor(ms);
};

// Answers the next refreshes with `app` and lets one refresh happen.
export const show = async (opened, app, sessions = null) => {
  await opened.bridge.set("app_state", { value: app_state({ paired: true, ...app }) });
  if (sessions) await opened.bridge.set("agent_sessions", { value: sessions });
  await tick(opened);
  await tick(opened, 10);
};

// The rendered text of the first visible match (hidden parts left out), or null when none is visible.
export const seen = async (page, selector) => {
  const found = page.locator(selector).filter({ visible: true });
  return (await found.count()) > 0 ? (await found.first().innerText()).trim() : null;
};

// Every visible match's rendered text.
export const seen_all = async (page, selector) =>
  (await page.locator(selector).filter({ visible: true }).allInnerTexts()).map((t) => t.trim());

// Calls of `cmd` with their arguments.
export const args_of = async (bridge, cmd) => (await bridge.calls(cmd)).map((c) => c.args);

// Clicks and lets the command's answer and the refresh after it arrive.
export const click = async (opened, selector) => {
  await opened.page.locator(selector).filter({ visible: true }).first().click();
  await tick(opened, 10);
  await tick(opened, 10);
};
