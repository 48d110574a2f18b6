"""Helpers shared by the package's tests."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

# The folder that holds the package under test.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class TempFolder:
    """A scratch folder, removed with everything in it on exit."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="vesparol-py-")
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)

    def write(self, name, source):
        path = os.path.join(self.path, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(textwrap.dedent(source))
        return path


def run_package(args, stdin=b"", cwd=None, env=None):
    """Runs `python -m vesparol` with the package under test first on its path."""
    child_env = dict(os.environ if env is None else env)
    child_env["PYTHONPATH"] = PACKAGE_ROOT
    child_env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run(
        [sys.executable, "-m", "vesparol"] + list(args),
        input=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=cwd,
        env=child_env,
        timeout=60,
    )
