// The Jobs tab: live session rows and the workspace's jobs, from views handed in directly.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { close_all, open_harness, personal, session } from "./agents_harness.mjs";

after(close_all);

const MINUTE = 60 * 1000;
const ago = (ms) => new Date(Date.now() - ms).toISOString();
const meta = (h, id) => h.text(`[data-session="${id}"] [data-session-meta]`);
const title = (h, id) => h.text(`[data-session="${id}"] .session-title`);
const ids = (h, scope) => h.page.locator(`${scope} [data-session]`).evaluateAll((ns) => ns.map((n) => n.dataset.session));

test("busy rows under \"Agents at work\" with their count, idle rows behind \"Waiting for work\"", async () => {
  const h = await open_harness();
  const rows = [
    session("b1", { busy: true, title: "Fix the login" }),
    session("b2", { busy: true, title: "Write the notes" }),
    session("i1", { title: "Old chat" }),
    session("o1", { busy: true, workspace_id: "w2", title: "Elsewhere" }),
  ];
  await h.show({ workspace: personal("w1"), sessions: rows });
  assert.equal(await h.text("[data-sessions] .card-title"), "Agents at work");
  assert.equal(await h.text("[data-busy-count]"), "2");
  assert.deepEqual(await ids(h, ".jobs-sessions > .session-list"), ["b1", "b2"]);
  assert.equal(await h.page.locator('[data-session="o1"]').count(), 0, "another workspace's row");
  assert.equal(await h.page.getAttribute('[data-session="b1"]', "data-busy"), "true");
  assert.equal(await h.page.getAttribute('[data-session="i1"]', "data-busy"), "false");

  const toggle = "[data-idle-toggle]";
  assert.equal(await h.visible_is(toggle, true), true);
  assert.equal((await h.text(toggle)).replace(/\s+/g, " ").trim(), "Waiting for work1");
  assert.equal(await h.text(`${toggle} .jobs-dim`), "1");
  assert.equal(await h.page.getAttribute(toggle, "aria-expanded"), "false");
  assert.equal(await h.visible("[data-idle]"), false);
  await h.page.click(toggle);
  assert.equal(await h.page.getAttribute(toggle, "aria-expanded"), "true");
  assert.equal(await h.visible_is('[data-idle] [data-session="i1"]', true), true);
  assert.equal(await h.text("[data-idle] .jobs-note"), "Open and doing nothing. They close by themselves.");

  // The idle row goes: the toggle goes and closes, so the next idle row starts hidden.
  await h.show({ workspace: personal("w1"), sessions: rows.slice(0, 2) });
  assert.equal(await h.visible_is(toggle, false), false);
  assert.equal(await h.page.getAttribute(toggle, "aria-expanded"), "false");
  await h.show({ workspace: personal("w1"), sessions: [rows[2]] });
  assert.equal(await h.text("[data-sessions] .card-title"), "Agents");
  assert.equal(await h.visible("[data-busy-count]"), false, "no count without a busy row");
  assert.equal(await h.visible_is(toggle, true), true);
  assert.equal(await h.page.getAttribute(toggle, "aria-expanded"), "false");
  assert.equal(await h.visible('[data-session="i1"]'), false);
  await h.done();
});

test("a row's title: its own trimmed, else by kind, else by whether it works", async () => {
  const cases = [
    [{ title: "  Fix the login  ", kind: "card", busy: true }, "Fix the login"],
    [{ title: " ", kind: "workspace", busy: true }, "Chat"],
    [{ title: "", kind: "card", busy: false }, "A task"],
    [{ title: "", kind: "", busy: true }, "Starting"],
    [{ title: "", kind: "", busy: false }, "Ready for the next task"],
  ];
  const h = await open_harness();
  await h.show({ workspace: personal("w1"), sessions: cases.map(([f], i) => session(`s${i}`, f)) });
  await h.page.click("[data-idle-toggle]");
  for (const [i, [, want]] of cases.entries()) {
    assert.equal(await title(h, `s${i}`), want);
    assert.equal(await h.page.getAttribute(`[data-session="s${i}"] .session-title`, "title"), want);
  }
  await h.done();
});

