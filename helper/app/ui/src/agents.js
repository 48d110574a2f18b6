// The Overview tab's agents section: the "Run my agents here" switch, the line that says what the
// agents do, and the coding tools of this computer with linking and unlinking. The section keeps
// its own nodes and changes them in place, so a refresh every second neither moves focus nor
// restarts a transition.

// A tool fetch on focus waits this long after the last one started or ended; the copied mark
// stays this long after a copy.
const AGENTS_FOCUS_GAP_MS = 1500;
const AGENTS_COPIED_MS = 1600;
// Artwork this section and the Jobs tab add to the shared icon table (24-unit grid, stroked).
Object.assign(UI_ICONS, {
  "brand-claude": { d: ["M12 3v18", "M3 12h18", "M5.6 5.6l12.8 12.8", "M18.4 5.6 5.6 18.4"] },
  "brand-codex": { d: ["M12 3l7.8 4.5v9L12 21l-7.8-4.5v-9z", "M9 10l-2 2 2 2", "M13 15h4"] },
  "brand-cursor": { d: ["M12 2.5l8.5 4.9v9.2L12 21.5l-8.5-4.9V7.4z", "M12 12l8.5-4.6", "M12 12v9.5", "M12 12 3.5 7.4"] },
  "brand-grok": { d: ["M4 20 20 4", "M9 4a8 8 0 0 1 11 11", "M15 20A8 8 0 0 1 4 9"] },
  "brand-antigravity": { d: ["M4 20c2-9 5-14 8-14s6 5 8 14", "M12 3v3"] },
  robot: { d: ["M6 9h12v10H6z", "M12 5v4", "M9.5 13.5h.01", "M14.5 13.5h.01", "M9.5 16.5h5", "M3.5 13v3", "M20.5 13v3"] },
  checklist: { d: ["M10 6h10", "M10 12h10", "M10 18h10", "m3.5 6 1.5 1.5 2.5-2.5", "m3.5 12 1.5 1.5 2.5-2.5",
                   "m3.5 18 1.5 1.5 2.5-2.5"] },
});

