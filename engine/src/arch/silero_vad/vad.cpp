// The voice-activity table: frames in, one speech probability each out, the stream's context
// tail and LSTM state carried from call to call until a reset.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>

#include "api/contain.h"
#include "arch/silero_vad/decoder.h"
#include "arch/silero_vad/encoder.h"
#include "arch/silero_vad/model.h"
#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::silero_vad {
namespace {

// The most frames encoded in one graph run, and so the longest stretch between two polls of the
// abort callback. A call with 600 frames runs as blocks of 256, 256 and 88.
constexpr int64_t kBlockFrames = 256;
// Blocks of one to four frames share width 4, so a caller feeding single frames keeps asking for
// the same graph width.
constexpr int kMinGraphWidth = 4;

// Null when the session has no model or its model belongs to another architecture.
const Model * model_of(const Session & s) { return dynamic_cast<const Model *>(s.model); }

// Whether reset sized the state for this model (a session never reset has nothing to write into).
bool sized_for(const Session & s, const Model & m) {
    // Compares identity, not just sizes: another model with equal dimensions still needs a reset,
    // because the graph and back-end instances belong to the old one.
    if (s.reset_model != &m) return false;
    const Hparams & hp = m.hparams;
    const size_t h = static_cast<size_t>(hp.lstm_hidden);
    return s.h.size() == h && s.c.size() == h && s.gate_scratch.size() == 4 * h &&
           s.tail.size() == static_cast<size_t>(hp.context_samples) &&
           s.scratch.size() == static_cast<size_t>(hp.padded_samples) && s.saved_h.size() == h &&
           s.saved_c.size() == h && s.saved_tail.size() == s.tail.size();
}

// What a failed call puts back: the stream state and the dump accumulators as they were before it.
struct Checkpoint {
    // Lengths are enough for the accumulators, since restore cuts each one back to its old length.
    // The stream state itself is copied into the session's saved_ buffers.
    size_t stft = 0, enc[kEncoderLayers] = {}, h = 0, c = 0, probs = 0;
    int64_t frames = 0;
};

// The saved_ buffers must already match their sources in size, which sized_for checks before
// vad_process gets here. The copies then need no allocation.
Checkpoint save(Session & s) {
    std::copy(s.h.begin(), s.h.end(), s.saved_h.begin());
    std::copy(s.c.begin(), s.c.end(), s.saved_c.begin());
    std::copy(s.tail.begin(), s.tail.end(), s.saved_tail.begin());
    Checkpoint cp{s.dump_stft.size(), {}, s.dump_h.size(), s.dump_c.size(), s.dump_probs.size(), s.dump_frames};
    for (int k = 0; k < kEncoderLayers; ++k) cp.enc[k] = s.dump_enc[k].size();
    return cp;
}

void restore(Session & s, const Checkpoint & cp) {
    std::copy(s.saved_h.begin(), s.saved_h.end(), s.h.begin());
    std::copy(s.saved_c.begin(), s.saved_c.end(), s.c.begin());
    std::copy(s.saved_tail.begin(), s.saved_tail.end(), s.tail.begin());
    // The min means resize can only shorten: an accumulator already below its old length is not
    // padded with zeros.
    s.dump_stft.resize(std::min(s.dump_stft.size(), cp.stft));
    for (int k = 0; k < kEncoderLayers; ++k) s.dump_enc[k].resize(std::min(s.dump_enc[k].size(), cp.enc[k]));
    s.dump_h.resize(std::min(s.dump_h.size(), cp.h));
    s.dump_c.resize(std::min(s.dump_c.size(), cp.c));
    s.dump_probs.resize(std::min(s.dump_probs.size(), cp.probs));
    s.dump_frames = cp.frames;
}

// Each block is framed, encoded as a batch, then decoded. Blocks must run in stream order because
// the LSTM state and the tail left by one are the input of the next.
sornak_status process_blocks(const Model & m, Session & s, const float * pcm, int64_t n_frames, float * probs) {
    const Hparams & hp = m.hparams;
    const size_t frame = static_cast<size_t>(hp.frame_samples);
    const size_t window_floats = static_cast<size_t>(hp.stft_frames) * static_cast<size_t>(hp.n_fft);
    const size_t gates = 4 * static_cast<size_t>(hp.lstm_hidden);
    for (int64_t first = 0; first < n_frames; first += kBlockFrames) {
        // Polled before each block, the first included. Probabilities of finished blocks stay in
        // probs, though vad_process rewinds the stream state.
        if (s.abort_callback && s.abort_callback(s.abort_user_data) != 0) {
            s.aborted = 1;
            return SORNAK_STATUS_ABORTED;
        }
        const int d = static_cast<int>(std::min(kBlockFrames, n_frames - first));
        // Width sizes the buffers and the graph, d counts the real frames. Two frames left give d
        // = 2 and width = 4, and only two probabilities are decoded.
        const int width = std::max(d, kMinGraphWidth);
        const int64_t encode_start = now_us();
        // Clears the entire buffer, so padding windows past d hold zeros and not samples of an
        // earlier block.
        s.stft_in.assign(static_cast<size_t>(width) * window_floats, 0.0f);
        s.gates_in.resize(static_cast<size_t>(width) * gates);
        frame_block(m, s, pcm + static_cast<size_t>(first) * frame, d);
        if (const sornak_status st = encode_block(m, s, width, d); st != SORNAK_STATUS_OK) return st;
        const int64_t decode_start = now_us();
        decode_block(m, s, d, probs + first);
        const int64_t decode_end = now_us();
        // Framing counts as encode time. A block whose encoding fails returns above and adds
        // nothing to either total.
        s.encode_us += decode_start - encode_start;
        s.decode_us += decode_end - decode_start;
        if (dump_enabled()) s.dump_frames += d;
    }
    return SORNAK_STATUS_OK;
}

// Each shape starts with the frame count, so n must match what the accumulators hold. That is why
// restore rewinds dump_frames together with them.
void write_dumps(const Model & m, const Session & s) {
    const Hparams & hp = m.hparams;
    const int64_t n = s.dump_frames;
    const auto write = [](const char * name, const std::vector<float> & v, std::initializer_list<int64_t> shape,
                          const char * stage) {
        dump_host_f32(name, v.data(), static_cast<int64_t>(v.size()), shape.begin(), static_cast<int>(shape.size()),
                      stage);
    };
    write("fe.stft_mag", s.dump_stft, {n, hp.stft_frames, hp.freq_bins}, "encoder");
    char name[32];
    for (int k = 0; k < kEncoderLayers; ++k) {
        std::snprintf(name, sizeof name, "enc.%d.out", k);
        write(name, s.dump_enc[k], {n, hp.time_steps[k], hp.encoder_channels[k + 1]}, "encoder");
    }
    write("dec.lstm_h", s.dump_h, {n, hp.lstm_hidden}, "decoder");
    write("dec.lstm_c", s.dump_c, {n, hp.lstm_hidden}, "decoder");
    write("vad.probs", s.dump_probs, {n}, "decoder");
}

}  // namespace

