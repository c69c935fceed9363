// What the single-utterance and batched runs of voxtral share: the audio cut into whole encoder
// windows, the check of the features' geometry, the frames of one window as the encoder reads
// them, and the decoder settings handed to the family's drivers; and the pieces of the single run
// (chunked prefill, step graph) that tests reach.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral/graphs.h"
#include "arch/voxtral/model.h"
#include "speech_llm/speech_llm.h"

namespace sornak::voxtral {

// Windows of `chunk_samples` that hold n samples: ⌈n ÷ chunk_samples⌉, at least 1.
int64_t window_count(int64_t n_samples, int64_t chunk_samples);

// A window far longer than the encoder is built for can only fail, and one whose samples make
// more frames than any run hands the encoder could make its buffer gigabytes: such a model is
// refused before anything is allocated. GGUF_LOAD_ERROR, logged as "<label>: a window of <n> mel
// frames is far past the <p> encoder positions" or "<label>: a window of <n> samples makes ...",
// when so.
sornak_status check_window(const char * label, const VoxtralHparams & hp);

// The samples at the start of a zeroed buffer of whole windows.
std::vector<float> padded_windows(const float * pcm, int64_t n_samples, int64_t chunk_samples);

// Whether features of n_mels × n_frames carry `windows` windows for the encoder: the model's mel
// count and at least windows × chunk_frames frames. GGUF_LOAD_ERROR, logged as "<label>: mel bins
// <got> != <want>" or "<label>: mel frames <got> < <windows>*<chunk_frames>", when not.
sornak_status check_features(const char * label, int32_t n_mels, int32_t n_frames, int64_t windows,
                             const VoxtralHparams & hp);

// Frames first … first + count − 1 of mel-major features (element m × n_frames + t) laid out frame
// after frame, a frame's n_mels values contiguous, at out.
void window_frames(const float * features, int32_t n_mels, int32_t n_frames, int64_t first, int64_t count, float * out);

// The prompt in chunks of `chunk` rows through build_chunk_graph into the session's cache (already
// made ready); the last chunk's logits into *logits. Logs "voxtral prefill: ..." on failure.
sornak_status prefill_chunked(VoxtralSession & s, const VoxtralModel & m, const speech_llm::AudioPrompt & prompt,
                              int32_t chunk, std::vector<float> * logits);

// A fresh step context, the step graph over `window` cache rows, allocated on the run's scheduler.
sornak_status rebuild_step_graph(VoxtralSession & s, DecoderStepGraph * out, const VoxtralModel & m, int32_t window);

// The family drivers' language-model settings for this model and session.
speech_llm::LmRunSetup lm_run_setup(const VoxtralModel & m, const VoxtralSession & s);

// Tensors of the per-run contexts and the scheduler's graph capacity.
constexpr size_t kEncoderContextMib = 32;
constexpr size_t kPrefillContextMib = 64;
constexpr size_t kStepContextMib = 16;
constexpr size_t kSchedulerNodes = 16384;

}  // namespace sornak::voxtral
