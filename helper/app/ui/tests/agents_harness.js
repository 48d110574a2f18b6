// Test page script: mounts the agents section and the Jobs tab on their own, beside the frame,
// on the frame's channel to the application (the tests' FakeBridge stands in for it), so a test
// hands them views directly instead of waiting for the frame's refresh. The relative clock shows
// the time it gets, so a test sees exactly what the tab passed to it.
const harness_ctx = {
  ...frame_channel(new URLSearchParams()),
  run: (key, fn) => fn(),
  ago: (time) => `clock(${time})`,
};

const harness = {
  agents: null,
  jobs: null,
  root: el("div", { class: "harness" }),
  // Builds both anew, as the status screen does when it appears.
  mount() {
    if (harness.agents) harness.agents.end();
    harness.agents = make_agents_section(harness_ctx);
    harness.jobs = make_jobs_tab(harness_ctx);
    harness.root.replaceChildren(harness.agents.node, harness.jobs.node);
    if (!harness.root.isConnected) document.body.prepend(harness.root);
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
