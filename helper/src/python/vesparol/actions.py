"""Declaring, finding and running script actions.

An action is a function of a file in the helper's actions folder, declared with
`@action`. It receives a `Run` and returns a dictionary of outputs (or None)::

    @action(inputs=[{"key": "shot", "required": True}], outputs=["preview"])
    def render_preview(run):
        '''Renders a preview of a shot.'''
        ...

Files whose names begin with "_" or "." are never loaded on their own: keep modules that
several actions share in them and import them from the actions.
"""

import importlib.util
import io
import json
import os
import re
import sys
import traceback

APPLIES_TO = ("any", "task", "board")
INPUT_TYPES = ("text", "number", "boolean", "path", "choice")
# The helper's own actions.
RESERVED = ("open", "launch")

_ID = re.compile(r"^[A-Za-z_][A-Za-z0-9_]{0,79}$")
# A storage root's name, a colon not followed by "//" (an address), and the path inside the
# root. A drive letter is one character, so it never reads as a root's name.
_STORED = re.compile(r"^([a-z][a-z0-9_-]{1,39}):(?!//)(.*)$", re.DOTALL)

_NAME_LIMIT = 120
_DESCRIPTION_LIMIT = 500
_PROGRESS_LIMIT = 300
_LOG_LIMIT = 2000

# The functions the file being loaded declares, in order.
_declared = []
# Where protocol lines go: the process's first standard output.
_channel = None


class ActionError(Exception):
    """A mistake in how an action is declared or asked for; its text is shown as it is."""


def _label(key):
    return str(key).replace("_", " ").capitalize()


def _normalise_inputs(action_id, entries):
    inputs = []
    keys = set()
    for entry in entries or ():
        if isinstance(entry, str):
            entry = {"key": entry}
        if not isinstance(entry, dict) or not entry.get("key"):
            raise ActionError("{}: every input needs a key".format(action_id))
        key = entry["key"]
        kind = entry.get("type", "text")
        if kind not in INPUT_TYPES:
            raise ActionError(
                "{}: input {!r} has type {!r}; use one of {}".format(action_id, key, kind, ", ".join(INPUT_TYPES))
            )
        spec = {
            "key": key,
            "label": entry.get("label") or _label(key),
            "type": kind,
            "required": bool(entry.get("required", False)),
        }
        if "default" in entry:
            spec["default"] = entry["default"]
        if kind == "choice":
            options = entry.get("options")
            if not options:
                raise ActionError("{}: the choice {!r} has no options".format(action_id, key))
            spec["options"] = [str(option) for option in options]
        if key in keys:
            raise ActionError("{}: two inputs share a key".format(action_id))
        keys.add(key)
        inputs.append(spec)
    return inputs


def _normalise_outputs(action_id, entries):
    outputs = []
    for entry in entries or ():
        if isinstance(entry, str):
            entry = {"key": entry}
        if not isinstance(entry, dict) or not entry.get("key"):
            raise ActionError("{}: every output needs a key".format(action_id))
        outputs.append({"key": entry["key"], "label": entry.get("label") or _label(entry["key"])})
    return outputs


def _first_doc_line(func):
    lines = (func.__doc__ or "").strip().splitlines()
    return lines[0].strip() if lines else ""


