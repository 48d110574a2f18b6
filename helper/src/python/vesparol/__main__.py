"""What a helper calls:

    python -m vesparol manifest <folder>      the actions a folder declares
    python -m vesparol run <file> <action>    one action, for the job on stdin
"""

import json
import sys
import traceback

from vesparol import actions


def main(argv):
    if len(argv) == 2 and argv[0] == "manifest":
        command = "manifest"
    elif len(argv) == 3 and argv[0] == "run":
        command = "run"
    else:
        sys.stderr.write(__doc__)
        sys.stderr.flush()
        return 2

    # From here on only protocol lines reach the helper's standard output; whatever the
    # actions or the libraries they load print goes to standard error.
    channel = actions.answer_channel()

    if command == "manifest":
        channel.write(json.dumps(actions.manifest(argv[1])) + "\n")
        channel.flush()
        return 0

    path, action_id = argv[1], argv[2]
    try:
        raw = sys.stdin.buffer.read().decode("utf-8")
        job = json.loads(raw) if raw.strip() else {}
        outputs = actions.run(path, action_id, job)
    except BaseException as exc:  # noqa: B902 - whatever ends the action is its answer
        traceback.print_exc()
        sys.stderr.flush()
        actions._send({"type": "error", "message": actions._short(exc, path)})
        return 1
    actions._send({"type": "result", "outputs": outputs})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
