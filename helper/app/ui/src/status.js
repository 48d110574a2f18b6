// The status screen: one paired workspace at a time, with its header (name and state), the
// workspace picker, the three tabs, the failure line and the footer. Every node is built once;
// each refresh only changes texts, attributes and visibility, so a field being typed in keeps its
// focus, selection and text.

const STATUS_CLOCK_MS = 30000;

// The status screen's icons join the shared set; artwork on the same 24-unit grid.
Object.assign(UI_ICONS, {
  apple: { d: ["M16 3c-1.5.2-3 1.3-3.4 3 1.6.1 3-1 3.4-3z",
               "M12 7.5c-1.3 0-2.2-.8-3.6-.8C6 6.7 4 8.7 4 12c0 4 2.8 9 5 9 1.2 0 1.8-.7 3-.7s1.8.7 3 .7c1.6 0 3.3-2.7 4-5-1.8-.8-2.8-2.3-2.8-4.2 0-1.6.8-3 2.1-3.8-.9-1.3-2.3-2-3.7-2-1.4 0-2.3.8-3.6.8z"] },
  windows: { d: ["M3 5l8-1v7.5H3z", "M13 3.8l8-1.1v8.8h-8z", "M3 12.5h8V20l-8-1z", "M13 12.5h8v8.8l-8-1.1z"] },
  penguin: { d: ["M12 2.5c-2.5 0-4 2-4 4.5v3c-1.8 2-3 4.4-3 6.6 0 2.3 1.4 4.9 7 4.9s7-2.6 7-4.9c0-2.2-1.2-4.6-3-6.6V7c0-2.5-1.5-4.5-4-4.5z",
                 "M10 7.5h.01", "M14 7.5h.01", "M10.8 10l1.2.9 1.2-.9"] },
  monitor: { d: ["M3 4h18v12H3z", "M8 20h8", "M12 16v4"] },
  pencil: { d: ["M4 20h4L19 9l-4-4L4 16z", "M13.5 6.5l4 4"] },
  "up-down": { d: ["M8 9l4-4 4 4", "M8 15l4 4 4-4"] },
  plus: { d: ["M12 5v14", "M5 12h14"] },
  gauge: { d: ["M12 14l4-4", "M3.5 18a9.5 9.5 0 1 1 17 0"] },
  squares: { d: ["M4 4h7v7H4z", "M13 4h7v7h-7z", "M4 13h7v7H4z", "M13 13h7v7h-7z"] },
  checklist: { d: ["M4 6l1.5 1.5L8 5", "M4 12l1.5 1.5L8 11", "M4 18l1.5 1.5L8 17", "M11 6h9", "M11 12h9", "M11 18h9"] },
  "rotate-cw": { d: ["M20 12a8 8 0 1 1-2.4-5.7", "M20 4v5h-5"] },
  cross: { d: ["M6 6l12 12", "M18 6L6 18"] },
  "folder-open": { d: ["M3 7a2 2 0 0 1 2-2h4l2 2h7a2 2 0 0 1 2 2v1", "M3 7v11a1 1 0 0 0 1 1h14l3-8H7l-3 8"] },
  "app-window": { d: ["M4 5h16v14H4z", "M4 9h16", "M7 7h.01", "M9.5 7h.01"] },
});

// ---- small in-place setters: each touches the DOM only when the value differs ----

const status_text = (node, text) => {
  const value = String(text ?? "");
  if (node.textContent !== value) node.textContent = value;
};

const status_hide = (node, hidden) => {
  if (node.hidden !== Boolean(hidden)) node.hidden = Boolean(hidden);
};

const status_attr = (node, name, value) => {
  if (value === null || value === undefined || value === false) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
    return;
  }
  const text = value === true ? "" : String(value);
  if (node.getAttribute(name) !== text) node.setAttribute(name, text);
};

const status_disable = (node, disabled) => {
  if (node.disabled !== Boolean(disabled)) node.disabled = Boolean(disabled);
};

// A shared-look button with an optional icon that the spinner stands in for while busy.
const status_button = (label, { variant = "ghost", size = "h7", cls = "", icon = null, data = {}, attrs = {},
                                on_click = null } = {}) => {
  const node = ui_button(label, { variant, size, cls, data, attrs, on: on_click ? { click: on_click } : {} });
  const mark = icon ? ui_icon(icon) : null;
  if (mark) node.prepend(mark);
  let was_busy = false;
  return {
    node,
    set(busy, disabled) {
      if (Boolean(busy) !== was_busy) {
        was_busy = Boolean(busy);
        ui_set_busy(node, was_busy);
        if (mark) status_hide(mark, was_busy);
      }
      status_disable(node, disabled);
    },
  };
};

