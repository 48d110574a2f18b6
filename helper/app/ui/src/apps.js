// The Apps tab: the programs tasks of the workspace may open here, the ones taken off the list,
// adding a program, and what storage and studio actions the workspace sees from this computer.

const APPS_SOURCE_LABELS = { workspace: "From Vesparol", added: "Added here" };

// The name a picked program suggests: its file name without the usual program endings, with
// runs of "_" and "-" read as spaces.
const apps_suggested_name = (path) => {
  const last = String(path).split(/[/\\]/).pop();
  return last.replace(/\.(app|exe|lnk|sh|bat|cmd)$/i, "").replace(/[_-]+/g, " ").trim();
};

// A path that may wrap only right after a separator: each piece holds together, and a break
// opportunity sits after every "/" or "\".
const apps_path_nodes = (node, path) => {
  const pieces = String(path).split(/(?<=[/\\])/);
  const children = [];
  pieces.forEach((piece, i) => {
    if (i > 0) children.push(el("wbr"));
    children.push(el("span", { class: "nowrap", text: piece }));
  });
  node.replaceChildren(...children);
};

const apps_entries = (status) => {
  if (status && Array.isArray(status.app_list) && status.app_list.length > 0) return status.app_list;
  const names = (status && Array.isArray(status.apps)) ? status.apps : [];
  return names.map((name) => ({ id: name, name, path: "", source: "found", icon: "" }));
};

const apps_chip = (text, cls = "") => el("span", { class: ("chip " + cls).trim(), text, attrs: { title: text } });

