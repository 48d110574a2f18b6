// The sample back end: answers the page's commands from canned states when the page runs in
// an ordinary browser, for previews. The application never reaches it: with the application's
// channel present the frame uses that.
const MOCK_DELAY_MS = 60;

const mock_status = (state) => ({
  state, name: "Studio Mac", mode: "personal", workspace: "https://acme.example", version: "0.2.27",
  apps: ["Blender", "Figma"], app_list: [
    { name: "Blender", path: "/Applications/Blender.app", hash: "b1" },
    { name: "Figma", path: "/Applications/Figma.app", hash: "f1" },
  ],
  actions: ["Render preview"], roots: ["/Users/sam/Projects"],
  jobs: [{ id: "j1", title: "Render preview", state: "running", started: "2026-12-17T09:58:00Z" }],
  message: "", agents: { state: "on", reason: "", message: "", tasks: 1 }, pid: 4242,
  updated: "2026-12-17T10:00:00Z", live: state === "online",
});

const mock_states = () => {
  const base = {
    paired: false, workspaces: [], hidden_apps: [], added_apps: [], hostname: "studio-mac.local",
    version: "0.2.27 (d169d76)",
    update: { ready: null, blocked: null, can_check: true, checking: false, failed: "", held: false, checked: null },
    paused: false, service: false, pairing: null, autostart: true, movable: null, link: null,
    desktop_workspace: "https://acme.example",
  };
  const workspace = {
    id: "acme-example", workspace: "https://acme.example", name: "Studio Mac", mode: "personal",
    status: mock_status("online"), hosting: true, actions_folder: "/Users/sam/.vesparol-helper/acme-example/actions",
  };
  return {
    setup: base,
    pairing: { ...base, pairing: { state: "waiting", code: "4KQ7-2MXD", approve_url: "https://acme.example/approve",
      workspace: "https://acme.example", id: "acme-example", mode: "personal", message: "" } },
    service: { ...base, paired: true, workspaces: [{ ...workspace, mode: "shared", status: null, hosting: false }],
      pairing: { state: "approved", code: "4KQ7-2MXD", approve_url: "https://acme.example/approve",
        workspace: "https://acme.example", id: "acme-example", mode: "shared", message: "" } },
    status: { ...base, paired: true, workspaces: [workspace, { ...workspace, id: "render-farm",
      workspace: "https://farm.acme.example", name: "Render node", mode: "shared", status: mock_status("offline"),
      hosting: false }], added_apps: ["tool"], service: true },
  };
};

const mock_back_end = (name) => {
  const states = mock_states();
  const app = states[name] || states.setup;
  const listeners = new Map();
  const emit = (event, payload) => (listeners.get(event) || []).forEach((handler) => handler(payload));
  const answers = {
    app_state: () => app,
    agent_sessions: () => [{ id: "s1", workspace_id: "acme-example", kind: "agent", title: "Tidy the scene files",
      card_key: "ACME-12", brand: "claude", tool: "Claude Code", agent_name: "Claude", model: "opus", effort: "high",
      since: "2026-12-17T09:55:00Z", doing: "Reading scene.blend", tokens: 18250, busy: true }],
    agents_tools: () => [
      { id: "claude", name: "Claude Code", installed: true, linked: true },
      { id: "codex", name: "Codex", installed: true, linked: false },
    ],
    app_icons: ({ hashes = [] }) => Object.fromEntries(hashes.map((h) => [h, null])),
    app_pick: () => null,
    tool_link: ({ tool }) => {
      // The application reports a link's progress as events; the preview plays a short one.
      ["checking", "linking", "done"].forEach((stage, i) =>
        setTimeout(() => emit("agents://link", { tool, stage, detail: "" }), (i + 1) * 300));
      return null;
    },
  };
  const call = (cmd, args = {}) => new Promise((resolve) => {
    setTimeout(() => resolve(answers[cmd] ? answers[cmd](args) : null), MOCK_DELAY_MS);
  });
  const listen = (event, handler) => {
    const list = listeners.get(event) || [];
    list.push(handler);
    listeners.set(event, list);
    return { end: () => listeners.set(event, (listeners.get(event) || []).filter((h) => h !== handler)) };
  };
  return { call, listen, on_focus: (handler) => listen("window://focus", handler) };
};
