"""The engine's encoder beside PyTorch and ONNX Runtime on the same weights and the same work.

Each stage runs in its own process (torch and onnx crash when imported together, and each peak
memory figure is then one program's own):
  1. the engine's benchmark model written as F32, Q8_0 and Q4_K_M files (the same drawn values);
  2. ONNX export of the PyTorch encoder (external data), then int8 dynamic quantisation of its
     MatMul weights with ONNX Runtime's tool (both kept in the cache folder and reused);
  3. agreement: the engine (F32 file) dumps its features and encoder output; the PyTorch encoder
     and the F32 graph must give the same output on those features before anything is timed (the
     int8 graph's difference is shown);
  4. timing of the encoder on 1, 10 and 60 s on every hardware thread and on 4: the engine
     (Q4_K_M, Q8_0), ONNX Runtime F32 and int8, PyTorch F32, alternating round by round (--rounds,
     at least 5);
  5. the processor, its deciding features and the int8 product path that ran; the table: the
     median and best time of each, each peer's median over the engine's, peak resident memory.
With --busy N, N busy processes run through the whole timing stage, so that the engine and the
peers meet the same load one after the other; the thread counts are then "auto,all,4" unless
--threads says otherwise ("auto": each program's own default, the engine's choice from the load
and ONNX Runtime's and PyTorch's own).

Run from the repository through scripts/run after `scripts/setup --bench-peers`:
  scripts/run python3 engine/bench/peers/compare.py [--build build/release] [--threads all,4]
      [--seconds 1,10,60] [--peers torch,onnx-f32,onnx-int8] [--agree-seconds 1,45]
      [--skip-agreement] [--rounds 5] [--busy [N]]
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE_TYPES = ("q4_k_m", "q8_0")
PEERS = {
    # label: (time_peer.py peer, model key, note)
    "onnx-f32": ("onnx", "onnx_f32", "ONNX Runtime, F32"),
    "onnx-int8": ("onnx", "onnx_int8", "ONNX Runtime, int8 MatMul weights"),
    "torch": ("torch", "f32", "PyTorch F32 (Debian's build, its own generic BLAS)"),
}


def say(text):
    print(text, flush=True)


def run(cmd, env=None, check=True):
    """Runs one stage; its output, or exits with its error."""
    result = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if check and result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        sys.exit(f"stage failed ({result.returncode}): {' '.join(cmd)}")
    return result.stdout


def stage_json(out, stage):
    return [j for j in (json.loads(line) for line in out.splitlines() if line.startswith("{")) if j["stage"] == stage]


def python_stage(script, *args, check=True):
    return run([sys.executable, os.path.join(HERE, script), *args], check=check)


def write_folder(target, write):
    """Runs write(path) into a scratch folder and renames it into place, so that an interrupted
    export is never taken for a finished one."""
    folder = os.path.dirname(target)
    scratch = folder + ".part"
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    write(os.path.join(scratch, os.path.basename(target)))
    os.replace(scratch, folder)


def engine_file(bench, types, cache):
    out = run([bench, "--write-only", "--types", types, "--cache-dir", cache])
    return re.search(r"^model file: (.+)$", out, re.M).group(1)


def agreement(bench, files, peers, tolerance, lengths):
    """Each peer on the features the engine computed, against the engine's encoder output: the F32
    peers must agree, the int8 graph's difference is only shown. PyTorch, slow on its generic BLAS,
    is checked on the first length only; the ONNX graph is its export, and a length past the
    engine's attention window checks the windowed attention as well."""
    results = []
    for i, seconds in enumerate(lengths):
        checks = [("torch", "torch", files["f32"], tolerance)] if i == 0 else []
        if "onnx-f32" in peers:
            checks.append(("onnx-f32", "onnx", files["onnx_f32"], tolerance))
        if "onnx-int8" in peers:
            checks.append(("onnx-int8", "onnx", files["onnx_int8"], float("inf")))
        with tempfile.TemporaryDirectory(prefix="quorvel-peers-") as dumps:
            env = dict(os.environ, SORNAK_DUMP_DIR=dumps)
            # Only the length asked for: the long runs would write their dumps over this one's.
            run([bench, "--model", files["f32"], "--threads", "4", "--seconds", str(seconds), "--no-matmul",
                 "--no-long"], env=env)
            for label, kind, model, limit in checks:
                out = python_stage("agree.py", "--peer", kind, "--model", model, "--dumps", dumps, "--tolerance",
                                   str(limit), check=False)
                found = stage_json(out, "agree")
                r = found[0] if found else {"ok": False, "error": "the check printed no result"}
                results.append((f"{label}, {seconds} s", r))
    return results


