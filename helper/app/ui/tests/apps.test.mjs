// The Apps tab: which apps show, the removed list, icons, adding a program, and storage and actions.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { close_all } from "../../../testkit/page/page.mjs";
import { args_of, click, online, open_status, seen, seen_all, show, tick, workspace_row } from "./status_screen.mjs";

after(close_all);

const app = (id, source, fields = {}) => ({ id, name: id, path: `/Applications/${id}.app`, source, icon: "", ...fields });
const with_apps = (status) => ({ workspaces: [workspace_row("a", { status: online(status) })] });
const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

const open_apps = async (options) => {
  const opened = await open_status(options);
  await click(opened, '[data-tab="apps"]');
  return opened;
};

// Each shown row as name, source label and path.
const rows = async (page, list = "[data-app-list]") =>
  page.$$eval(`${list} .app-row`, (nodes) => nodes.filter((n) => n.checkVisibility()).map((n) => [
    n.querySelector(".app-name").textContent,
    n.querySelector(".app-source").checkVisibility() ? n.querySelector(".app-source").textContent : null,
    n.querySelector("[data-app-path]").checkVisibility() ? n.querySelector("[data-app-path]").textContent : null,
  ]));

test("the list shows names from the status, sources, paths, and only apps added on this computer", async () => {
  const opened = await open_apps({ app: { ...with_apps({ app_list: [], apps: ["Xcode", "Figma"] }) } });
  const { page } = opened;
  assert.deepEqual(await rows(page), [["Xcode", null, null], ["Figma", null, null]]);

  await show(opened, {
    ...with_apps({ app_list: [app("Code", "workspace"), app("Mine", "added"), app("Theirs", "added"), app("Zed", "found")],
                   apps: ["ignored"] }),
    added_apps: ["Mine"],
  });
  assert.deepEqual(await rows(page), [
    ["Code", "From Vesparol", "/Applications/Code.app"],
    ["Mine", "Added here", "/Applications/Mine.app"],
    ["Zed", null, "/Applications/Zed.app"],
  ]);
  assert.deepEqual(await page.$$eval("[data-app-list] [data-app]", (n) => n.map((x) => x.dataset.app)),
    ["workspace", "added", "found"]);
  assert.deepEqual(await page.$$eval("[data-remove-app]", (n) => n.map((x) => x.getAttribute("aria-label"))),
    ["Remove Code", "Remove Mine", "Remove Zed"]);
  await opened.close();
});

