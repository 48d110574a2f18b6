// The page's frame: the calling layer, the refresh of the application's state, the choice of
// screen and of workspace, and the theme. Screens get the frame's operations and a view of the
// state, and update their own nodes in place; the frame keeps nothing else of the page's.
const FRAME_TICK_MS = 1000;
const FRAME_STORAGE_KEY = "helper.workspace";
const FRAME_PAIRING_STATES = ["starting", "waiting", "expired"];

// The application's channel, or, in an ordinary browser without it, the sample back end.
const frame_channel = (query) => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.vesparol) return mock_back_end(query.get("mock") || "setup");
  const listen = (event, handler) => {
    let ended = false;
    const stop = bridge.listen(event, (e) => {
      if (!ended) handler(e.payload);
    }).catch(() => null);
    return {
      end() {
        if (ended) return;
        ended = true;
        stop.then((end) => end && end()).catch(() => {});
      },
    };
  };
  return {
    call: (cmd, args = {}) => bridge.invoke(cmd, args),
    listen,
    on_focus: (handler) => listen("window://focus", (focused) => {
      if (focused === true) handler();
    }),
  };
};

const frame_read_choice = () => {
  try {
    return window.localStorage.getItem(FRAME_STORAGE_KEY) || "";
  } catch {
    return "";
  }
};

const frame_store_choice = (id) => {
  try {
    window.localStorage.setItem(FRAME_STORAGE_KEY, id);
  } catch {
    // The choice then lasts as long as the page.
  }
};

// Which screen shows, first match wins; also what the screen is about.
const frame_choose_screen = ({ app, chosen_id, adding, service_later }) => {
  if (!app) return { name: "loading" };
  const workspaces = Array.isArray(app.workspaces) ? app.workspaces : [];
  const chosen = workspaces.find((w) => w && w.id === chosen_id) || workspaces[0] || null;
  const pairing = app.pairing || null;
  const state = pairing ? pairing.state : "";
  if (FRAME_PAIRING_STATES.includes(state)) return { name: "pairing", chosen };
  if (!app.paired || !chosen || adding || app.link) {
    return { name: "setup", chosen, link_adding: Boolean((adding || app.link) && chosen) };
  }
  if (state === "approved" && pairing.mode === "shared" && !app.service && !service_later) {
    const about = workspaces.find((w) => w && w.id === pairing.id) || chosen;
    return { name: "service", chosen, service_workspace: about };
  }
  return { name: "status", chosen };
};

const frame_theme = (query) => {
  const root = document.documentElement;
  const apply = (dark) => root.classList.toggle("dark", dark);
  if (query.has("theme")) {
    apply(query.get("theme") === "dark");
    return;
  }
  const media = window.matchMedia("(prefers-color-scheme: dark)");
  apply(media.matches);
  media.addEventListener("change", (e) => apply(e.matches));
};

// A scroll area keeps its scrollbar on where the system's bars take room, and gives the bar's
// width back from its right padding, so its content does not jump when it starts to overflow.
const frame_fit_scroll_area = (area) => {
  const probe = el("div", { class: "scroll-area scroll-steady" });
  probe.style.position = "absolute";
  probe.style.width = "100px";
  probe.style.height = "10px";
  probe.style.visibility = "hidden";
  document.body.append(probe);
  const bar = probe.offsetWidth - probe.clientWidth;
  probe.remove();
  if (bar < 2) return;
  if (area.dataset.scrollPadding === undefined) {
    delete area.dataset.scrollSet;
    area.style.paddingRight = "";
    area.dataset.scrollPadding = getComputedStyle(area).paddingRight;
  }
  const padding = parseFloat(area.dataset.scrollPadding) || 0;
  if (padding < bar) return;
  if (!area.classList.contains("scroll-steady")) area.classList.add("scroll-steady");
  const wanted = `${padding - bar}px`;
  area.dataset.scrollSet = wanted;
  if (area.style.paddingRight !== wanted) area.style.paddingRight = wanted;
};

const frame_watch_scroll_areas = (root) => {
  const known = new WeakSet();
  const resized = new ResizeObserver((entries) => entries.forEach((e) => frame_fit_scroll_area(e.target)));
  // Someone else changing the area's class or style asks for a new measure; the frame's own
  // change of the padding leaves the value it measures from alone.
  const restyled = new MutationObserver((records) => {
    for (const r of records) {
      const area = r.target;
      const theirs = r.attributeName === "class"
        ? !area.classList.contains("scroll-steady")
        : area.dataset.scrollSet !== undefined && area.style.paddingRight !== area.dataset.scrollSet;
      if (!theirs) continue;
      delete area.dataset.scrollPadding;
      frame_fit_scroll_area(area);
    }
  });
  const adopt = () => {
    for (const area of root.querySelectorAll(".scroll-area")) {
      if (known.has(area)) continue;
      known.add(area);
      resized.observe(area);
      restyled.observe(area, { attributes: true, attributeFilter: ["class", "style"] });
      frame_fit_scroll_area(area);
    }
  };
  new MutationObserver(adopt).observe(root, { childList: true, subtree: true });
  adopt();
};