test("a busy row's meta: agent, model and effort, time since, tokens and what it does", async () => {
  const h = await open_harness();
  const row = session("s1", { busy: true, kind: "card", card_key: "WEB-12", agent_name: "Ada", model: "fable", effort: "high",
    tool: "Claude Code", brand: "claude", since: ago(90 * MINUTE + 5000), tokens: 48213,
    doing: "mcp__vesparol-session__cards_get" });
  await h.show({ workspace: personal("w1"), sessions: [row] });
  const want = "Ada · fable high · 1h 30m · 48.2K tokens · Vesparol: cards get";
  assert.equal(await meta(h, "s1"), want);
  assert.equal(await h.page.getAttribute('[data-session="s1"] [data-session-meta]', "title"), want);
  assert.equal(await h.text('[data-session="s1"] .session-key'), "WEB-12");
  assert.equal(await h.page.getAttribute('[data-session="s1"] .session-tile', "title"), "Claude Code");
  assert.equal(await h.page.getAttribute('[data-session="s1"] .working', "aria-label"), "Working");
  assert.equal(await h.visible('[data-session="s1"] .working'), true);

  // An idle row: only the agent and the model, never a time, tokens or doing; no working mark.
  await h.show({ workspace: personal("w1"), sessions: [{ ...row, busy: false }] });
  await h.page.click("[data-idle-toggle]");
  assert.equal(await meta(h, "s1"), "Ada · fable high");
  assert.equal(await h.visible('[data-session="s1"] .working'), false);
  assert.equal(await h.visible('[data-session="s1"] .session-key'), true);
  await h.done();
});

test("tokens read in the short form, cut down and never rounded up", async () => {
  const cases = [
    [999_999, "999K tokens"], [1_000_000, "1M tokens"], [100_000, "100K tokens"], [0, null], [-3, null],
    [999, "999 tokens"], [1_000, "1K tokens"], [48_213, "48.2K tokens"], [99_999, "99.9K tokens"],
    [12_345_678, "12.3M tokens"], [123_456_789, "123M tokens"], [1, "1 tokens"], ["500", null],
  ];
  const h = await open_harness();
  await h.show({ workspace: personal("w1"),
    sessions: cases.map(([tokens], i) => session(`t${i}`, { busy: true, agent_name: "Ada", model: "m", tokens })) });
  for (const [i, [tokens, want]] of cases.entries())
    assert.equal(await meta(h, `t${i}`), want === null ? "Ada · m" : `Ada · m · ${want}`, String(tokens));
  await h.done();
});

test("time since the activity began", async () => {
  const cases = [
    [ago(90 * MINUTE + 5000), "1h 30m"], [ago(25 * 60 * MINUTE + 5000), "1d 1h"], [ago(5 * MINUTE + 5000), "5m"],
    [ago(-10 * MINUTE), "<1m"], [ago(20 * 1000), "<1m"], [ago(65 * MINUTE + 5000), "1h 05m"],
    [ago((3 * 24 * 60 + 23 * 60 + 59) * MINUTE + 5000), "3d 23h"], ["not a time", null], ["", null],
  ];
  const h = await open_harness();
  await h.show({ workspace: personal("w1"),
    sessions: cases.map(([since], i) => session(`t${i}`, { busy: true, agent_name: "Ada", model: "m", since })) });
  for (const [i, [since, want]] of cases.entries())
    assert.equal(await meta(h, `t${i}`), want === null ? "Ada · m" : `Ada · m · ${want}`, since);
  await h.done();
});

test("what the agent does: its first line, tool calls of a server as \"server: tool\"", async () => {
  const cases = [
    ["mcp__vesparol-session__cards_get", "Vesparol: cards get"],
    ["Reading the files\nthen the tests\nthen more", "Reading the files"],
    ["  Running   the\ttests  ", "Running the tests"],
    ["mcp__git_hub__create--issue", "git hub: create issue"],
    ["mcp__VESPAROLx__a__b", "Vesparol: a b"],
    ["Edit mcp__x__y", "Edit mcp__x__y"],
    ["mcp__only", "mcp__only"],
  ];
  const h = await open_harness();
  await h.show({ workspace: personal("w1"),
    sessions: cases.map(([doing], i) => session(`d${i}`, { busy: true, agent_name: "Ada", model: "m", doing })) });
  for (const [i, [doing, want]] of cases.entries()) assert.equal(await meta(h, `d${i}`), `Ada · m · ${want}`, doing);
  await h.done();
});

test("the model part: model and effort as they are, else the tool", async () => {
  const cases = [
    [{ model: "", effort: "high" }, "Bo · high"],
    [{ model: "fable", effort: "" }, "Bo · fable"],
    [{ model: "", effort: "", tool: "Codex" }, "Bo · Codex"],
    [{ model: "", effort: "", tool: "", agent_name: "" }, ""],
  ];
  const h = await open_harness();
  await h.show({ workspace: personal("w1"),
    sessions: cases.map(([f], i) => session(`m${i}`, { busy: true, agent_name: "Bo", ...f })) });
  for (const [i, [, want]] of cases.entries()) assert.equal(await meta(h, `m${i}`), want);
  await h.done();
});

