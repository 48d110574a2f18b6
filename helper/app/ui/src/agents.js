// The Overview tab's agents section: the "Run my agents here" switch, the line that says what the
// agents do, and the coding tools of this computer with linking and unlinking. The section keeps
// its own nodes and changes them in place, so a refresh every second neither moves focus nor
// restarts a transition.

// A tool fetch on focus waits this long after the last one started or ended; the copied mark
// stays this long after a copy.
const AGENTS_FOCUS_GAP_MS = 1500;
const AGENTS_COPIED_MS = 1600;
const AGENTS_SVG_NS = "http://www.w3.org/2000/svg";

// SVG has to be made in its own namespace; `el` makes HTML elements only.
const agents_svg = (tag, attrs = {}, ...children) => {
  const node = document.createElementNS(AGENTS_SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  for (const child of children) if (child) node.append(child);
  return node;
};

// A 24-unit line icon from path data; hidden from assistive technology, the button carries the label.
const agents_icon = (cls, ...paths) =>
  agents_svg("svg", { class: "icon " + cls, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor",
                      "stroke-width": 2, "stroke-linecap": "round", "stroke-linejoin": "round",
                      "aria-hidden": "true" },
             ...paths.map((d) => agents_svg("path", { d })));

// A busy button's spinning open circle.
const agents_spinner = () => agents_icon("spinner", "M21 12a9 9 0 1 1-6.22-8.56");

// The working mark: a blue core with two rings growing out of it. With a label it is a status
// the screen reader announces; without one it is decoration.
const agents_working_mark = (label) =>
  el("span", { class: "working-mark", attrs: label ? { role: "status", "aria-label": label }
                                                   : { "aria-hidden": "true" } },
     el("span", { class: "working-ring" }), el("span", { class: "working-ring late" }),
     el("span", { class: "working-core" }));

// A block that slides open and shut; while shut it keeps its last content so closing can animate.
const agents_slider = (cls, ...children) => {
  const inner = el("div", { class: "slide-inner" }, ...children);
  const node = el("div", { class: "slide " + cls, attrs: { "aria-hidden": "true" } }, inner);
  return {
    node,
    inner,
    set(open) {
      node.classList.toggle("open", open);
      if (open) node.removeAttribute("aria-hidden"); else node.setAttribute("aria-hidden", "true");
    },
  };
};

// How the page words a failure: `message` when it has one, else the value itself.
const agents_failure_text = (failure) => {
  if (failure && typeof failure === "object" && typeof failure.message === "string" && failure.message)
    return failure.message;
  return String(failure);
};

// Ends what `listen`/`on_focus` handed back, whichever form it took.
const agents_end = (handle) => {
  if (!handle) return;
  Promise.resolve(handle).then((h) => {
    if (typeof h === "function") h();
    else if (h && typeof h.end === "function") h.end();
  }).catch(() => {});
};

// The progress text of a link stage; the size counts only when present and not zero.
const agents_stage_text = (stage, detail) => {
  const size = detail && typeof detail === "object" ? detail.size_mb : undefined;
  const sized = size !== undefined && size !== null && size !== 0 && size !== "";
  switch (stage) {
    case "checking_auth": return "Checking it is signed in";
    case "installing_runtime":
      return sized ? `Getting the Node.js it runs on, about ${size} MB, once` : "Getting the Node.js it runs on, once";
    case "installing_adapter":
      return sized ? `Installing its agent adapter, about ${size} MB, once` : "Installing its agent adapter, once";
    case "starting_adapter": return "Starting its agent adapter";
    default: return "";
  }
};

// The line under a tool's name; `signed_in` null means nobody knows, which counts as signed in.
const agents_tool_line = (tool, linking, progress) => {
  if (linking === tool.brand) return progress;
  if (tool.linked) return "Linked: your agents run with it here";
  if (tool.installed && tool.signed_in === false) {
    if (tool.brand === "antigravity") return "Add your Gemini API key in Vesparol, on this computer";
    if (tool.signin) return "Not signed in: run this in your terminal";
    return `Not signed in: sign in to ${tool.name} on this computer`;
  }
  if (tool.installed) return "Not linked";
  return "Not on this computer";
};

// The status line, the first rule that applies: {text, tone, working} or null for no line.
const agents_status_line = (paused, wanted, agents) => {
  if (paused) return { text: "Paused: resume Taking jobs to run your agents.", tone: "muted" };
  if (wanted === true) return { text: "Starting your agents", tone: "muted" };
  if (wanted === false || !agents || agents.state === "off") return null;
  const tasks = Number(agents.tasks) || 0;
  if (agents.state === "running" && tasks > 0)
    return { text: `Working on ${tasks} ${tasks === 1 ? "task" : "tasks"} now`, tone: "working", working: true };
  if (agents.state === "running") return { text: "Ready for their next task", tone: "muted" };
  if (agents.reason === "error") return { text: String(agents.message ?? ""), tone: "error" };
  return { text: String(agents.message ?? ""), tone: "muted" };
};

const make_agents_section = (ctx) => {
  const state = {
    wanted: null,
    switch_failure: "",
    tools: null,
    fetching: false,
    last_fetch: 0,
    linking: "",
    progress: "",
    row_failures: new Map(),
    copied: "",
  };
  let view = null;
  let workspace_id = null;
  let copied_timer = null;
  let ended = false;

  const agents_of = () => {
    const status = view?.workspace?.status;
    return status && status.live && status.agents ? status.agents : null;
  };

  // ---- the switch ----
  const toggle = el("input", { class: "switch", attrs: { type: "checkbox", role: "switch", id: "agents-switch" } });
  const switch_row = el("label", { class: "agents-switch-row", attrs: { for: "agents-switch" } },
    el("span", { class: "agents-switch-text" },
       el("span", { class: "agents-switch-title", text: "Run my agents here" }),
       el("span", { class: "agents-switch-sub", text: "Your agents take their tasks and chats here." })),
    toggle);

  // ---- the status line ----
  const line_mark = agents_working_mark(null);
  const line_text = el("span");
  const line = el("div", { class: "agents-line", data: { "agents-line": "" } }, line_mark, line_text);
  const line_slider = agents_slider("agents-line-slide", line);

  // ---- the tool list ----
  const loading = el("div", { class: "agents-loading" }, agents_spinner(), el("span", { text: "Looking for coding tools" }));
  const tool_list = el("div", { class: "agents-tools", data: { "agents-tools": "" } });
  const rows = new Map();

  // ---- the switch failure ----
  const failure = el("div", { class: "agents-failure" });
  const failure_slider = agents_slider("agents-failure-slide", failure);

  const node = el("section", { class: "agents card", data: { agents: "" } },
    switch_row, line_slider.node, tool_list, failure_slider.node);

  const shown_on = () => {
    if (state.wanted !== null) return state.wanted;
    const agents = agents_of();
    return agents !== null && agents.state !== "off";
  };

  // Drops wanted once the status agrees with it.
  const settle = () => {
    const agents = agents_of();
    if (state.wanted === null || agents === null) return;
    if ((agents.state !== "off") === state.wanted) state.wanted = null;
  };

  const flip = (on) => {
    const id = view?.workspace?.id;
    if (id === undefined || id === null) return;
    state.switch_failure = "";
    state.wanted = on;
    render();
    ctx.call(on ? "agents_on" : "agents_off", { workspace: id }).catch((err) => {
      // A late failure for a workspace no longer shown says nothing about this one.
      if (view?.workspace?.id !== id) return;
      state.wanted = null;
      state.switch_failure = agents_failure_text(err);
      render();
    });
  };
  toggle.addEventListener("change", () => flip(toggle.checked));

  const fetch_tools = async () => {
    if (state.fetching) return;
    state.fetching = true;
    state.last_fetch = Date.now();
    try {
      const list = await ctx.call("agents_tools", {});
      state.tools = Array.isArray(list) ? list : [];
    } catch {
      if (state.tools === null) state.tools = [];
    }
    state.fetching = false;
    state.last_fetch = Date.now();
    render();
  };

  const mark_linked = (brand, linked) => {
    if (state.tools) state.tools = state.tools.map((t) => (t.brand === brand ? { ...t, linked } : t));
  };

  const link = async (brand) => {
    state.linking = brand;
    state.progress = "Checking it is signed in";
    state.row_failures.delete(brand);
    render();
    try {
      await ctx.call("tool_link", { tool: brand });
      mark_linked(brand, true);
    } catch (err) {
      state.row_failures.set(brand, agents_failure_text(err));
    }
    state.linking = "";
    state.progress = "";
    render();
    fetch_tools();
  };

  const unlink = async (brand) => {
    state.row_failures.delete(brand);
    render();
    try {
      await ctx.call("tool_unlink", { tool: brand });
      mark_linked(brand, false);
    } catch (err) {
      state.row_failures.set(brand, String(err));
    }
    render();
    fetch_tools();
  };

  const copy = (brand, command) => {
    try {
      navigator.clipboard.writeText(command).catch(() => {});
    } catch {
      // no clipboard in this web view: nothing to do
    }
    state.copied = brand;
    clearTimeout(copied_timer);
    copied_timer = setTimeout(() => {
      state.copied = "";
      render();
    }, AGENTS_COPIED_MS);
    render();
  };

  const make_row = (brand) => {
    const name = el("div", { class: "tool-name" });
    const sub = el("div", { class: "tool-line", data: { "tool-line": "" } });
    const link_button = el("button", { class: "btn sm accent", attrs: { type: "button" }, data: { "tool-link": "" },
                                       on: { click: () => link(brand) } });
    const unlink_button = el("button", { class: "btn sm ghost muted", attrs: { type: "button" }, text: "Unlink",
                                         data: { "tool-unlink": "" }, on: { click: () => unlink(brand) } });
    const command = el("code", { class: "tool-command" });
    const copy_icon = agents_icon("copy", "M8 8h12v12H8z", "M16 8V4H4v12h4");
    const check_icon = agents_icon("check", "M5 12.5l4.5 4.5L19 7");
    const copy_button = el("button", { class: "btn icon-sm ghost", attrs: { type: "button" }, data: { "copy-signin": "" } },
                           copy_icon, check_icon);
    const signin = el("div", { class: "tool-signin", data: { "tool-signin": "" } }, command, copy_button);
    const row = {
      node: el("div", { class: "tool-row", data: { tool: brand } },
               el("div", { class: "tool-main" }, el("div", { class: "tool-text" }, name, sub), link_button, unlink_button),
               signin),
      name, sub, link_button, unlink_button, command, copy_button, copy_icon, check_icon, signin,
      signin_text: "",
    };
    copy_button.addEventListener("click", () => copy(brand, row.signin_text));
    return row;
  };

  const render_row = (row, tool) => {
    const brand = tool.brand;
    const linking_this = state.linking === brand;
    const busy = state.linking !== "";
    row.name.textContent = String(tool.name ?? "");
    const failed = state.row_failures.get(brand);
    row.sub.textContent = failed !== undefined ? failed : agents_tool_line(tool, state.linking, state.progress);
    row.sub.classList.toggle("failed", failed !== undefined);

    row.unlink_button.hidden = !tool.linked;
    row.unlink_button.disabled = busy;
    row.link_button.hidden = tool.linked || !tool.installed;
    row.link_button.disabled = busy;
    row.link_button.replaceChildren(...(linking_this ? [agents_spinner()] : []), "Link");
    if (linking_this) row.link_button.setAttribute("aria-busy", "true");
    else row.link_button.removeAttribute("aria-busy");

    const signin = typeof tool.signin === "string" ? tool.signin : "";
    row.signin.hidden = !(tool.signed_in === false && signin !== "" && !linking_this);
    row.signin_text = signin;
    row.command.textContent = signin;
    const copied = state.copied === brand;
    row.copy_button.setAttribute("aria-label", copied ? "Command copied" : "Copy the command");
    row.copy_button.setAttribute("title", copied ? "Command copied" : "Copy the command");
    row.copy_button.classList.toggle("copied", copied);
    row.copy_icon.style.display = copied ? "none" : "";
    row.check_icon.style.display = copied ? "" : "none";
  };

  const render_tools = () => {
    if (state.tools === null) {
      tool_list.hidden = false;
      tool_list.replaceChildren(loading);
      return;
    }
    tool_list.hidden = state.tools.length === 0;
    const seen = new Set();
    const nodes = [];
    for (const tool of state.tools) {
      const brand = String(tool?.brand ?? "");
      if (seen.has(brand)) continue;
      seen.add(brand);
      let row = rows.get(brand);
      if (!row) {
        row = make_row(brand);
        rows.set(brand, row);
      }
      render_row(row, tool);
      nodes.push(row.node);
    }
    for (const brand of [...rows.keys()]) if (!seen.has(brand)) rows.delete(brand);
    // replaceChildren keeps the same nodes when the order is unchanged, so focus stays put.
    const same = nodes.length === tool_list.children.length && nodes.every((n, i) => tool_list.children[i] === n);
    if (!same) tool_list.replaceChildren(...nodes);
  };

  function render() {
    if (view === null) return;
    settle();
    toggle.checked = shown_on();
    toggle.setAttribute("aria-checked", String(toggle.checked));

    const status = agents_status_line(Boolean(view.app?.paused), state.wanted, agents_of());
    if (status) {
      line_text.textContent = status.text;
      line.dataset.tone = status.tone;
      line_mark.hidden = !status.working;
    }
    line_slider.set(status !== null);

    render_tools();

    if (state.switch_failure) failure.textContent = state.switch_failure;
    failure_slider.set(state.switch_failure !== "");
  }

  const link_events = ctx.listen("agents://link", (payload) => {
    if (ended || !state.linking || !payload || payload.tool !== state.linking) return;
    state.progress = agents_stage_text(payload.stage, payload.detail);
    render();
  });
  const focus = ctx.on_focus(() => {
    if (ended || state.linking) return;
    if (Date.now() - state.last_fetch < AGENTS_FOCUS_GAP_MS) return;
    fetch_tools();
  });
  fetch_tools();

  return {
    node,
    update(next) {
      const id = next?.workspace?.id ?? null;
      if (view !== null && id !== workspace_id) {
        state.wanted = null;
        state.switch_failure = "";
      }
      workspace_id = id;
      view = next;
      render();
    },
    // The section goes: it stops hearing link progress and focus. A link still running ends unobserved.
    end() {
      if (ended) return;
      ended = true;
      clearTimeout(copied_timer);
      agents_end(link_events);
      agents_end(focus);
    },
  };
};
