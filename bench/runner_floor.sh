#!/usr/bin/env bash
# Measures `vesparol-helper run` against ten fake workspaces, each a process of its own
# listening with a backlog of 512 and serving over kept-alive connections with TCP_NODELAY,
# beside a floor in the same run: ten small Python clients, one per workspace and each a
# process of its own, that keep as many jobs in flight as the helper's job limit allows (4),
# each doing poll -> claim -> action -> finish over a kept-alive connection. Three rounds
# burst 500 trivial jobs ("folders.list") through the helper and through the floor, the
# order alternating, each burst's end awaited alike on the fakes; then a burst whose finishes
# the fakes answer 20 ms late fills the helper's job limit, and the wait from each job's end
# to the next claim at the limit is measured; then the helper sits idle with ten workspaces.
# Prints each figure as it is measured beside its goal with "ok" or "MISSED" ("no sample"
# counts as missed) and exits 0 when every goal is met, 3 when one is missed.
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
  cmake --build "$build" -j2 --target vesparol-helper >/dev/null
  program=$build/helper/app/vesparol-helper
fi

exec python3 - "$program" "$jobs" "$rounds" "$idle" <<'PY'
import http.client, json, multiprocessing, os, signal, socket, statistics, struct, subprocess, sys, tempfile
import threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs

program, JOBS, ROUNDS, IDLE = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
WORKSPACES = 10
LIMIT = 4  # jobs a helper runs at once per workspace
GOALS = {"rate": 0.8, "p50": 3.0, "cpu": 1.5, "gap_ms": 50.0, "gap_samples": 50, "idle_cpu": 0.05, "threads": 2,
         "fds": 4}
HELPER, FLOOR = "Helper bench-helper", "Helper bench-floor"
# The limit burst: each finish is answered this much later, so a job holds its slot long
# enough for the helper to reach its job limit and wait there.
SLOW_FINISH = 0.02
LIMIT_JOBS = 40  # per workspace
SO_MEMINFO, SK_MEMINFO_DROPS = 55, 8


def say(text):
    print(text, flush=True)


class Queue:
    """One client's jobs in one fake workspace: handed out once each, times kept."""

    def __init__(self):
        self.pending, self.claimed, self.finished, self.polls = [], {}, {}, 0
        self.slow = False


class Server(ThreadingHTTPServer):
    # The accept queue: Python's default of 5 drops handshakes when connections open at once.
    request_queue_size = 512
    daemon_threads = True