def action(
    _func=None,
    *,
    name=None,
    description="",
    inputs=(),
    outputs=(),
    applies_to="any",
    interactive=False,
    interpreter="",
    folder=False
):
    """Declares a function as an action of this helper.

    Use it bare (``@action``) or with options (``@action(applies_to="task")``):

    name          what menus show; by default the function's name ("export_report" is
                  shown as "Export report")
    description   one sentence; by default the first line of the docstring
    inputs        what the action asks for: keys, or dictionaries with "key", "label",
                  "type" (one of INPUT_TYPES), "required", "default" and, for a "choice",
                  "options"
    outputs       the keys of the dictionary the action returns: keys, or dictionaries
                  with "key" and "label"
    applies_to    "task" (a task's menus), "board" (the board's Run button) or "any"
    interactive   True when the action opens a window; shared helpers never offer it
    interpreter   the name of one of the helper's configured interpreters
    folder        True when the action works in the folder the job names
    """

    def declare(func):
        action_id = func.__name__
        if not _ID.match(action_id):
            raise ActionError("{!r} cannot be an action id".format(action_id))
        if action_id in RESERVED:
            raise ActionError("{!r} is one of the helper's own actions; rename the function".format(action_id))
        if applies_to not in APPLIES_TO:
            raise ActionError("{}: applies_to must be one of {}".format(action_id, ", ".join(APPLIES_TO)))
        declared_inputs = _normalise_inputs(action_id, inputs)
        declared_outputs = _normalise_outputs(action_id, outputs)

        shown = str(name) if name else action_id.replace("_", " ").strip().capitalize()
        declaration = {
            "id": action_id,
            "name": shown[:_NAME_LIMIT],
            "description": (str(description) if description else _first_doc_line(func))[:_DESCRIPTION_LIMIT],
            "applies_to": applies_to,
            "interactive": bool(interactive),
            "inputs": declared_inputs,
        }
        if declared_outputs:
            declaration["outputs"] = declared_outputs
        if interpreter:
            declaration["interpreter"] = str(interpreter)
        if folder:
            declaration["folder"] = True
        func.vesparol_action = declaration
        _declared.append(func)
        return func

    if callable(_func):
        return declare(_func)
    return declare


class Run:
    """What an action receives: its job, and the ways to report back.

    job_id        the job's id
    inputs        the job's inputs, with the declared defaults filled in
    task          the task the action was asked for ("id", "key", "title", "board_id",
                  "board_name"), or None when it was asked from a board or the API
    board         the board ("id", "name"), or None
    requested_by  who asked ("id", "name")
    roots         the storage roots this computer sees, name to folder
    folder        the folder the action works in, "" when none
    """

    def __init__(self, job, send=None):
        job = job if isinstance(job, dict) else {}
        context = job.get("context")
        context = context if isinstance(context, dict) else {}

        self.job_id = job.get("id") if job.get("id") is not None else ""
        self.inputs = dict(job.get("inputs") or {})
        self.task = context.get("task") or None
        board = context.get("board") or None
        if board is None and isinstance(self.task, dict):
            board = {"id": self.task.get("board_id", ""), "name": self.task.get("board_name", "")}
        self.board = board
        self.requested_by = context.get("requested_by") or {}
        self.roots = dict(job.get("roots") or {})
        self.folder = job.get("folder") or os.environ.get("VESPAROL_FOLDER", "") or ""
        self._send = send or _send
        self._client = None

    def progress(self, fraction=None, message=""):
        """Tells the workspace how far the action is: a fraction from 0 to 1 and a message."""
        line = {"type": "progress", "message": str(message)[:_PROGRESS_LIMIT]}
        if fraction is not None:
            line["progress"] = min(1.0, max(0.0, float(fraction)))
        self._send(line)

    def log(self, message):
        """Writes a line to the helper's log (never to the job)."""
        self._send({"type": "log", "message": str(message)[:_LOG_LIMIT]})

    @property
    def client(self):
        """A `Client` of the workspace with the asking person's token, for this run only."""
        if self._client is None:
            from .client import Client

            self._client = Client()
        return self._client

    def local(self, path):
        """A stored path ("projects:shows/a.nk") as this computer finds it; other text unchanged."""
        match = _STORED.match(path) if isinstance(path, str) else None
        if match is None:
            return path
        root, inner = match.group(1), match.group(2)
        if root not in self.roots:
            raise ActionError("This computer does not see the storage root {}".format(root))
        parts = [part for part in re.split(r"[/\\]", inner) if part not in ("", ".")]
        if ".." in parts:
            raise ActionError("{} climbs out of its storage root".format(path))
        base = self.roots[root]
        return os.path.join(base, *parts) if parts else base

    def portable(self, path):
        """A path under a storage root written the stored way, so it opens on every computer."""
        real = os.path.realpath(os.path.abspath(path))
        by_length = sorted(self.roots.items(), key=lambda item: len(str(item[1])), reverse=True)
        for name, folder in by_length:
            try:
                relative = os.path.relpath(real, os.path.realpath(folder))
            except ValueError:  # another drive
                continue
            if relative == os.curdir:
                return name + ":"
            if not relative.startswith(os.pardir) and not os.path.isabs(relative):
                return name + ":" + relative.replace(os.sep, "/")
        return path


