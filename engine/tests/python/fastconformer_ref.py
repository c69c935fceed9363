"""Reference FastConformer encoder in float64, written from the formulas.

Weights come under their model-file names (numpy order, the reverse of ggml's), e.g.
"enc.blocks.0.attn.linear_q.weight" (D_out, D_in). The attention always uses the full relative
table (every distance of the sequence) and expresses limited context, chunking and padding as an
additive mask over (query, key) pairs, so it shares no geometry with a windowed or trimmed graph.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conformer_ref as cr  # noqa: E402


def pos_rows(dists, d):
    """Sinusoidal rows for the given relative distances: sin at even columns, cos at odd ones."""
    dists = np.asarray(dists, dtype=np.float64)
    j = np.arange(d // 2, dtype=np.float64)
    inv = np.exp(-np.log(10000.0) * 2.0 * j / d)
    ang = dists[:, None] * inv[None, :]
    out = np.zeros((len(dists), d))
    out[:, 0::2] = np.sin(ang)
    out[:, 1::2] = np.cos(ang)
    return out


def block_params(w, i, use_bias, layer_norm_conv):
    """The conformer_ref weight dict of block i."""
    pre = 'enc.blocks.%d.' % i

    def get(name):
        return w.get(pre + name)

    p = {
        'n_ff1_w': get('norm_ff1.weight'), 'n_ff1_b': get('norm_ff1.bias'),
        'ff1_w1': get('ff1.linear1.weight'), 'ff1_b1': get('ff1.linear1.bias'),
        'ff1_w2': get('ff1.linear2.weight'), 'ff1_b2': get('ff1.linear2.bias'),
        'n_att_w': get('norm_attn.weight'), 'n_att_b': get('norm_attn.bias'),
        'q_w': get('attn.linear_q.weight'), 'q_b': get('attn.linear_q.bias'),
        'k_w': get('attn.linear_k.weight'), 'k_b': get('attn.linear_k.bias'),
        'v_w': get('attn.linear_v.weight'), 'v_b': get('attn.linear_v.bias'),
        'out_w': get('attn.linear_out.weight'), 'out_b': get('attn.linear_out.bias'),
        'pos_w': get('attn.linear_pos.weight'),
        'pos_bias_u': get('attn.pos_bias_u'), 'pos_bias_v': get('attn.pos_bias_v'),
        'n_conv_w': get('norm_conv.weight'), 'n_conv_b': get('norm_conv.bias'),
        'pw1_w': get('conv.pointwise1.weight'), 'pw1_b': get('conv.pointwise1.bias'),
        'dw_w': get('conv.depthwise.weight'), 'dw_b': get('conv.depthwise.bias'),
        'pw2_w': get('conv.pointwise2.weight'), 'pw2_b': get('conv.pointwise2.bias'),
        'n_ff2_w': get('norm_ff2.weight'), 'n_ff2_b': get('norm_ff2.bias'),
        'ff2_w1': get('ff2.linear1.weight'), 'ff2_b1': get('ff2.linear1.bias'),
        'ff2_w2': get('ff2.linear2.weight'), 'ff2_b2': get('ff2.linear2.bias'),
        'n_out_w': get('norm_out.weight'), 'n_out_b': get('norm_out.bias'),
    }
    if not use_bias:
        for k in ('ff1_b1', 'ff1_b2', 'q_b', 'k_b', 'v_b', 'out_b', 'pw1_b', 'dw_b', 'pw2_b', 'ff2_b1', 'ff2_b2'):
            p[k] = None
    gamma, beta = cr.f64(get('conv.bn.weight')), cr.f64(get('conv.bn.bias'))
    if layer_norm_conv:
        p['ln_w'], p['ln_b'] = gamma, beta
    else:
        mean, var = cr.f64(get('conv.bn.running_mean')), cr.f64(get('conv.bn.running_var'))
        scale = gamma / np.sqrt(var + 1e-5)
        p['bn_scale'], p['bn_shift'] = scale, beta - mean * scale
    return {k: v for k, v in p.items() if v is not None}


def attention_mask(t, style, left, right, valid):
    """Additive (1, T, T) mask over (query, key): limited context, chunks and key padding."""
    q = np.arange(t)[:, None]
    k = np.arange(t)[None, :]
    allowed = np.ones((t, t), dtype=bool)
    if style == 'chunked_limited' and right >= 0:
        c = right + 1
        chunk = q // c
        allowed = k < (chunk + 1) * c
        if left >= 0:
            allowed &= k >= np.maximum(chunk - left // c, 0) * c
    elif style != 'chunked_limited' and left >= 0 and right >= 0:
        dist = q - k
        allowed = (dist <= left) & (dist >= -right)
    mask = np.where(allowed, 0.0, -np.inf)
    if valid is not None:
        mask = mask + np.where(k < valid, 0.0, -1e30)
    return mask[None]


def length_masks(t_mel, m):
    """The pre-encode's (1, T_k) masks (regular padding) for a valid mel length m of a t_mel-frame
    input: valid masks s1..s3 from the valid length, extent masks e2, e3 from t_mel."""
    out = {}
    v, e = m, t_mel
    for i in range(1, 4):
        v = (v - 1) // 2 + 1
        e = (e - 1) // 2 + 1
        rows = np.arange(e)  # the stage's frame count is the halved input extent
        out['s%d' % i] = (rows < v).astype(np.float64)[None]
        out['e%d' % i] = np.ones((1, e))
    return out, v


def encoder(mel, w, hp, valid_mel=None, prompt_id=None):
    """mel (1, 1, n_mels, T_mel) -> dict of stage arrays, each (1, T, D):
    pre_encode, block0 stages s0..s4, every block output b<i>, final, prompted (with a prompt)."""
    d = hp['d_model']
    style = hp.get('style', 'regular')
    causal = style == 'chunked_limited'
    layer_norm_conv = hp.get('layer_norm_conv', False)
    use_bias = hp.get('use_bias', True)
    kestrel = hp.get('kestrel', False)
    pre = {
        'c0_w': w['enc.pre_encode.conv.0.weight'], 'c0_b': w['enc.pre_encode.conv.0.bias'],
        'c2_w': w['enc.pre_encode.conv.2.weight'], 'c2_b': w['enc.pre_encode.conv.2.bias'],
        'c3_w': w['enc.pre_encode.conv.3.weight'], 'c3_b': w['enc.pre_encode.conv.3.bias'],
        'c5_w': w['enc.pre_encode.conv.5.weight'], 'c5_b': w['enc.pre_encode.conv.5.bias'],
        'c6_w': w['enc.pre_encode.conv.6.weight'], 'c6_b': w['enc.pre_encode.conv.6.bias'],
        'out_w': w['enc.pre_encode.out.weight'], 'out_b': w['enc.pre_encode.out.bias'],
    }
    masks, valid = None, None
    if valid_mel is not None:
        masks, valid = length_masks(mel.shape[3], valid_mel)
    x = cr.pre_encode(mel, pre, causal=causal, masks=masks, kestrel=kestrel)
    out = {'pre_encode': x}
    if hp.get('xscaling', True):
        x = x * np.sqrt(d)
    t = x.shape[1]
    if valid is not None:
        valid = min(valid, t)
    pe = pos_rows(np.arange(t - 1, -t, -1), d)
    mask = attention_mask(t, style, hp['left'], hp['right'], valid)
    conv_kw = {'left': hp.get('conv_left', -1), 'right': hp.get('conv_right', -1), 'layer_norm_conv': layer_norm_conv}
    if valid is not None:
        conv_kw['pad_mask'] = (np.arange(t) < valid).astype(np.float64)[None]
    for i in range(hp['n_layers']):
        p = block_params(w, i, use_bias, layer_norm_conv)
        stages = cr.block(x, p, hp['n_heads'], hp['conv_kernel'], pe, t - 1, mask, conv_kw)
        if i == 0:
            for j, s in enumerate(stages):
                out['s%d' % j] = s
        x = stages[4]
        out['b%d' % i] = x
    out['final'] = x
    if prompt_id is not None:
        n_prompts = w['prompt.mlp.0.weight'].shape[1] - d
        onehot = np.zeros((1, t, n_prompts))
        onehot[:, :, prompt_id] = 1.0
        y = np.concatenate([x, onehot], axis=-1)
        h = np.maximum(cr.linear(y, w['prompt.mlp.0.weight'], w['prompt.mlp.0.bias']), 0.0)
        out['prompted'] = cr.linear(h, w['prompt.mlp.2.weight'], w['prompt.mlp.2.bias'])
    return out


def transducer_tokens(w, enc, hp):
    """Greedy TDT tokens of the model-file weights `w` on the encoder output enc (1, T, D), through
    the decoder reference; rows as parakeet_decoder_ref packs them."""
    import parakeet_decoder_ref as dr
    inputs = {
        'embed': w['pred.embed.weight'],
        'enc_w': w['joint.enc.weight'], 'enc_b': w['joint.enc.bias'],
        'pred_w': w['joint.pred.weight'], 'pred_b': w['joint.pred.bias'],
        'out_w': w['joint.out.weight'], 'out_b': w['joint.out.bias'],
    }
    for i in range(hp['predictor_layers']):
        inputs['wx%d' % i] = w['pred.lstm.%d.Wx' % i]
        inputs['wh%d' % i] = w['pred.lstm.%d.Wh' % i]
        inputs['b%d' % i] = w['pred.lstm.%d.bias' % i]
    model = dr.Transducer(inputs, hp['predictor_layers'], hp['joint_activation'])
    return dr.tdt(model, enc[0], hp['durations'], hp['max_symbols'], False)
