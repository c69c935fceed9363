// The batched run: features of every utterance in parallel, one encoder pass over the padded
// batch, then each utterance's slice of the output through the host decoders. A batch that needs
// the long-form path or whose features fail goes utterance by utterance instead.
#include <ggml-backend.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/parakeet/runs.h"
#include "arch/parakeet/utterance.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_inputs.h"
#include "decode/batch_loops.h"
#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_graph.h"
#include "fastconformer/encoder_inputs.h"

namespace sornak::parakeet {

namespace {

constexpr int kAllocSite = 1870;

// The features of a batch, one entry per utterance.
struct BatchFeatures {
    // Entry i of each vector belongs to utterance i. The vectors get their full size before the
    // parallel loop, so workers write to separate slots and nothing reallocates under them.
    std::vector<std::vector<float>> mel;
    std::vector<int> frames;
    std::vector<int> bands;
    std::vector<int> samples;
    // Wall time of the whole parallel section, not a sum over utterances.
    int64_t frontend_us = 0;
};

// Each utterance through its single-utterance path, with a per-run graph of its own.
sornak_status run_one_by_one(ParakeetSession & s, const ParakeetModel & m, const float * const * pcm,
                             const int * n_samples, int n_utterances, const sornak_run_params * params) {
    // finish_run comes before each utterance and once more after the loop, so a run is closed
    // before the next one starts on the same session. The long-form choice is made per utterance,
    // so short ones in a mixed batch still take the single pass.
    const BatchRunJob job = [&](const float * samples, int count) {
        s.finish_run();
        if (needs_longform(m, count)) return run_longform(s, m, samples, count, params);
        return run_utterance(s, m, samples, count, params, nullptr);
    };
    const sornak_status st = batch_serial_loop(&s, pcm, n_samples, n_utterances, job);
    s.finish_run();
    return st;
}

// Skips inputs the graph does not have and empty value lists. The byte count comes from `values`,
// which must therefore not be larger than the tensor.
void upload(ggml_tensor * t, const std::vector<float> & values) {
    if (t && !values.empty()) ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
}

// Encodes all utterances in one graph and decodes them one after another. The order is fixed:
// build the graph, allocate it, fill its inputs, compute, copy the output to the host, decode. `f`
// must hold at least one utterance, and f_max must be the largest entry of f.frames.
sornak_status run_batch_encode(ParakeetSession & s, const ParakeetModel & m, const BatchFeatures & f, int rows,
                               int f_max, const sornak_run_params * params) {
    const fastconformer::EncoderHparams & hp = m.hparams;
    const int batch = static_cast<int>(f.mel.size());

    // Padding is kept out of attention and convolution only when lengths differ (or the model always
    // masks by length); the features go into one padded batch.
    bool masks = hp.length_masking;
    // One shorter utterance is enough: frames of 300 and 240 give f_max 300, and the 240 turns
    // masking on for the whole batch.
    for (int frames : f.frames) masks = masks || frames != f_max;
    pack_feature_batch(&s.features, f.mel, f.frames, rows, f_max);

    // A fresh per-run graph.
    free_run_graph(&s.run_sched, &s.run_ctx);
    s.end_run();
    // Emptied up front so that an early return below does not leave the previous run's output
    // behind.
    s.enc_out_host.clear();
    // The last argument turns off data allocation: this context holds tensor and graph
    // descriptions, and the scheduler provides the memory for their data later.
    s.run_ctx = ggml_init({fastconformer::encoder_context_bytes(m.weights, hp, f_max, batch), nullptr, true});
    if (!s.run_ctx) {
        log_message(kLogError, "parakeet run_batch: ggml_init for compute_ctx failed");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const fastconformer::EncoderGraph g = fastconformer::build_encoder_graph(
        s.run_ctx, m.weights, hp, f_max, encoder_kv_cast(s.kv_type), m.backend_name.c_str(), nullptr, batch,
        masks ? fastconformer::kEncoderLengthMasks : 0);
    if (!g.mel_in || !g.output || !g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;

    // The scheduler, sized to this graph as the single run's is.
    if (!s.compute_backends.ensure(m.backends.backends, "parakeet run_batch")) return SORNAK_STATUS_BACKEND_ERROR;
    std::vector<ggml_backend_t> & backends = s.compute_backends.list();
    // The null argument selects each back end's default buffer type; the two flags leave parallel
    // graph copies off and operator offload on.
    s.run_sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                         ggml_graph_size(g.graph), false, true);
    if (!s.run_sched) return SORNAK_STATUS_BACKEND_ERROR;
    ggml_backend_sched_reset(s.run_sched);
    // The graph's tensors have no memory before this call, so every upload has to come after it.
    if (!sched_alloc_graph_reported(s.run_sched, g.graph, "parakeet", kAllocSite, f_max))
        return SORNAK_STATUS_OUT_OF_MEMORY;

    // The padded features; every utterance counts all t encoder frames unless the masks say fewer.
    upload(g.mel_in, s.features);
    // ne[0] varies fastest in ggml, so the output holds one frame of d values after another, t
    // frames for each utterance.
    const int d = static_cast<int>(g.output->ne[0]), t = static_cast<int>(g.output->ne[1]);
    if (d < 1 || t < 1) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    std::vector<int32_t> valid(static_cast<size_t>(batch), t);

    // Inputs: length masks, position table, language prompt and chunk mask.
    if (masks) {
        // The lengths come from both the sample count and the feature frame count of each
        // utterance. `valid` goes along so that the real encoder frame counts can replace the t it
        // was filled with.
        std::vector<fastconformer::SubsampledLengths> lengths;
        for (int b = 0; b < batch; ++b)
            lengths.push_back(fastconformer::subsampled_lengths(hp, f.samples[static_cast<size_t>(b)],
                                                                f.frames[static_cast<size_t>(b)]));
        fastconformer::fill_encoder_masks(g, lengths, f.frames, t, valid);
    }
    if (g.pos_emb_in) {
        fastconformer::fill_encoder_pos_table(g, hp, s.pos_table, s.inv_freq);
        upload(g.pos_emb_in, s.pos_table);
    }
    if (g.prompt_in) {
        // A single language serves the whole batch, since there is one params for all utterances.
        // Without params the lookup gets a null language, and a negative index ends the run.
        const char * language = params ? params->language : nullptr;
        const int id = fastconformer::prompt_index(hp, language);
        if (id < 0) {
            // The outer two %s add quotes just when a language was given, so a null one prints as
            // a bare <null>.
            log_message(kLogError, "parakeet run_batch: language %s%s%s not in prompt dictionary", language ? "\"" : "",
                        language ? language : "<null>", language ? "\"" : "");
            return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
        }
        std::vector<float> onehot;
        // Takes one prompt id per utterance; the same id is repeated `batch` times here.
        if (!fastconformer::build_prompt_onehot(onehot, hp.num_prompts, t, batch,
                                                std::vector<int>(static_cast<size_t>(batch), id))) {
            log_message(kLogError, "parakeet run_batch: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        upload(g.prompt_in, onehot);
    }
    if (g.chunk_mask_in) {
        // Has to follow the length masks, because it reads the frame counts in `valid`.
        fastconformer::fill_encoder_chunk_mask(g, hp, t, s.chunk_mask, valid);
        upload(g.chunk_mask_in, s.chunk_mask);
    }

    // Compute.
    const int64_t t0 = now_us();
    // The timer spans the graph computation alone, without uploads or the copy back to the host.
    const ggml_status cst = compute_graph(s.run_sched, g.graph, s.run_threads());
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    const int64_t encode_us = now_us() - t0;

    // Dumps and the output on the host, utterance after utterance.
    if (dump_enabled() && dump_bisect_enabled()) {
        dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
        for (size_t i = 0; i < g.block_outputs.size(); ++i)
            dump_tensor(("enc.block." + std::to_string(i) + ".out").c_str(), g.block_outputs[i],
                        "encoder.block.bisect");
    }
    // The tensor lives in run_ctx, so this pointer lasts no longer than the run's graph; the
    // decoders read the host copy instead.
    s.enc_out = g.output;
    // Floats per utterance, padding included. With t = 38 and d = 512 the stride is 19456, and
    // utterance 2 starts at 38912.
    const size_t stride = static_cast<size_t>(t) * static_cast<size_t>(d);
    s.enc_out_host.resize(stride * static_cast<size_t>(batch));
    ggml_backend_tensor_get(g.output, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    // On a model with prompts, decode gets this separate dump name for the prompted output, while
    // the encoder output before the prompt is read from g.final and dumped here as dec.enc_out.b0,
    // b1 and so on.
    const char * name = hp.has_prompt ? "dec.enc_out_prompted" : nullptr;
    if (hp.has_prompt && dump_enabled()) {
        std::vector<float> plain(stride * static_cast<size_t>(batch));
        ggml_backend_tensor_get(g.final, plain.data(), 0, plain.size() * sizeof(float));
        for (int b = 0; b < batch; ++b) {
            // The shape covers just the utterance's valid frames, while the data pointer still
            // advances by the full padded stride.
            const int64_t shape[2] = {valid[static_cast<size_t>(b)], d};
            dump_host_f32(("dec.enc_out.b" + std::to_string(b)).c_str(), plain.data() + stride * static_cast<size_t>(b),
                          shape[0] * d, shape, 2, "decoder.enc_out");
        }
    }

    // Each utterance's decode from its slice.
    const BatchDecodeJob decode_job = [&](int i, const float * slice) {
        // The valid count is passed instead of t, which keeps the decoder off the padding frames
        // at the end of the slice.
        return decode(s, m, params, slice, valid[static_cast<size_t>(i)], d, i, name);
    };
    // Both times are totals for the whole batch, not for one utterance.
    return batch_encoded_loop(&s, batch, s.enc_out_host.data(), stride, encode_us, f.frontend_us, decode_job);
}

}  // namespace

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    auto * session = dynamic_cast<ParakeetSession *>(base);
    // Refusing a count below one also guarantees that the max_element calls further down have an
    // element to point at.
    if (!session || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const ParakeetModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    ParakeetSession & s = *session;
    const ParakeetModel & m = *model;
    dump_init();
    if (params && params->diarize == SORNAK_TOGGLE_ON && m.diarizer)
        log_message(kLogWarning,
                    "parakeet: diarize=ON is not yet supported in sornak_run_batch; utterances are decoded "
                    "single-speaker (use sornak_run for multitalker)");

    // One long recording sends the whole batch through the serial path. Null or empty utterances
    // are passed over here and make the feature step below fail instead.
    for (int i = 0; i < n_utterances; ++i)
        if (pcm[i] && n_samples[i] > 0 && needs_longform(m, n_samples[i]))
            return run_one_by_one(s, m, pcm, n_samples, n_utterances, params);

    // Features in parallel, each front end with its own default thread count.
    const size_t count = static_cast<size_t>(n_utterances);
    BatchFeatures f;
    f.mel.resize(count);
    f.frames.assign(count, 0);
    f.bands.assign(count, 0);
    f.samples.assign(n_samples, n_samples + n_utterances);
    const int64_t t0 = now_us();
    const bool all_ok = parallel_for(n_utterances, s.run_threads(), [&](int i) {
        if (!pcm[i] || n_samples[i] <= 0) return false;
        const size_t at = static_cast<size_t>(i);
        const int st =
            m.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), f.mel[at], f.bands[at], f.frames[at], 0, 0);
        // An utterance without a single frame counts as failed, so f_max is at least 1 whenever
        // the batched path is taken.
        return st == SORNAK_STATUS_OK && f.frames[at] >= 1;
    });
    f.frontend_us = now_us() - t0;
    // The features computed so far are dropped: the serial path starts again from the PCM, so one
    // bad utterance does not cost the others their results.
    if (!all_ok) return run_one_by_one(s, m, pcm, n_samples, n_utterances, params);

    // The largest frame and band counts set the size of the padded batch, into which every
    // utterance has to fit.
    const int f_max = *std::max_element(f.frames.begin(), f.frames.end());
    const int rows = *std::max_element(f.bands.begin(), f.bands.end());
    return run_batch_encode(s, m, f, rows, f_max, params);
}

}  // namespace sornak::parakeet
