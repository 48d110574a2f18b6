// Test-only stand-ins for the agents section and the Jobs tab, so the status screen's own tests
// run before those components are merged. Each shows the workspace id it was last given.
const make_agents_section = (ctx) => {
  const node = el("div", { data: { agents: "" } });
  return { node, update(view) { status_text(node, view.workspace ? view.workspace.id : ""); } };
};
const make_jobs_tab = (ctx) => {
  const node = el("div", { data: { "jobs-stub": "" } });
  return { node, update(view) { status_text(node, view.workspace ? view.workspace.id : ""); } };
};
