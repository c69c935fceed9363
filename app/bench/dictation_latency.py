"""Key-up to text-in-the-window latency of the real program, on the parakeet model of the app's size
(the synthetic one that parakeet_bench writes) and every hardware thread. Run inside a desktop rig:

    python3 app/tests/rig/rig run -- python3 app/bench/dictation_latency.py BUILD_DIR [options]

Each hold: F9 goes down (xte), the pipe source plays N seconds of speech, F9 goes up; the time runs
from key-up until a focused GTK entry holds the whole dictated text. Prints, for each length, the
median and worst of the holds and the median of the program's own split of the wait (its
"[hotkey] split:" log line). With --busy N, N busy processes (every hardware thread when no number
is given) run during every other hold, and each length gets its idle and busy figures and their
ratio."""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "tests"))
from dictation_test import Target, events, test_env  # noqa: E402
from harness import Program, wait_for  # noqa: E402

MODEL_FILE = "parakeet-tdt-0.6b-v3-Q4_K_M.gguf"  # the name the program looks for
SPLIT = re.compile(r"\[hotkey\] split: stop (\d+)ms, resample/trim (\d+)ms, engine (\d+)ms, clean-up (\d+)ms, "
                   r"history (\d+)ms, injection (\d+)ms")
PARTS = ("stop", "resample/trim", "engine", "clean-up", "history", "injection")
# Waits the program keeps whatever the engine's speed: the capture's tail after key-up and the
# pause before the first synthesised key, which lets the user's own modifiers come up.
FIXED_DELAYS_MS = 150 + 100


def bench_model(build, cache_dir):
    """The real-size synthetic model, written on the first run and reused afterwards."""
    args = [os.path.join(build, "engine", "bench", "parakeet_bench"), "--write-only"]
    if cache_dir:
        args += ["--cache-dir", cache_dir]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return re.search(r"^model file: (.+)$", out, re.M).group(1)


def speech_of(rig, seconds, folder):
    """Spoken English cut to exactly `seconds`."""
    spoken = os.path.join(folder, "spoken.wav")
    if not os.path.exists(spoken):
        text = "The quick brown fox jumps over the lazy dog while the latency benchmark keeps talking. " * 3
        subprocess.run([sys.executable, rig, "speech", text, spoken], check=True)
    out = os.path.join(folder, f"speech-{seconds}s.wav")
    subprocess.run(["sox", spoken, out, "repeat", "3", "trim", "0", str(seconds)], check=True)
    return out


def one_hold(program, target, rig, speech):
    """Milliseconds from key-up to the whole text in the entry, and the program's split."""
    log = program.log()
    before_ended, before_started = len(events(log, "hold-ended")), len(events(log, "hold-started"))
    before_text = target.text()
    subprocess.run(["xte", "keydown F9"], check=True)
    wait_for("the recording to start", lambda: len(events(program.log(), "hold-started")) > before_started)
    subprocess.run([sys.executable, rig, "feed", speech], check=True)
    subprocess.run(["xte", "keyup F9"], check=True)
    key_up = time.monotonic()
    # The entry is polled alone until it changes: reading the log meanwhile would slow the poll.
    while target.text() == before_text and time.monotonic() - key_up < 120:
        time.sleep(0.001)
    ended = wait_for("the hold to end", lambda: events(program.log(), "hold-ended")[before_ended:])[0]
    text = ended.get("text")
    if not text or not ended["report"] or not ended["report"]["ok"]:
        raise RuntimeError(f"no text was dictated: {ended}")
    while target.text() != before_text + text and time.monotonic() - key_up < 120:
        time.sleep(0.001)
    arrived = time.monotonic()
    if target.text() != before_text + text:
        raise RuntimeError("the entry never held the whole text")
    split = SPLIT.findall(program.log())[-1]
    return (arrived - key_up) * 1000, [int(v) for v in split], len(text)


class BusyProcesses:
    """N processes that each keep one processor busy at normal priority, stopped between the busy
    holds."""

    def __init__(self, n):
        self.children = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]
        self.idle()

    def busy(self):
        for c in self.children:
            c.send_signal(signal.SIGCONT)
        time.sleep(0.2)  # let the scheduler spread them over the processors

    def idle(self):
        for c in self.children:
            c.send_signal(signal.SIGSTOP)

    def close(self):
        for c in self.children:
            c.send_signal(signal.SIGKILL)
        for c in self.children:
            c.wait()


