import os
import unittest
from unittest import mock

from vesparol import actions
from vesparol.actions import ActionError, Run, action

from .support import TempFolder


def named(name, doc=None):
    def func(run):
        return None

    func.__name__ = name
    func.__doc__ = doc
    return func


class DeclarationTest(unittest.TestCase):
    def tearDown(self):
        del actions._declared[:]

    def test_bare_use_names_the_action_after_its_function(self):
        def export_report(run):
            """
            Exports the report.

            More words that stay out of the manifest.
            """

        self.assertIs(action(export_report), export_report)
        self.assertEqual(
            list(export_report.vesparol_action.items()),
            [
                ("id", "export_report"),
                ("name", "Export report"),
                ("description", "Exports the report."),
                ("applies_to", "any"),
                ("interactive", False),
                ("inputs", []),
            ],
        )
        self.assertEqual(actions._declared, [export_report])

    def test_every_option_lands_in_the_declaration_in_order(self):
        @action(
            name="Render",
            description="Renders a shot.",
            inputs=[
                "shot_name",
                {"key": "size", "type": "number", "required": True, "default": None},
                {"key": "kind", "label": "Kind of file", "type": "choice", "options": ["exr", 2]},
            ],
            outputs=["preview_path", {"key": "log", "label": "Render log"}],
            applies_to="task",
            interactive=1,
            interpreter="nuke",
            folder=True,
        )
        def render(run):
            """Ignored: the description was given."""

        self.assertEqual(
            list(render.vesparol_action.items()),
            [
                ("id", "render"),
                ("name", "Render"),
                ("description", "Renders a shot."),
                ("applies_to", "task"),
                ("interactive", True),
                (
                    "inputs",
                    [
                        {"key": "shot_name", "label": "Shot name", "type": "text", "required": False},
                        {"key": "size", "label": "Size", "type": "number", "required": True, "default": None},
                        {
                            "key": "kind",
                            "label": "Kind of file",
                            "type": "choice",
                            "required": False,
                            "options": ["exr", "2"],
                        },
                    ],
                ),
                ("outputs", [{"key": "preview_path", "label": "Preview path"}, {"key": "log", "label": "Render log"}]),
                ("interpreter", "nuke"),
                ("folder", True),
            ],
        )
        self.assertEqual(list(render.vesparol_action["inputs"][1]), ["key", "label", "type", "required", "default"])

    def test_long_names_and_descriptions_are_cut(self):
        func = action(name="n" * 130, description="d" * 600)(named("cut"))
        self.assertEqual(func.vesparol_action["name"], "n" * 120)
        self.assertEqual(func.vesparol_action["description"], "d" * 500)

    def test_ids_at_the_length_limit(self):
        self.assertEqual(action(named("a" * 80)).vesparol_action["id"], "a" * 80)
        with self.assertRaises(ActionError) as caught:
            action(named("a" * 81))
        self.assertEqual(str(caught.exception), "'{}' cannot be an action id".format("a" * 81))

    def test_declaration_mistakes(self):
        cases = [
            ("open", {}, "'open' is one of the helper's own actions; rename the function"),
            ("launch", {}, "'launch' is one of the helper's own actions; rename the function"),
            ("2fast", {}, "'2fast' cannot be an action id"),
            ("grün", {}, "'grün' cannot be an action id"),
            ("go", {"applies_to": "card"}, "go: applies_to must be one of any, task, board"),
            ("go", {"inputs": [{"label": "No key"}]}, "go: every input needs a key"),
            ("go", {"inputs": [{"key": ""}]}, "go: every input needs a key"),
            ("go", {"inputs": [3]}, "go: every input needs a key"),
            (
                "go",
                {"inputs": [{"key": "when", "type": "date"}]},
                "go: input 'when' has type 'date'; use one of text, number, boolean, path, choice",
            ),
            ("go", {"inputs": [{"key": "kind", "type": "choice"}]}, "go: the choice 'kind' has no options"),
            ("go", {"inputs": [{"key": "kind", "type": "choice", "options": []}]}, "go: the choice 'kind' has no options"),
            ("go", {"inputs": ["shot", {"key": "shot", "type": "path"}]}, "go: two inputs share a key"),
            ("go", {"outputs": [{"label": "x"}]}, "go: every output needs a key"),
        ]
        for name, options, message in cases:
            with self.subTest(name=name, options=options):
                with self.assertRaises(ActionError) as caught:
                    action(**options)(named(name))
                self.assertEqual(str(caught.exception), message)
        self.assertEqual(actions._declared, [])