const make_apps_tab = (ctx) => {
  const icons = new Map();
  const asking = new Set();
  let last_list = null;
  let draft = null;
  let removed_open = false;
  let storage_open = false;
  let view = null;

  const render = () => { if (view) update(view); };

  // A row for a shown or a removed app; `removed` picks its button.
  const make_row = (removed) => () => {
    const image = el("img", { class: "app-image", attrs: { alt: "", draggable: "false" }, data: { "app-icon": "" } });
    const tile = el("span", { class: "app-tile" }, ui_icon("app-window"));
    const name = el("span", { class: "app-name" });
    const source = el("span", { class: "app-source" });
    const path = el("div", { class: "app-path", data: { "app-path": "" } });
    let entry = null;
    const button = removed
      ? status_button("Put back", { data: { "restore-app": "" },
          on_click: () => ctx.run("restore", () => ctx.call("app_restore", { path: entry.path })) })
      : status_button("", { icon: "cross", size: "icon7", data: { "remove-app": "" },
          on_click: () => ctx.run("remove", () => entry.source === "added"
            ? ctx.call("app_remove", { id: entry.id })
            : ctx.call("app_hide", { path: entry.path })) });
    const node = el("div", { class: "app-row" }, image, tile,
      el("div", { class: "app-texts" }, el("div", { class: "app-title" }, name, source), path), button.node);
    return {
      node,
      set(item, running) {
        entry = item;
        const src = icons.get(item.icon);
        const has_image = typeof src === "string" && src !== "";
        if (has_image) status_attr(image, "src", src);
        status_hide(image, !has_image);
        status_hide(tile, has_image);
        status_text(name, item.name);
        status_attr(node, "data-app", item.source);
        status_text(source, APPS_SOURCE_LABELS[item.source] || "");
        status_hide(source, !APPS_SOURCE_LABELS[item.source]);
        if (path.dataset.value !== (item.path || "")) {
          path.dataset.value = item.path || "";
          apps_path_nodes(path, item.path || "");
        }
        status_hide(path, !item.path);
        status_attr(button.node, "aria-label", removed ? `Put ${item.name} back` : `Remove ${item.name}`);
        button.set(false, Boolean(running));
      },
    };
  };
  const key_of = (item) => `${item.source}\u0001${item.id}\u0001${item.path}`;

  // Header card with the draft panel and the list.
  const add_button = status_button("Add an app", { icon: "plus", data: { "add-app": "" },
                                     on_click: () => pick_app() });
  const draft_path = el("div", { class: "draft-path mono" });
  const draft_input = el("input", {
    class: "field",
    attrs: { type: "text", maxlength: 120, "aria-label": "App name", placeholder: "What to call it",
             spellcheck: "false" },
    on: {
      input: () => { if (draft) draft.name = draft_input.value; render(); },
      keydown: (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          add_app();
        } else if (e.key === "Escape") {
          e.preventDefault();
          draft = null;
          render();
        }
      },
    },
  });
  const draft_add = status_button("Add", { variant: "default", data: { "add-confirm": "" },
                                    on_click: () => add_app() });
  const draft_cancel = status_button("Cancel", { data: { "add-cancel": "" },
                                       on_click: () => { draft = null; render(); } });
  const draft_panel = el("div", { class: "draft", data: { adding: "" } }, draft_path, draft_input,
    el("div", { class: "draft-buttons" }, draft_add.node, draft_cancel.node));
  draft_panel.hidden = true;

  const list = el("div", { class: "app-list inset", data: { "app-list": "" } });
  const list_rows = new Map();
  const empty_line = el("p", { class: "empty-line" });
  const apps_card = el("div", { class: "card", data: { apps: "" } },
    el("div", { class: "card-head" }, el("span", { class: "card-title", text: "Apps" }), add_button.node),
    draft_panel, list, empty_line);

  // Removed apps.
  const removed_count = el("span", { class: "count" });
  const removed_toggle = el("button", {
    class: "toggle", attrs: { type: "button", "aria-expanded": "false" }, data: { "removed-toggle": "" },
    on: { click: () => { removed_open = !removed_open; render(); } },
  }, ui_icon("caret-right", "caret"), el("span", { text: "Removed apps" }), removed_count);
  const removed_list = el("div", { class: "app-list inset" });
  const removed_rows = new Map();
  const removed_card = el("div", { class: "card", data: { removed: "" } },
    el("p", { class: "muted", text: "Still on this computer. Tasks in Vesparol can't open them here." }), removed_list);

  // Storage and studio actions.
  const offers_toggle = el("button", {
    class: "toggle", attrs: { type: "button", "aria-expanded": "false" }, data: { "offers-toggle": "" },
    on: { click: () => { storage_open = !storage_open; render(); } },
  }, ui_icon("caret-right", "caret"), el("span", { text: "Storage and studio actions" }));
  const roots_chips = el("div", { class: "chips" });
  const root_rows = new Map();
  const roots_part = el("div", { class: "offers-part" },
    el("span", { class: "offers-title", text: "Storage it sees" }), roots_chips);
  const folder_button = status_button("Open folder", { icon: "folder-open", data: { "open-actions": "" },
    on_click: () => {
      const id = view && view.workspace && view.workspace.id;
      if (id) ctx.call("reveal", { what: "actions", workspace: id }).catch(() => {});
    },
  });
  const action_chips = el("div", { class: "chips" });
  const action_rows = new Map();
  const no_actions = el("p", { class: "muted" }, "None yet. Python files with ",
    el("code", { class: "mono", text: "import vesparol" }), " in its actions folder become actions.");
  const offers_card = el("div", { class: "card", data: { offers: "" } }, roots_part,
    el("div", { class: "offers-part" },
      el("div", { class: "card-head" }, el("span", { class: "offers-title", text: "Studio actions" }),
        folder_button.node),
      action_chips, no_actions));

  const node = el("div", { class: "apps" }, apps_card, removed_toggle, removed_card, offers_toggle, offers_card);

  const fetch_icons = (entries) => {
    const hashes = [...new Set(entries.map((e) => e.icon).filter((h) => typeof h === "string" && h !== ""))]
      .filter((h) => !icons.has(h) && !asking.has(h));
    if (hashes.length === 0) return;
    for (const h of hashes) asking.add(h);
    ctx.call("app_icons", { hashes }).then((answer) => {
      if (answer && typeof answer === "object") {
        for (const h of hashes) if (Object.prototype.hasOwnProperty.call(answer, h)) icons.set(h, answer[h]);
      }
    }, () => {}).finally(() => {
      for (const h of hashes) asking.delete(h);
      render();
    });
  };

  const pick_app = async () => {
    ctx.fail("");
    let path;
    try {
      path = await ctx.call("app_pick", {});
    } catch (e) {
      ctx.fail(ui_failure_text(e));
      return;
    }
    if (path === null || path === undefined || path === "") return;
    draft = { path: String(path), name: apps_suggested_name(path) };
    draft_input.value = draft.name;
    apps_path_nodes(draft_path, draft.path);
    render();
    draft_input.focus();
    draft_input.select();
  };

  const add_app = async () => {
    if (!draft) return;
    const name = draft.name.trim();
    if (!name) return;
    const adding = draft;
    const ok = await ctx.run("add", () => ctx.call("app_add", { name, path: adding.path }));
    if (ok && draft === adding) draft = null;
    render();
  };

  const update = (next) => {
    view = next;
    const app = next.app || {};
    const status = (next.workspace && next.workspace.status) || {};
    const running = ctx.running();
    const hidden = new Set(Array.isArray(app.hidden_apps) ? app.hidden_apps : []);
    const added = new Set(Array.isArray(app.added_apps) ? app.added_apps : []);
    const entries = apps_entries(status);
    const shown = entries.filter((e) => !hidden.has(e.path) && (e.source !== "added" || added.has(e.id)));
    const removed = entries.filter((e) => hidden.has(e.path));

    const signature = JSON.stringify(entries);
    if (signature !== last_list) {
      last_list = signature;
      fetch_icons(entries);
    }

    add_button.set(false, Boolean(running) || draft !== null);
    status_hide(draft_panel, draft === null);
    draft_add.set(running === "add", running === "add" || !draft || !draft.name.trim());

    status_sync_list(list, list_rows, shown, key_of, make_row(false), (row, item) => row.set(item, running));
    status_hide(list, shown.length === 0);
    status_text(empty_line, removed.length > 0
      ? "None left on the list. Put one back, or add the program a task should open."
      : "No apps found yet. Add the program a task should open.");
    status_hide(empty_line, shown.length > 0);

    if (removed.length === 0) removed_open = false;
    status_hide(removed_toggle, removed.length === 0);
    status_attr(removed_toggle, "aria-expanded", removed_open ? "true" : "false");
    status_text(removed_count, String(removed.length));
    status_hide(removed_card, !removed_open);
    status_sync_list(removed_list, removed_rows, removed, key_of, make_row(true), (row, item) => row.set(item, running));

    const roots = Array.isArray(status.roots) ? status.roots : [];
    const actions = Array.isArray(status.actions) ? status.actions : [];
    status_attr(offers_toggle, "aria-expanded", storage_open ? "true" : "false");
    status_hide(offers_card, !storage_open);
    status_hide(roots_part, roots.length === 0);
    status_sync_list(roots_chips, root_rows, roots, String, (r) => ({ node: apps_chip(String(r), "mono") }), () => {});
    status_sync_list(action_chips, action_rows, actions, String, (a) => ({ node: apps_chip(String(a)) }), () => {});
    status_hide(action_chips, actions.length === 0);
    status_hide(no_actions, actions.length > 0);
  };

  // A newly shown workspace opens the storage panel when it has something to show there.
  const reset = (next) => {
    const status = (next.workspace && next.workspace.status) || {};
    storage_open = (Array.isArray(status.roots) && status.roots.length > 0)
      || (Array.isArray(status.actions) && status.actions.length > 0);
  };

  return { node, update, reset };
};
