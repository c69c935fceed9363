// The single-utterance run: features, the chunked subsampler and the encoder over all audio
// tokens, the chat prompt with the audio tokens spliced in, the family's prefill and greedy steps,
// and the split of the answer into language and transcript.
#include "arch/qwen3_asr/run.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/generation_budget.h"
#include "decode/whole_text_result.h"
#include "text/prompting.h"

namespace sornak::qwen3_asr {

// Read in both directions: code to name for the hint in the prompt, name to code for the model's
// answer. The names must keep the exact spelling the model uses, since both lookups compare whole
// strings. The array bound has to match the number of rows, or the lookups would walk over rows
// without strings.
const LanguageRow language_table[30] = {
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

namespace {

// Sizes in MiB of the contexts that hold graph descriptions. Tensor data is not placed there but
// allocated by the scheduler.
constexpr size_t kRunContextMib = 16;
constexpr size_t kStepContextMib = 8;
constexpr size_t kSchedulerNodes = 16384;
// Upper limit of chunks per subsampling graph, which bounds its memory on long audio. 1300 chunks
// run as groups of 512, 512 and 276.
constexpr int32_t kSubsampleGroup = 512;
constexpr int kSiteSubsample = 101, kSiteEncoder = 102, kSitePrefill = 103, kSiteStep = 104;
constexpr const char * kAsrText = "<asr_text>";
// The trailing space belongs to the prefix: the hint appends the language name straight after it,
// and split_answer skips exactly this length.
constexpr const char * kLanguagePrefix = "language ";

// One scheduler serves all graphs of a run. The reset drops the previous graph's allocation, so
// its results must have been copied out before this call, and the new graph's inputs may be
// uploaded only after it.
bool allocate(QwenAsrSession & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "qwen3_asr", site, -1);
}

int64_t elapsed_since(int64_t t0) { return now_us() - t0; }

struct EncodeTimes {
    int64_t subsample_us = 0;  // computes only
    int64_t encoder_us = 0;
    int64_t readback_us = 0;
};

// The subsampler's output is taken from the host copy, because its graph no longer holds the
// scheduler's allocation. The other tensors belong to the encoder graph and must be read before
// the next graph is allocated. Shapes are listed slowest dimension first, the reverse of ggml's
// order.
void dump_encoder(const EncoderGraph & g, const Hparams & hp, const std::vector<float> & subsampled) {
    const int64_t shape[3] = {g.geometry.n_chunks, g.geometry.tokens_per_chunk, hp.enc_d_model};
    dump_host_f32("enc.subsample.out", subsampled.data(), static_cast<int64_t>(subsampled.size()), shape, 3,
                  "enc.subsample");
    dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
    dump_tensor("enc.block.0.out", g.block0_out, "enc.block.0");
    // Blocks count from 0, so a model with 18 layers names its last one enc.block.17.out.
    const std::string last = "enc.block." + std::to_string(hp.enc_n_layers - 1) + ".out";
    dump_tensor(last.c_str(), g.last_out, "enc.block.last");
    dump_tensor("enc.ln_post.out", g.ln_post, "enc.ln_post");
    dump_tensor("enc.proj.out", g.output, "enc.proj");
}

// Runs through the dump hook that the prompt builder in run sets, since the prefill is computed
// inside decode_prompt and its tensors are not reachable from here otherwise.
void dump_prefill(const PrefillGraph & g, const Hparams & hp) {
    dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
    dump_tensor("dec.block.0.out", g.block0_out, "dec.block.0");
    const std::string last = "dec.block." + std::to_string(hp.dec_n_layers - 1) + ".out";
    dump_tensor(last.c_str(), g.last_out, "dec.block.last");
    dump_tensor("dec.out_before_head", g.before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
}

// The subsampler and the encoder over the session's features: N × O rows into audio_embeds.
sornak_status encode(QwenAsrSession & s, const QwenAsrModel & m, const ChunkGeometry & geo, EncodeTimes * t) {
    const Hparams & hp = m.hparams;
    std::vector<float> chunks, subsampled;
    // Turns the session's features, stored as one long row per mel bin, into the chunk-by-chunk
    // layout of the subsampler's input.
    pack_mel_chunks(s.mel.data(), hp.num_mel_bins, geo.n_mel_frames, geo, &chunks);
    const int64_t t0 = now_us();
    sornak_status st = run_subsample(s, m, chunks, geo.n_chunks, &subsampled);
    if (st != SORNAK_STATUS_OK) return st;
    // This span takes in the whole of run_subsample, with graph building, uploads and readback.
    // The encoder's time below covers the compute call alone.
    t->subsample_us = elapsed_since(t0);

    // Built in the same run context as the subsampling graphs, which is not reset in between, so
    // that context must have room for all of them.
    const EncoderGraph g = build_encoder_graph(s.run_ctx, m.weights, hp, geo, s.flash_encoder);
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteEncoder)) {
        log_message(kLogError, "qwen3_asr run: encoder graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // Inputs have no memory until the graph is allocated, so uploads must follow allocate and come
    // before the compute.
    ggml_backend_tensor_set(g.subsample_in, subsampled.data(), 0, ggml_nbytes(g.subsample_in));
    // The table has only as many rows as one chunk has tokens. Each chunk therefore starts again
    // at position 0, however long the utterance is.
    const std::vector<float> table = sinusoid_table(hp.enc_d_model, geo.tokens_per_chunk, 10000.0);
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, ggml_nbytes(g.pos_emb_in));
    const int64_t t1 = now_us();
    const ggml_status cst = compute_graph(s.run_sched, g.graph, s.run_threads());
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    // Taken before the optional dump, so with dumping on the readback time includes the dump as
    // well.
    const int64_t t2 = now_us();
    t->encoder_us = t2 - t1;
    if (dump_enabled()) dump_encoder(g, hp, subsampled);
    // Sized from the output tensor itself, which has N columns for the real audio tokens and not
    // the padded count of the last chunk. A longer earlier run thus leaves no stale rows behind.
    s.audio_embeds.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.audio_embeds.data(), 0, ggml_nbytes(g.output));
    t->readback_us = elapsed_since(t2);
    return SORNAK_STATUS_OK;
}

// Logs the stage times of one run. The ctx_reset and sched_alloc lines print fixed zeros; the
// whole setup time of the steps stands in the graph_build line.
void perf_report(const EncodeTimes & enc, int64_t mel_us, int64_t enc_build_us, int64_t prefill_build_us,
                 const speech_llm::PromptDecodeTimes & d, int n_floats, int t_prompt, int vocab) {
    const int steps = static_cast<int>(d.steps.compute.size());
    const auto ms = [](int64_t us) { return us / 1000.0; };
    // If the prefill already ended the answer there are no steps, and the average is shown as 0
    // instead of dividing by zero.
    const auto per = [&](int64_t us) { return steps >= 1 ? us / 1000.0 / steps : 0.0; };
    const int64_t enc_compute = enc.subsample_us + enc.encoder_us;
    // Only the loop total is added. The setup, upload, compute and readback times of the steps lie
    // within it and would count twice.
    const int64_t sum = mel_us + enc_build_us + enc_compute + enc.readback_us + prefill_build_us +
                        d.prefill_compute_us + d.logits_us + d.loop_us;
    log_message(kLogDebug,
                "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
                "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    "
                "%8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
                "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, "
                "%.2f ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f "
                "ms/step)\n    sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    "
                "compute      %8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum     "
                "         %8.2f ms",
                ms(mel_us), ms(enc_build_us), ms(enc_compute), ms(enc.readback_us), n_floats, ms(prefill_build_us),
                ms(d.prefill_compute_us), t_prompt, ms(d.logits_us), vocab, ms(d.loop_us), steps, per(d.loop_us), 0.0,
                0.0, ms(d.step_setup_us), per(d.step_setup_us), 0.0, 0.0, ms(d.steps.upload_us), per(d.steps.upload_us),
                ms(d.steps.compute_us), per(d.steps.compute_us), ms(d.steps.readback_us), per(d.steps.readback_us),
                ms(sum));
}

}  // namespace