class RunTest(unittest.TestCase):
    def setUp(self):
        self.sent = []

    def make(self, job):
        return Run(job, send=self.sent.append)

    def test_job_fields(self):
        with mock.patch.dict(os.environ, {"VESPAROL_FOLDER": "/from/env"}):
            run = self.make(
                {
                    "id": "j1",
                    "inputs": {"a": 1},
                    "context": {
                        "task": {"id": "t", "key": "SH-1", "title": "T", "board_id": "b", "board_name": "Board"},
                        "requested_by": {"id": "u", "name": "Ana"},
                    },
                    "roots": {"projects": "/p"},
                    "folder": "",
                }
            )
            bare = self.make({})
        self.assertEqual(run.job_id, "j1")
        self.assertEqual(run.inputs, {"a": 1})
        self.assertEqual(run.task["key"], "SH-1")
        self.assertEqual(run.board, {"id": "b", "name": "Board"})
        self.assertEqual(run.requested_by, {"id": "u", "name": "Ana"})
        self.assertEqual(run.roots, {"projects": "/p"})
        self.assertEqual(run.folder, "/from/env")
        self.assertEqual(
            (bare.job_id, bare.inputs, bare.task, bare.board, bare.requested_by, bare.roots, bare.folder),
            ("", {}, None, None, {}, {}, "/from/env"),
        )

    def test_a_board_of_its_own_wins_over_the_tasks(self):
        run = self.make({"context": {"task": {"board_id": "b"}, "board": {"id": "x", "name": "X"}}, "folder": "/f"})
        self.assertEqual(run.board, {"id": "x", "name": "X"})
        self.assertEqual(run.folder, "/f")

    def test_progress_and_log_lines(self):
        run = self.make({})
        run.progress(1.7, "almost")
        run.progress(-2)
        run.progress(message="m" * 400)
        run.log("l" * 2500)
        self.assertEqual(
            self.sent,
            [
                {"type": "progress", "message": "almost", "progress": 1.0},
                {"type": "progress", "message": "", "progress": 0.0},
                {"type": "progress", "message": "m" * 300},
                {"type": "log", "message": "l" * 2000},
            ],
        )

    def test_local_paths(self):
        run = self.make({"roots": {"projects": "/mnt/projects", "ab": "/ab"}})
        cases = [
            ("projects:shows/a.nk", os.path.join("/mnt/projects", "shows", "a.nk")),
            ("projects:\\shows\\.\\a.nk", os.path.join("/mnt/projects", "shows", "a.nk")),
            ("projects:", "/mnt/projects"),
            ("projects:/", "/mnt/projects"),
            ("ab:x", os.path.join("/ab", "x")),
            ("C:\\work\\a.nk", "C:\\work\\a.nk"),
            ("https://example.com/a", "https://example.com/a"),
            ("/plain/path", "/plain/path"),
            ("Projects:upper", "Projects:upper"),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(run.local(given), expected)
        for given, message in [
            ("projects:shows/../../etc", "projects:shows/../../etc climbs out of its storage root"),
            ("projects:..", "projects:.. climbs out of its storage root"),
            ("archive:a", "This computer does not see the storage root archive"),
        ]:
            with self.subTest(given=given):
                with self.assertRaises(ActionError) as caught:
                    run.local(given)
                self.assertEqual(str(caught.exception), message)

    def test_portable_paths_take_the_longest_root(self):
        with TempFolder() as tmp:
            outer = os.path.join(tmp.path, "projects")
            inner = os.path.join(outer, "shows")
            os.makedirs(os.path.join(inner, "a"))
            run = self.make({"roots": {"projects": outer, "shows": inner}})
            self.assertEqual(run.portable(os.path.join(inner, "a", "x.nk")), "shows:a/x.nk")
            self.assertEqual(run.portable(os.path.join(outer, "y.nk")), "projects:y.nk")
            self.assertEqual(run.portable(inner), "shows:")
            self.assertEqual(run.portable(inner + "/a/../b.nk"), "shows:b.nk")
            elsewhere = os.path.join(tmp.path, "elsewhere.nk")
            self.assertEqual(run.portable(elsewhere), elsewhere)


class LoadAndRunTest(unittest.TestCase):
    def test_manifest_lists_actions_and_reports_each_file(self):
        with TempFolder() as tmp:
            tmp.write("_shared.py", "raise RuntimeError('never loaded on its own')\nTITLE = 'Shared'\n")
            tmp.write(".hidden.py", "raise RuntimeError('never loaded')\n")
            tmp.write("notes.txt", "not python")
            tmp.write(
                "a_first.py",
                """
                import importlib
                from vesparol import action

                @action
                def publish(run):
                    '''Publishes.'''

                @action(applies_to="board")
                def tidy(run):
                    pass
                """,
            )
            tmp.write(
                "b_second.py",
                """
                from vesparol import action

                @action
                def publish(run):
                    pass

                @action(name="Render")
                def render(run):
                    pass
                """,
            )
            tmp.write("c_broken.py", "import os\n\nraise ValueError('boom')\n")
            tmp.write("d_syntax.py", "x = 1\ndef (:\n")
            tmp.write("e_declared_badly.py", "from vesparol import action\n\n@action\ndef open(run):\n    pass\n")
            listing = actions.manifest(tmp.path)
        self.assertEqual(
            [(entry["id"], entry["file"]) for entry in listing["actions"]],
            [("publish", "a_first.py"), ("tidy", "a_first.py"), ("render", "b_second.py")],
        )
        self.assertEqual(list(listing["actions"][0])[-1], "file")
        errors = listing["errors"]
        self.assertEqual(
            errors[:2],
            [
                {"file": "b_second.py", "error": "publish is already an action in a_first.py"},
                {"file": "c_broken.py", "error": "ValueError: boom (line 3)"},
            ],
        )
        self.assertEqual(errors[2]["file"], "d_syntax.py")
        self.assertTrue(errors[2]["error"].startswith("SyntaxError: "), errors[2])
        self.assertTrue(errors[2]["error"].endswith(" (line 2)"), errors[2])
        self.assertEqual(
            errors[3],
            {"file": "e_declared_badly.py", "error": "'open' is one of the helper's own actions; rename the function"},
        )
        self.assertEqual(len(errors), 4)
        self.assertEqual(actions._declared, [])

    def test_actions_share_modules_kept_beside_them(self):
        with TempFolder() as tmp:
            tmp.write("_names.py", "TITLE = 'From a shared module'\n")
            path = tmp.write(
                "uses_shared.py",
                """
                from vesparol import action
                import _names

                @action
                def title(run):
                    return {"title": _names.TITLE}
                """,
            )
            self.assertEqual(actions.run(path, "title", {}), {"title": "From a shared module"})

    def test_inputs_and_results(self):
        with TempFolder() as tmp:
            path = tmp.write(
                "shots.py",
                """
                from vesparol import action

                @action(inputs=[{"key": "shot_name", "required": True},
                                {"key": "size", "required": True, "default": 720},
                                "note"])
                def echo(run):
                    return dict(run.inputs)

                @action
                def number(run):
                    return 42

                @action
                def nothing(run):
                    return None

                @action
                def not_json(run):
                    return {"when": object()}
                """,
            )
            self.assertEqual(
                actions.run(path, "echo", {"inputs": {"shot_name": "a", "size": "", "extra": 1}}),
                {"shot_name": "a", "size": 720, "extra": 1},
            )
            for given in [{}, {"inputs": {"shot_name": ""}}, {"inputs": {"shot_name": None}}]:
                with self.subTest(inputs=given):
                    with self.assertRaises(ActionError) as caught:
                        actions.run(path, "echo", given)
                    self.assertEqual(str(caught.exception), "The input 'Shot name' is missing")
            self.assertEqual(actions.run(path, "number", {}), {"result": 42})
            self.assertEqual(actions.run(path, "nothing", {}), {})
            with self.assertRaises(TypeError):
                actions.run(path, "not_json", {})
            with self.assertRaises(ActionError) as caught:
                actions.run(path, "missing", {})
            self.assertEqual(str(caught.exception), "shots.py declares no action 'missing'")

    def test_short_error_texts(self):
        with TempFolder() as tmp:
            path = tmp.write(
                "fails.py",
                """
                from vesparol import action

                def helper():
                    raise KeyError("shot")

                @action
                def deep(run):
                    helper()

                @action
                def silent(run):
                    raise RuntimeError()
                """,
            )
            for action_id, expected in [("deep", "KeyError: 'shot' (line 5)"), ("silent", "RuntimeError (line 13)")]:
                with self.subTest(action=action_id):
                    # assertRaises drops the traceback, which the line number comes from.
                    try:
                        actions.run(path, action_id, {})
                    except Exception as exc:  # noqa: B902
                        raised = exc
                    else:
                        self.fail("no exception")
                    self.assertEqual(actions._short(raised, path), expected)
                    self.assertEqual(actions._short(raised), expected.rsplit(" (line", 1)[0])
        self.assertEqual(actions._short(ActionError("As it is")), "As it is")


if __name__ == "__main__":
    unittest.main()
