#!/usr/bin/env bash
# Measures `vesparol-helper run` against ten fake workspaces, each a process of its own
# serving over kept-alive connections with TCP_NODELAY, beside a floor in the same run: a
# small single-threaded Python client that does the same poll -> claim -> action -> finish
# over one kept-alive connection per workspace. Three rounds alternate a burst of 500 trivial
# jobs ("folders.list") through the helper and the same burst through the floor; then the
# helper sits idle for a window with ten workspaces. Prints each figure beside its goal with
# "ok" or "MISSED" and exits 0 when every goal is met, 3 when one is missed.
# Arguments: --jobs N (per burst, default 500), --rounds N (default 3), --idle-seconds S
# (default 60). BENCH_BUILD_DIR chooses the build folder (default build-bench in the
# checkout; the executable is built optimised in its "cli" folder); VESPAROL_BENCH_PROGRAM
# measures an executable already built instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}/cli
jobs=500
rounds=3
idle=60
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --idle-seconds) idle=$2; shift 2 ;;
    *) echo "usage: bench/runner_floor.sh [--jobs N] [--rounds N] [--idle-seconds S]" >&2; exit 2 ;;
  esac
done

program=${VESPAROL_BENCH_PROGRAM:-}
if [ -z "$program" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESPAROL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target vesparol-helper >/dev/null
  program=$build/helper/app/vesparol-helper
fi

exec python3 - "$program" "$jobs" "$rounds" "$idle" <<'PY'
import http.client, json, multiprocessing, os, signal, socket, statistics, subprocess, sys, tempfile
import threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs

program, JOBS, ROUNDS, IDLE = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
WORKSPACES = 10
LIMIT = 4  # jobs a helper runs at once per workspace
GOALS = {"rate": 0.8, "p50": 3.0, "gap_ms": 50.0, "idle_cpu": 0.05, "threads": 2, "fds": 4}
HELPER, FLOOR = "Helper bench-helper", "Helper bench-floor"


class Queue:
    """One client's jobs in one fake workspace: handed out once each, times kept."""

    def __init__(self):
        self.pending, self.claimed, self.finished = [], {}, {}

    def load(self, n, first):
        for i in range(n):
            self.pending.append("j%d" % (first + i))


class Workspace(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    state = None  # (condition, {authorization: Queue})

    def log_message(self, *args):
        pass

    def answer(self, code, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(code)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def queue(self):
        cond, queues = self.state
        return cond, queues.setdefault(self.headers.get("Authorization", ""), Queue())

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        url = urlparse(self.path)
        cond, q = self.queue()
        if url.path == "/v1/helpers/self":
            self.answer(200, {"helper": {"id": "h", "name": "Bench", "mode": "shared"}, "roots": [], "apps": None})
        elif url.path == "/v1/helpers/self/jobs/next":
            wait = float(parse_qs(url.query).get("wait", ["0"])[0])
            with cond:
                q.polls = getattr(q, "polls", 0) + 1
                cond.wait_for(lambda: q.pending, timeout=wait)
                job = q.pending.pop(0) if q.pending else None
            if job is None:
                self.answer(204)
            else:
                self.answer(200, {"job": {"id": job, "title": job, "action": "folders.list", "inputs": {"path": ""}}})
        elif url.path == "/bench/times":
            with cond:
                self.answer(200, {k: {"claimed": v.claimed, "finished": v.finished, "polls": getattr(v, "polls", 0)}
                                  for k, v in self.state[1].items()})
        else:
            self.answer(204)

    def do_POST(self):
        self.read_body()
        url = urlparse(self.path)
        cond, q = self.queue()
        parts = url.path.split("/")
        now = time.monotonic()
        if url.path == "/bench/load":
            who = parse_qs(url.query)
            with cond:
                queue = self.state[1].setdefault(who["auth"][0], Queue())
                queue.load(int(who["n"][0]), int(who["first"][0]))
                cond.notify_all()
            self.answer(200, {})
        elif url.path.endswith("/claim"):
            with cond:
                q.claimed[parts[-2]] = now
            self.answer(200, {"job": {"id": parts[-2], "title": parts[-2], "action": "folders.list",
                                      "inputs": {"path": ""}}, "run_token": "t", "roots": []})
        elif url.path.endswith("/finish"):
            with cond:
                q.finished[parts[-2]] = now
                cond.notify_all()
            self.answer(200, {"ok": True})
        else:
            self.answer(200, {})

    def do_PUT(self):
        self.read_body()
        self.answer(200, {})


def serve(server):
    Workspace.state = (threading.Condition(), {})
    server.serve_forever()


forked = multiprocessing.get_context("fork")
servers = []
for _ in range(WORKSPACES + 1):  # the last one is the one-workspace helper's, for the baseline
    server = ThreadingHTTPServer(("127.0.0.1", 0), Workspace)
    server.daemon_threads = True
    forked.Process(target=serve, args=(server,), daemon=True).start()
    servers.append(server)
ports = [s.server_port for s in servers]


def control(port, method, path):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request(method, path)
    body = c.getresponse().read()
    c.close()
    return json.loads(body) if body else None


def make_home(home, ports_here):
    for n, port in enumerate(ports_here):
        place = os.path.join(home, "workspaces", "bench-%d" % n)
        os.makedirs(place)
        with open(os.path.join(place, "config.json"), "w") as f:
            json.dump({"workspace": "http://127.0.0.1:%d" % port, "helper_id": "h%d" % n, "name": "Bench",
                       "mode": "shared", "secret_store": "file"}, f)
        fd = os.open(os.path.join(place, "secret"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, HELPER.split(" ", 1)[1].encode())
        os.close(fd)
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump({"updates": False}, f)


def start_helper(home):
    env = dict(os.environ, VESPAROL_HELPER_HOME=home, VESPAROL_HELPER_SECRET_STORE="file")
    env.pop("VESPAROL_HELPER_SERVICE", None)
    return subprocess.Popen([program, "run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads_and_fds(pid):
    threads = next(int(l.split()[1]) for l in open("/proc/%d/status" % pid) if l.startswith("Threads:"))
    return threads, len(os.listdir("/proc/%d/fd" % pid))


def times(port, auth):
    return control(port, "GET", "/bench/times").get(auth, {"claimed": {}, "finished": {}, "polls": 0})


def wait_polling(ports_here, deadline=60):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if all(times(p, HELPER)["polls"] > 0 for p in ports_here):
            return True
        time.sleep(0.1)
    return False


def load(auth, per, first):
    for p in ports[:WORKSPACES]:
        control(p, "POST", "/bench/load?auth=%s&n=%d&first=%d" % (auth.replace(" ", "+"), per, first))


def burst_result(auth, ids, started):
    """Jobs/s, claim->finish latencies and the gaps at the job limit, once every job finished."""
    lat, gaps, last = [], [], started
    while True:
        got = [times(p, auth) for p in ports[:WORKSPACES]]
        if all(all(i in g["finished"] for i in ids) for g in got):
            break
        time.sleep(0.02)
    for g in got:
        claimed, finished = g["claimed"], g["finished"]
        events = sorted([(t, 1, i) for i, t in claimed.items() if i in ids] +
                        [(t, -1, i) for i, t in finished.items() if i in ids])
        running, claims = 0, sorted(t for i, t in claimed.items() if i in ids)
        for t, kind, i in events:
            if kind < 0:
                if running == LIMIT:
                    later = [c for c in claims if c >= t]
                    if later:
                        gaps.append(later[0] - t)
                running -= 1
            else:
                running += 1
        for i in ids:
            lat.append(finished[i] - claimed[i])
            last = max(last, finished[i])
    return len(ids) * WORKSPACES / (last - started), lat, gaps


def floor_burst(first, per):
    conns = []
    for p in ports[:WORKSPACES]:
        c = http.client.HTTPConnection("127.0.0.1", p)
        c.connect()
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conns.append(c)
    headers = {"Authorization": FLOOR}

    def call(c, method, path, body=None):
        h = dict(headers)
        if body is not None:
            h["Content-Type"] = "application/json"
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        return r.status, data

    left = set(range(WORKSPACES))
    while left:
        for n in sorted(left):
            c = conns[n]
            status, data = call(c, "GET", "/v1/helpers/self/jobs/next?wait=0")
            if status == 204:
                left.discard(n)
                continue
            job = json.loads(data)["job"]
            status, data = call(c, "POST", "/v1/helpers/self/jobs/%s/claim" % job["id"], b"")
            claimed = json.loads(data)["job"]
            try:  # the action: list the folder asked for, as folders.list does
                outputs = {"folders": sorted(e.name for e in os.scandir(claimed["inputs"]["path"] or "/") if e.is_dir())}
            except OSError as e:
                outputs = {"error": str(e)}
            call(c, "POST", "/v1/helpers/self/jobs/%s/finish" % job["id"],
                 json.dumps({"status": "done", "outputs": outputs}).encode())
    for c in conns:
        c.close()


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


per = max(1, JOBS // WORKSPACES)
with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as home1:
    make_home(home, ports[:WORKSPACES])
    make_home(home1, ports[WORKSPACES:])
    helper = start_helper(home)
    single = start_helper(home1)
    try:
        if not wait_polling(ports[:WORKSPACES]) or not wait_polling(ports[WORKSPACES:]):
            sys.stderr.write("the helper did not come online with every workspace\n")
            sys.exit(1)
        rates, lats, gaps, floor_rates, floor_lats, cpu_per_job = [], [], [], [], [], []
        first = 0
        for _ in range(ROUNDS):
            ids = ["j%d" % (first + i) for i in range(per)]
            cpu0 = cpu_seconds(helper.pid)
            started = time.monotonic()
            load(HELPER, per, first)
            rate, lat, gap = burst_result(HELPER, ids, started)
            cpu_per_job.append((cpu_seconds(helper.pid) - cpu0) * 1000 / (per * WORKSPACES))
            rates.append(rate); lats += lat; gaps += gap

            started = time.monotonic()
            load(FLOOR, per, first)
            floor_burst(first, per)
            rate, lat, _ = burst_result(FLOOR, ids, started)
            floor_rates.append(rate); floor_lats += lat
            first += per

        # Idle: the heartbeat threads of the burst linger one heartbeat interval (20 s).
        time.sleep(22)
        cpu0 = cpu_seconds(helper.pid)
        time.sleep(IDLE)
        idle_cpu = (cpu_seconds(helper.pid) - cpu0) * 60 / IDLE / WORKSPACES
        t10, f10 = threads_and_fds(helper.pid)
        t1, f1 = threads_and_fds(single.pid)
    finally:
        for p in (helper, single):
            p.send_signal(signal.SIGTERM)
        for p in (helper, single):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()

missed = False


def line(label, value, goal_text, ok):
    global missed
    missed |= not ok
    print("%-48s %-26s goal: %-22s %s" % (label, value, goal_text, "ok" if ok else "MISSED"))


rate, floor_rate = statistics.median(rates), statistics.median(floor_rates)
p50, fp50 = pct(lats, 0.5) * 1000, pct(floor_lats, 0.5) * 1000
p99, fp99 = pct(lats, 0.99) * 1000, pct(floor_lats, 0.99) * 1000
max_gap = max(gaps) * 1000 if gaps else 0.0
threads_per = (t10 - t1) / (WORKSPACES - 1)
fds_per = (f10 - f1) / (WORKSPACES - 1)
print("%d workspaces, %d jobs per burst, %d rounds (medians of the rounds)" % (WORKSPACES, per * WORKSPACES, ROUNDS))
line("jobs/s helper / floor", "%.0f / %.0f = %.2f" % (rate, floor_rate, rate / floor_rate),
     ">= %.1f of the floor" % GOALS["rate"], rate / floor_rate >= GOALS["rate"])
line("claim->finish p50 ms helper / floor", "%.2f / %.2f = %.1fx" % (p50, fp50, p50 / fp50),
     "<= %.0fx the floor" % GOALS["p50"], p50 <= GOALS["p50"] * fp50)
print("%-48s %.2f / %.2f" % ("claim->finish p99 ms helper / floor", p99, fp99))
line("longest end->next claim at the limit (%d seen)" % len(gaps), "%.1f ms" % max_gap,
     "<= %.0f ms" % GOALS["gap_ms"], max_gap <= GOALS["gap_ms"])
print("%-48s %.2f" % ("helper CPU ms per job", statistics.median(cpu_per_job)))
line("idle CPU s per minute per workspace", "%.4f" % idle_cpu, "< %.2f" % GOALS["idle_cpu"],
     idle_cpu < GOALS["idle_cpu"])
line("threads per workspace (idle)", "%.1f" % threads_per, "<= %d" % GOALS["threads"], threads_per <= GOALS["threads"])
line("descriptors per workspace (idle)", "%.1f" % fds_per, "<= %d" % GOALS["fds"], fds_per <= GOALS["fds"])
sys.exit(3 if missed else 0)
PY
