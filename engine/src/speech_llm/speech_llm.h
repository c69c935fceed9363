// What the speech-LLM architectures share (an audio encoder whose rows take the place of
// placeholder tokens in the chat prompt of a decoder-only language model): the language model's
// hyper-parameters as the family stores them, the chat pieces of the vocabulary, the prompt with
// its audio positions, the decode plan (the run's context, twelve output tokens per second of audio
// and never fewer than 256, the cache rows, the refusal of audio that leaves no room), the decoder
// half of a single run (prefill, first token, greedy steps, how the decode ended, on the core's
// language-model blocks and cache) and of a batched run (per-utterance entries with their own
// statuses, features in parallel, one batched prefill and the core's batched greedy loop), and the
// projector that stacks neighbouring encoder frames into one audio embedding. An architecture keeps
// its encoder, its prompt layout, its graphs' tensor names and its result assembly, and includes
// this header and the core.
#pragma once

#include "speech_llm/audio_prompt.h"
#include "speech_llm/batch.h"
#include "speech_llm/chat_pieces.h"
#include "speech_llm/decode_plan.h"
#include "speech_llm/frame_projector.h"
#include "speech_llm/lm_decoder_hparams.h"
#include "speech_llm/lm_run_setup.h"
#include "speech_llm/prompt_decode.h"