class Workspace(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # kept-alive connections
    disable_nagle_algorithm = True
    state = None  # (condition, {authorization: Queue}, server)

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

    def queue_of(self, auth):
        return self.state[1].setdefault(auth, Queue())

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        cond = self.state[0]
        if url.path == "/v1/helpers/self":
            self.answer(200, {"helper": {"id": "h", "name": "Bench", "mode": "shared"}, "roots": [], "apps": None})
        elif url.path == "/v1/helpers/self/jobs/next":
            wait = float(query.get("wait", ["0"])[0])
            with cond:
                q = self.queue_of(self.headers.get("Authorization", ""))
                q.polls += 1
                cond.wait_for(lambda: q.pending, timeout=wait)
                job = q.pending.pop(0) if q.pending else None
            if job is None:
                self.answer(204)
            else:
                self.answer(200, {"job": {"id": job, "title": job, "action": "folders.list", "inputs": {"path": ""}}})
        elif url.path == "/bench/wait":
            # Blocks until every job of the burst has finished: both sides are waited for alike.
            ids = ["j%d" % i for i in range(int(query["first"][0]), int(query["first"][0]) + int(query["n"][0]))]
            with cond:
                q = self.queue_of(query["auth"][0])
                cond.wait_for(lambda: all(i in q.finished for i in ids), timeout=600)
            self.answer(200, {})
        elif url.path == "/bench/times":
            with cond:
                q = self.queue_of(query["auth"][0])
                self.answer(200, {"claimed": q.claimed, "finished": q.finished, "polls": q.polls})
        elif url.path == "/bench/drops":
            info = self.state[2].socket.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 4 * 9)
            self.answer(200, {"drops": struct.unpack("9I", info)[SK_MEMINFO_DROPS]})
        else:
            self.answer(204)

    def do_POST(self):
        self.read_body()
        url = urlparse(self.path)
        cond = self.state[0]
        parts = url.path.split("/")
        auth = self.headers.get("Authorization", "")
        if url.path == "/bench/load":
            query = parse_qs(url.query)
            with cond:
                q = self.queue_of(query["auth"][0])
                q.slow = query.get("slow", ["0"])[0] == "1"
                first = int(query["first"][0])
                q.pending.extend("j%d" % (first + i) for i in range(int(query["n"][0])))
                cond.notify_all()
            self.answer(200, {})
        elif url.path.endswith("/claim"):
            now = time.monotonic()
            with cond:
                self.queue_of(auth).claimed[parts[-2]] = now
            self.answer(200, {"job": {"id": parts[-2], "title": parts[-2], "action": "folders.list",
                                      "inputs": {"path": ""}}, "run_token": "t", "roots": []})
        elif url.path.endswith("/finish"):
            with cond:
                slow = self.queue_of(auth).slow
            if slow:
                time.sleep(SLOW_FINISH)
            with cond:
                # When the answer goes out: the job's slot is free from here on.
                self.queue_of(auth).finished[parts[-2]] = time.monotonic()
                cond.notify_all()
            self.answer(200, {"ok": True})
        else:
            self.answer(200, {})

    def do_PUT(self):
        self.read_body()
        self.answer(200, {})


def serve(server):
    Workspace.state = (threading.Condition(), {}, server)
    server.serve_forever()


def floor_lane(port, headers):
    """One of the floor's jobs in flight: poll, claim, action, finish until the queue is empty."""
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.connect()
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def call(method, path, body=None):
        h = dict(headers)
        if body is not None:
            h["Content-Type"] = "application/json"
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        return r.status, r.read()

    while True:
        status, data = call("GET", "/v1/helpers/self/jobs/next?wait=0")
        if status == 204:
            break
        job = json.loads(data)["job"]
        status, data = call("POST", "/v1/helpers/self/jobs/%s/claim" % job["id"], b"")
        claimed = json.loads(data)["job"]
        try:  # the action: list the folder asked for, as folders.list does
            outputs = {"folders": sorted(e.name for e in os.scandir(claimed["inputs"]["path"] or "/") if e.is_dir())}
        except OSError as e:
            outputs = {"error": str(e)}
        call("POST", "/v1/helpers/self/jobs/%s/finish" % job["id"],
             json.dumps({"status": "done", "outputs": outputs}).encode())
    c.close()


def floor_client(port, pipe):
    """The floor's client of one workspace, a process of its own: on each "go", LIMIT lanes."""
    headers = {"Authorization": FLOOR}
    while pipe.recv() == "go":
        lanes = [threading.Thread(target=floor_lane, args=(port, headers)) for _ in range(LIMIT)]
        for lane in lanes:
            lane.start()
        for lane in lanes:
            lane.join()
        pipe.send("done")


forked = multiprocessing.get_context("fork")
servers = []
for _ in range(WORKSPACES + 1):  # the last one is the one-workspace helper's, for the baseline
    server = Server(("127.0.0.1", 0), Workspace)
    forked.Process(target=serve, args=(server,), daemon=True).start()
    servers.append(server)
ports = [s.server_port for s in servers]
floor_pipes, floor_pids = [], []
for p in ports[:WORKSPACES]:
    ours, theirs = forked.Pipe()
    proc = forked.Process(target=floor_client, args=(p, theirs), daemon=True)
    proc.start()
    floor_pipes.append(ours)
    floor_pids.append(proc.pid)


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
    return control(port, "GET", "/bench/times?auth=%s" % auth.replace(" ", "+"))


