"""Stage: times one peer's encoder on 1-60 s of features at one thread count.

One process per peer and thread count, so that its peak memory is its own. Prints one JSON line
per length: the median wall time of the runs that fit in the measuring budget, and the process's
peak resident memory so far.
"""

import argparse
import json
import re
import resource
import statistics
import sys
import time

import numpy as np

MEASURE_BUDGET = 2.0  # seconds of measured repeats per figure
MAX_REPEATS = 5


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def torch_runner(model_path, threads):
    import torch

    from encoder_torch import load_encoder

    if threads > 0:
        torch.set_num_threads(threads)
    model, g = load_encoder(model_path)
    blas = re.search(r"BLAS_INFO=(\w+)", torch.__config__.show())

    def run(mel):
        with torch.inference_mode():
            model(torch.from_numpy(mel))

    return run, g.num_mels, f"torch {torch.__version__}, BLAS {blas.group(1) if blas else 'unknown'}"


def ort_runner(onnx_path, threads):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = threads  # 0: ONNX Runtime's default
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = ort.InferenceSession(onnx_path, options, providers=["CPUExecutionProvider"])
    bins = session.get_inputs()[0].shape[1]

    def run(mel):
        session.run(None, {"mel": mel})

    return run, bins, f"onnxruntime {ort.__version__}"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--peer", required=True, choices=["torch", "onnx"])
    ap.add_argument("--model", required=True, help="F32 GGUF file (torch) or .onnx file (onnx)")
    ap.add_argument("--label", required=True, help="the name printed with the figures")
    ap.add_argument("--threads", type=int, required=True, help="0: the library's own default")
    ap.add_argument("--seconds", default="1,10,60")
    ap.add_argument("--hop", type=int, default=160)
    ap.add_argument("--rate", type=int, default=16000)
    a = ap.parse_args()
    t0 = time.monotonic()
    if a.peer == "torch":
        run, bins, build = torch_runner(a.model, a.threads)
    else:
        run, bins, build = ort_runner(a.model, a.threads)
    load_ms = (time.monotonic() - t0) * 1000
    rng = np.random.default_rng(11)
    for seconds in (int(s) for s in a.seconds.split(",")):
        frames = seconds * a.rate // a.hop + 1
        mel = rng.standard_normal((1, bins, frames), dtype=np.float32)
        run(mel)  # the first run of a length allocates for it
        times, spent = [], 0.0
        while not times or (spent < MEASURE_BUDGET and len(times) < MAX_REPEATS):
            t = time.monotonic()
            run(mel)
            times.append(time.monotonic() - t)
            spent += times[-1]
        print(
            json.dumps(
                {
                    "stage": "time",
                    "peer": a.label,
                    "threads": a.threads,
                    "seconds": seconds,
                    "ms": statistics.median(times) * 1000,
                    "runs": len(times),
                    "load_ms": load_ms,
                    "peak_mib": peak_mib(),
                    "build": build,
                }
            ),
            flush=True,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