// A block that slides open and shut; while shut it keeps its last content so closing can animate.
const agents_slider = (cls, ...children) => {
  const inner = el("div", { class: "slide-inner" }, ...children);
  const node = el("div", { class: "agents-slide " + cls, attrs: { "aria-hidden": "true" } }, inner);
  return {
    node,
    inner,
    set(open) {
      node.classList.toggle("open", open);
      ui_attr(node, "aria-hidden", open ? null : "true");
    },
  };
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
  let attached = false;

  const agents_of = () => {
    const status = view?.workspace?.status;
    return status && status.live && status.agents ? status.agents : null;
  };

  // ---- the switch ----
  const toggle = el("button", { class: "switch", attrs: { type: "button", role: "switch", id: "agents-switch",
                                                          "aria-checked": "false" } });
  const switch_row = el("label", { class: "agents-switch-row", attrs: { for: "agents-switch" } },
    el("span", { class: "agents-switch-text" },
       el("span", { class: "agents-switch-title", text: "Run my agents here" }),
       el("span", { class: "agents-switch-sub", text: "Your agents take their tasks and chats here." })),
    toggle);

  // ---- the status line ----
  const line_mark = ui_working_mark("sm");
  const line_text = el("span");
  const line = el("div", { class: "agents-line", data: { "agents-line": "" } }, line_mark, line_text);
  const line_slider = agents_slider("agents-line-slide", line);

  // ---- the tool list ----
  const loading = el("div", { class: "agents-loading" }, ui_spinner(), el("span", { text: "Looking for coding tools" }));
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
      state.switch_failure = ui_failure_text(err);
      render();
    });
  };
  toggle.addEventListener("click", () => flip(!shown_on()));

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
      state.row_failures.set(brand, ui_failure_text(err));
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
      state.row_failures.set(brand, ui_failure_text(err));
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
    const link_button = ui_button("Link", { variant: "ghost", size: "h6", cls: "btn-accent", data: { "tool-link": "" },
                                            on: { click: () => link(brand) } });
    const unlink_button = ui_button("Unlink", { variant: "ghost", size: "h6", cls: "muted", data: { "tool-unlink": "" },
                                                on: { click: () => unlink(brand) } });
    const command = el("code", { class: "tool-command mono" });
    const copy_icon = ui_icon("copy");
    const check_icon = ui_icon("check", "copied-check");
    const copy_button = el("button", { class: "btn btn-ghost btn-icon6", attrs: { type: "button" }, data: { "copy-signin": "" } },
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
    ui_text(row.name, tool.name);
    const failed = state.row_failures.get(brand);
    ui_text(row.sub, failed !== undefined ? failed : agents_tool_line(tool, state.linking, state.progress));
    row.sub.classList.toggle("failed", failed !== undefined);

    ui_hidden(row.unlink_button, !tool.linked);
    ui_attr(row.unlink_button, "disabled", busy);
    ui_hidden(row.link_button, tool.linked || !tool.installed);
    ui_attr(row.link_button, "disabled", busy);
    ui_set_busy(row.link_button, linking_this);

    const signin = typeof tool.signin === "string" ? tool.signin : "";
    ui_hidden(row.signin, !(tool.signed_in === false && signin !== "" && !linking_this));
    row.signin_text = signin;
    ui_text(row.command, signin);
    const copied = state.copied === brand;
    ui_attr(row.copy_button, "aria-label", copied ? "Command copied" : "Copy the command");
    ui_attr(row.copy_button, "title", copied ? "Command copied" : "Copy the command");
    row.copy_button.classList.toggle("copied", copied);
    if (row.copy_icon.style.display !== (copied ? "none" : "")) row.copy_icon.style.display = copied ? "none" : "";
    if (row.check_icon.style.display !== (copied ? "" : "none")) row.check_icon.style.display = copied ? "" : "none";
  };

  const render_tools = () => {
    if (state.tools === null) {
      ui_hidden(tool_list, false);
      if (tool_list.children.length !== 1 || tool_list.firstChild !== loading) tool_list.replaceChildren(loading);
      return;
    }
    ui_hidden(tool_list, state.tools.length === 0);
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
    ui_attr(toggle, "aria-checked", String(shown_on()));

    const status = agents_status_line(Boolean(view.app?.paused), state.wanted, agents_of());
    if (status) {
      ui_text(line_text, status.text);
      ui_attr(line, "data-tone", status.tone);
    }
    // The mark animates for as long as it is on the page, even in a shut slider.
    ui_hidden(line_mark, !status?.working);
    line_slider.set(status !== null);

    render_tools();

    if (state.switch_failure) ui_text(failure, state.switch_failure);
    failure_slider.set(state.switch_failure !== "");
  }

  // The frame drops a screen for good when it shows another and tells its parts nothing: a
  // section that was on the page and is no longer ends itself at its next event.
  const gone = () => {
    if (!ended && attached && !node.isConnected) section.end();
    return ended;
  };
  const link_events = ctx.listen("agents://link", (payload) => {
    if (gone() || !state.linking || !payload || payload.tool !== state.linking) return;
    state.progress = agents_stage_text(payload.stage, payload.detail);
    render();
  });
  const focus = ctx.on_focus(() => {
    if (gone() || state.linking) return;
    if (Date.now() - state.last_fetch < AGENTS_FOCUS_GAP_MS) return;
    fetch_tools();
  });
  fetch_tools();

  const section = {
    node,
    update(next) {
      const id = next?.workspace?.id ?? null;
      if (view !== null && id !== workspace_id) {
        state.wanted = null;
        state.switch_failure = "";
      }
      workspace_id = id;
      view = next;
      attached = attached || node.isConnected;
      render();
    },
    // The section goes: it stops hearing link progress and focus. A link still running ends unobserved.
    end() {
      if (ended) return;
      ended = true;
      clearTimeout(copied_timer);
      link_events.end();
      focus.end();
    },
  };
  return section;
};
