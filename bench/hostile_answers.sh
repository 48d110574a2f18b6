#!/usr/bin/env bash
# Runs `vesparol-helper run` against a small fake workspace on this machine that answers
# with one hostile answer (deeply nested JSON from the helper record, the job poll or a
# claim; application patterns that reach far), then queues one job. For each answer it
# checks that the helper stays up, comes online and takes the job, and measures its peak
# resident memory (VmHWM). Goal: under 100 MB for every answer. Exits with 0 when every
# goal is met and 3 when one is missed.
# BENCH_BUILD_DIR chooses the build folder (default build-bench in the checkout; the
# executable is built optimised in its "cli" folder).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}/cli
if [ $# -gt 0 ]; then
  echo "usage: bench/hostile_answers.sh" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESPAROL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target vesparol-helper >/dev/null

exec python3 - "$build/helper/app/vesparol-helper" <<'PY'
import json, os, signal, subprocess, sys, tempfile, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

program = sys.argv[1]
GOAL_MB = 100.0
DEADLINE = 60.0
NESTED = b"[" * 100_000 + b"]" * 100_000


def record(apps=None):
    return json.dumps({"helper": {"id": "h", "name": "Bench", "mode": "personal"}, "roots": [],
                       "apps": apps}).encode()


def definition(pattern):
    return [{"id": "hostile", "name": "Hostile", "macos": pattern}]


JOB = json.dumps({"job": {"id": "j1", "title": "Bench", "action": "render"}}).encode()
CLAIMED = json.dumps({"job": {"id": "j1", "title": "Bench", "action": "render"}, "roots": []}).encode()

# Each case: the hostile answer for one path, given once (or always, for the record).
CASES = [
    ("the helper record nests 100,000 arrays", {"self": [NESTED]}),
    ("the job poll nests 100,000 arrays", {"next": [NESTED]}),
    ("a claim nests 100,000 arrays", {"claim": [NESTED], "jobs": 2}),
    ("an app pattern of 20,000 fixed segments", {"record": record(definition("/a" * 20_000))}),
    ("an app pattern of wildcards from the root", {"record": record(definition("/*/*/*/*/*/*/*/*.app"))}),
]


def serve(case):
    state = {"self": list(case.get("self", [])), "next": list(case.get("next", [])),
             "claim": list(case.get("claim", [])), "jobs": case.get("jobs", 1), "finished": threading.Event()}
    normal = case.get("record", record())

    class Workspace(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # kept-alive connections
        disable_nagle_algorithm = True

        def answer(self, status, body=b""):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/v1/helpers/self":
                self.answer(200, state["self"].pop(0) if state["self"] else normal)
            elif self.path.startswith("/v1/helpers/self/jobs/next"):
                if state["next"]:
                    self.answer(200, state["next"].pop(0))
                elif state["jobs"] > 0:
                    state["jobs"] -= 1
                    self.answer(200, JOB)
                else:
                    time.sleep(1)
                    self.answer(204)
            else:
                self.answer(404, b"{}")

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            if self.path.endswith("/claim"):
                self.answer(200, state["claim"].pop(0) if state["claim"] else CLAIMED)
            elif self.path.endswith("/finish"):
                state["finished"].set()
                self.answer(200, b"{}")
            else:
                self.answer(200, b"{}")

        def do_PUT(self):
            self.do_POST()

        def log_message(self, *args):
            pass

    class Server(ThreadingHTTPServer):
        # Python's default accept queue of 5 drops handshakes when connections open at once.
        request_queue_size = 128
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # a helper that went away mid-answer (the stop at the end of a case)

    server = Server(("127.0.0.1", 0), Workspace)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, state


def peak_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


missed = False
for name, case in CASES:
    server, state = serve(case)
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as person:
        place = os.path.join(home, "workspaces", "bench")
        os.makedirs(place)
        with open(os.path.join(place, "config.json"), "w") as f:
            json.dump({"workspace": "http://127.0.0.1:%d" % server.server_port, "helper_id": "h",
                       "name": "Bench", "mode": "personal", "secret_store": "file"}, f)
        fd = os.open(os.path.join(place, "secret"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, b"bench-secret")
        os.close(fd)
        env = {"PATH": "/usr/bin:/bin", "HOME": person, "VESPAROL_HELPER_HOME": home,
               "VESPAROL_HELPER_SECRET_STORE": "file"}
        child = subprocess.Popen([program, "run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = state["finished"].wait(DEADLINE)
        up = child.poll() is None
        peak = peak_mb(child.pid)
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    server.shutdown()
    ok = took and up and peak is not None and peak < GOAL_MB
    missed = missed or not ok
    shown = "%.1f MB" % peak if peak is not None else "no figure"
    print("%-45s peak %-10s goal < %.0f MB, stays up and takes the job: %s%s" %
          (name, shown, GOAL_MB, "ok" if ok else "MISSED",
           "" if took and up else " (%s)" % ("ended" if not up else "job not taken")))
sys.exit(3 if missed else 0)
PY