// A switch showing a value it is given; the caller decides what a click does.
const status_switch = (label) => {
  const node = el("button", { class: "switch", attrs: { type: "button", role: "switch", "aria-checked": "false",
                                                         "aria-label": label } });
  return { node, set(on) { status_attr(node, "aria-checked", on ? "true" : "false"); } };
};

// A notice that shows while it has a text.
const status_notice = (data) => {
  const node = ui_notice("", data);
  const text = node.querySelector(".notice-text");
  node.hidden = true;
  return { node, set(value) { status_text(text, value); status_hide(node, !value); } };
};

// Keeps a container's children in the order of `items`, one node per key: rows that stay are
// reused and updated, new ones made, gone ones removed. Children are only moved when the order
// really changes, so a focused row keeps its focus.
const status_sync_list = (container, rows, items, key_of, make, update) => {
  const seen = new Map();
  const wanted = [];
  for (const item of items) {
    let key = key_of(item);
    while (seen.has(key)) key += "\u0000";
    let row = rows.get(key);
    if (row === undefined) {
      row = make(item);
      rows.set(key, row);
    }
    update(row, item);
    seen.set(key, row);
    wanted.push(row.node);
  }
  for (const key of [...rows.keys()]) if (!seen.has(key)) rows.delete(key);
  const now = container.children;
  let same = now.length === wanted.length;
  for (let i = 0; same && i < wanted.length; i++) same = now[i] === wanted[i];
  if (!same) container.replaceChildren(...wanted);
};

// ---- what the screen derives from the app state ----

// The address's host with its port; a text that is no address stays as written.
const status_host = (address) => ui_host(address) ?? (typeof address === "string" ? address : "");

const status_state = (app, workspace) => {
  const status = (workspace && workspace.status) || {};
  const by_service = Boolean(workspace && workspace.mode === "shared" && app && app.service === true);
  if (app && app.paused === true && !by_service) return { word: "Paused", tone: "idle", note: "" };
  if (status.state === "removed") {
    return { word: "Removed", tone: "removed", note: status.message || "The workspace removed this computer." };
  }
  if (status.live === true) {
    if (status.state === "offline") {
      return { word: "Offline", tone: "offline",
               note: `Cannot reach ${status_host(workspace.workspace)}. It keeps trying.` };
    }
    if (status.state === "starting") return { word: "Starting", tone: "idle", note: "" };
    return { word: "Online", tone: "online", note: "" };
  }
  return {
    word: "Not running", tone: "idle",
    note: by_service
      ? "The background service is not answering. Restart the computer, or remove and set up the service again."
      : "The helper is not running. Quit and open Vesparol Helper again.",
  };
};

const status_display_name = (workspace) =>
  (workspace && (workspace.name || (workspace.status && workspace.status.name))) || "This computer";

// The label of the Jobs tab's dot, empty when nothing runs for the workspace.
const status_jobs_dot = (workspace, sessions) => {
  if (!workspace) return "";
  const mine = (Array.isArray(sessions) ? sessions : []).filter((s) => s && s.workspace_id === workspace.id);
  if (mine.some((s) => s.busy === true)) return "Agents are working";
  const jobs = (workspace.status && Array.isArray(workspace.status.jobs)) ? workspace.status.jobs : [];
  return jobs.some((j) => j && j.status === "running") ? "A job is running" : "";
};

// How long ago `time` was (an ISO text, or milliseconds since the epoch) seen from `now` (seconds).
const status_ago = (now, time) => {
  const at = (typeof time === "string" ? Date.parse(time) : Number(time)) / 1000;
  if (!Number.isFinite(at)) return "";
  const seconds = Math.max(0, Math.floor(now - at));
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
};

const status_platform_icon = () => {
  const platform = String(navigator.platform || "").toLowerCase();
  if (platform.includes("mac")) return "apple";
  if (platform.includes("win")) return "windows";
  if (platform.includes("linux")) return "penguin";
  return "monitor";
};

