// The agents section and the Jobs tab as the status screen mounts them, fed by the frame's own
// refresh of the state report and the live session rows.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { close_all } from "../../../testkit/page/page.mjs";
import { NOW, args_of, click, online, open_status, seen, show, tick, until, workspace_row } from "./status_screen.mjs";

after(close_all);

const agents = (state, tasks = 0) => ({ state, reason: "", message: "", tasks });
const codex = { brand: "codex", name: "Codex", installed: true, signed_in: true, linked: false, signin: "" };

test("the Overview tab's agents section switches, fetches the tools and follows the refresh", async () => {
  const personal = (state, tasks) => workspace_row("w1", { status: online({ agents: agents(state, tasks) }) });
  const opened = await open_status({
    app: { workspaces: [personal("running", 1)] },
    script: { agents_tools: { value: [codex] }, agents_off: { value: null } },
  });
  const { page, bridge } = opened;
  await tick(opened, 10);
  assert.equal(await seen(page, "[data-agents-line]"), "Working on 1 task now");
  assert.equal(await seen(page, '[data-tool="codex"] [data-tool-line]'), "Not linked");

  await click(opened, "#agents-switch");
  assert.deepEqual(await args_of(bridge, "agents_off"), [{ workspace: "w1" }]);
  assert.equal(await page.getAttribute("#agents-switch", "aria-checked"), "false");
  await show(opened, { workspaces: [personal("off", 0)] });
  assert.equal(await page.getAttribute("#agents-switch", "aria-checked"), "false");
  await show(opened, { workspaces: [personal("running", 0)] });
  assert.equal(await page.getAttribute("#agents-switch", "aria-checked"), "true", "the status rules once it agreed");
  assert.equal(await seen(page, "[data-agents-line]"), "Ready for their next task");

  // Other tabs keep it built: it still hears focus, and fetches no more than the gate allows.
  await click(opened, '[data-tab="jobs"]');
  const before = (await bridge.calls("agents_tools")).length;
  await tick(opened, 1600);
  await bridge.emit("window://focus", true);
  await bridge.emit("window://focus", true);
  await tick(opened, 10);
  assert.equal((await bridge.calls("agents_tools")).length, before + 1);
  await opened.close();
});

test("the Jobs tab shows this workspace's sessions and jobs from the refresh, with the screen's clock", async () => {
  const sessions = [
    { workspace: "https://w1.example", workspace_id: "w1", id: "s1", kind: "card", thread_id: "", card_id: "", board_id: "",
      card_key: "WEB-1", title: "", agent_id: "", agent_name: "Ada", brand: "claude", tool: "Claude Code", model: "fable",
      effort: "high", since: new Date((NOW - 90 * 60) * 1000).toISOString(), doing: "mcp__vesparol-session__cards_get",
      tokens: 48213, busy: true, lane: false },
  ];
  const jobs = [{ id: "j1", title: "Export", status: "failed", asked_by: "Bo", at: NOW - 300, error: "Disk full" }];
  const opened = await open_status({
    app: { workspaces: [workspace_row("w1", { status: online({ jobs }) }), workspace_row("w2", { status: online() })] },
    sessions,
    script: { agents_tools: { value: [] } },
  });
  const { page } = opened;
  await click(opened, '[data-tab="jobs"]');
  assert.equal(await seen(page, '[data-session="s1"] [data-session-meta]'),
    "Ada · fable high · 1h 30m · 48.2K tokens · Vesparol: cards get");
  assert.equal(await seen(page, '[data-session="s1"] .session-title'), "A task");
  assert.equal(await seen(page, '[data-job="j1"] .job-sub'), "Disk full · 5m ago");
  assert.equal(await seen(page, "[data-jobs-empty]"), null);

  // The busy row goes with the next refresh, and another workspace has nothing running.
  await show(opened, { workspaces: [workspace_row("w1", { status: online() })] }, [{ ...sessions[0], busy: false }]);
  await until(async () => (await page.getAttribute('[data-session="s1"]', "data-busy")) === "false", { what: "the row to idle" });
  assert.equal(await seen(page, "[data-sessions] .card-title"), "Agents");
  await show(opened, { workspaces: [workspace_row("w2", { status: online() })] }, []);
  assert.equal(await seen(page, "[data-jobs-empty]"), "Nothing is running right now.");
  await opened.close();
});