def cpu_line():
    """The processor's model and the features the engine's kernels choose by."""
    name, flags = "unknown processor", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and name == "unknown processor":
                    name = value.strip()
                elif key.strip() == "flags":
                    flags = set(value.split())
                    break
    except OSError:
        pass
    yes = lambda *names: "yes" if all(n in flags for n in names) else "no"  # noqa: E731
    return (f"{name}; AVX2 {yes('avx2')}, AVX-VNNI {yes('avx_vnni')}, AVX-512 VNNI {yes('avx512_vnni')}, "
            f"AMX {yes('amx_int8')}")


def report(seconds, label, runs):
    waits = [r[0] for r in runs]
    print(f"{seconds:g} s held{label}, {len(runs)} holds: key-up to text median {statistics.median(waits):.0f} ms, "
          f"worst {max(waits):.0f} ms; text {statistics.median(r[2] for r in runs):.0f} bytes (median)")
    print("  split (median ms): " + ", ".join(
        f"{name} {statistics.median(r[1][i] for r in runs):.0f}" for i, name in enumerate(PARTS)) +
          f"; outside the split (key-up to worker, the window taking the keys) "
          f"{statistics.median(r[0] - sum(r[1]) for r in runs):.0f}")
    return statistics.median(waits)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", help="the build folder (release)")
    p.add_argument("--seconds", default="2,5,10", help="hold lengths in seconds")
    p.add_argument("--holds", type=int, default=20, help="holds of each length")
    p.add_argument("--cache-dir", help="where the synthetic model is kept (parakeet_bench's default)")
    p.add_argument("--threads", type=int, default=0, help="engine threads (0: the engine's own choice)")
    p.add_argument("--busy", type=int, nargs="?", const=os.cpu_count(), default=0,
                   help="busy processes during every other hold (every hardware thread when no number is given)")
    a = p.parse_args()
    if "QUORVEL_RIG_DIR" not in os.environ:
        sys.exit("run inside a rig: python3 app/tests/rig/rig run -- python3 " + " ".join(sys.argv))
    here = os.path.dirname(os.path.abspath(__file__))
    rig = os.path.join(here, "..", "tests", "rig", "rig")
    folder = tempfile.mkdtemp(prefix="latency-", dir=os.environ["QUORVEL_RIG_DIR"])
    models = os.path.join(folder, "models")
    os.makedirs(models)
    os.symlink(os.path.abspath(bench_model(a.build, a.cache_dir)), os.path.join(models, MODEL_FILE))

    env = test_env(folder, models)
    if a.threads > 0:
        env["QUORVEL_ENGINE_THREADS"] = str(a.threads)
    else:
        env.pop("QUORVEL_ENGINE_THREADS")
    print(f"processor: {cpu_line()}; hardware threads: {os.cpu_count()}, engine threads: {a.threads or 'auto'}")
    print("load average before: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    load = BusyProcesses(a.busy) if a.busy else None
    program = Program(os.path.join(a.build, "app", "desktop", "quorvel"), env=env)
    target = None
    try:
        wait_for("the engine to warm up", lambda: "[engine] warmup" in program.log(), timeout_s=300)
        wait_for("the hold keys to be watched", lambda: "[modkey] listening for hold keys" in program.log())
        target = Target(os.path.join(a.build, "app", "platform", "x11", "inject_target"), folder)
        for seconds in (float(s) for s in a.seconds.split(",")):
            speech = speech_of(rig, seconds, folder)
            if not load:
                report(seconds, "", [one_hold(program, target, rig, speech) for _ in range(a.holds)])
                sys.stdout.flush()
                continue
            idle, busy = [], []
            for _ in range(a.holds):
                idle.append(one_hold(program, target, rig, speech))
                load.busy()
                try:
                    busy.append(one_hold(program, target, rig, speech))
                finally:
                    load.idle()
            idle_ms = report(seconds, ", idle", idle)
            busy_ms = report(seconds, f", {a.busy} busy processes", busy)
            print(f"{seconds:g} s held: busy / idle {busy_ms / idle_ms:.2f} (medians of alternating holds; "
                  f"load average now {os.getloadavg()[0]:.1f})")
            sys.stdout.flush()
        print("load average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
        print(f"target: 250 ms for 5 s of speech on 15 threads, of which {FIXED_DELAYS_MS} ms are fixed delays")
    finally:
        if target:
            target.close()
        program.stop()
        if load:
            load.close()


if __name__ == "__main__":
    main()