const STATUS_TABS = [
  { value: "overview", label: "Overview", icon: "gauge" },
  { value: "apps", label: "Apps", icon: "squares" },
  { value: "jobs", label: "Jobs", icon: "checklist" },
];

// ---- the screen ----

const make_status_screen = (frame) => {
  let view = { app: null, sessions: [], workspace: null };
  let running = "";
  let failure = "";
  let confirming = false;
  let tab = "overview";
  let editing = false;
  let draft = "";
  let renaming = false;
  let rename_failure = "";
  let now = Math.floor(Date.now() / 1000);
  let shown_id = null;
  let menu_open = false;
  let clock = null;

  const render = () => update_nodes();

  // Runs one action at a time: `fn` is the command's promise maker. Resolves true when it
  // went through, false when it failed or another action was running.
  const run = async (key, fn) => {
    if (running) return false;
    running = key;
    failure = "";
    render();
    let ok = true;
    try {
      await fn();
    } catch (e) {
      ok = false;
      failure = ui_failure_text(e);
    }
    try {
      await frame.reload();
    } catch {
      // the refresh shows nothing of its own failures
    }
    running = "";
    confirming = false;
    render();
    return ok;
  };

  const ctx = {
    ...frame,
    run,
    ago: (time) => status_ago(now, time),
    running: () => running,
    fail: (text) => { failure = text ? String(text) : ""; render(); },
  };

  // Header: platform badge, name (button or field), the line under it, the state word.
  const name_text = el("span", { class: "name-text" });
  const hint_shared = ui_icon("open-external", "hint");
  const hint_own = ui_icon("pencil", "hint");
  const name_hint = el("span", { class: "name-hint" }, hint_shared, hint_own);
  const name_button = el("button", {
    class: "name", attrs: { type: "button" }, data: { name: "" },
    on: { click: () => start_editing() },
  }, name_text, name_hint);
  const name_input = el("input", {
    class: "field name-input",
    attrs: { type: "text", maxlength: 120, "aria-label": "Computer name", spellcheck: "false" },
    data: { "name-input": "" },
    on: {
      input: () => { draft = name_input.value; },
      keydown: (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          commit_rename();
        } else if (e.key === "Escape") {
          e.preventDefault();
          editing = false;
          rename_failure = "";
          render();
        }
      },
      blur: () => commit_rename(),
    },
  });
  name_input.hidden = true;

  const line_renaming = el("span", { class: "muted", text: "Renaming…" });
  const line_failure = el("span", { class: "destructive" });
  const picker_text = el("span", { class: "picker-text" });
  const picker = el("button", {
    class: "picker", attrs: { type: "button", "aria-label": "Workspaces", "aria-haspopup": "menu",
                              "aria-expanded": "false" },
    data: { "workspace-picker": "" },
    on: { click: () => { menu_open = !menu_open; render(); } },
  }, picker_text, ui_icon("up-down", "caret"));
  const name_line = el("div", { class: "name-line", data: { "name-line": "" } },
    line_renaming, line_failure, picker);

  const menu_list = el("div", { class: "menu-list" });
  const menu_rows = new Map();
  const menu = el("div", { class: "menu", attrs: { role: "menu" } },
    menu_list,
    el("div", { class: "menu-separator", attrs: { role: "separator" } }),
    el("button", {
      class: "menu-item add", attrs: { type: "button", role: "menuitem" }, data: { "add-workspace": "" },
      on: { click: () => { menu_open = false; render(); frame.add(); } },
    }, ui_icon("plus"), el("span", { text: "Add a workspace" })));
  menu.hidden = true;

  const state_dot = el("span", { class: "dot" });
  const state_text = el("span");
  const state_word = el("div", { class: "state-word", data: { "state-word": "" } }, state_dot, state_text);

  const header = el("header", { class: "status-header" },
    el("div", { class: "badge" }, ui_icon(status_platform_icon())),
    el("div", { class: "who" }, name_button, name_input, name_line, menu),
    state_word);

  // Tabs and their bodies, all built now and kept.
  const jobs_dot = el("span", { class: "jobs-dot", attrs: { role: "status" }, data: { "jobs-dot": "" } });
  jobs_dot.hidden = true;
  const triggers = STATUS_TABS.map((t) => el("button", {
    class: "tab", attrs: { type: "button", role: "tab" }, data: { tab: t.value },
    on: { click: () => choose_tab(t.value) },
  }, ui_icon(t.icon), el("span", { text: t.label }), t.value === "jobs" ? jobs_dot : null));
  const tab_bar = el("div", { class: "tabs", attrs: { role: "tablist" } }, triggers);

  const overview = make_overview_tab(ctx);
  const apps = make_apps_tab(ctx);
  const jobs = make_jobs_tab(ctx);
  const bodies = { overview: overview.node, apps: apps.node, jobs: jobs.node };
  const tab_bodies = STATUS_TABS.map((t) =>
    el("div", { class: "tab-body", attrs: { role: "tabpanel" }, data: { "tab-body": t.value } }, bodies[t.value]));

  const note = status_notice({ note: "" });
  const failure_line = el("p", { class: "failure-line", attrs: { role: "alert" }, data: { failure: "" } });
  failure_line.hidden = true;
  const body = el("div", { class: "status-body scroll-area" }, note.node, tab_bodies, failure_line);

  // Footer: normally unpair, log and open; while confirming, the question with keep and unpair.
  const unpair_open = status_button("Unpair", { cls: "muted", data: { "unpair-open": "" },
                                      on_click: () => { confirming = true; render(); } });
  const log_button = status_button("Log", { cls: "muted", data: { log: "" },
                                     on_click: () => { frame.call("reveal", { what: "log" }).catch(() => {}); } });
  const open_button = status_button("Open in Vesparol", { variant: "default", icon: "open-external", data: { "open-workspace": "" },
    on_click: () => {
      if (view.workspace) frame.call("open_page", { page: "workspace", workspace: view.workspace.id }).catch(() => {});
    },
  });
  const footer_normal = el("div", { class: "footer-row" }, unpair_open.node, log_button.node,
    el("span", { class: "grow" }), open_button.node);
  const confirm_text = el("span", { class: "confirm-text" });
  const keep_button = status_button("Keep", { variant: "ghost", data: { keep: "" },
                                      on_click: () => { confirming = false; render(); } });
  const unpair_button = status_button("Unpair", { variant: "destructive", data: { "unpair-confirm": "" },
    on_click: () => {
      const id = view.workspace && view.workspace.id;
      if (id) run("unpair", () => frame.call("unpair", { workspace: id }));
    },
  });
  const footer_confirm = el("div", { class: "footer-row" }, confirm_text, keep_button.node, unpair_button.node);
  const footer = el("footer", { class: "status-footer" }, footer_normal, footer_confirm);

  const node = el("section", {
    class: "screen status-screen", data: { status: "" },
    on: {
      // A click anywhere outside the open menu and its trigger closes the menu.
      click: (e) => {
        if (menu_open && !menu.contains(e.target) && !picker.contains(e.target)) {
          menu_open = false;
          render();
        }
      },
      keydown: (e) => {
        if (menu_open && e.key === "Escape") {
          menu_open = false;
          render();
        }
      },
    },
  }, header, tab_bar, body, footer);

  const start_editing = () => {
    const workspace = view.workspace;
    if (!workspace) return;
    if (workspace.mode === "shared") {
      frame.call("open_page", { page: "helper", workspace: workspace.id }).catch(() => {});
      return;
    }
    editing = true;
    draft = status_display_name(workspace);
    rename_failure = "";
    name_input.value = draft;
    render();
    name_input.focus();
    name_input.select();
  };

  const commit_rename = async () => {
    if (!editing || renaming) return;
    const workspace = view.workspace;
    const name = draft.trim();
    if (!workspace || !name || name === status_display_name(workspace)) {
      editing = false;
      render();
      return;
    }
    renaming = true;
    render();
    try {
      await frame.call("helper_rename", { workspace: workspace.id, name });
      await frame.reload();
      editing = false;
    } catch (e) {
      rename_failure = ui_failure_text(e);
    }
    renaming = false;
    render();
    if (editing) name_input.focus();
  };

  const choose_tab = (value) => {
    if (tab === value) return;
    tab = value;
    body.scrollTop = 0;
    render();
  };

  // The clock ticks while the screen is in the document; a screen taken out stops it, and one
  // put back starts it again on its next update.
  const keep_clock = () => {
    if (clock !== null) return;
    clock = setInterval(() => {
      if (!node.isConnected) {
        clearInterval(clock);
        clock = null;
        return;
      }
      now = Math.floor(Date.now() / 1000);
      render();
    }, STATUS_CLOCK_MS);
  };

  const update_menu = (app, workspace) => {
    const list = (app && Array.isArray(app.workspaces)) ? app.workspaces : [];
    status_sync_list(menu_list, menu_rows, list, (w) => String(w.id), (w) => {
      const dot = el("span", { class: "dot" });
      const host = el("span", { class: "menu-host" });
      const sub = el("span", { class: "menu-sub" });
      const tick = ui_icon("check", "tick");
      const row = el("button", {
        class: "menu-item", attrs: { type: "button", role: "menuitemradio" },
        on: { click: () => { menu_open = false; render(); frame.pick(row.getAttribute("data-workspace")); } },
      }, dot, el("span", { class: "menu-texts" }, host, sub), tick);
      return { node: row, dot, host, sub, tick };
    }, (row, w) => {
      const state = status_state(app, w);
      const who = w.mode === "shared" ? "The workspace" : "Just me";
      const chosen = Boolean(workspace && workspace.id === w.id);
      status_attr(row.node, "data-workspace", w.id);
      status_attr(row.dot, "data-tone", state.tone);
      status_text(row.host, status_host(w.workspace));
      status_text(row.sub, `${w.name || "This computer"} · ${who} · ${state.word}`);
      status_attr(row.node, "aria-checked", chosen ? "true" : "false");
      status_attr(row.tick, "visibility", chosen ? "visible" : "hidden");
    });
  };

  const update_nodes = () => {
    const { app, workspace, sessions } = view;
    const state = status_state(app, workspace);
    const shared = Boolean(workspace && workspace.mode === "shared");
    const host = status_host(workspace ? workspace.workspace : "");

    status_attr(node, "data-status", state.word);

    status_text(name_text, status_display_name(workspace));
    status_attr(hint_shared, "display", shared ? null : "none");
    status_attr(hint_own, "display", shared ? "none" : null);
    status_attr(name_button, "aria-label", shared ? "Rename it in Vesparol" : "Rename this computer");
    status_attr(name_button, "title", shared ? "Rename it in Vesparol" : "Rename this computer");
    status_hide(name_button, editing);
    status_hide(name_input, !editing);
    status_disable(name_input, renaming);

    status_hide(line_renaming, !renaming);
    status_text(line_failure, rename_failure);
    status_hide(line_failure, renaming || !rename_failure);
    status_hide(picker, renaming || Boolean(rename_failure));
    status_text(picker_text, `${host} · ${shared ? "The workspace" : "Just me"}`);
    status_attr(picker, "aria-expanded", menu_open ? "true" : "false");
    status_hide(menu, !menu_open);
    update_menu(app, workspace);

    status_attr(state_dot, "data-tone", state.tone);
    status_text(state_text, state.word);

    const dot = status_jobs_dot(workspace, sessions);
    status_hide(jobs_dot, !dot);
    status_attr(jobs_dot, "aria-label", dot || null);
    status_attr(jobs_dot, "title", dot || null);
    for (const trigger of triggers) {
      const active = trigger.dataset.tab === tab;
      status_attr(trigger, "aria-selected", active ? "true" : "false");
      status_attr(trigger, "data-active", active);
    }
    for (const b of tab_bodies) status_hide(b, b.dataset.tabBody !== tab);

    note.set(state.note);
    overview.update(view);
    apps.update(view);
    jobs.update(view);

    const bottom = failure || (app && app.movable) || "";
    status_text(failure_line, bottom);
    status_hide(failure_line, !bottom);

    status_hide(footer_normal, confirming);
    status_hide(footer_confirm, !confirming);
    status_text(confirm_text, `Take this computer off ${host}?`);
    status_attr(confirm_text, "title", `Take this computer off ${host}?`);
    unpair_button.set(running === "unpair", Boolean(running));
  };

  const update = (next) => {
    view = { ...next, sessions: Array.isArray(next.sessions) ? next.sessions : [] };
    const id = view.workspace ? view.workspace.id : null;
    if (id !== shown_id) {
      if (shown_id !== null) {
        confirming = false;
        editing = false;
        rename_failure = "";
        failure = "";
        menu_open = false;
      }
      shown_id = id;
      apps.reset(view);
    }
    now = Math.floor(Date.now() / 1000);
    keep_clock();
    render();
  };

  return { node, update };
};
