"""Stage: the PyTorch encoder against the engine's on the same features.

Reads the log-mel features and the encoder output the engine dumped (SORNAK_DUMP_DIR) for an F32
file, runs the PyTorch encoder on those features, and prints one JSON line with the differences.
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

from encoder_torch import load_encoder


def dumped(folder, name):
    with open(os.path.join(folder, name + ".json")) as f:
        shape = json.load(f)["shape"]
    return np.fromfile(os.path.join(folder, name + ".f32"), dtype=np.float32).reshape(shape)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--model", required=True, help="F32 parakeet GGUF file")
    ap.add_argument("--dumps", required=True, help="folder of the engine's dumps")
    ap.add_argument("--tolerance", type=float, default=1e-3, help="largest relative difference accepted")
    a = ap.parse_args()
    mel = dumped(a.dumps, "enc.mel.in")  # (bins, frames)
    want = dumped(a.dumps, "enc.final")  # (steps, width)
    model, _ = load_encoder(a.model)
    with torch.inference_mode():
        got = model(torch.from_numpy(mel).unsqueeze(0))[0].numpy()
    if got.shape != want.shape:
        print(json.dumps({"stage": "agree", "ok": False, "error": f"shape {got.shape} != engine {want.shape}"}))
        return 1
    diff = np.abs(got.astype(np.float64) - want)
    relative = float(np.linalg.norm(got - want) / np.linalg.norm(want))
    ok = relative <= a.tolerance
    print(
        json.dumps(
            {
                "stage": "agree",
                "ok": ok,
                "steps": int(want.shape[0]),
                "max_abs": float(diff.max()),
                "relative": relative,
                "tolerance": a.tolerance,
            }
        )
    )
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
