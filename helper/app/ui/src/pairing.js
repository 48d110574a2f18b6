// The code the person confirms in the workspace's page, while the application waits for it.
const PAIRING_COPIED_MS = 1600;
const PAIRING_NO_CODE = "····-····";

const make_pairing_screen = (frame) => {
  let pairing = {};
  let copied_timer = null;
  let cancelling = false;

  const title = el("h1", { class: "screen-title" });
  const subtitle = el("p", { class: "screen-subtitle" });
  const code = el("div", { class: "code selectable", data: { code: "" } });
  const copy = el("button", { class: "btn btn-ghost btn-icon7", attrs: { type: "button", "aria-label": "Copy the code",
    title: "Copy the code" }, data: { "copy-code": "" }, on: { click: () => copy_code() } }, ui_icon("copy"));
  const waiting_text = el("span");
  const waiting = el("p", { class: "waiting-line" }, ui_spinner(), waiting_text);
  const open = ui_button("Open the page again", { variant: "ghost", size: "h9", cls: "btn-wide btn-accent",
    on: { click: () => frame.call("open_page", { page: "approve" }).catch(() => {}) } });
  open.append(ui_icon("open-external"));
  const cancel = ui_button("Cancel", { variant: "ghost", size: "h8", cls: "btn-wide", on: { click: () => leave() } });
  const again = ui_button("Start again", { size: "h9", cls: "btn-wide", on: { click: () => leave() } });
  const footer = el("footer", { class: "screen-footer" });
  const node = el("section", { class: "screen pairing", data: { pairing: "" } },
    el("div", { class: "screen-body scroll-area" }, ui_logo("logo-lg"), title, subtitle,
      el("div", { class: "card code-card" }, el("span", { class: "code-spacer" }), code, copy), waiting),
    footer);

  const expired = () => pairing.state === "expired";

  const draw_copy = () => {
    const label = copied_timer ? "Code copied" : "Copy the code";
    copy.setAttribute("aria-label", label);
    copy.setAttribute("title", label);
    const icon = copied_timer ? "check" : "copy";
    if (copy.dataset.icon !== icon) {
      copy.dataset.icon = icon;
      copy.replaceChildren(ui_icon(icon, copied_timer ? "copied-mark" : ""));
    }
    copy.disabled = !pairing.code || expired();
  };

  const copy_code = async () => {
    const text = String(pairing.code || "");
    if (!text || expired()) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    clearTimeout(copied_timer);
    copied_timer = setTimeout(() => {
      copied_timer = null;
      draw_copy();
    }, PAIRING_COPIED_MS);
    draw_copy();
  };

  const leave = async () => {
    if (cancelling) return;
    cancelling = true;
    cancel.disabled = true;
    again.disabled = true;
    await frame.call("pair_cancel").catch(() => {});
    await frame.reload().catch(() => {});
    cancelling = false;
    cancel.disabled = false;
    again.disabled = false;
  };

  const draw = () => {
    const state = String(pairing.state || "");
    node.dataset.pairing = state;
    title.textContent = expired() ? "The code ran out" : "Confirm the code in Vesparol";
    if (expired()) subtitle.textContent = "Nobody confirmed it within ten minutes. Start again for a new one.";
    else if (state === "starting") subtitle.textContent = "Asking your workspace for a code.";
    else {
      const host = ui_host(pairing.workspace);
      subtitle.textContent = `The page is open in your browser${host ? ` at ${host}` : ""}. `
        + "Sign in if it asks, check that this is the computer, and click Pair.";
    }
    code.textContent = pairing.code || PAIRING_NO_CODE;
    code.classList.toggle("code-expired", expired());
    waiting.hidden = expired();
    waiting_text.textContent = pairing.message ? `Still waiting: ${pairing.message}` : "Waiting for you to confirm it";
    open.disabled = !pairing.approve_url;
    const buttons = expired() ? [again] : [open, cancel];
    if (footer.children.length !== buttons.length || buttons.some((b, i) => footer.children[i] !== b)) {
      footer.replaceChildren(...buttons);
    }
    draw_copy();
  };

  return {
    node,
    update(view) {
      pairing = (view.app && view.app.pairing) || {};
      draw();
    },
  };
};
