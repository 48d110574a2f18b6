// The agents section: the switch, the status line and the tool rows, driven through the stand-in
// channel with views handed in directly.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { close_all, open_harness, personal, tool, until } from "./agents_harness.mjs";

after(close_all);

const SWITCH = "#agents-switch";
const LINE = "[data-agents-line]";
const FAILURE = ".agents-failure";
const row_line = (brand) => `[data-tool="${brand}"] [data-tool-line]`;
const checked = (h) => h.page.locator(SWITCH).getAttribute("aria-checked");
const checked_is = async (h, want) => {
  await until(async () => (await checked(h)) === want, { what: `the switch to be ${want}` }).catch(() => {});
  return checked(h);
};
const running = (tasks = 0) => personal("w1", { agents: { state: "running", reason: "", message: "", tasks } });
const off = () => personal("w1", { agents: { state: "off", reason: "", message: "Off", tasks: 0 } });

test("the switch shows the wanted position until the status agrees, then the status again", async () => {
  const h = await open_harness({ script: { agents_on: { hold: true } } });
  await h.show({ workspace: off() });
  assert.equal(await checked(h), "false");

  // A click on the row's text toggles it too: the whole row labels the switch.
  await h.page.getByText("Run my agents here").click();
  assert.equal(await checked_is(h, "true"), "true");
  assert.deepEqual((await h.bridge.calls("agents_on")).map((c) => c.args), [{ workspace: "w1" }]);
  assert.equal(await h.text_is(LINE, "Starting your agents"), "Starting your agents");

  // The status still says off: the person's choice stands.
  await h.show({ workspace: off() });
  assert.equal(await checked(h), "true");
  // It agrees: wanted goes, so a later "off" shows as off again.
  await h.show({ workspace: personal("w1", { agents: { state: "starting", reason: "", message: "Starting", tasks: 0 } }) });
  assert.equal(await h.text_is(LINE, "Starting"), "Starting");
  await h.show({ workspace: off() });
  assert.equal(await checked_is(h, "false"), "false");
  assert.deepEqual(await h.bridge.calls("agents_off"), [], "showing a status calls nothing");
  await h.done();
});

test("a failed switch puts it back to what the status says and shows the failure under the tools", async () => {
  const cases = [
    { error: "This computer is not paired with nope; it is paired with https://w1.example.", shown: "This computer is not paired with nope; it is paired with https://w1.example." },
    { error: { code: "x", message: "The workspace said no." }, shown: "The workspace said no." },
  ];
  for (const c of cases) {
    const h = await open_harness({ script: { agents_off: { error: c.error, delay: 50 }, agents_tools: { value: [tool("codex")] } } });
    await h.show({ workspace: running(0) });
    assert.equal(await checked(h), "true");
    await h.page.click(SWITCH);
    assert.equal(await h.text_is(FAILURE, c.shown), c.shown);
    assert.equal(await h.visible_is(FAILURE, true), true);
    assert.equal(await checked(h), "true");
    // The failure comes last in the section, after the tool list.
    assert.equal(await h.page.evaluate(() => {
      const tools = document.querySelector("[data-agents-tools]");
      const failure = document.querySelector(".agents-failure");
      return Boolean(tools.compareDocumentPosition(failure) & Node.DOCUMENT_POSITION_FOLLOWING);
    }), true);
    // A new toggle clears it.
    await h.bridge.set("agents_off", { hold: true });
    await h.page.click(SWITCH);
    assert.equal(await h.visible_is(FAILURE, false), false);
    await h.done();
  }
});

test("another workspace drops the wanted position and the switch failure", async () => {
  const h = await open_harness({ script: { agents_on: [{ error: "No.", delay: 20 }, { hold: true }] } });
  await h.show({ workspace: off() });
  await h.page.click(SWITCH);
  assert.equal(await h.text_is(FAILURE, "No."), "No.");
  await h.page.click(SWITCH);
  assert.equal(await checked_is(h, "true"), "true");
  await h.show({ workspace: personal("w2", { agents: { state: "off", reason: "", message: "", tasks: 0 } }) });
  assert.equal(await checked_is(h, "false"), "false");
  assert.equal(await h.visible_is(FAILURE, false), false);
  await h.done();
});