test("the brand's mark, a robot for any other brand", async () => {
  const brands = ["claude", "codex", "cursor", "grok", "antigravity", "nemo", ""];
  const h = await open_harness();
  await h.show({ workspace: personal("w1"), sessions: brands.map((brand, i) => session(`b${i}`, { busy: true, brand })) });
  const marks = [];
  for (const i of brands.keys())
    marks.push(await h.page.locator(`[data-session="b${i}"] .session-tile svg`).evaluate((n) =>
      [...n.querySelectorAll("path")].map((p) => p.getAttribute("d")).join(" | ")));
  assert.equal(new Set(marks.slice(0, 5)).size, 5, "each brand has a mark of its own");
  assert.equal(marks[5], marks[6], "unknown brands share one mark");
  assert.equal(marks.slice(0, 5).includes(marks[5]), false, "the robot is no brand's mark");
  await h.done();
});

test("jobs in the order given, with their mark and line", async () => {
  const at = 1_765_000_000;
  const jobs = [
    { id: "j1", title: "Sync the board", status: "running", asked_by: "Ada", at },
    { id: "j2", title: "Export", status: "failed", asked_by: "Bo", at: at - 60, error: "Disk full" },
    { id: "j3", title: "Import", status: "done", asked_by: "Cy", at: at - 120 },
    { id: "j4", title: "Clean", status: "queued", asked_by: "Di", at: at - 180, error: "" },
  ];
  const h = await open_harness();
  await h.show({ workspace: personal("w1", { jobs }) });
  assert.equal(await h.text("[data-jobs] .card-title"), "Jobs");
  assert.deepEqual(await h.page.locator("[data-job]").evaluateAll((ns) => ns.map((n) => n.dataset.job)), ["j1", "j2", "j3", "j4"]);
  assert.deepEqual(await h.texts("[data-job] .job-title"), ["Sync the board", "Export", "Import", "Clean"]);
  // The screen's clock gets the time in milliseconds.
  assert.deepEqual(await h.texts("[data-job] .job-sub"), [
    `for Ada · clock(${at * 1000})`, `Disk full · clock(${(at - 60) * 1000})`,
    `for Cy · clock(${(at - 120) * 1000})`, `for Di · clock(${(at - 180) * 1000})`,
  ]);
  assert.equal(await h.page.getAttribute('[data-job="j1"] .working', "aria-label"), "Running");
  assert.equal(await h.page.locator('[data-job="j1"] [data-dot]').count(), 0);
  const dots = await h.page.locator("[data-job] [data-dot]").evaluateAll((ns) => ns.map((n) => getComputedStyle(n).backgroundColor));
  const tokens = await h.colours(["--destructive", "--emerald"]);
  assert.deepEqual(dots.slice(0, 2), tokens, "failed is destructive, done emerald");
  assert.equal(tokens.includes(dots[2]), false, "any other status is neither");
  const failed = await h.page.locator('[data-job="j2"] .job-sub').evaluate((n) => getComputedStyle(n).color);
  assert.equal(failed, tokens[0]);

  // A job that turns done loses its working mark.
  await h.show({ workspace: personal("w1", { jobs: [{ ...jobs[0], status: "done" }] }) });
  assert.equal(await h.page.locator('[data-job="j1"] .working').count(), 0);
  assert.equal(await h.page.locator("[data-job]").count(), 1);
  await h.done();
});

test("\"Nothing is running right now.\" only without session rows and jobs of the workspace", async () => {
  const job = { id: "j1", title: "Sync", status: "done", asked_by: "Ada", at: 1_765_000_000 };
  const cases = [
    { what: "nothing", sessions: [], jobs: [], empty: true },
    { what: "only another workspace's session", sessions: [session("s1", { workspace_id: "w2", busy: true })], jobs: [], empty: true },
    { what: "an idle session", sessions: [session("s1")], jobs: [], empty: false },
    { what: "a job", sessions: [], jobs: [job], empty: false },
    { what: "both", sessions: [session("s1", { busy: true })], jobs: [job], empty: false },
  ];
  const h = await open_harness();
  for (const c of cases) {
    await h.show({ workspace: personal("w1", { jobs: c.jobs }), sessions: c.sessions });
    assert.equal(await h.visible("[data-jobs-empty]"), c.empty, c.what);
    assert.equal(await h.visible("[data-sessions]"), c.sessions.some((s) => s.workspace_id === "w1"), c.what);
    assert.equal(await h.visible("[data-jobs]"), c.jobs.length > 0, c.what);
    if (c.empty) assert.equal(await h.text("[data-jobs-empty]"), "Nothing is running right now.");
  }
  await h.done();
});
