"""Stage: a peer's encoder against the engine's on the same features.

Reads the log-mel features and the encoder output the engine dumped (SORNAK_DUMP_DIR) for an F32
file, runs the PyTorch encoder (on the same F32 file) or an exported ONNX graph on those features,
and prints one JSON line with the differences. Only the asked peer's package is imported.
"""

import argparse
import json
import os
import sys

import numpy as np


def dumped(folder, name):
    with open(os.path.join(folder, name + ".json")) as f:
        shape = json.load(f)["shape"]
    return np.fromfile(os.path.join(folder, name + ".f32"), dtype=np.float32).reshape(shape)


def run_torch(model_path, mel):
    import torch

    from encoder_torch import load_encoder

    model, _ = load_encoder(model_path)
    with torch.inference_mode():
        return model(torch.from_numpy(mel).unsqueeze(0))[0].numpy()


def run_onnx(model_path, mel):
    import onnxruntime as ort

    session = ort.InferenceSession(model_path, providers=["CPUExecutionProvider"])
    return session.run(None, {"mel": mel[np.newaxis]})[0][0]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--peer", choices=["torch", "onnx"], default="torch")
    ap.add_argument("--model", required=True, help="F32 parakeet GGUF file (torch) or .onnx file (onnx)")
    ap.add_argument("--dumps", required=True, help="folder of the engine's dumps")
    ap.add_argument("--tolerance", type=float, default=1e-3, help="largest relative difference accepted")
    a = ap.parse_args()
    mel = dumped(a.dumps, "enc.mel.in")  # (bins, frames)
    want = dumped(a.dumps, "enc.final")  # (steps, width)
    got = (run_torch if a.peer == "torch" else run_onnx)(a.model, mel)
    if got.shape != want.shape:
        print(json.dumps({"stage": "agree", "peer": a.peer, "ok": False, "error": f"shape {got.shape} != engine {want.shape}"}))
        return 1
    diff = np.abs(got.astype(np.float64) - want)
    relative = float(np.linalg.norm(got - want) / np.linalg.norm(want))
    ok = relative <= a.tolerance
    print(
        json.dumps(
            {
                "stage": "agree",
                "peer": a.peer,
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
