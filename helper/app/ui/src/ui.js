// Shared DOM helper for every screen. Nodes are built one by one and text goes in as text:
// the page's policy forbids turning strings into markup.
//   el("button", {class: "primary", text: "Pair", attrs: {type: "button"}, on: {click: fn},
//                 data: {key: "x"}}, child, "text", null)
const el = (tag, props = {}, ...children) => {
  const node = document.createElement(tag);
  const { class: cls, text, attrs, on, data } = props || {};
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (attrs) for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    node.setAttribute(name, value === true ? "" : String(value));
  }
  if (data) for (const [key, value] of Object.entries(data)) {
    if (value === undefined || value === null) continue;
    node.setAttribute("data-" + key, String(value));
  }
  if (on) for (const [name, handler] of Object.entries(on)) node.addEventListener(name, handler);
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
};

// The host of a workspace address as the URL parser gives it, with its port when it has one,
// so two local workspaces on different ports stay apart; null when the text is no address.
const ui_host = (address) => {
  try {
    const host = new URL(String(address ?? "").trim()).host;
    return host === "" ? null : host;
  } catch {
    return null;
  }
};

// A failure as the page shows it: a value's `message` when it has one, else the value as text.
const ui_failure_text = (failure) =>
  failure !== null && typeof failure === "object" && "message" in failure ? String(failure.message) : String(failure);

const UI_SVG = "http://www.w3.org/2000/svg";
// Icon artwork, stroked on a 24-unit grid (a filled icon names its fill).
const UI_ICONS = {
  "check-circle": { fill: true, d: ["M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm-1.2 14.2-4-4 1.4-1.4 2.6 2.6 5.6-5.6 1.4 1.4z"] },
  "caret-right": { d: ["m9 6 6 6-6 6"] },
  copy: { d: ["M9 9h11v11H9z", "M5 15H4V4h11v1"] },
  check: { d: ["M20 6 9 17l-5-5"], bold: true },
  "open-external": { d: ["M14 4h6v6", "M20 4 11 13", "M18 14v6H4V6h6"] },
  "shield-check": { d: ["M12 2 4 5v6c0 5 3.4 9.4 8 11 4.6-1.6 8-6 8-11V5z", "m9 12 2 2 4-4"] },
  "alert-circle": { d: ["M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20z", "M12 8v4", "M12 16h.01"] },
};

const ui_icon = (name, cls = "") => {
  const art = UI_ICONS[name];
  const svg = document.createElementNS(UI_SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", ("icon " + cls).trim());
  svg.setAttribute("fill", art.fill ? "currentColor" : "none");
  if (!art.fill) {
    svg.setAttribute("stroke", "currentColor");
    svg.setAttribute("stroke-width", art.bold ? "3" : "2");
    svg.setAttribute("stroke-linecap", "round");
    svg.setAttribute("stroke-linejoin", "round");
  }
  for (const d of art.d) {
    const path = document.createElementNS(UI_SVG, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
};

// The busy mark of a button: an open circle that spins before the label.
const ui_spinner = (cls = "") => el("span", { class: ("spinner " + cls).trim(), attrs: { "aria-hidden": "true" } });

// The working mark: a blue dot with two growing rings. Sizes "sm" 0.375, "md" 0.5, "lg" 0.625,
// "xl" 0.875 rem. With a label it is announced; without one assistive technology skips it.
const ui_working_mark = (size = "md", label = "") =>
  el("span", {
    class: "working working-" + size,
    attrs: label ? { role: "status", "aria-label": label } : { "aria-hidden": "true" },
  }, el("span", { class: "working-ring" }), el("span", { class: "working-ring working-ring-late" }),
  el("span", { class: "working-core" }));

// A rounded amber box with an exclamation mark and one text.
const ui_notice = (text, data = {}) =>
  el("div", { class: "notice", data, attrs: { role: "alert" } }, ui_icon("alert-circle", "notice-icon"),
    el("span", { class: "notice-text", text }));

// The logo, black in light mode and white in dark mode.
const ui_logo = (cls = "") =>
  el("span", { class: ("logo " + cls).trim() },
    el("img", { class: "logo-light", attrs: { src: "/logo/vesparol_logo_black.png", alt: "Vesparol", draggable: "false" } }),
    el("img", { class: "logo-dark", attrs: { src: "/logo/vesparol_logo_white.png", alt: "", draggable: "false" } }));

// A button of the shared look: variant "default", "ghost" or "destructive"; size "h6", "h7",
// "h8" or "h9" (1.5 to 2.25 rem), or "icon6"/"icon7" for icon-only squares.
const ui_button = (label, { variant = "default", size = "h8", cls = "", on = {}, attrs = {}, data = {} } = {}) =>
  el("button", { class: `btn btn-${variant} btn-${size} ${cls}`.trim(), attrs: { type: "button", ...attrs }, on, data },
    el("span", { class: "btn-label", text: label }));

// Writers that touch the page only when the value differs: the page refreshes every second, and
// every write, even of the same value, makes the web view restyle and repaint.
const ui_text = (node, text) => {
  const value = String(text ?? "");
  if (node.textContent !== value) node.textContent = value;
};
// `value` null or false removes the attribute, true sets it empty.
const ui_attr = (node, name, value) => {
  if (value === null || value === undefined || value === false) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
    return;
  }
  const text = value === true ? "" : String(value);
  if (node.getAttribute(name) !== text) node.setAttribute(name, text);
};
const ui_hidden = (node, hidden) => ui_attr(node, "hidden", Boolean(hidden));

// Shows or hides a button's spinner and disables it while it is busy.
const ui_set_busy = (button, busy) => {
  const spinner = button.querySelector(":scope > .spinner");
  if (busy && !spinner) button.prepend(ui_spinner());
  if (!busy && spinner) spinner.remove();
  ui_attr(button, "aria-busy", busy ? "true" : "false");
};
