// After a pairing for the whole workspace: the offer to run as a background service.
const make_service_screen = (frame) => {
  let app = {};
  let installing = false;
  let failure = "";

  const subtitle = el("p", { class: "screen-subtitle" });
  const notice_slot = el("div");
  const install = ui_button("Set up the background service", { size: "h9", cls: "btn-wide",
    on: { click: () => run_install() } });
  const later = ui_button("Not now", { variant: "ghost", size: "h8", cls: "btn-wide", on: { click: () => frame.later() } });
  const node = el("section", { class: "screen service" },
    el("div", { class: "screen-body scroll-area" },
      el("span", { class: "badge-round" }, ui_icon("shield-check")),
      el("h1", { class: "screen-title", text: "One last step" }), subtitle,
      el("div", { class: "card" },
        el("p", { text: "Your computer asks for its admin password once, to set the service up." }),
        el("p", { text: "It runs as your account and only does what the workspace's admins allow for each action." })),
      notice_slot),
    el("footer", { class: "screen-footer" }, install, later));

  const draw = () => {
    const text = app.movable ? String(app.movable) : failure;
    const shown = notice_slot.firstChild;
    if (!text) notice_slot.replaceChildren();
    else if (!shown) notice_slot.replaceChildren(ui_notice(text, { "service-error": "" }));
    else shown.querySelector(".notice-text").textContent = text;
    install.disabled = installing || Boolean(app.movable);
    ui_set_busy(install, installing);
  };

  const run_install = async () => {
    if (installing || app.movable) return;
    installing = true;
    failure = "";
    draw();
    try {
      await frame.call("install_service");
    } catch (e) {
      failure = ui_failure_text(e);
    }
    await frame.reload().catch(() => {});
    installing = false;
    draw();
  };

  return {
    node,
    update(view) {
      app = view.app || {};
      const workspace = view.service_workspace;
      const name = (workspace && workspace.name) || "This computer";
      subtitle.textContent = `${name} is paired for the workspace. To take jobs with nobody signed in, and after a restart, it runs as a background service.`;
      draw();
    },
  };
};