def wait_polling(ports_here, deadline=60):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if all(times(p, HELPER)["polls"] > 0 for p in ports_here):
            return True
        time.sleep(0.1)
    return False


def load(auth, per, first, slow=False):
    for p in ports[:WORKSPACES]:
        control(p, "POST", "/bench/load?auth=%s&n=%d&first=%d&slow=%d" % (auth.replace(" ", "+"), per, first, slow))


def wait_burst(auth, per, first):
    for p in ports[:WORKSPACES]:
        control(p, "GET", "/bench/wait?auth=%s&n=%d&first=%d" % (auth.replace(" ", "+"), per, first))


def burst_result(auth, ids, started):
    """Jobs/s and claim->finish latencies of a burst that has ended, from the fakes' stamps."""
    lat, last = [], started
    for p in ports[:WORKSPACES]:
        g = times(p, auth)
        for i in ids:
            lat.append(g["finished"][i] - g["claimed"][i])
            last = max(last, g["finished"][i])
    return len(ids) * WORKSPACES / (last - started), lat


def limit_waits(auth, ids):
    """For each job end while the limit was full, the time to the next claim."""
    gaps = []
    for p in ports[:WORKSPACES]:
        g = times(p, auth)
        claimed, finished = g["claimed"], g["finished"]
        events = sorted([(claimed[i], 1) for i in ids] + [(finished[i], -1) for i in ids])
        claims = sorted(claimed[i] for i in ids)
        running = 0
        for t, kind in events:
            if kind < 0:
                if running == LIMIT:
                    later = [c for c in claims if c >= t]
                    if later:
                        gaps.append(later[0] - t)
                running -= 1
            else:
                running += 1
    return gaps


def helper_burst(helper, per, first):
    cpu0 = cpu_seconds(helper.pid)
    started = time.monotonic()
    load(HELPER, per, first)
    wait_burst(HELPER, per, first)
    return started, cpu_seconds(helper.pid) - cpu0


def floor_burst(per, first):
    cpu0 = sum(cpu_seconds(pid) for pid in floor_pids)
    started = time.monotonic()
    load(FLOOR, per, first)
    for pipe in floor_pipes:
        pipe.send("go")
    for pipe in floor_pipes:
        pipe.recv()
    wait_burst(FLOOR, per, first)
    return started, sum(cpu_seconds(pid) for pid in floor_pids) - cpu0


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


missed = False


def line(label, value, goal_text, ok):
    global missed
    missed |= not ok
    say("%-48s %-28s goal: %-22s %s" % (label, value, goal_text, "ok" if ok else "MISSED"))