def answer_channel():
    """The helper's channel: the first standard output, kept for protocol lines alone.

    Standard output is pointed at standard error afterwards, for this interpreter and the
    programs it starts, so that nothing printed can disturb the protocol.
    """
    global _channel
    if _channel is None:
        sys.stdout.flush()
        descriptor = os.dup(1)
        _channel = io.TextIOWrapper(io.FileIO(descriptor, "w"), encoding="utf-8", newline="\n")
        os.dup2(2, 1)
        sys.stdout = sys.stderr
    return _channel


def _send(line):
    channel = _channel if _channel is not None else sys.stdout
    channel.write(json.dumps(line, allow_nan=False) + "\n")
    channel.flush()


def _short(exc, path=None):
    """The error text a person reads on the job."""
    if isinstance(exc, ActionError):
        return str(exc)
    line = None
    if isinstance(exc, SyntaxError):
        text = "SyntaxError: " + str(exc.msg)
        line = exc.lineno
    else:
        message = str(exc)
        text = type(exc).__name__ + (": " + message if message else "")
        if path:
            target = os.path.abspath(path)
            for frame in traceback.extract_tb(exc.__traceback__):
                if os.path.abspath(frame.filename) == target:
                    line = frame.lineno
    if line is not None:
        return "{} (line {})".format(text, line)
    return text


def _load(path):
    """Executes one action file; answers the functions it declares, in order."""
    path = os.path.abspath(path)
    folder = os.path.dirname(path)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    stem = os.path.splitext(os.path.basename(path))[0]
    module_name = "vesparol_action_" + re.sub(r"\W", "_", stem)
    spec = importlib.util.spec_from_file_location(module_name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[module_name] = module
    del _declared[:]
    try:
        spec.loader.exec_module(module)
        return list(_declared)
    finally:
        del _declared[:]


def manifest(folder):
    """The actions the folder's files declare, and what went wrong per file."""
    found = []
    errors = []
    owners = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".py") or name.startswith(("_", ".")):
            continue
        path = os.path.join(folder, name)
        try:
            functions = _load(path)
        except (Exception, SystemExit) as exc:
            errors.append({"file": name, "error": _short(exc, path)})
            continue
        for func in functions:
            declaration = func.vesparol_action
            action_id = declaration["id"]
            if action_id in owners:
                errors.append({"file": name, "error": "{} is already an action in {}".format(action_id, owners[action_id])})
                continue
            owners[action_id] = name
            entry = dict(declaration)
            entry["file"] = name
            found.append(entry)
    return {"actions": found, "errors": errors}


def _with_inputs(declaration, given):
    inputs = dict(given or {})
    for spec in declaration["inputs"]:
        key = spec["key"]
        value = inputs.get(key)
        if key in inputs and value is not None and value != "":
            continue
        if "default" in spec:
            inputs[key] = spec["default"]
        elif spec["required"]:
            raise ActionError("The input {!r} is missing".format(spec["label"]))
    return inputs


def run(path, action_id, job):
    """Runs one action of a file for a job; answers its outputs as a dictionary."""
    chosen = None
    for func in _load(path):
        if func.vesparol_action["id"] == action_id:
            chosen = func
            break
    if chosen is None:
        raise ActionError("{} declares no action {!r}".format(os.path.basename(path), action_id))
    job = dict(job) if isinstance(job, dict) else {}
    job["inputs"] = _with_inputs(chosen.vesparol_action, job.get("inputs"))
    outputs = chosen(Run(job))
    if outputs is None:
        outputs = {}
    elif not isinstance(outputs, dict):
        outputs = {"result": outputs}
    json.dumps(outputs, allow_nan=False)
    return outputs
