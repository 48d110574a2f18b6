#!/usr/bin/env bash
# Measures the tray application's start on a virtual display of its own, each figure beside
# a floor measured in the same run:
#   - `vesparol-helper --version` beside `/bin/true`, the two in turn (goal: within 3 times,
#     medians of 30);
#   - from the exec to the window being mapped, beside bench/shell_floor.c, a bare GTK window
#     with a WebKit view on a custom scheme (goal: floor + 300 ms, medians of 10);
#   - the proportional memory (PSS) of the whole process tree after 30 s, beside the
#     floor's (goal: floor + 40 MiB);
#   - a second start, from its exec to its exit while the first runs (goal: under 100 ms,
#     median of 10).
# Prints each figure beside its goal with "ok" or "MISSED" and exits 0 when every goal is
# met, 3 when one is missed. BENCH_BUILD_DIR chooses the build folder (default build-bench
# in the checkout; the executable and its modules are built optimised in "tray");
# BENCH_JOBS the build's parallel jobs (default 2); VESPAROL_BENCH_PROGRAM measures an
# executable already built (its modules beside it) instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}/tray

if [ -n "${VESPAROL_BENCH_PROGRAM:-}" ]; then
  program=$VESPAROL_BENCH_PROGRAM
  mkdir -p "$build"
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESPAROL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vesparol-helper vesparol-helper-shell >/dev/null
  program=$build/helper/app/vesparol-helper
fi
cc -O2 -o "$build/shell_floor" "$root/bench/shell_floor.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
cc -O2 -o "$build/window_map" "$root/bench/window_map.c" $(pkg-config --cflags --libs x11)

exec python3 - "$program" "$build/shell_floor" "$build/window_map" <<'PY'
import os, signal, statistics, subprocess, sys, tempfile, time

program, floor, window_map = sys.argv[1:4]
failures = 0


def report(name, value, goal, ok, unit):
    global failures
    failures += 0 if ok else 1
    print(f"{name}: {value:.1f} {unit} (goal: {goal}) {'ok' if ok else 'MISSED'}", flush=True)


def median_pair(first, second, runs):
    """Medians of two commands run in turn, the order alternating, so a change in the machine's
    load reaches both alike."""
    times = ([], [])
    for n in range(runs):
        for which in ((0, 1) if n % 2 == 0 else (1, 0)):
            start = time.perf_counter()
            subprocess.run((first, second)[which], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            times[which].append((time.perf_counter() - start) * 1000)
    return statistics.median(times[0]), statistics.median(times[1])


def median_run(argv, runs, env=None):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


work = tempfile.mkdtemp(prefix="tray-bench-")
read_fd, write_fd = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
                         "-nolock"], pass_fds=[write_fd], stderr=subprocess.DEVNULL, start_new_session=True)
os.close(write_fd)
display = ":" + os.read(read_fd, 64).decode().strip()


def session_env(name):
    home = os.path.join(work, name)
    for sub in ("run", "data", "config", "cache"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    os.chmod(os.path.join(home, "run"), 0o700)
    return {"PATH": "/usr/bin:/bin", "HOME": home, "DISPLAY": display, "NO_AT_BRIDGE": "1",
            "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"), "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "VESPAROL_HELPER_HOME": os.path.join(home, "helper")}


def map_once(title, argv, env):
    """Starts argv through window_map: (milliseconds to the map, its process group, its pid)."""
    mapper = subprocess.Popen([window_map, title] + argv, env=env, stdout=subprocess.PIPE, start_new_session=True)
    out, _ = mapper.communicate(timeout=90)
    pid, ms = out.decode().split()
    return float(ms), mapper.pid, int(pid)


def stop(group):
    try:
        os.killpg(group, signal.SIGTERM)
    except ProcessLookupError:
        pass
    time.sleep(0.5)
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_mib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


try:
    version, true = median_pair([program, "--version"], ["/bin/true"], 30)
    report("--version", version, f"within 3x /bin/true ({true:.1f} ms): {3 * true:.1f} ms", version <= 3 * true, "ms")

    app_maps, floor_maps = [], []
    for i in range(10):
        ms, group, _ = map_once("Vesparol Helper", [program], session_env(f"app{i}"))
        app_maps.append(ms)
        stop(group)
        ms, group, _ = map_once("Shell Floor", [floor], session_env(f"floor{i}"))
        floor_maps.append(ms)
        stop(group)
    app_map, floor_map = statistics.median(app_maps), statistics.median(floor_maps)
    report("exec to window mapped", app_map, f"floor {floor_map:.1f} ms + 300 ms", app_map <= floor_map + 300, "ms")

    app_env = session_env("resident-app")
    _, app_group, app_pid = map_once("Vesparol Helper", [program], app_env)
    _, floor_group, floor_pid = map_once("Shell Floor", [floor], session_env("resident-floor"))
    time.sleep(30)
    app_pss, floor_pss = pss_mib(app_pid), pss_mib(floor_pid)
    report("PSS after 30 s", app_pss, f"floor {floor_pss:.1f} MiB + 40 MiB", app_pss <= floor_pss + 40, "MiB")

    second = median_run([program], 10, env=app_env)
    report("second start to exit", second, "under 100 ms", second < 100, "ms")
    stop(app_group)
    stop(floor_group)
finally:
    xvfb.terminate()
    xvfb.wait()

sys.exit(3 if failures else 0)
PY
