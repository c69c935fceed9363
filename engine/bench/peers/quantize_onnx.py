"""Stage: int8 dynamic quantisation of the exported encoder's MatMul weights with ONNX Runtime's
own tool.

No torch in this process. Only MatMul is quantised: quantised convolutions become ConvInteger,
which the CPU provider lacks. The quantiser's shape inference crashes on this graph, so the model
is handed over as loaded, without it.
"""

import argparse
import importlib
import sys
import time

import onnx
from onnxruntime.quantization import QuantType, quantize_dynamic

quantize_module = importlib.import_module("onnxruntime.quantization.quantize")


def load_without_shape_inference(path):
    return onnx.load(str(path), load_external_data=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--onnx", required=True, help="the F32 .onnx file")
    ap.add_argument("--out", required=True, help="the int8 .onnx file to write")
    a = ap.parse_args()
    quantize_module.load_model_with_shape_infer = load_without_shape_inference
    quantize_module.save_and_reload_model_with_shape_infer = lambda model: model
    t0 = time.monotonic()
    quantize_dynamic(
        a.onnx,
        a.out,
        op_types_to_quantize=["MatMul"],
        weight_type=QuantType.QInt8,
        use_external_data_format=True,
    )
    print(f'{{"stage": "quantize", "seconds": {time.monotonic() - t0:.1f}}}')
    return 0


if __name__ == "__main__":
    sys.exit(main())
