#!/usr/bin/env bash
# Measures `vesparol-helper status` over a home with ten paired workspaces, each answered by
# a small fake workspace of its own on this machine (its own process, as ten workspaces are
# ten servers: served from one Python process they would queue behind its interpreter lock), against starting /bin/true (the floor of starting a
# process) in the same run, and prints the ratio of the medians. Goal: status within 10 times
# the floor. Exits with 0 when the goal is met and 3 when it is missed.
# Arguments: --runs N (default 30). BENCH_BUILD_DIR chooses the build folder (default
# build-bench in the checkout; the executable is built optimised in its "cli" folder);
# BENCH_JOBS the build's parallel jobs (default 2); VESPAROL_BENCH_PROGRAM measures an
# executable already built instead. The two commands alternate their order between runs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}/cli
runs=30
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/cli_status.sh [--runs N]" >&2; exit 2 ;;
  esac
done

if [ -n "${VESPAROL_BENCH_PROGRAM:-}" ]; then
  program=$VESPAROL_BENCH_PROGRAM
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESPAROL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vesparol-helper >/dev/null
  program=$build/helper/app/vesparol-helper
fi

exec python3 - "$program" "$runs" <<'PY'
import json, multiprocessing, os, shutil, statistics, subprocess, sys, tempfile, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

program, runs = sys.argv[1], int(sys.argv[2])
WORKSPACES = 10
GOAL = 10.0


class Workspace(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # kept-alive connections
    disable_nagle_algorithm = True

    def do_GET(self):
        if self.path != "/v1/helpers/self":
            self.send_error(404)
            return
        body = json.dumps({
            "helper": {"id": "h", "mode": "personal", "owner_name": "Bench", "online": True},
            "roots": [{"name": "projects", "macos": "/tmp"}],
            "apps": None,
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    # Python's default accept queue of 5 drops handshakes when connections open at once.
    request_queue_size = 128
    daemon_threads = True


# Forked, so that each child serves the socket made here (a spawned child could not take it).
forked = multiprocessing.get_context("fork")
servers = []
for _ in range(WORKSPACES):
    server = Server(("127.0.0.1", 0), Workspace)
    forked.Process(target=server.serve_forever, daemon=True).start()
    servers.append(server)

with tempfile.TemporaryDirectory() as home:
    for n, server in enumerate(servers):
        place = os.path.join(home, "workspaces", "bench-%d" % n)
        os.makedirs(place)
        with open(os.path.join(place, "config.json"), "w") as f:
            json.dump({"workspace": "http://127.0.0.1:%d" % server.server_port, "helper_id": "h%d" % n,
                       "name": "Bench", "mode": "personal", "secret_store": "file"}, f)
        fd = os.open(os.path.join(place, "secret"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, b"bench-secret")
        os.close(fd)

    env = dict(os.environ, VESPAROL_HELPER_HOME=home, VESPAROL_HELPER_SECRET_STORE="file")
    env.pop("VESPAROL_HELPER_SERVICE", None)

    def once(command):
        start = time.perf_counter()
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        return elapsed, done

    # The first run checks that status really reports every workspace as paired.
    _, first = once([program, "status"])
    paired = first.stdout.decode(errors="replace").count("Paired     yes")
    if first.returncode != 0 or paired != WORKSPACES:
        sys.stderr.write("status did not report %d paired workspaces (exit %d):\n%s%s" % (
            WORKSPACES, first.returncode, first.stdout.decode(errors="replace"), first.stderr.decode(errors="replace")))
        sys.exit(1)

    # Beside the goal, and not judged: a process that only loads libcurl and starts it (the
    # curl tool's `--version` does both before anything else), the part of status's time
    # that comes with the library whatever status does with it.
    library = shutil.which("curl")
    measured = [("status", [program, "status"]), ("floor", ["/bin/true"])]
    if library:
        measured.append(("library", [library, "--version"]))
    times = {name: [] for name, _ in measured}
    for n in range(runs):
        for name, command in (measured if n % 2 else measured[::-1]):
            times[name].append(once(command)[0])


def median_ms(name):
    return statistics.median(times[name]) * 1000


status_ms, floor_ms = median_ms("status"), median_ms("floor")
ratio = status_ms / floor_ms
print("vesparol-helper status, %d workspaces: median %.1f ms over %d runs" % (WORKSPACES, status_ms, runs), flush=True)
print("/bin/true (the floor):          median %.1f ms over %d runs" % (floor_ms, runs), flush=True)
if library:
    print("curl --version (loading and starting libcurl, not judged): median %.1f ms, %.1f times the floor" % (
        median_ms("library"), median_ms("library") / floor_ms), flush=True)
print("ratio %.1f (goal: at most %.0f) %s" % (ratio, GOAL, "ok" if ratio <= GOAL else "MISSED"), flush=True)
sys.exit(0 if ratio <= GOAL else 3)
PY
