// The form that pairs this computer with a workspace, or with one more. It fills itself from
// the application's state until the person types; from then on the fields are theirs.
const SETUP_MODES = [
  { mode: "personal", title: "Just me",
    hint: "My own computer. My agents work here with the coding tools on it, and my tasks open files and launch apps." },
  { mode: "shared", title: "The workspace",
    hint: "A render node or server that takes the team's jobs with nobody signed in. It runs no agents, and a workspace admin approves it." },
];

const setup_choice = ({ mode, title, hint }, choose) =>
  el("button", { class: "choice", attrs: { type: "button", "aria-pressed": "false" }, data: { mode },
    on: { click: () => choose(mode) } },
  el("span", { class: "choice-mark" }),
  el("span", {}, el("span", { class: "choice-title", text: title }), el("span", { class: "choice-hint", text: hint })));

const make_setup_screen = (frame) => {
  const form = { mode: "personal", server_open: false, touched: false, submitting: false };
  let view = null;

  const address = el("input", { class: "field", attrs: { id: "workspace", type: "text",
    placeholder: "https://vesparol.example.com", autocomplete: "off", autocapitalize: "off",
    autocorrect: "off", spellcheck: "false" } });
  const computer = el("input", { class: "field", attrs: { id: "computer", type: "text",
    autocomplete: "off", spellcheck: "false" } });
  const title = el("h1", { class: "screen-title" });
  const subtitle = el("p", { class: "screen-subtitle" });
  const failure = el("div");
  const source = el("p", { class: "field-hint", text: "From the Vesparol app on this computer.",
    data: { "address-source": "desktop" } });
  const choose = (mode) => {
    form.mode = mode;
    draw();
  };
  const [personal, shared] = SETUP_MODES.map((m) => setup_choice(m, choose));
  const shared_slot = el("div", { class: "server-choice" }, shared);
  const toggle = el("button", { class: "server-toggle", attrs: { type: "button", "aria-expanded": "false" },
    data: { "server-toggle": "" }, on: { click: () => {
      form.server_open = !form.server_open;
      if (!form.server_open) form.mode = "personal";
      draw();
    } } }, ui_icon("caret-right"), el("span", { text: "For a server" }));
  const pair = ui_button("Pair", { size: "h9", cls: "btn-wide", attrs: { type: "submit" },
    on: { click: () => submit() } });
  const cancel = ui_button("Cancel", { variant: "ghost", size: "h8", cls: "btn-wide", on: { click: () => frame.cancel() } });
  const note = el("p", { class: "screen-note", text: "You confirm a code in Vesparol next. Nothing is shared until you do." });
  const footer_end = el("div");

  for (const field of [address, computer]) {
    field.addEventListener("input", () => {
      form.touched = true;
      draw();
    });
    field.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      submit();
    });
  }

  const node = el("section", { class: "screen setup" },
    el("div", { class: "screen-body scroll-area" },
      ui_logo("logo-lg"), title, subtitle, failure,
      el("label", { class: "field-label", text: "Workspace address", attrs: { for: "workspace" } }), address, source,
      el("label", { class: "field-label", text: "Computer name", attrs: { for: "computer" } }), computer,
      el("p", { class: "field-label", text: "Who is it for?" }), personal, toggle, shared_slot),
    el("footer", { class: "screen-footer" }, pair, footer_end));

  const app = () => (view && view.app) || {};
  const failed_pairing = () => {
    const p = app().pairing;
    return p && p.state === "failed" ? p : null;
  };
  const link_host = () => {
    const link = app().link;
    if (!link || address.value.trim() !== link) return null;
    return ui_host(link) ?? link;
  };

  const prefill = () => {
    const a = app();
    const failed = failed_pairing();
    address.value = a.link || (failed && failed.workspace) || a.desktop_workspace || "";
    const first = Array.isArray(a.workspaces) ? a.workspaces[0] : null;
    computer.value = (first && first.name) || String(a.hostname || "").replace(/\.local$/, "");
  };

  const draw = () => {
    const a = app();
    const adding = Boolean(view && view.link_adding);
    const host = link_host();
    title.textContent = host ? `Pair with ${host}` : adding ? "Add a workspace" : "Pair this computer";
    subtitle.textContent = adding && !host
      ? "Pair this computer with one more workspace. The ones it has keep taking their jobs."
      : "Your agents work on this computer, with the coding tools on it. It also opens files and launches apps for your tasks.";
    const failed = failed_pairing();
    const message = failed && failed.message ? String(failed.message) : "";
    const shown = failure.firstChild;
    if (!message) failure.replaceChildren();
    else if (!shown) failure.replaceChildren(ui_notice(message, { "setup-failed": "" }));
    else shown.querySelector(".notice-text").textContent = message;
    source.hidden = form.touched || Boolean(a.link) || Boolean(failed) || !a.desktop_workspace;
    for (const choice of [personal, shared]) {
      const on = choice.dataset.mode === form.mode;
      choice.setAttribute("aria-pressed", on ? "true" : "false");
      const mark = choice.querySelector(".choice-mark");
      if (on && !mark.firstChild) mark.replaceChildren(ui_icon("check-circle"));
      if (!on && mark.firstChild) mark.replaceChildren();
    }
    toggle.setAttribute("aria-expanded", form.server_open ? "true" : "false");
    shared_slot.hidden = !form.server_open;
    pair.disabled = form.submitting || address.value.trim() === "";
    ui_set_busy(pair, form.submitting);
    const end = adding ? cancel : note;
    if (footer_end.firstChild !== end) footer_end.replaceChildren(end);
  };

  const submit = async () => {
    if (form.submitting || address.value.trim() === "") return;
    form.submitting = true;
    draw();
    // A pairing that cannot start shows in the application's state, not as this call's failure.
    await frame.call("pair_start", { workspace: address.value.trim(), name: computer.value.trim(), mode: form.mode })
      .catch(() => {});
    await frame.reload().catch(() => {});
    form.submitting = false;
    draw();
  };

  return {
    node,
    update(next) {
      view = next;
      if (!form.touched) prefill();
      draw();
    },
  };
};