def engine_times(bench, model, threads, seconds):
    """The encoder times by (threads, seconds), the peak memory, the load before, and the processor
    and int8 product path lines the benchmark printed."""
    out = run([bench, "--model", model, "--threads", threads, "--seconds", seconds, "--no-matmul", "--no-long"])
    times = {}
    for m in re.finditer(r"^run (\d+) s, (\d+) threads: .*?encoder ([\d.]+)", out, re.M):
        times[(int(m.group(2)), int(m.group(1)))] = float(m.group(3))  # 0 threads: the engine's choice
    peak = re.search(r"^peak resident memory after the runs: (\d+) MiB", out, re.M)
    load = re.search(r"^system load average before the measurements: (.+)$", out, re.M)
    machine = [m.group(0) for m in re.finditer(r"^(processor|int8 products): .+$", out, re.M)]
    return times, float(peak.group(1)) if peak else float("nan"), load.group(1) if load else "?", machine


class BusyProcesses:
    """N processes that each keep one processor busy at normal priority while the block runs."""

    def __init__(self, n):
        self.n, self.children = n, []

    def __enter__(self):
        for _ in range(self.n):
            self.children.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        return self

    def __exit__(self, *exc):
        for c in self.children:
            c.send_signal(signal.SIGKILL)
        for c in self.children:
            c.wait()


def thread_count(text):
    """0 for "auto", every hardware thread for "all", else the number."""
    return 0 if text == "auto" else os.cpu_count() if text == "all" else int(text)