const frame_screen_makers = () => ({
  setup: make_setup_screen,
  pairing: make_pairing_screen,
  service: make_service_screen,
  status: make_status_screen,
});

const frame_start = () => {
  const query = new URLSearchParams(window.location.search);
  frame_theme(query);
  const channel = frame_channel(query);
  const main = el("main", { class: "frame loading", data: { screen: "loading" } });
  document.getElementById("app").replaceChildren(main);
  frame_watch_scroll_areas(main);

  const page = {
    app: null,
    sessions: [],
    chosen_id: frame_read_choice(),
    adding: false,
    service_later: false,
    last_approval: "",
  };
  let shown = { name: "loading", screen: null };
  let asked = 0; // the sequence number of the newest refresh started
  let applied_app = 0; // that of the newest app state applied
  let applied_sessions = 0;
  let running = 0;

  const render = () => {
    const choice = frame_choose_screen(page);
    const view = {
      app: page.app,
      sessions: page.sessions,
      workspace: choice.chosen || null,
      adding: page.adding,
      link_adding: Boolean(choice.link_adding),
      service_workspace: choice.service_workspace || null,
    };
    if (choice.name !== shown.name) {
      main.className = "frame" + (choice.name === "loading" ? " loading" : "");
      main.dataset.screen = choice.name;
      if (choice.name === "loading") {
        main.replaceChildren();
        shown = { name: "loading", screen: null };
        return;
      }
      const screen = frame_screen_makers()[choice.name](frame);
      screen.node.classList.add("screen-enter");
      main.replaceChildren(screen.node);
      shown = { name: choice.name, screen };
    }
    if (shown.screen) shown.screen.update(view);
  };

  const pick = (id) => {
    if (typeof id !== "string" || id === "") return;
    page.chosen_id = id;
    frame_store_choice(id);
    render();
  };

  // An approval is acted on once per page life: it makes the new workspace the chosen one and
  // leaves adding and "Not now" behind.
  const act_on_approval = () => {
    const pairing = page.app && page.app.pairing;
    if (!pairing || pairing.state !== "approved" || !pairing.id || pairing.id === page.last_approval) return;
    page.last_approval = pairing.id;
    page.chosen_id = pairing.id;
    frame_store_choice(pairing.id);
    page.adding = false;
    page.service_later = false;
  };

  // Each refresh carries a sequence number: an answer older than the newest one applied is
  // dropped, so a slow early answer never puts back a state that a later one replaced.
  const refresh = async () => {
    const mine = ++asked;
    // How soon after the navigation the page first asks: read by the page's benchmark.
    if (mine === 1) performance.mark("helper:first-state-call");
    running += 1;
    try {
      try {
        const app = await channel.call("app_state");
        if (mine > applied_app) {
          applied_app = mine;
          page.app = app && typeof app === "object" ? app : null;
          act_on_approval();
          render();
        }
      } catch {
        // The state on screen stays; the next tick asks again.
      }
      if (!page.app || !page.app.paired) return;
      try {
        const sessions = await channel.call("agent_sessions");
        if (mine > applied_sessions) {
          applied_sessions = mine;
          page.sessions = Array.isArray(sessions) ? sessions : [];
          render();
        }
      } catch {
        // The old list stays.
      }
    } finally {
      running -= 1;
    }
  };

  // A tick while a refresh still runs is skipped, so slow answers never pile calls up.
  const tick = () => {
    if (running === 0) refresh();
  };

  const frame = Object.freeze({
    call: channel.call,
    listen: channel.listen,
    on_focus: channel.on_focus,
    reload: refresh,
    pick,
    add() {
      page.adding = true;
      render();
    },
    cancel() {
      page.adding = false;
      render();
      return channel.call("pair_cancel").catch(() => {}).then(refresh);
    },
    later() {
      page.service_later = true;
      render();
    },
  });

  channel.listen("helper://workspace", (id) => pick(id));
  refresh();
  setInterval(tick, FRAME_TICK_MS);
};

// Started once the whole module has run, so every screen's maker is defined by then.
Promise.resolve().then(frame_start);