def no_sample(label, goal_text):
    line(label, "no sample", goal_text, False)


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
        say("%d workspaces, %d jobs per burst, %d rounds, the order alternating; the floor keeps %d jobs in flight "
            "per workspace" % (WORKSPACES, per * WORKSPACES, ROUNDS, LIMIT))
        rates, lats, cpu, floor_rates, floor_lats, floor_cpu = [], [], [], [], [], []
        first = 0
        for r in range(ROUNDS):
            ids = ["j%d" % (first + i) for i in range(per)]
            measured = {}
            for side in ((HELPER, FLOOR) if r % 2 == 0 else (FLOOR, HELPER)):
                if side == HELPER:
                    started, used = helper_burst(helper, per, first)
                else:
                    started, used = floor_burst(per, first)
                rate, lat = burst_result(side, ids, started)
                measured[side] = (rate, lat, used * 1000 / (per * WORKSPACES))
            (rate, lat, c), (frate, flat, fc) = measured[HELPER], measured[FLOOR]
            rates.append(rate); lats += lat; cpu.append(c)
            floor_rates.append(frate); floor_lats += flat; floor_cpu.append(fc)
            say("round %d (%s first): helper %.0f jobs/s, p50 %.2f ms, %.3f ms CPU/job; floor %.0f jobs/s, p50 %.2f ms, "
                "%.3f ms CPU/job" % (r + 1, "helper" if r % 2 == 0 else "floor", rate, pct(lat, 0.5) * 1000, c, frate,
                                      pct(flat, 0.5) * 1000, fc))
            first += per

        if rates and floor_rates:
            rate, floor_rate = statistics.median(rates), statistics.median(floor_rates)
            line("jobs/s helper / floor (medians of the rounds)", "%.0f / %.0f = %.2f" % (rate, floor_rate, rate / floor_rate),
                 ">= %.1f of the floor" % GOALS["rate"], rate / floor_rate >= GOALS["rate"])
            p50, fp50 = pct(lats, 0.5) * 1000, pct(floor_lats, 0.5) * 1000
            line("claim->finish p50 ms helper / floor", "%.2f / %.2f = %.1fx" % (p50, fp50, p50 / fp50),
                 "<= %.0fx the floor" % GOALS["p50"], p50 <= GOALS["p50"] * fp50)
            say("%-48s %.2f / %.2f" % ("claim->finish p99 ms helper / floor", pct(lats, 0.99) * 1000,
                                       pct(floor_lats, 0.99) * 1000))
            c, fc = statistics.median(cpu), statistics.median(floor_cpu)
            line("CPU ms per job helper / floor", "%.3f / %.3f = %.2fx" % (c, fc, c / fc),
                 "<= %.1fx the floor" % GOALS["cpu"], c <= GOALS["cpu"] * fc)
        else:
            for label, goal in (("jobs/s helper / floor", ">= 0.8 of the floor"),
                                ("claim->finish p50 ms helper / floor", "<= 3x the floor"),
                                ("CPU ms per job helper / floor", "<= 1.5x the floor")):
                no_sample(label, goal)

        # The job limit: finishes answered late keep every slot taken, so the loop waits at
        # its limit and each end must be followed by the next claim at once.
        ids = ["j%d" % (first + i) for i in range(LIMIT_JOBS)]
        load(HELPER, LIMIT_JOBS, first, slow=True)
        wait_burst(HELPER, LIMIT_JOBS, first)
        gaps = limit_waits(HELPER, ids)
        first += LIMIT_JOBS
        label = "longest end->next claim at the limit (%d seen)" % len(gaps)
        goal = "<= %.0f ms, >= %d seen" % (GOALS["gap_ms"], GOALS["gap_samples"])
        if gaps:
            line(label, "%.1f ms (p50 %.1f)" % (max(gaps) * 1000, pct(gaps, 0.5) * 1000), goal,
                 max(gaps) * 1000 <= GOALS["gap_ms"] and len(gaps) >= GOALS["gap_samples"])
        else:
            no_sample(label, goal)

        # Idle: the workers and the heartbeat thread of the bursts linger one heartbeat
        # interval (20 s) at most.
        time.sleep(22)
        cpu0 = cpu_seconds(helper.pid)
        time.sleep(IDLE)
        idle_cpu = (cpu_seconds(helper.pid) - cpu0) * 60 / IDLE / WORKSPACES
        line("idle CPU s per minute per workspace", "%.4f" % idle_cpu, "< %.2f" % GOALS["idle_cpu"],
             idle_cpu < GOALS["idle_cpu"])
        t10, f10 = threads_and_fds(helper.pid)
        t1, f1 = threads_and_fds(single.pid)
        threads_per, fds_per = (t10 - t1) / (WORKSPACES - 1), (f10 - f1) / (WORKSPACES - 1)
        line("threads per workspace (idle)", "%.1f" % threads_per, "<= %d" % GOALS["threads"],
             threads_per <= GOALS["threads"])
        line("descriptors per workspace (idle)", "%.1f" % fds_per, "<= %d" % GOALS["fds"], fds_per <= GOALS["fds"])
        drops = sum(control(p, "GET", "/bench/drops")["drops"] for p in ports)
        say("%-48s %d" % ("handshakes the fakes dropped", drops))
    finally:
        for p in (helper, single):
            p.send_signal(signal.SIGTERM)
        for p in (helper, single):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for pipe in floor_pipes:
            pipe.send("quit")

sys.exit(3 if missed else 0)
PY