def thread_name(n):
    return "auto" if n == 0 else str(n)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release", help="the engine's build folder")
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    ap.add_argument("--cache-dir", default=os.path.join(cache, "quorvel", "bench"))
    ap.add_argument("--threads", help='thread counts: "all", "auto" or numbers (default "all,4"; busy: "auto,all,4")')
    ap.add_argument("--seconds", default="1,10,60")
    ap.add_argument("--peers", default=",".join(PEERS))
    ap.add_argument("--tolerance", type=float, default=1e-3, help="largest relative difference of the agreement")
    ap.add_argument("--agree-seconds", default="1,45", help="audio lengths of the agreement check")
    ap.add_argument("--skip-agreement", action="store_true")
    ap.add_argument("--rounds", type=int, default=5,
                    help="timing rounds, each running the engine and then every peer (at least 5)")
    ap.add_argument("--busy", type=int, nargs="?", const=os.cpu_count(), default=0,
                    help="busy processes during the timing (every hardware thread when no number is given)")
    a = ap.parse_args()
    bench = os.path.abspath(os.path.join(a.build, "engine", "bench", "parakeet_bench"))
    if not os.access(bench, os.X_OK):
        sys.exit(f"no {bench}: build the engine first")
    threads = [thread_count(t) for t in (a.threads or ("auto,all,4" if a.busy else "all,4")).split(",")]
    seconds = [int(s) for s in a.seconds.split(",")]
    if a.rounds < 5:
        sys.exit("--rounds: at least 5 (one run is not a measurement on a shared machine)")
    peers = [p for p in a.peers.split(",") if p]
    for p in peers:
        if p not in PEERS:
            sys.exit(f"unknown peer {p} (known: {', '.join(PEERS)})")

    say("1. engine files")
    files = {t: engine_file(bench, t, a.cache_dir) for t in ("f32", *ENGINE_TYPES)}
    for t, path in files.items():
        say(f"   {t}: {path} ({os.path.getsize(path) / 2**20:.0f} MiB)")

    peer_dir = os.path.join(a.cache_dir, "peers", os.path.splitext(os.path.basename(files["f32"]))[0])
    files["onnx_f32"] = os.path.join(peer_dir, "f32", "encoder.onnx")
    files["onnx_int8"] = os.path.join(peer_dir, "int8", "encoder.onnx")
    if any(p.startswith("onnx") for p in peers):
        say("2. ONNX export and int8 quantisation (reused when present)")
        if not os.path.exists(files["onnx_f32"]):
            write_folder(files["onnx_f32"], lambda out: python_stage("export_onnx.py", "--model", files["f32"],
                                                                     "--out", out))
        if "onnx-int8" in peers and not os.path.exists(files["onnx_int8"]):
            write_folder(files["onnx_int8"], lambda out: python_stage("quantize_onnx.py", "--onnx",
                                                                      files["onnx_f32"], "--out", out))

    if not a.skip_agreement:
        say("3. agreement with the engine's encoder output (F32 weights)")
        failed = []
        lengths = [int(s) for s in a.agree_seconds.split(",")]
        for label, r in agreement(bench, files, peers, a.tolerance, lengths):
            if "error" in r:
                say(f"   {label}: {r['error']}")
            else:
                say(f"   {label}: {r['steps']} steps, largest difference {r['max_abs']:.3g}, "
                    f"relative {r['relative']:.3g}")
            if not r["ok"]:
                failed.append(label)
        if failed:
            sys.exit(f"{', '.join(failed)} disagree with the engine (limit {a.tolerance:g}); no timings")

    if a.busy:
        say(f"4. timing with {a.busy} busy processes on {os.cpu_count()} hardware threads, one program after the other")
    else:
        say("4. timing (a busy machine makes every figure noisy)")
    # The engine and the peers alternate round by round, so that a drift of the machine's speed
    # meets each of them alike; every figure is the median and the best of its rounds.
    times, peaks, builds, machine = {}, {}, {}, []
    thread_list, second_list = ",".join(map(thread_name, threads)), ",".join(map(str, seconds))
    with BusyProcesses(a.busy):
        for round_no in range(1, a.rounds + 1):
            for t in ENGINE_TYPES:
                label = f"engine-{t}"
                found, peak, load, machine = engine_times(bench, files[t], thread_list, second_list)
                for key, ms in found.items():
                    times.setdefault(label, {}).setdefault(key, []).append(ms)
                peaks[label] = max(peaks.get(label, 0.0), peak)
                say(f"   round {round_no}, {label}: done (load average before: {load})")
            for p in peers:
                kind, key, _ = PEERS[p]
                for n in threads:
                    out = python_stage(
                        "time_peer.py", "--peer", kind, "--model", files[key], "--label", p, "--threads", str(n),
                        "--seconds", second_list,
                    )
                    for r in stage_json(out, "time"):
                        times.setdefault(p, {}).setdefault((n, r["seconds"]), []).append(r["ms"])
                        peaks[p] = max(peaks.get(p, 0.0), r["peak_mib"])
                        builds[p] = r["build"]
                say(f"   round {round_no}, {p}: done (load average after: {os.getloadavg()[0]:.1f})")

    for line in machine:
        say(f"   {line}")
    say(f"5. encoder time in ms, median and best of {a.rounds} rounds (ratio of the medians: the peer's over the "
        "engine's Q4_K_M / Q8_0)")
    names = {f"engine-{t}": f"engine {t.upper()}" for t in ENGINE_TYPES}
    names.update({p: f"{PEERS[p][2]} [{builds.get(p, '?')}]" for p in peers})
    for n in threads:
        for s in seconds:
            say(f"   {s} s of audio, {thread_name(n)} threads:")
            base = [times.get(f"engine-{t}", {}).get((n, s)) for t in ENGINE_TYPES]
            base = [statistics.median(b) if b else None for b in base]
            for label in [f"engine-{t}" for t in ENGINE_TYPES] + peers:
                runs = times.get(label, {}).get((n, s))
                if not runs:
                    say(f"     {names[label]}: no figure")
                    continue
                ms = statistics.median(runs)
                ratio = ""
                if not label.startswith("engine") and all(base):
                    ratio = f"  (x{ms / base[0]:.2f} / x{ms / base[1]:.2f})"
                say(f"     {names[label]}: median {ms:.1f} ms, best {min(runs):.1f} ({len(runs)} rounds){ratio}")
    say("   peak resident memory (each program over all its runs, mapped model files included):")
    for label, peak in peaks.items():
        say(f"     {names[label]}: {peak:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
