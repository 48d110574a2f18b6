// The Jobs tab: the agent sessions open on this computer for the workspace and the workspace's
// recent jobs. It only shows; it calls nothing. Rows are kept by id and changed in place.

// Tokens in the short form: "48.2K tokens", cut down, never rounded up; nothing for none.
const jobs_tokens_text = (tokens) => {
  const n = typeof tokens === "number" ? tokens : Number.NaN;
  if (!Number.isFinite(n) || n <= 0) return "";
  if (n < 1000) return `${Math.trunc(n)} tokens`;
  if (n < 1e6) return `${n < 1e5 ? Math.floor(n / 100) / 10 : Math.floor(n / 1000)}K tokens`;
  return `${n < 1e8 ? Math.floor(n / 1e5) / 10 : Math.floor(n / 1e6)}M tokens`;
};

// Time since `since` in the short form; nothing when it cannot be read.
const jobs_since_text = (since, now) => {
  if (typeof since !== "string" || since.trim() === "") return "";
  const at = Date.parse(since);
  if (!Number.isFinite(at)) return "";
  const minutes = Math.max(0, Math.floor((now - at) / 60000));
  if (minutes < 1) return "<1m";
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ${String(minutes % 60).padStart(2, "0")}m`;
  return `${Math.floor(hours / 24)}d ${hours % 24}h`;
};

// What the agent does, on one line; a tool call of an MCP server reads "{server}: {tool}".
const jobs_doing_text = (doing) => {
  if (typeof doing !== "string") return "";
  const first = doing.split(/\r\n|\r|\n/)[0].replace(/\s+/g, " ").trim();
  const call = /^mcp__(.+?)__(.+)$/.exec(first);
  if (!call) return first;
  const words = (part) => part.replace(/[_-]+/g, " ").trim();
  const server = /^vesparol/i.test(call[1]) ? "Vesparol" : words(call[1]);
  return `${server}: ${words(call[2])}`;
};

const jobs_session_title = (row) => {
  const title = typeof row.title === "string" ? row.title.trim() : "";
  if (title) return title;
  if (row.kind === "workspace") return "Chat";
  if (row.kind === "card") return "A task";
  return row.busy ? "Starting" : "Ready for the next task";
};

const jobs_session_meta = (row, now) => {
  const text = (v) => (typeof v === "string" ? v : "");
  const model = [text(row.model), text(row.effort)].filter(Boolean).join(" ");
  const parts = [text(row.agent_name), model || text(row.tool)];
  if (row.busy) parts.push(jobs_since_text(row.since, now), jobs_tokens_text(row.tokens), jobs_doing_text(row.doing));
  return parts.filter(Boolean).join(" · ");
};

// The brand's mark; a robot stands for any brand without its own.
const JOBS_BRANDS = new Set(["claude", "codex", "cursor", "grok", "antigravity"]);
const jobs_brand_mark = (brand) => ui_icon(JOBS_BRANDS.has(brand) ? "brand-" + brand : "robot");

const make_jobs_tab = (ctx) => {
  let idle_open = false;
  let view = null;

  // ---- agent sessions ----
  const sessions_title = el("div", { class: "card-title" });
  const busy_count = el("span", { class: "jobs-count", data: { "busy-count": "" } });
  const busy_list = el("div", { class: "session-list" });
  const idle_count = el("span", { class: "jobs-dim" });
  const caret = ui_icon("caret-right", "caret");
  const idle_toggle = el("button", { class: "jobs-toggle", attrs: { type: "button", "aria-expanded": "false" },
                                     data: { "idle-toggle": "" } },
                         caret, el("span", { text: "Waiting for work" }), idle_count);
  const idle_list = el("div", { class: "session-list" });
  const idle_part = agents_slider("jobs-idle-slide",
    el("div", { class: "jobs-idle", data: { idle: "" } },
       el("div", { class: "jobs-note", text: "Open and doing nothing. They close by themselves." }), idle_list));
  const toggle_slider = agents_slider("jobs-toggle-slide", idle_toggle);
  const sessions_card = el("div", { class: "card jobs-sessions", data: { sessions: "" } },
    el("div", { class: "card-head" }, sessions_title, busy_count), busy_list, toggle_slider.node, idle_part.node);

  // ---- jobs ----
  const job_list = el("div", { class: "job-list" });
  const jobs_card = el("div", { class: "card jobs-jobs", data: { jobs: "" } },
    el("div", { class: "card-head" }, el("div", { class: "card-title", text: "Jobs" })), job_list);

  // ---- nothing at all ----
  const empty = el("div", { class: "jobs-empty", data: { "jobs-empty": "" } },
    ui_icon("checklist"),
    el("div", { text: "Nothing is running right now." }));

  const node = el("div", { class: "jobs-tab" }, sessions_card, jobs_card, empty);

  idle_toggle.addEventListener("click", () => {
    idle_open = !idle_open;
    render();
  });

  const session_nodes = new Map();
  const make_session = () => {
    const tile = el("span", { class: "session-tile" });
    const key = el("span", { class: "session-key" });
    const title = el("span", { class: "session-title" });
    const mark = ui_working_mark("sm", "Working");
    const meta = el("span", { class: "session-meta", data: { "session-meta": "" } });
    const node = el("div", { class: "session-row" }, tile,
      el("div", { class: "session-text" }, el("div", { class: "session-first" }, key, title),
         el("div", { class: "session-second" }, mark, meta)));
    return { node, tile, key, title, mark, meta, brand: null };
  };
  const render_session = (row, now) => {
    let item = session_nodes.get(row.id);
    if (!item) {
      item = make_session();
      session_nodes.set(row.id, item);
    }
    const busy = row.busy === true;
    ui_attr(item.node, "data-session", row.id);
    ui_attr(item.node, "data-busy", String(busy));
    item.node.classList.toggle("idle", !busy);
    const brand = typeof row.brand === "string" ? row.brand : "";
    if (item.brand !== brand) {
      item.brand = brand;
      item.tile.replaceChildren(jobs_brand_mark(brand));
    }
    ui_attr(item.tile, "title", typeof row.tool === "string" ? row.tool : "");
    const card_key = typeof row.card_key === "string" ? row.card_key : "";
    ui_text(item.key, card_key);
    ui_hidden(item.key, card_key === "");
    const title = jobs_session_title(row);
    ui_text(item.title, title);
    ui_attr(item.title, "title", title);
    ui_hidden(item.mark, !busy);
    const meta = jobs_session_meta(row, now);
    ui_text(item.meta, meta);
    ui_attr(item.meta, "title", meta);
    return item.node;
  };

  const job_nodes = new Map();
  const render_job = (job) => {
    const id = String(job.id ?? "");
    let item = job_nodes.get(id);
    if (!item) {
      const lead = el("span", { class: "job-lead" });
      const title = el("div", { class: "job-title" });
      const sub = el("div", { class: "job-sub" });
      item = { node: el("div", { class: "job-row", data: { job: id } }, lead, el("div", { class: "job-text" }, title, sub)),
               lead, title, sub, status: null };
      job_nodes.set(id, item);
    }
    const status = typeof job.status === "string" ? job.status : "";
    if (item.status !== status) {
      item.status = status;
      const tone = status === "done" ? "done" : status === "failed" ? "failed" : "other";
      item.lead.replaceChildren(status === "running" ? ui_working_mark("sm", "Running")
                                                     : el("span", { class: "job-dot " + tone, data: { dot: tone } }));
    }
    ui_attr(item.node, "data-status", status);
    ui_text(item.title, job.title);
    // `at` is in seconds; the screen's clock takes milliseconds.
    const at = Number(job.at);
    const when = Number.isFinite(at) ? ctx.ago(at * 1000) : "";
    const error = typeof job.error === "string" && job.error !== "" ? job.error : null;
    ui_text(item.sub, error !== null ? `${error} · ${when}` : `for ${job.asked_by ?? ""} · ${when}`);
    item.sub.classList.toggle("failed", error !== null);
    return item.node;
  };

  // Puts exactly `nodes` into `list`, touching it only when something differs.
  const place = (list, nodes) => {
    const same = nodes.length === list.children.length && nodes.every((n, i) => list.children[i] === n);
    if (!same) list.replaceChildren(...nodes);
  };

  function render() {
    if (view === null) return;
    const id = view.workspace?.id;
    const rows = (Array.isArray(view.sessions) ? view.sessions : [])
      .filter((r) => r && id !== undefined && id !== null && r.workspace_id === id);
    const jobs = Array.isArray(view.workspace?.status?.jobs) ? view.workspace.status.jobs : [];
    const now = Date.now();

    const busy = rows.filter((r) => r.busy === true);
    const idle = rows.filter((r) => r.busy !== true);
    if (idle.length === 0) idle_open = false;

    ui_hidden(sessions_card, rows.length === 0);
    ui_text(sessions_title, busy.length > 0 ? "Agents at work" : "Agents");
    ui_text(busy_count, busy.length > 0 ? String(busy.length) : "");
    ui_hidden(busy_count, busy.length === 0);
    place(busy_list, busy.map((r) => render_session(r, now)));
    ui_hidden(busy_list, busy.length === 0);
    if (idle.length > 0) ui_text(idle_count, idle.length);
    toggle_slider.set(idle.length > 0);
    ui_attr(idle_toggle, "aria-expanded", String(idle_open));
    place(idle_list, idle.map((r) => render_session(r, now)));
    idle_part.set(idle_open);
    const live = new Set(rows.map((r) => r.id));
    for (const key of [...session_nodes.keys()]) if (!live.has(key)) session_nodes.delete(key);

    ui_hidden(jobs_card, jobs.length === 0);
    place(job_list, jobs.map(render_job));
    const job_ids = new Set(jobs.map((j) => String(j.id ?? "")));
    for (const key of [...job_nodes.keys()]) if (!job_ids.has(key)) job_nodes.delete(key);

    ui_hidden(empty, rows.length > 0 || jobs.length > 0);
  }

  return {
    node,
    update(next) {
      view = next;
      render();
    },
  };
};
