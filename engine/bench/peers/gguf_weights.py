"""The encoder of a parakeet GGUF file as plain numpy arrays: its geometry keys and its F32 tensors.

Only F32 tensors are read, so the peers compute with exactly the values the engine holds; a
quantised file is refused. No torch or onnx here: every stage imports this.
"""

from dataclasses import dataclass

import numpy as np
from gguf import GGUFReader, GGUFValueType

ENCODER = "stt.parakeet.encoder."
# Attention context of a "regular" file that states none and masks no lengths, as the engine
# applies it (frames each way).
FALLBACK_CONTEXT = 256


def _field(reader, key, default=None):
    field = reader.fields.get(key)
    if field is None:
        return default
    if not field.types:
        return default
    value = field.parts[field.data[0]]
    if field.types[0] == GGUFValueType.STRING:
        return bytes(value).decode("utf-8")
    return value.item() if value.size == 1 else value.tolist()


@dataclass
class EncoderGeometry:
    n_layers: int
    d_model: int
    n_heads: int
    d_ff: int
    conv_kernel: int
    subsampling_channels: int
    num_mels: int
    hop_length: int
    sample_rate: int
    xscaling: bool
    att_left: int  # negative: unlimited
    att_right: int

    def mel_frames(self, seconds):
        return int(seconds * self.sample_rate) // self.hop_length + 1


def read_geometry(reader):
    get = lambda key, default=None: _field(reader, key, default)  # noqa: E731
    if get(ENCODER + "subsampling_factor") != 8:
        raise ValueError("only subsampling 8 is modelled")
    style = get(ENCODER + "att_context_style", "regular")
    if style != "regular":
        raise ValueError(f'attention style "{style}" is not modelled, only "regular"')
    if get(ENCODER + "conv_norm_type", "batch_norm") != "batch_norm":
        raise ValueError("only batch-norm convolution modules are modelled")
    left = int(get(ENCODER + "att_context_left", -1))
    right = int(get(ENCODER + "att_context_right", -1))
    if left < 0 and right < 0 and get(ENCODER + "length_masking", "none") == "none":
        left = right = FALLBACK_CONTEXT
    return EncoderGeometry(
        n_layers=int(get(ENCODER + "n_layers")),
        d_model=int(get(ENCODER + "d_model")),
        n_heads=int(get(ENCODER + "n_heads")),
        d_ff=int(get(ENCODER + "d_ff")),
        conv_kernel=int(get(ENCODER + "conv_kernel")),
        subsampling_channels=int(get(ENCODER + "subsampling_channels")),
        num_mels=int(get("stt.frontend.num_mels")),
        hop_length=int(get("stt.frontend.hop_length")),
        sample_rate=int(get("stt.frontend.sample_rate")),
        xscaling=bool(get(ENCODER + "xscaling", False)),
        att_left=left,
        att_right=right,
    )


def read_encoder(path):
    """(geometry, {name: float32 array in numpy order}) for the tensors under "enc.".

    The arrays are read-only views of the mapped file: copy each where it is needed, so that the
    whole encoder is never held twice."""
    reader = GGUFReader(path)
    geometry = read_geometry(reader)
    tensors = {}
    for t in reader.tensors:
        if not t.name.startswith("enc."):
            continue
        if t.tensor_type.name != "F32":
            raise ValueError(f"{t.name} is {t.tensor_type.name}; the peers need a file with F32 weights")
        # ggml lists dimensions innermost first; numpy wants them outermost first.
        shape = tuple(int(n) for n in reversed(t.shape.tolist()))
        tensors[t.name] = t.data.reshape(shape)
    return geometry, tensors
