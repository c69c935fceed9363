// Host-side contents of the encoder's attention inputs: the relative positional table and the
// three kinds of attention mask (full chunked, chunked window, local window). Masks hold 0 for an
// allowed key and -inf for a blocked one.
#pragma once

#include <cstdint>
#include <vector>

#include "fastconformer/encoder_graph.h"

namespace sornak::fastconformer {

// The relative position of row 0 of the graph's positional table: the window's last query
// position for windowed attention, att_context_left for the limited-context table, else the
// table's middle row.
int pos_table_centre(const EncoderGraph & g, const EncoderHparams & hp);

// The graph's positional table (D × L values), through fill_pos_table.
void fill_encoder_pos_table(const EncoderGraph & g, const EncoderHparams & hp, std::vector<float> & table,
                            std::vector<float> & inv_freq);

// The values of the graph's chunk mask input for T encoder frames, as many as the tensor holds:
// the full chunked mask, or the chunked or local window mask for every utterance. `attended`, one
// entry per utterance of a batch, limits the keys each utterance's windows may see (its valid
// length, at least 1); empty: all T frames of every utterance.
void fill_encoder_chunk_mask(const EncoderGraph & g, const EncoderHparams & hp, int t, std::vector<float> & mask,
                             const std::vector<int32_t> & attended = {});

// `rows` rows of `d` values; row r stands for the relative position p = centre - r and holds
// sin(p · f_j) at column 2j and cos(p · f_j) at column 2j + 1, f_j = 10000^(-2j / d), all in single
// precision. `inv_freq` receives the d / 2 frequencies. Both buffers are reused across calls.
void fill_pos_table(std::vector<float> & table, std::vector<float> & inv_freq, int d, int rows, int centre);

// (T, T): query i of chunk k = i / c (c = right + 1) sees keys [max(k - n_l, 0) · c, (k + 1) · c),
// n_l = left / c. A negative context is unlimited on its side: left < 0 opens every earlier chunk,
// right < 0 opens every key.
void full_chunk_mask(std::vector<float> & mask, int t, int left, int right);

// Windowed chunked attention, one utterance: (w, c, 1, n_chunks) with w = c · (n_l + 1) and
// n_chunks = ceil(T / c). Slot s of chunk k is frame (k - n_l) · c + s; a real query sees every
// slot whose frame is inside [0, A) (A = `attended`, T when negative); a padding query (at or
// past A) sees slot 0 only, so its row stays finite.
void chunked_window_mask(std::vector<float> & mask, int t, int c, int n_l, int attended = -1);

// Windowed limited-context attention, one utterance: (w, u, 1, n_chunks) with w = left + right + u.
// Slot s of chunk k is frame k · u - left + s; query j of the chunk sees slots j … j + left + right
// whose frames are inside [0, A) (A as above); a padding query sees slot 0 only.
void local_window_mask(std::vector<float> & mask, int t, int u, int left, int right, int attended = -1);

}  // namespace sornak::fastconformer