test("an empty list says why, and the removed apps open, put back and close by themselves", async () => {
  const none = "No apps found yet. Add the program a task should open.";
  const none_left = "None left on the list. Put one back, or add the program a task should open.";
  const list = [app("Code", "found"), app("Zed", "found")];
  const opened = await open_apps({
    app: with_apps({ app_list: [] }),
    script: { app_restore: { value: null } },
  });
  const { page, bridge } = opened;
  assert.equal(await seen(page, "[data-apps] .empty-line"), none);
  assert.equal(await seen(page, "[data-removed-toggle]"), null);

  await show(opened, { ...with_apps({ app_list: list }), hidden_apps: ["/Applications/Code.app", "/Applications/Zed.app"] });
  assert.equal(await seen(page, "[data-apps] .empty-line"), none_left);
  assert.match(await seen(page, "[data-removed-toggle]"), /^Removed apps\s*2$/);
  assert.equal(await page.getAttribute("[data-removed-toggle]", "aria-expanded"), "false");
  assert.equal(await seen(page, "[data-removed]"), null);
  await click(opened, "[data-removed-toggle]");
  assert.equal(await page.getAttribute("[data-removed-toggle]", "aria-expanded"), "true");
  assert.match(await seen(page, "[data-removed]"), /^Still on this computer\. Tasks in Vesparol can't open them here\./);
  assert.deepEqual((await rows(page, "[data-removed]")).map((r) => r[0]), ["Code", "Zed"]);
  assert.deepEqual(await page.$$eval("[data-restore-app]", (n) => n.map((x) => x.getAttribute("aria-label"))),
    ["Put Code back", "Put Zed back"]);
  await click(opened, '[data-restore-app][aria-label="Put Zed back"]');
  assert.deepEqual(await args_of(bridge, "app_restore"), [{ path: "/Applications/Zed.app" }]);

  await show(opened, { ...with_apps({ app_list: list }), hidden_apps: [] });
  assert.equal(await seen(page, "[data-removed-toggle]"), null);
  await show(opened, { ...with_apps({ app_list: list }), hidden_apps: ["/Applications/Code.app"] });
  assert.equal(await page.getAttribute("[data-removed-toggle]", "aria-expanded"), "false", "it closed when emptied");
  assert.deepEqual(await rows(page), [["Zed", null, "/Applications/Zed.app"]]);
  await opened.close();
});

test("removing takes an added app off the computer and hides any other", async () => {
  const opened = await open_apps({
    app: { ...with_apps({ app_list: [app("Mine", "added", { id: "mine-1" }), app("Code", "workspace")] }),
           added_apps: ["mine-1"] },
    script: { app_remove: { value: null }, app_hide: { error: "The list could not be saved." } },
  });
  const { page, bridge } = opened;
  await click(opened, '[aria-label="Remove Mine"]');
  await click(opened, '[aria-label="Remove Code"]');
  assert.deepEqual(await args_of(bridge, "app_remove"), [{ id: "mine-1" }]);
  assert.deepEqual(await args_of(bridge, "app_hide"), [{ path: "/Applications/Code.app" }]);
  assert.equal(await seen(page, "[data-failure]"), "The list could not be saved.");
  await opened.close();
});

test("icons are asked once per hash; a null answer is not asked again, a missing one is", async () => {
  const first = [app("A", "found", { icon: "h1" }), app("B", "found", { icon: "h2" }), app("C", "found", { icon: "h1" }),
                 app("D", "found", { icon: "" })];
  const opened = await open_apps({
    app: with_apps({ app_list: first }),
    script: { app_icons: [{ value: { h1: PIXEL, h2: null } }, { value: {} }, { value: { h3: PIXEL } }] },
  });
  const { page, bridge } = opened;
  await tick(opened, 10);
  assert.deepEqual(await args_of(bridge, "app_icons"), [{ hashes: ["h1", "h2"] }]);
  const shows_image = () => page.$$eval("[data-app-list] .app-row", (n) =>
    n.map((r) => r.querySelector("[data-app-icon]").checkVisibility() ? r.querySelector("[data-app-icon]").getAttribute("src") : "tile"));
  assert.deepEqual(await shows_image(), [PIXEL, "tile", PIXEL, "tile"]);

  await show(opened, with_apps({ app_list: first }));
  assert.equal((await args_of(bridge, "app_icons")).length, 1, "an unchanged list asks nothing");
  const second = [...first, app("E", "found", { icon: "h3" })];
  await show(opened, with_apps({ app_list: second }));
  await show(opened, with_apps({ app_list: [...second, app("F", "found")] }));
  assert.deepEqual(await args_of(bridge, "app_icons"), [{ hashes: ["h1", "h2"] }, { hashes: ["h3"] }, { hashes: ["h3"] }]);
  assert.deepEqual((await shows_image())[4], PIXEL);
  await opened.close();
});

test("adding a program suggests a name from its file, adds the trimmed name and closes after success", async () => {
  const opened = await open_apps({
    app: with_apps({ app_list: [] }),
    script: {
      app_pick: [{ value: "/Users/me/Tools/My_Tool-2.app" }, { value: null }, { error: "The dialog failed." }],
      app_add: [{ error: "That path is gone." }, { value: null }],
    },
  });
  const { page, bridge } = opened;
  await click(opened, "[data-add-app]");
  assert.equal(await seen(page, "[data-adding] .draft-path"), "/Users/me/Tools/My_Tool-2.app");
  assert.deepEqual(await page.evaluate(() => {
    const f = document.activeElement;
    return [f.getAttribute("aria-label"), f.placeholder, f.maxLength, f.value, f.selectionStart, f.selectionEnd];
  }), ["App name", "What to call it", 120, "My Tool 2", 0, 9]);
  assert.equal(await page.locator("[data-add-app]").isDisabled(), true, "one draft at a time");

  await page.keyboard.type("   ");
  await tick(opened, 10);
  assert.equal(await page.locator("[data-add-confirm]").isDisabled(), true, "a blank name cannot be added");
  await page.keyboard.press("Enter");
  await tick(opened, 10);
  assert.deepEqual(await args_of(bridge, "app_add"), []);

  await page.fill("[data-adding] input", "  Tool  ");
  await page.keyboard.press("Enter");
  await tick(opened, 10);
  await tick(opened, 10);
  assert.equal(await seen(page, "[data-failure]"), "That path is gone.");
  assert.equal(await page.inputValue("[data-adding] input"), "  Tool  ", "the draft stays after a failure");
  await click(opened, "[data-add-confirm]");
  assert.deepEqual(await args_of(bridge, "app_add"), [{ name: "Tool", path: "/Users/me/Tools/My_Tool-2.app" },
                                                     { name: "Tool", path: "/Users/me/Tools/My_Tool-2.app" }]);
  assert.equal(await seen(page, "[data-adding]"), null);
  assert.equal(await seen(page, "[data-failure]"), null);

  await click(opened, "[data-add-app]");
  assert.equal(await seen(page, "[data-adding]"), null, "nothing picked, no draft");
  await click(opened, "[data-add-app]");
  assert.equal(await seen(page, "[data-failure]"), "The dialog failed.");
  await opened.close();
});

test("the suggested name drops the program ending in any case and reads _ and - runs as spaces", async () => {
  const cases = [
    ["C:\\Program Files\\run__it.EXE", "run it"],
    ["/usr/local/bin/tool--x_-y.sh", "tool x y"],
    ["/Applications/Notes.App", "Notes"],
    ["/opt/deploy.bat.txt", "deploy.bat.txt"],
    ["/bin", "bin"],
    ["C:\\Links\\Term.lnk", "Term"],
  ];
  const opened = await open_apps({
    app: with_apps({ app_list: [] }),
    script: { app_pick: cases.map(([path]) => ({ value: path })) },
  });
  for (const [path, name] of cases) {
    await click(opened, "[data-add-app]");
    assert.equal(await opened.page.inputValue("[data-adding] input"), name, path);
    await opened.page.keyboard.press("Escape");
    await tick(opened, 10);
    assert.equal(await seen(opened.page, "[data-adding]"), null);
  }
  await opened.close();
});

test("storage and studio actions show roots and actions, or how actions come to be", async () => {
  const opened = await open_apps({
    app: with_apps({ roots: ["docs", "media"], actions: ["Tidy up", "Export"] }),
    script: { reveal: { error: "no finder" } },
  });
  const { page, bridge } = opened;
  assert.equal(await page.getAttribute("[data-offers-toggle]", "aria-expanded"), "true");
  assert.deepEqual(await seen_all(page, "[data-offers] .chip"), ["docs", "media", "Tidy up", "Export"]);
  assert.match(await seen(page, "[data-offers]"), /^Storage it sees/);
  await click(opened, "[data-open-actions]");
  assert.deepEqual(await args_of(bridge, "reveal"), [{ what: "actions", workspace: "a" }]);
  assert.equal(await seen(page, "[data-failure]"), null);

  await show(opened, with_apps({}));
  assert.deepEqual(await seen_all(page, "[data-offers] .chip"), []);
  assert.equal(await seen(page, "[data-offers] .muted"),
    "None yet. Python files with import vesparol in its actions folder become actions.");
  assert.equal(await seen(page, "[data-offers] code"), "import vesparol");
  assert.doesNotMatch(await seen(page, "[data-offers]"), /Storage it sees/);
  await click(opened, "[data-offers-toggle]");
  assert.equal(await seen(page, "[data-offers]"), null);
  assert.equal(await page.getAttribute("[data-offers-toggle]", "aria-expanded"), "false");
  await opened.close();
});
