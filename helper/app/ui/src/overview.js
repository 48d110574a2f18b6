// The Overview tab: the update notice, the agents section of a personal workspace, the card of
// computer-wide switches and the version block. It keeps no state: the switches show what the
// app state says, so a click shows only once the refresh after its command brings the new value.

// "0.2.27 (d169d76)" is version "0.2.27" and build "d169d76"; any other form is all version.
const overview_version_split = (value) => {
  const text = typeof value === "string" ? value : "";
  const m = /^(\S+) +\(([^()]+)\)$/.exec(text);
  return m ? { version: m[1], build: m[2] } : { version: text, build: "" };
};

// A row of the card: a title, a line under it and a control on the right.
const overview_row = (title, control, data) => {
  const line = el("span", { class: "row-line" });
  const node = el("div", { class: "card-row", data },
    el("div", { class: "row-texts" }, el("span", { class: "row-title", text: title }), line), control);
  return { node, line };
};

const make_overview_tab = (ctx) => {
  const blocked = status_notice({ "update-blocked": "" });

  const agents = make_agents_section(ctx);
  const agents_slot = el("div", { class: "agents-slot" }, agents.node);

  // Shared workspace handled by the background service.
  const remove_button = status_button("Remove", { data: { "service-remove": "" },
    on_click: () => ctx.run("service", () => ctx.call("remove_service", {})) });
  const service_row = overview_row("Background service", remove_button.node, { "service-row": "" });
  status_text(service_row.line, "Runs with nobody signed in.");

  // Taking jobs: the whole line toggles the switch.
  let app = null;
  const pause_switch = status_switch("Taking jobs");
  const taking = overview_row("Taking jobs", pause_switch.node, { taking: "" });
  taking.node.classList.add("toggle-row");
  taking.node.addEventListener("click", () => {
    if (app) ctx.run("pause", () => ctx.call("set_paused", { paused: app.paused !== true }));
  });

  const setup_button = status_button("Set up", { data: { "service-setup": "" },
    on_click: () => ctx.run("service", () => ctx.call("install_service", {})) });
  const setup_row = overview_row("Background service", setup_button.node, { "service-row": "" });
  status_text(setup_row.line, "To take jobs with nobody signed in.");

  const login_switch = status_switch("Start at login");
  const login = overview_row("Start at login", login_switch.node, { autostart: "" });
  status_text(login.line, "Open Vesparol Helper in the tray when you sign in.");
  login.node.classList.add("toggle-row");
  login.node.addEventListener("click", () => {
    if (app) ctx.run("autostart", () => ctx.call("set_autostart", { on: app.autostart !== true }));
  });

  const card = el("div", { class: "card" }, service_row.node, taking.node, setup_row.node, login.node);

  // Version block: the version, the build, at most one update line and at most one button.
  const version_line = el("div", { data: { "version-line": "" } });
  const build_line = el("div", { class: "selectable", data: { build: "" } });
  const lines = {
    failed: el("div", { class: "destructive", data: { "update-failed": "" } }),
    checking: el("div", { data: { "update-checking": "" }, text: "Checking for updates…" }),
    held: el("div", { data: { "update-held": "" },
      text: "Something is still running here. It starts by itself once that ends and this window is closed." }),
    ready: el("div", { data: { "update-ready": "" } }),
    checked: el("div", { data: { "update-checked": "" } }),
  };
  const restart_button = status_button("Restart now", { data: { "update-restart": "" },
    on_click: () => ctx.run("restart", () => ctx.call("update_restart", {})) });
  const check_button = status_button("Check for updates", { icon: "rotate-cw", data: { "update-check": "" },
    on_click: () => ctx.run("check", () => ctx.call("update_check", {})) });
  const version_block = el("div", { class: "version", data: { version: "" } },
    el("div", { class: "version-texts" }, version_line, build_line, Object.values(lines)),
    restart_button.node, check_button.node);

  const node = el("div", { class: "overview" }, blocked.node, agents_slot, card, version_block);

  const update = (view) => {
    app = view.app || {};
    const workspace = view.workspace || {};
    const update_state = app.update || {};
    const running = ctx.running();
    const shared = workspace.mode === "shared";
    const by_service = shared && app.service === true;
    const paused = app.paused === true;
    const several = Array.isArray(app.workspaces) && app.workspaces.length > 1;

    const b = update_state.blocked;
    blocked.set(b ? `Version ${b.version ?? ""} is out, but this account cannot change the app in ${b.folder ?? ""}. `
      + "An admin has to install it." : "");

    status_hide(agents_slot, shared);
    if (!shared) agents.update(view);

    status_hide(service_row.node, !by_service);
    remove_button.set(running === "service", Boolean(running));
    status_hide(taking.node, by_service);
    pause_switch.set(!paused);
    status_text(taking.line, paused
      ? (shared ? "Paused: jobs wait in Vesparol." : "Paused: jobs and your agents wait in Vesparol.")
      : (several ? "For every workspace, while this app runs." : "While this app runs."));
    status_hide(setup_row.node, by_service || !shared);
    setup_button.set(running === "service", Boolean(running) || Boolean(app.movable));
    login_switch.set(app.autostart === true);

    const split = overview_version_split(app.version);
    status_text(version_line, `Vesparol Helper ${split.version}`);
    status_text(build_line, split.build ? `Build ${split.build}` : "");
    status_hide(build_line, !split.build);

    const ready = typeof update_state.ready === "string" ? update_state.ready : "";
    const failed = typeof update_state.failed === "string" ? update_state.failed : "";
    const checked = Number(update_state.checked);
    let which = "";
    if (failed) which = "failed";
    else if (update_state.checking === true) which = "checking";
    else if (update_state.held === true) which = "held";
    else if (ready) which = "ready";
    else if (update_state.can_check === true && update_state.checked != null && checked !== 0 && !b) which = "checked";
    status_text(lines.failed, failed);
    status_text(lines.ready,
      `Version ${ready} is ready. It also starts by itself once this window is closed and nothing is running.`);
    status_text(lines.checked, `The newest version your workspaces offer. Checked ${ctx.ago(checked * 1000)}.`);
    for (const [key, line] of Object.entries(lines)) status_hide(line, key !== which);

    status_hide(restart_button.node, !ready);
    restart_button.set(running === "restart", Boolean(running));
    status_hide(check_button.node, Boolean(ready) || update_state.can_check !== true);
    check_button.set(update_state.checking === true, update_state.checking === true);
  };

  return { node, update };
};
