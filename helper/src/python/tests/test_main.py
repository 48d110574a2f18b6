import json
import unittest

from .support import TempFolder, run_package

USAGE = (
    "What a helper calls:\n"
    "\n"
    "    python -m vesparol manifest <folder>      the actions a folder declares\n"
    "    python -m vesparol run <file> <action>    one action, for the job on stdin\n"
)


class CommandLineTest(unittest.TestCase):
    def test_wrong_arguments_print_the_usage_and_end_with_2(self):
        for args in [[], ["run", "only-a-file.py"], ["manifest"], ["manifest", "a", "b"], ["list", "x"]]:
            with self.subTest(args=args):
                ran = run_package(args)
                self.assertEqual(ran.returncode, 2)
                self.assertEqual(ran.stderr.decode(), USAGE)
                self.assertEqual(ran.stdout, b"")

    def test_manifest_writes_one_line_whatever_the_files_print(self):
        with TempFolder() as tmp:
            tmp.write(
                "noisy.py",
                """
                import os
                from vesparol import action

                print("printed while loading")
                os.write(1, b"written to descriptor 1\\n")

                @action
                def publish(run):
                    pass
                """,
            )
            ran = run_package(["manifest", tmp.path], cwd=tmp.path)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertTrue(ran.stdout.endswith(b"\n"))
        self.assertEqual(ran.stdout.count(b"\n"), 1)
        listing = json.loads(ran.stdout.decode())
        self.assertEqual([entry["id"] for entry in listing["actions"]], ["publish"])
        self.assertEqual(listing["errors"], [])
        self.assertIn(b"printed while loading", ran.stderr)
        self.assertIn(b"written to descriptor 1", ran.stderr)

    def test_run_answers_with_protocol_lines(self):
        with TempFolder() as tmp:
            path = tmp.write(
                "work.py",
                """
                import subprocess, sys
                from vesparol import action

                @action(inputs=["n"])
                def count(run):
                    print("chatter")
                    subprocess.run([sys.executable, "-c", "print('from a child')"])
                    run.progress(0.5, "half")
                    run.log("a log line")
                    return {"n": run.inputs.get("n"), "job": run.job_id}

                @action
                def fails(run):
                    run.progress(message="starting")
                    raise ValueError("no shot")
                """,
            )
            cases = [
                (
                    "count",
                    b'{"id": "j1", "inputs": {"n": 3}}',
                    0,
                    [
                        {"type": "progress", "message": "half", "progress": 0.5},
                        {"type": "log", "message": "a log line"},
                        {"type": "result", "outputs": {"n": 3, "job": "j1"}},
                    ],
                ),
                (
                    "count",
                    b"",
                    0,
                    [
                        {"type": "progress", "message": "half", "progress": 0.5},
                        {"type": "log", "message": "a log line"},
                        {"type": "result", "outputs": {"n": None, "job": ""}},
                    ],
                ),
                (
                    "fails",
                    b"{}",
                    1,
                    [
                        {"type": "progress", "message": "starting"},
                        {"type": "error", "message": "ValueError: no shot (line 16)"},
                    ],
                ),
                ("absent", b"{}", 1, [{"type": "error", "message": "work.py declares no action 'absent'"}]),
                ("count", b"{not json", 1, None),
            ]
            for action_id, stdin, code, lines in cases:
                with self.subTest(action=action_id, stdin=stdin):
                    ran = run_package(["run", path, action_id], stdin=stdin, cwd=tmp.path)
                    self.assertEqual(ran.returncode, code, ran.stderr)
                    sent = [json.loads(line) for line in ran.stdout.decode().splitlines()]
                    if lines is not None:
                        self.assertEqual(sent, lines)
                    else:
                        self.assertEqual([line["type"] for line in sent], ["error"])
                        self.assertTrue(sent[0]["message"].startswith("JSONDecodeError: "), sent)
                    if code == 1:
                        self.assertIn(b"Traceback (most recent call last)", ran.stderr)
                    elif action_id == "count":
                        self.assertIn(b"chatter", ran.stderr)
                        self.assertIn(b"from a child", ran.stderr)


if __name__ == "__main__":
    unittest.main()