test("the status line takes the first rule that applies", async () => {
  const agents = (state, tasks = 0, reason = "", message = "") => ({ state, reason, message, tasks });
  const cases = [
    { what: "paused beats running agents", paused: true, status: { agents: agents("running", 2) },
      line: "Paused: resume Taking jobs to run your agents.", tone: "muted" },
    { what: "no agents status", status: { agents: null }, line: null },
    { what: "a status that is not live counts as none", status: { live: false, agents: agents("running", 1) }, line: null },
    { what: "off", status: { agents: agents("off", 0, "", "Agents are off") }, line: null },
    { what: "one task", status: { agents: agents("running", 1) }, line: "Working on 1 task now", tone: "working" },
    { what: "three tasks", status: { agents: agents("running", 3) }, line: "Working on 3 tasks now", tone: "working" },
    { what: "running, no tasks", status: { agents: agents("running", 0) }, line: "Ready for their next task", tone: "muted" },
    { what: "an error", status: { agents: agents("stopped", 0, "error", "Claude Code stopped: out of memory") },
      line: "Claude Code stopped: out of memory", tone: "error" },
    { what: "any other state", status: { agents: agents("starting", 0, "lock", "Waiting for the other computer") },
      line: "Waiting for the other computer", tone: "muted" },
  ];
  const h = await open_harness();
  const [muted, error, working] = await h.colours(["--muted-foreground", "--destructive", "--foreground"]);
  const colours = { muted, error, working };
  for (const c of cases) {
    await h.show({ app: { paused: c.paused === true }, workspace: personal("w1", c.status) });
    if (c.line === null) {
      assert.equal(await h.visible_is(LINE, false), false, c.what);
      continue;
    }
    assert.equal(await h.text_is(LINE, c.line), c.line, c.what);
    assert.equal(await h.visible_is(LINE, true), true, c.what);
    assert.equal(await h.page.locator(LINE).evaluate((n) => getComputedStyle(n).color), colours[c.tone], c.what);
    assert.equal(await h.visible(`${LINE} .working`), c.tone === "working", c.what);
  }
  await h.done();
});

test("the status line follows the wanted position: off says nothing, paused beats starting", async () => {
  const h = await open_harness({ script: { agents_on: { hold: true }, agents_off: { hold: true } } });
  await h.show({ workspace: running(2) });
  assert.equal(await h.text_is(LINE, "Working on 2 tasks now"), "Working on 2 tasks now");
  await h.page.click(SWITCH);
  assert.equal(await h.visible_is(LINE, false), false);

  const g = await open_harness({ script: { agents_on: { hold: true } } });
  await g.show({ workspace: off() });
  await g.page.click(SWITCH);
  assert.equal(await g.text_is(LINE, "Starting your agents"), "Starting your agents");
  await g.show({ app: { paused: true }, workspace: off() });
  assert.equal(await g.text_is(LINE, "Paused: resume Taking jobs to run your agents."),
    "Paused: resume Taking jobs to run your agents.");
  assert.equal(await checked(g), "true");
  await h.done();
  await g.done();
});

test("each tool row says where the tool stands, with its button and sign-in box", async () => {
  const rows = [
    { tool: tool("claude", { name: "Claude Code", linked: true }), line: "Linked: your agents run with it here", button: "Unlink" },
    { tool: tool("antigravity", { signed_in: false }), line: "Add your Gemini API key in Vesparol, on this computer", button: "Link" },
    { tool: tool("codex", { signed_in: false, signin: "codex login" }), line: "Not signed in: run this in your terminal",
      button: "Link", signin: "codex login" },
    { tool: tool("cursor", { name: "Cursor Agent", signed_in: false }), line: "Not signed in: sign in to Cursor Agent on this computer",
      button: "Link" },
    { tool: tool("grok", { signed_in: null, signin: "grok login" }), line: "Not linked", button: "Link" },
    { tool: tool("zed", { installed: false, signed_in: false, signin: "zed auth" }), line: "Not on this computer", button: null,
      signin: "zed auth" },
  ];
  const h = await open_harness({ script: { agents_tools: { value: rows.map((r) => r.tool) } } });
  await h.show({ workspace: running(0) });
  await h.page.waitForSelector('[data-tool="zed"]');
  assert.deepEqual(await h.page.locator("[data-tool]").evaluateAll((ns) => ns.map((n) => n.dataset.tool)),
    rows.map((r) => r.tool.brand), "rows come in the order received");
  for (const r of rows) {
    const row = `[data-tool="${r.tool.brand}"]`;
    assert.equal(await h.text(`${row} .tool-name`), r.tool.name);
    assert.equal(await h.text(row_line(r.tool.brand)), r.line, r.tool.brand);
    const buttons = await h.page.locator(`${row} button.btn:visible:not([data-copy-signin])`).allTextContents();
    assert.deepEqual(buttons, r.button ? [r.button] : [], r.tool.brand);
    assert.equal(await h.visible(`${row} [data-tool-signin]`), r.signin !== undefined, r.tool.brand);
    if (r.signin) assert.equal(await h.text(`${row} [data-tool-signin] code`), r.signin);
  }
  // Antigravity with a command of its own keeps the Gemini line and shows the box.
  await h.bridge.set("agents_tools", { value: [tool("antigravity", { signed_in: false, signin: "gemini auth" })] });
  await h.page.click('[data-tool="claude"] [data-tool-unlink]');
  assert.equal(await h.text_is('[data-tool="antigravity"] [data-tool-signin] code', "gemini auth"), "gemini auth");
  assert.equal(await h.text(row_line("antigravity")), "Add your Gemini API key in Vesparol, on this computer");
  await h.done();
});

