"""The parakeet conformer encoder in PyTorch, built from the weights of a GGUF file.

The layout follows the training framework's own modules (2-D convolution subsampling, relative
position attention with the pad-and-reshape shift, 1-D convolutions in the convolution module), so
the exported graph is the one people run today. Attention beyond the file's context is masked,
as the engine limits it.
"""

import math

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F

from gguf_weights import read_encoder

LAYER_NORM_EPS = 1e-5
BATCH_NORM_EPS = 1e-5


def _set(param, array):
    with torch.no_grad():
        param.copy_(torch.from_numpy(np.array(array, dtype=np.float32)).reshape(param.shape))


def _load(module, tensors, prefix, bias_required=False):
    _set(module.weight, tensors[prefix + ".weight"])
    if module.bias is not None:
        name = prefix + ".bias"
        if name in tensors:
            _set(module.bias, tensors[name])
        elif bias_required:
            raise KeyError(name)
        else:
            nn.init.zeros_(module.bias)


class FeedForward(nn.Module):
    def __init__(self, d, f):
        super().__init__()
        self.linear1 = nn.Linear(d, f)
        self.linear2 = nn.Linear(f, d)

    def forward(self, x):
        return self.linear2(F.silu(self.linear1(x)))


class RelPositionAttention(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.heads, self.dk = heads, d // heads
        self.linear_q = nn.Linear(d, d)
        self.linear_k = nn.Linear(d, d)
        self.linear_v = nn.Linear(d, d)
        self.linear_out = nn.Linear(d, d)
        self.linear_pos = nn.Linear(d, d, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(heads, self.dk))
        self.pos_bias_v = nn.Parameter(torch.zeros(heads, self.dk))

    @staticmethod
    def rel_shift(x):
        # (b, h, t, 2t-1) scores over positions t-1 … -(t-1) to (b, h, t, t) over keys.
        b, h, t, n = x.shape
        x = F.pad(x, (1, 0)).view(b, h, n + 1, t)
        return x[:, :, 1:].reshape(b, h, t, n)[:, :, :, : (n + 1) // 2]

    def forward(self, x, pos, masked):
        b, t, _ = x.shape
        q = self.linear_q(x).view(b, t, self.heads, self.dk)
        k = self.linear_k(x).view(b, t, self.heads, self.dk).transpose(1, 2)
        v = self.linear_v(x).view(b, t, self.heads, self.dk).transpose(1, 2)
        p = self.linear_pos(pos).view(-1, self.heads, self.dk).transpose(0, 1)
        q_u = (q + self.pos_bias_u).transpose(1, 2)
        q_v = (q + self.pos_bias_v).transpose(1, 2)
        scores = torch.matmul(q_u, k.transpose(-2, -1)) + self.rel_shift(torch.matmul(q_v, p.transpose(-2, -1)))
        scores = scores.masked_fill(masked, float("-inf")) / math.sqrt(self.dk)
        out = torch.matmul(torch.softmax(scores, dim=-1), v)
        return self.linear_out(out.transpose(1, 2).reshape(b, t, -1))


class ConvolutionModule(nn.Module):
    def __init__(self, d, kernel):
        super().__init__()
        self.pointwise1 = nn.Conv1d(d, 2 * d, 1)
        self.depthwise = nn.Conv1d(d, d, kernel, padding=(kernel - 1) // 2, groups=d)
        self.bn = nn.BatchNorm1d(d, eps=BATCH_NORM_EPS)
        self.pointwise2 = nn.Conv1d(d, d, 1)

    def forward(self, x):
        y = F.glu(self.pointwise1(x.transpose(1, 2)), dim=1)
        y = F.silu(self.bn(self.depthwise(y)))
        return self.pointwise2(y).transpose(1, 2)


class ConformerBlock(nn.Module):
    def __init__(self, g):
        super().__init__()
        d = g.d_model
        self.norm_ff1, self.norm_attn, self.norm_conv, self.norm_ff2, self.norm_out = (
            nn.LayerNorm(d, eps=LAYER_NORM_EPS) for _ in range(5)
        )
        self.ff1 = FeedForward(d, g.d_ff)
        self.attn = RelPositionAttention(d, g.n_heads)
        self.conv = ConvolutionModule(d, g.conv_kernel)
        self.ff2 = FeedForward(d, g.d_ff)

    def forward(self, x, pos, masked):
        x = x + 0.5 * self.ff1(self.norm_ff1(x))
        x = x + self.attn(self.norm_attn(x), pos, masked)
        x = x + self.conv(self.norm_conv(x))
        x = x + 0.5 * self.ff2(self.norm_ff2(x))
        return self.norm_out(x)

    def load(self, t, prefix):
        for name in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"):
            _load(getattr(self, name), t, prefix + name, bias_required=True)
        for ff in ("ff1", "ff2"):
            for lin in ("linear1", "linear2"):
                _load(getattr(getattr(self, ff), lin), t, f"{prefix}{ff}.{lin}")
        for lin in ("linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"):
            _load(getattr(self.attn, lin), t, f"{prefix}attn.{lin}")
        _set(self.attn.pos_bias_u, t[prefix + "attn.pos_bias_u"])
        _set(self.attn.pos_bias_v, t[prefix + "attn.pos_bias_v"])
        for conv in ("pointwise1", "depthwise", "pointwise2"):
            _load(getattr(self.conv, conv), t, f"{prefix}conv.{conv}")
        bn = self.conv.bn
        _load(bn, t, prefix + "conv.bn", bias_required=True)
        _set(bn.running_mean, t[prefix + "conv.bn.running_mean"])
        _set(bn.running_var, t[prefix + "conv.bn.running_var"])


class Subsampling(nn.Module):
    """Three stride-2 stages over (time, frequency): a full 3x3 convolution, then twice a
    depthwise 3x3 and a pointwise one; the channels and remaining bins of each frame projected
    to the model width."""

    def __init__(self, g):
        super().__init__()
        c = g.subsampling_channels
        self.conv0 = nn.Conv2d(1, c, 3, stride=2, padding=1)
        self.conv2 = nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c)
        self.conv3 = nn.Conv2d(c, c, 1)
        self.conv5 = nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c)
        self.conv6 = nn.Conv2d(c, c, 1)
        freq = g.num_mels
        for _ in range(3):
            freq = (freq - 1) // 2 + 1
        self.out = nn.Linear(c * freq, g.d_model)

    def forward(self, mel):
        x = F.relu(self.conv0(mel.transpose(1, 2).unsqueeze(1)))  # (b, c, t, f)
        x = F.relu(self.conv3(self.conv2(x)))
        x = F.relu(self.conv6(self.conv5(x)))
        b, c, t, f = x.shape
        return self.out(x.transpose(1, 2).reshape(b, t, c * f))

    def load(self, t):
        for i in (0, 2, 3, 5, 6):
            _load(getattr(self, f"conv{i}"), t, f"enc.pre_encode.conv.{i}", bias_required=True)
        _load(self.out, t, "enc.pre_encode.out", bias_required=True)


class Encoder(nn.Module):
    """(batch, mel bins, frames) log-mel features to (batch, steps, width)."""

    def __init__(self, g):
        super().__init__()
        self.g = g
        self.pre_encode = Subsampling(g)
        self.blocks = nn.ModuleList(ConformerBlock(g) for _ in range(g.n_layers))
        half = g.d_model // 2
        self.register_buffer(
            "inv_freq", torch.exp(torch.arange(half, dtype=torch.float32) * (-math.log(10000.0) * 2 / g.d_model))
        )

    def positions(self, t):
        # Rows for relative positions t-1 … -(t-1): sine and cosine interleaved.
        p = torch.arange(t - 1, -t, -1, dtype=torch.float32).unsqueeze(1) * self.inv_freq
        return torch.stack((torch.sin(p), torch.cos(p)), dim=-1).reshape(p.shape[0], -1)

    def context_mask(self, t):
        i = torch.arange(t).unsqueeze(1)
        j = torch.arange(t).unsqueeze(0)
        masked = torch.zeros(t, t, dtype=torch.bool)
        if self.g.att_left >= 0:
            masked = masked | (i - j > self.g.att_left)
        if self.g.att_right >= 0:
            masked = masked | (j - i > self.g.att_right)
        return masked

    def forward(self, mel):
        x = self.pre_encode(mel)
        if self.g.xscaling:
            x = x * math.sqrt(self.g.d_model)
        t = x.shape[1]
        pos, masked = self.positions(t), self.context_mask(t)
        for block in self.blocks:
            x = block(x, pos, masked)
        return x


def load_encoder(path):
    """The encoder of an F32 parakeet GGUF file, in evaluation mode."""
    g, t = read_encoder(path)
    model = Encoder(g)
    model.pre_encode.load(t)
    for i, block in enumerate(model.blocks):
        block.load(t, f"enc.blocks.{i}.")
    return model.eval(), g
