"""Vesparol script actions.

Put a Python file into the actions folder of a helper and declare functions in it::

    from vesparol import action

    @action(applies_to="task", inputs=["shot"])
    def render_preview(run):
        '''Renders a preview of a shot.'''
        run.progress(0.5, "rendering")
        return {"preview": run.portable("/Volumes/projects/shows/a.mov")}

The helper offers every declared function in the workspace and runs it when a job asks
for it. Programs that the helper launches for a task can ask which task that is with
`current_task()`, and talk to the workspace with `Client`.
"""

import os as _os

# Set before the modules below are imported: the client names it in its User-Agent.
__version__ = "0.1.0"

from .actions import ActionError, Run, action  # noqa: E402
from .client import Client, VesparolError  # noqa: E402

__all__ = ["action", "current_task", "Client", "Run", "ActionError", "VesparolError"]


def current_task():
    """The task the running program was started for, or None.

    Answers a dictionary with "id", "key", "title", "board_id" and "board_name", read from
    the environment the helper gives the programs it starts for a task.
    """
    task_id = _os.environ.get("VESPAROL_TASK_ID", "")
    if not task_id:
        return None
    return {
        "id": task_id,
        "key": _os.environ.get("VESPAROL_TASK_KEY", ""),
        "title": _os.environ.get("VESPAROL_TASK_TITLE", ""),
        "board_id": _os.environ.get("VESPAROL_BOARD_ID", ""),
        "board_name": _os.environ.get("VESPAROL_BOARD_NAME", ""),
    }
