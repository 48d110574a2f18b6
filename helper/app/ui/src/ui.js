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