test("linking shows the progress of its stages and ignores other tools' events", async () => {
  const h = await open_harness({ script: {
    agents_tools: [{ value: [tool("codex", { signed_in: false, signin: "codex login" }), tool("claude", { linked: true })] },
                   { hold: true }],
    tool_link: { hold: true },
  } });
  await h.show({ workspace: running(0) });
  await h.page.waitForSelector('[data-tool="codex"]');
  // Nothing is being linked: an event changes nothing.
  await h.bridge.emit("agents://link", { tool: "codex", stage: "starting_adapter", detail: null });
  assert.equal(await h.text(row_line("codex")), "Not signed in: run this in your terminal");

  await h.page.click('[data-tool="codex"] [data-tool-link]');
  assert.equal(await h.text_is(row_line("codex"), "Checking it is signed in"), "Checking it is signed in");
  assert.deepEqual((await h.bridge.calls("tool_link")).map((c) => c.args), [{ tool: "codex" }]);
  assert.equal(await h.page.getAttribute('[data-tool="codex"] [data-tool-link]', "aria-busy"), "true");
  assert.equal(await h.visible('[data-tool="codex"] [data-tool-link] .spinner'), true);
  assert.equal(await h.page.isDisabled('[data-tool="codex"] [data-tool-link]'), true);
  assert.equal(await h.page.isDisabled('[data-tool="claude"] [data-tool-unlink]'), true);
  assert.equal(await h.visible('[data-tool="codex"] [data-tool-signin]'), false, "no sign-in box while linking");

  const stages = [
    [{ stage: "installing_runtime", detail: { bytes: 0, size_mb: 51 } }, "Getting the Node.js it runs on, about 51 MB, once"],
    [{ stage: "installing_runtime", detail: { bytes: 0, size_mb: 0 } }, "Getting the Node.js it runs on, once"],
    [{ stage: "installing_adapter", detail: { bytes: 1024, size_mb: 12 } }, "Installing its agent adapter, about 12 MB, once"],
    [{ stage: "installing_adapter", detail: { bytes: 0 } }, "Installing its agent adapter, once"],
    [{ stage: "checking_auth", detail: null }, "Checking it is signed in"],
    [{ stage: "starting_adapter", detail: null }, "Starting its agent adapter"],
    [{ stage: "unpacking", detail: null }, ""],
  ];
  for (const [event, want] of stages) {
    await h.bridge.emit("agents://link", { tool: "codex", ...event });
    assert.equal(await h.text_is(row_line("codex"), want), want, event.stage);
    await h.bridge.emit("agents://link", { tool: "claude", stage: "starting_adapter", detail: null });
    await h.bridge.emit("agents://link", { tool: "Codex", stage: "checking_auth", detail: null });
    assert.equal(await h.text(row_line("codex")), want, "another tool's event is ignored");
  }

  // Success marks the row linked at once, before the fetch that follows answers.
  await h.bridge.release("tool_link");
  assert.equal(await h.text_is(row_line("codex"), "Linked: your agents run with it here"), "Linked: your agents run with it here");
  await h.bridge.called("agents_tools", 2);
  assert.equal(await h.page.isDisabled('[data-tool="claude"] [data-tool-unlink]'), false);
  assert.equal(await h.visible('[data-tool="codex"] [data-tool-unlink]'), true);
  await h.done();
});

