// Test page script: mounts the agents section and the Jobs tab on their own, on the page's real
// channel to the application (the tests' FakeBridge stands in for it), so a test hands them views
// directly instead of waiting for the frame's refresh. The relative clock shows the time it gets,
// so a test sees exactly what the tab passed to it.
const harness_listen = (event, handler) => {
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

const harness_ctx = {
  call: (cmd, args = {}) => bridge.invoke(cmd, args),
  listen: harness_listen,
  on_focus: (handler) => harness_listen("window://focus", (focused) => {
    if (focused === true) handler();
  }),
  run: (key, fn) => fn(),
  ago: (time) => `clock(${time})`,
};

const harness = {
  agents: null,
  jobs: null,
  // Builds both anew, as the status screen does when it appears.
  mount() {
    if (harness.agents) harness.agents.end();
    harness.agents = make_agents_section(harness_ctx);
    harness.jobs = make_jobs_tab(harness_ctx);
    document.getElementById("app").replaceChildren(
      el("main", { class: "frame" }, el("div", { class: "screen-body" }, harness.agents.node, harness.jobs.node)));
  },
  update(view) {
    harness.agents.update(view);
    harness.jobs.update(view);
  },
  end() {
    harness.agents.end();
  },
};
Object.defineProperty(window, "__harness", { value: harness });