// Matches the whole code with case: "en" gives "English", while "EN" or "en-US" gives null.
const char * language_name(std::string_view code) {
    for (const LanguageRow & r : language_table)
        if (code == r.code) return r.name;
    return nullptr;
}

// The reverse lookup is just as strict, so "german" or a list of two names gives null. Callers
// must trim the name first.
const char * language_code(std::string_view name) {
    for (const LanguageRow & r : language_table)
        if (name == r.name) return r.code;
    return nullptr;
}

// Writes the tokens that make the model's answer start in a given language. For "de" these are the
// tokens of "language German" followed by the id of <asr_text>, the same form the model uses when
// it names the language itself.
sornak_status render_language_hint(const Tokenizer & tok, const char * code, std::vector<int32_t> * out) {
    out->clear();
    const char * name = code ? language_name(code) : nullptr;
    // An unknown code is an error and does not fall back to detection, so the caller learns that
    // the request was not honoured.
    if (!name) {
        log_message(kLogError, "qwen3_asr: no canonical publisher name for language=\"%s\"", code ? code : "");
        return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.can_encode()) {
        log_message(kLogError,
                    "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // Looked up as one vocabulary entry and appended by id after the encoded text, so the tag
    // stays a single token.
    const int32_t asr_text = tok.find(kAsrText);
    if (asr_text < 0) {
        log_message(kLogError, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const sornak_status st = tok.encode(std::string(kLanguagePrefix) + name, out);
    if (st != SORNAK_STATUS_OK) return st;
    out->push_back(asr_text);
    return SORNAK_STATUS_OK;
}

// Reorders features from [mel][all frames] to [chunk][mel][chunk frames]. The geometry must belong
// to the same n_frames, with the last chunk starting before the end; otherwise the frame count
// below would go negative and turn huge in the cast.
void pack_mel_chunks(const float * features, int32_t n_mels, int32_t n_frames, const ChunkGeometry & g,
                     std::vector<float> * out) {
    const size_t frames = static_cast<size_t>(g.chunk_frames), rows = static_cast<size_t>(std::max(n_mels, 0));
    // The zero fill doubles as padding of the last chunk. With 250 frames and chunks of 100, the
    // third chunk gets 50 copied frames and keeps 50 zeros in every row.
    out->assign(static_cast<size_t>(std::max(g.n_chunks, 0)) * rows * frames, 0.0f);
    for (int32_t c = 0; c < g.n_chunks; ++c) {
        const int64_t first = int64_t{c} * g.chunk_frames;
        const size_t count = static_cast<size_t>(std::min<int64_t>(g.chunk_frames, n_frames - first));
        // For chunk 1 and mel row 2, with 128 rows, 100 frames per chunk and 250 in all, the copy
        // goes from offset 2 × 250 + 100 = 600 to offset (128 + 2) × 100 = 13000.
        for (size_t m = 0; m < rows; ++m)
            std::memcpy(out->data() + (static_cast<size_t>(c) * rows + m) * frames,
                        features + m * static_cast<size_t>(n_frames) + static_cast<size_t>(first),
                        count * sizeof(float));
    }
}

// Runs the chunks in groups and joins the outputs in chunk order, so the result does not show
// where one group ended. The chunks buffer must hold n_chunks whole chunks, padding included.
sornak_status run_subsample(QwenAsrSession & s, const QwenAsrModel & m, const std::vector<float> & chunks,
                            int32_t n_chunks, std::vector<float> * out) {
    const Hparams & hp = m.hparams;
    // Floats per chunk going in and coming out, used as strides into the host buffers. With 128
    // mel bins and n_window 50 the input is 12800 floats; 100 frames shrink to 50, 25 and then 13
    // tokens, so with d_model 1024 the output is 13312.
    const size_t chunk_in = static_cast<size_t>(hp.num_mel_bins) * 2 * static_cast<size_t>(hp.n_window);
    const size_t chunk_out = static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(conv_out_len(2 * hp.n_window));
    out->assign(static_cast<size_t>(n_chunks) * chunk_out, 0.0f);
    SubsampleGraph g;
    int32_t built_for = 0;
    for (int32_t first = 0; first < n_chunks; first += kSubsampleGroup) {
        const int32_t n = std::min(kSubsampleGroup, n_chunks - first);
        // The graph's shape depends on the group size alone, so full groups share one graph and
        // only a shorter last group needs another. For 1300 chunks that makes two builds for three
        // computes.
        if (n != built_for) {
            g = build_subsample_graph(s.run_ctx, m.weights, hp, n);
            if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
            if (!allocate(s, g.graph, kSiteSubsample)) {
                log_message(kLogError, "qwen3_asr run: subsample graph allocation failed — out of memory.");
                return SORNAK_STATUS_OUT_OF_MEMORY;
            }
            built_for = n;
        }
        // Uploaded for every group, also when the graph is reused, as only its shape carries over
        // and not its data.
        ggml_backend_tensor_set(g.mel_in, chunks.data() + static_cast<size_t>(first) * chunk_in, 0,
                                ggml_nbytes(g.mel_in));
        const ggml_status st = compute_graph(s.run_sched, g.graph, s.run_threads());
        if (st != GGML_STATUS_SUCCESS) {
            log_message(kLogError, "qwen3_asr run: subsample graph compute failed (%d)", static_cast<int>(st));
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        // Must happen before the next group, which overwrites this output or resets the scheduler
        // that holds it.
        ggml_backend_tensor_get(g.output, out->data() + static_cast<size_t>(first) * chunk_out, 0,
                                ggml_nbytes(g.output));
    }
    return SORNAK_STATUS_OK;
}

// Turns the caller's vocabulary terms and free prompt text into tokens for the system turn, within
// the given token budget. Null params are valid and give an empty context.
sornak_status build_context_prompt(const Tokenizer & tok, const sornak_run_params * params, int32_t budget,
                                   std::vector<int32_t> * out) {
    out->clear();
    if (!params) return SORNAK_STATUS_OK;
    const std::vector<std::string> terms = collect_vocabulary_terms(params);
    std::string context = params->prompt ? params->prompt : "";
    // Terms and prompt are tokenized apart and their ids simply joined, so the separating space
    // has to be part of the prompt text. Without terms no space is added.
    if (!terms.empty() && !context.empty()) context = " " + context;
    PromptTokens pt;
    const sornak_status st =
        build_prompt_tokens(tok, terms, VocabJoiner{"", " ", ""}, context, budget, "qwen3_asr run", &pt);
    if (st != SORNAK_STATUS_OK) return st;
    *out = std::move(pt.vocab_ids);
    // The terms come first, which is the order the leading space above was chosen for.
    out->insert(out->end(), pt.context_ids.begin(), pt.context_ids.end());
    return SORNAK_STATUS_OK;
}

// Lays out a system turn with the context, a user turn with the audio, and an opened assistant
// turn. Without context and hint there are 9 tokens before the audio and 6 after it, so 100 audio
// tokens make a prompt of 115.
speech_llm::AudioPrompt build_chat_prompt(const Hparams & hp, const ChatTokens & chat, int32_t n_audio,
                                          const std::vector<int32_t> & context, const std::vector<int32_t> * hint) {
    speech_llm::AudioPrompt p;
    p.add({chat.im_start, chat.system, chat.newline}).add(context).add({chat.im_end, chat.newline});
    p.add({chat.im_start, chat.user, chat.newline, hp.audio_start_token_id});
    // One placeholder id per audio token. The count must equal the encoder's rows, because these
    // positions are the ones the prefill graph replaces.
    p.add_audio(hp.audio_token_id, n_audio);
    p.add({hp.audio_end_token_id, chat.im_end, chat.newline, chat.im_start, chat.assistant, chat.newline});
    // Placed after the opened assistant turn, so the model sees the language as already written by
    // itself and continues with the transcript.
    if (hint) p.add(*hint);
    return p;
}

// Splits "language English<asr_text>Hello" into the language en and the text "Hello". With a
// forced language the tag was part of the prompt, so the answer is normally plain text.
Answer split_answer(const std::string & raw, bool forced) {
    Answer a;
    const size_t tag = raw.find(kAsrText);
    // Without a tag the whole answer is the transcript and no language is reported.
    if (tag == std::string::npos) {
        a.text = raw;
        return a;
    }
    a.text = raw.substr(tag + std::strlen(kAsrText));
    if (forced) return a;
    const size_t lang = raw.find(kLanguagePrefix);
    // A match behind the tag is part of the spoken text and must not be read as a language. The
    // prefix contains no "<", so a match that starts before the tag also ends before it, and the
    // length computed below cannot wrap around.
    if (lang == std::string::npos || lang >= tag) return a;
    std::string name = raw.substr(lang + std::strlen(kLanguagePrefix), tag - lang - std::strlen(kLanguagePrefix));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
    // A name outside the table leaves the language unset, while the text found above is still
    // returned.
    if (const char * code = language_code(name)) a.language = code;
    return a;
}

// The braces fill the setup by position, so the order must follow its fields. It keeps a pointer
// to the model's decoder view, so the model must outlive it. A cache type other than F32 maps to
// 1.
speech_llm::LmRunSetup lm_run_setup(const QwenAsrModel & m, const QwenAsrSession & s) {
    return {&m.decoder,       m.backends.primary, s.kv_type == SORNAK_KV_F32 ? 0 : 1,
            m.hparams.eos_id, s.flash_decoder,    "qwen3_asr"};
}

// Adds to the decoder setup the allocation sites, log labels and step context size that
// decode_prompt needs. The shift turns MiB into bytes: 8 becomes 8388608.
speech_llm::PromptDecodeSetup prompt_decode_setup(const QwenAsrModel & m, const QwenAsrSession & s) {
    speech_llm::PromptDecodeSetup setup;
    setup.lm = lm_run_setup(m, s);
    setup.prefill_site = kSitePrefill;
    setup.step_site = kSiteStep;
    setup.run_label = "qwen3_asr run";
    setup.step_label = "qwen3_asr step";
    setup.step_context_bytes = kStepContextMib << 20;
    return setup;
}

// Combines the session's context setting with the positions the model was trained for. The length
// checks and the decode plan in run must all use this one limit.
int32_t run_context(const QwenAsrModel & m, const QwenAsrSession & s) {
    return context_limit(s.n_ctx, m.hparams.max_position_embeddings);
}

// Graphs built earlier in the run context are gone after this call, so no pointer to them may be
// kept across it.
sornak_status reset_compute_ctx(QwenAsrSession & s, size_t mib) {
    return s.reset_run_context(mib << 20) ? SORNAK_STATUS_OK : SORNAK_STATUS_OUT_OF_MEMORY;
}

// Transcribes one utterance: features, encoder, prompt, greedy decoding, then the split of the
// answer. Requests that cannot fit are refused as early as their size is known. Session buffers
// are reused, so the results of an earlier run are overwritten.
sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    auto * session = dynamic_cast<QwenAsrSession *>(base);
    // The cast gives null both for a null session and for one of another architecture, so this one
    // test covers the two.
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const QwenAsrModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    QwenAsrSession & s = *session;
    const QwenAsrModel & m = *model;
    const Hparams & hp = m.hparams;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;

    // An empty language string means the same as none: the model detects the language itself.
    const char * language = params && params->language && params->language[0] ? params->language : nullptr;
    std::vector<int32_t> hint;
    sornak_status st = SORNAK_STATUS_OK;
    // Done before any audio work, so an unsupported language costs nothing, and because the hint's
    // length enters the context check below.
    if (language && (st = render_language_hint(m.vocab, language, &hint)) != SORNAK_STATUS_OK) return st;
    const int32_t n_hint = static_cast<int32_t>(hint.size());
    dump_init();
    if (!m.frontend) {
        log_message(kLogError, "qwen3_asr run: model has no MelFrontend");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }

    int64_t t0 = now_us();
    int n_mels = 0, n_frames = 0;
    const int fst =
        m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, s.run_threads(), 0);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError, "qwen3_asr run: MelFrontend::compute failed (%s)", sornak_status_string(fst));
        return static_cast<sornak_status>(fst);
    }
    s.frontend_us = elapsed_since(t0);
    if (dump_enabled()) {
        const int64_t shape[2] = {n_mels, n_frames};
        dump_host_f32("enc.mel.in", s.mel.data(), int64_t{n_mels} * n_frames, shape, 2, "frontend.mel.norm");
    }

    const int64_t enc_start = now_us();
    // The geometry comes from the frame count the front end really produced, not from the sample
    // count. It fixes the number of audio tokens before the encoder runs.
    const ChunkGeometry geo = chunk_geometry(n_frames, hp);
    if (geo.n_chunks < 1) {
        log_message(kLogError, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t n_audio = geo.n_audio, limit = run_context(m, s);
    // Compares in 64 bits, before the encoder is built, so audio that is too long fails without
    // the expensive part. The caller's context text is not counted, since it gets only the room
    // left over.
    if (int64_t{limit} < int64_t{n_audio} + n_hint + kPromptReserve)
        return speech_llm::input_too_long("qwen3_asr run", n_audio, n_hint + kFixedPromptTokens, limit,
                                          n_audio + n_hint + kPromptReserve);
    // One reset per run: the subsampling and encoder graphs are then built side by side in this
    // context.
    if (reset_compute_ctx(s, kRunContextMib) != SORNAK_STATUS_OK) {
        log_message(kLogError, "qwen3_asr run: ggml_init for compute_ctx failed");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    if ((st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "qwen3_asr run")) != SORNAK_STATUS_OK)
        return st;
    EncodeTimes enc;
    if ((st = encode(s, m, geo, &enc)) != SORNAK_STATUS_OK) return st;
    s.encode_us = enc.subsample_us + enc.encoder_us;
    // What remains of the encoder phase after compute and readback are taken off: packing the
    // chunks, building and allocating the encoder graph, and its uploads.
    const int64_t enc_build_us = elapsed_since(enc_start) - enc.readback_us - s.encode_us;

    const int64_t decode_start = now_us();
    std::vector<int32_t> context;
    // The context may use what the audio, the hint and the reserve leave. The check above
    // guarantees that this is not negative.
    st = build_context_prompt(m.vocab, params, limit - n_hint - n_audio - kPromptReserve, &context);
    if (st != SORNAK_STATUS_OK) return st;
    const speech_llm::AudioPrompt prompt = build_chat_prompt(hp, m.chat, n_audio, context, language ? &hint : nullptr);
    const int32_t t_prompt = prompt.length();
    // Now the exact prompt length is known, so this checks it again, with the least output the
    // decoder must have room for. The earlier test worked with a fixed reserve.
    if (limit < int64_t{t_prompt} + speech_llm::kMinOutputTokens)
        return speech_llm::input_too_long("qwen3_asr run", n_audio, t_prompt - n_audio, limit,
                                          t_prompt + speech_llm::kMinOutputTokens);
    const speech_llm::DecodePlan plan =
        speech_llm::plan_decode(m.budget.ms_per_encoder_frame, n_audio, t_prompt, limit);
    const int64_t prompt_us = elapsed_since(decode_start);

    // Declared outside the builder because the dump hook refers to it and is called later, after
    // the builder has returned.
    PrefillGraph prefill;
    // decode_prompt calls this with its own context and cache. A build that fails passes on a null
    // graph, and the caller of the hook has to check for that.
    const speech_llm::PromptGraphBuilder build = [&](ggml_context * ctx, const KvCache & cache, bool last_row_only) {
        prefill = build_prefill_graph(ctx, m.decoder, hp, cache, t_prompt, n_audio, prompt.prefix(), prompt.suffix(),
                                      s.flash_decoder, last_row_only);
        speech_llm::PromptGraph g;
        g.graph = prefill.graph;
        g.ids = prefill.input_ids;
        g.audio = prefill.enc_out;
        g.positions = prefill.positions;
        g.mask = prefill.mask;
        g.logits = prefill.logits;
        g.dump = [&] { dump_prefill(prefill, hp); };
        return g;
    };
    std::vector<int32_t> tokens;
    speech_llm::PromptDecodeTimes dt;
    // The encoder rows are handed over as host floats, output_dim per audio token, in the order of
    // the placeholders. They must stay in place until the prefill has uploaded them.
    st = speech_llm::decode_prompt(s, s.kv, prompt, s.audio_embeds.data(), plan, build, prompt_decode_setup(m, s),
                                   &tokens, &dt);
    // Truncated and repeating answers still carry usable tokens, so they go on to be stored, and
    // the status is returned at the end to tell the caller. Any other failure leaves here before
    // the text and language are stored.
    if (st != SORNAK_STATUS_OK && st != SORNAK_STATUS_OUTPUT_TRUNCATED && st != SORNAK_STATUS_OUTPUT_REPETITION)
        return st;
    const std::string raw = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    // Whether a language was requested decides how the answer is read, because a hinted prompt
    // already contains the language and the tag.
    Answer answer = split_answer(raw, language != nullptr);
    // Counted from before the prompt was built, so it covers tokenizing the context, the prefill,
    // the steps and turning the tokens back into text.
    s.decode_us = elapsed_since(decode_start);
    if (env_truthy("SORNAK_PERF_DEBUG"))
        perf_report(enc, s.frontend_us, enc_build_us, prompt_us + dt.prefill_setup_us, dt,
                    static_cast<int>(s.audio_embeds.size()), t_prompt, hp.vocab_size);
    // The raw answer is stored next to the transcript, with the language prefix and tag still in
    // it.
    store_whole_text(s, std::move(answer.text), raw, audio_duration_ms(n_samples, hp.sample_rate));
    s.language = std::move(answer.language);
    return st;
}

// The same params apply to every utterance, so a requested language or context prompt holds for
// the whole batch.
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    return batch_serial_run(session, pcm, n_samples, n_utterances, params, run);
}

}  // namespace sornak::qwen3_asr