test("a failed link shows its message in place of the row line until the next attempt", async () => {
  const failures = [
    [{ code: "auth_signed_out", message: "Codex is signed out. Run codex login in a terminal." },
      "Codex is signed out. Run codex login in a terminal."],
    ["tool_link stopped before it finished: bad_alloc", "tool_link stopped before it finished: bad_alloc"],
  ];
  for (const [error, shown] of failures) {
    const h = await open_harness({ script: { agents_tools: { value: [tool("codex")] }, tool_link: [{ error, delay: 20 }, { hold: true }] } });
    await h.show({ workspace: running(0) });
    await h.page.click('[data-tool="codex"] [data-tool-link]');
    assert.equal(await h.text_is(row_line("codex"), shown), shown);
    assert.equal(await h.page.locator(row_line("codex")).evaluate((n) => n.classList.contains("failed")), true);
    await h.bridge.called("agents_tools", 2);
    // The fetch after the attempt leaves the failure standing.
    assert.equal(await h.text(row_line("codex")), shown);
    assert.equal(await h.page.isDisabled('[data-tool="codex"] [data-tool-link]'), false);
    await h.page.click('[data-tool="codex"] [data-tool-link]');
    assert.equal(await h.text_is(row_line("codex"), "Checking it is signed in"), "Checking it is signed in");
    await h.done();
  }
});

test("unlinking marks the row at once, shows a failure as text and disables nothing", async () => {
  const h = await open_harness({ script: {
    agents_tools: [{ value: [tool("claude", { linked: true }), tool("codex")] }, { hold: true }],
    tool_unlink: { hold: true },
  } });
  await h.show({ workspace: running(0) });
  await h.page.click('[data-tool="claude"] [data-tool-unlink]');
  await h.bridge.called("tool_unlink");
  assert.deepEqual((await h.bridge.calls("tool_unlink")).map((c) => c.args), [{ tool: "claude" }]);
  assert.equal(await h.page.isDisabled('[data-tool="codex"] [data-tool-link]'), false);
  assert.equal(await h.visible('[data-tool="claude"] [data-tool-unlink] .spinner'), false);
  await h.bridge.release("tool_unlink");
  assert.equal(await h.text_is(row_line("claude"), "Not linked"), "Not linked");
  await h.bridge.called("agents_tools", 2);

  const g = await open_harness({ script: {
    agents_tools: { value: [tool("claude", { linked: true })] },
    tool_unlink: { error: "Could not remove the adapter: busy", delay: 20 },
  } });
  await g.show({ workspace: running(0) });
  await g.page.click('[data-tool="claude"] [data-tool-unlink]');
  assert.equal(await g.text_is(row_line("claude"), "Could not remove the adapter: busy"), "Could not remove the adapter: busy");
  await g.bridge.called("agents_tools", 2);
  await h.done();
  await g.done();
});

test("the tool list shows while loading, hides when empty, and a failed fetch keeps the last list", async () => {
  const h = await open_harness({ script: { agents_tools: { hold: true } } });
  await h.show({ workspace: running(0) });
  assert.equal(await h.text_is("[data-agents-tools]", "Looking for coding tools"), "Looking for coding tools");
  assert.equal(await h.visible("[data-agents-tools] .spinner"), true);
  await h.bridge.set("agents_tools", { value: [] });
  await h.bridge.release("agents_tools");
  assert.equal(await h.visible_is("[data-agents-tools]", false), false);
  await h.done();

  const g = await open_harness({ script: { agents_tools: [{ value: [tool("codex")] }, { error: "gone" }], tool_link: { value: null } } });
  await g.show({ workspace: running(0) });
  await g.page.click('[data-tool="codex"] [data-tool-link]');
  await g.bridge.called("agents_tools", 2);
  await until(async () => (await g.bridge.calls("agents_tools")).every((c) => c.answered), { what: "the fetch to end" });
  assert.equal(await g.text(row_line("codex")), "Linked: your agents run with it here");
  assert.equal(await g.visible(FAILURE), false, "no message for a failed fetch");
  await g.done();

  const f = await open_harness({ script: { agents_tools: { error: "no pool" } } });
  await f.show({ workspace: running(0) });
  await f.bridge.called("agents_tools");
  assert.equal(await f.visible_is("[data-agents-tools]", false), false);
  await f.done();
});

