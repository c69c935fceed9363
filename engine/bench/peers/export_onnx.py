"""Stage: exports the PyTorch encoder of an F32 GGUF file to ONNX, weights as external data.

Run alone: importing onnx beside this package's torch crashes, so the later stages are separate
processes. The time axis stays dynamic.
"""

import argparse
import os
import sys
import time

import torch

from encoder_torch import load_encoder


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--model", required=True, help="F32 parakeet GGUF file")
    ap.add_argument("--out", required=True, help="the .onnx file to write (its data beside it)")
    a = ap.parse_args()
    model, g = load_encoder(a.model)
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    mel = torch.randn(1, g.num_mels, g.mel_frames(2))
    t0 = time.monotonic()
    with torch.inference_mode():
        torch.onnx.export(
            model,
            (mel,),
            a.out,
            dynamo=False,
            external_data=True,
            input_names=["mel"],
            output_names=["encoded"],
            dynamic_axes={"mel": {2: "frames"}, "encoded": {1: "steps"}},
            opset_version=17,
        )
    print(f'{{"stage": "export", "seconds": {time.monotonic() - t0:.1f}}}')
    return 0


if __name__ == "__main__":
    sys.exit(main())