void Session::end_run() {
    graph = BlockGraph{};
    graph_width = 0;
}

int vad_frame_samples(const sornak_model * model) {
    const auto * m = dynamic_cast<const Model *>(model);
    return m ? m->hparams.frame_samples : 0;
}

// Ownership passes to the caller through release().
sornak_vad_session * vad_session_new() { return std::make_unique<Session>().release(); }

// Starts a new stream. Dumps of the previous one are written here, before the accumulators are
// cleared, so a stream's dumps appear only at the reset after it. With an unchanged model the
// graph is kept and just the state is zeroed.
void vad_reset(sornak_vad_session * session) {
    auto * s = dynamic_cast<Session *>(session);
    if (!s) return;
    const Model * m = model_of(*s);
    // The accumulators belong to the model of the last reset.
    if (m && m == s->reset_model && dump_enabled() && s->dump_frames > 0) write_dumps(*m, *s);
    if (s->reset_model != m) {
        // A graph and back-end instances made for another model must not run this one's weights.
        free_run_graph(&s->run_sched, &s->run_ctx);
        // The graph's pointers lead into the context just freed, so they have to be dropped with
        // it.
        s->end_run();
        s->compute_backends.clear();
        s->reset_model = m;
    }
    s->dump_stft.clear();
    for (std::vector<float> & v : s->dump_enc) v.clear();
    s->dump_h.clear();
    s->dump_c.clear();
    s->dump_probs.clear();
    s->dump_frames = 0;
    // Without a detector model the buffers shrink to nothing, and vad_process refuses the session
    // until it has a model and another reset.
    const size_t h = m ? static_cast<size_t>(m->hparams.lstm_hidden) : 0;
    const size_t context = m ? static_cast<size_t>(m->hparams.context_samples) : 0;
    s->h.assign(h, 0.0f);
    s->c.assign(h, 0.0f);
    s->tail.assign(context, 0.0f);
    s->scratch.assign(m ? static_cast<size_t>(m->hparams.padded_samples) : 0, 0.0f);
    s->gate_scratch.assign(4 * h, 0.0f);
    s->saved_h.assign(h, 0.0f);
    s->saved_c.assign(h, 0.0f);
    s->saved_tail.assign(context, 0.0f);
}

sornak_status vad_process(sornak_vad_session * session, const float * pcm, int64_t n_frames, float * probs) {
    auto * s = dynamic_cast<Session *>(session);
    if (!s) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Comes before the pointer checks, so an empty call succeeds even with null pcm or probs.
    if (n_frames <= 0) return SORNAK_STATUS_OK;
    const Model * m = model_of(*s);
    if (!m || !pcm || !probs) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (!sized_for(*s, *m)) {
        log_message(kLogError, "%s: session was not reset for its model before processing", kName);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    dump_init();
    // A failed call consumes nothing: the caller may feed the same frames again.
    const Checkpoint checkpoint = save(*s);
    const sornak_status st = contain_api(kName, [&] { return process_blocks(*m, *s, pcm, n_frames, probs); });
    if (st != SORNAK_STATUS_OK) {
        restore(*s, checkpoint);
        // An aborted call keeps its graph for the retry.
        if (st != SORNAK_STATUS_ABORTED) s->end_run();  // a graph that failed is built again
        return st;
    }
    // Reached on success only; an aborted call returns above with the flag still 1.
    s->aborted = 0;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::silero_vad