test("focus fetches the tools again only 1500 ms after the last fetch, never while linking", async () => {
  const h = await open_harness({ script: { agents_tools: { value: [tool("codex")] }, tool_link: { hold: true } } });
  await h.show({ workspace: running(0) });
  await h.page.waitForSelector('[data-tool="codex"]');
  await h.page.clock.install();
  const fetches = async () => (await h.bridge.calls("agents_tools")).length;
  const focus = () => h.bridge.emit("window://focus", true);

  await focus();
  assert.equal(await fetches(), 1, "focus right after the first fetch");
  await h.page.clock.fastForward(1600);
  await focus();
  await focus();
  await h.bridge.called("agents_tools", 2);
  await h.page.clock.fastForward(1000);
  await focus();
  assert.equal(await fetches(), 2, "two focuses within 1500 ms fetch once");
  await h.bridge.emit("window://focus", false);
  await h.page.clock.fastForward(1600);
  await h.bridge.emit("window://focus", false);
  assert.equal(await fetches(), 2, "losing focus fetches nothing");
  await focus();
  await h.bridge.called("agents_tools", 3);

  await h.page.click('[data-tool="codex"] [data-tool-link]');
  await h.page.clock.fastForward(5000);
  await focus();
  assert.equal(await fetches(), 3, "no fetch while a tool is being linked");
  await h.done();
});

test("a fetch never overlaps another", async () => {
  const h = await open_harness({ script: { agents_tools: { hold: true } } });
  await h.show({ workspace: running(0) });
  await h.bridge.called("agents_tools");
  await h.page.clock.install();
  await h.page.clock.fastForward(5000);
  await h.bridge.emit("window://focus", true);
  await h.page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => ok())));
  assert.equal((await h.bridge.calls("agents_tools")).length, 1);
  await h.done();
});

test("the sign-in command is copied, and the button says so for 1600 ms", async () => {
  const h = await open_harness({ script: { agents_tools: { value: [tool("codex", { signed_in: false, signin: "codex login --device" })] } } });
  await h.show({ workspace: running(0) });
  const copy = '[data-tool="codex"] [data-copy-signin]';
  await h.page.waitForSelector(copy);
  await h.page.clock.install();
  assert.equal(await h.page.getAttribute(copy, "aria-label"), "Copy the command");
  await h.page.click(copy);
  assert.equal(await h.page.getAttribute(copy, "aria-label"), "Command copied");
  assert.equal(await h.page.evaluate(() => navigator.clipboard.readText()), "codex login --device");
  await h.page.clock.fastForward(1000);
  await h.page.click(copy);
  await h.page.clock.fastForward(1000);
  assert.equal(await h.page.getAttribute(copy, "aria-label"), "Command copied", "a new copy restarts the time");
  await h.page.clock.fastForward(700);
  assert.equal(await h.page.getAttribute(copy, "aria-label"), "Copy the command");
  await h.done();
});

test("a section built anew fetches again; one that went hears no more progress or focus", async () => {
  const h = await open_harness({ script: { agents_tools: { value: [tool("codex")] }, tool_link: { hold: true } } });
  await h.show({ workspace: running(0) });
  await h.page.click('[data-tool="codex"] [data-tool-link]');
  await h.page.evaluate(() => window.__harness.end());
  await h.page.clock.install();
  await h.page.clock.fastForward(5000);
  await h.bridge.emit("agents://link", { tool: "codex", stage: "starting_adapter", detail: null });
  await h.bridge.emit("window://focus", true);
  assert.equal(await h.text(row_line("codex")), "Checking it is signed in");
  await h.page.evaluate(() => window.__harness.mount());
  await h.bridge.called("agents_tools", 2);
  await h.done();
});

test("a section taken off the page stops hearing focus and link progress at its next event", async () => {
  const h = await open_harness({ script: { agents_tools: { value: [tool("codex")] } } });
  await h.show({ workspace: running(0) });
  await h.bridge.called("agents_tools");
  await h.page.clock.install();
  await h.page.clock.fastForward(5000);
  await h.page.evaluate(() => document.querySelector("[data-agents]").remove());
  await h.bridge.emit("window://focus", true);
  assert.equal((await h.bridge.calls("agents_tools")).length, 1);
  await until(async () => (await h.bridge.calls("event:unlisten")).length === 2, { what: "both subscriptions to end" });
  assert.deepEqual((await h.bridge.calls("event:unlisten")).map((c) => c.args.event).sort(), ["agents://link", "window://focus"]);
  await h.done();
});
