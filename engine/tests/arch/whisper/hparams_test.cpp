// Reading and checking whisper hyper-parameters: the defaults of absent keys, and one refusal per
// missing, mistyped or inconsistent key with its message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/hparams.h"
#include "support/gguf_edits.h"
#include "support/log_capture.h"
#include "support/whisper_fixture.h"

namespace sornak::whisper {
namespace {

using test::GgufWriter;
using test::WhisperFixture;
using test::WhisperIds;
using namespace test::edits;

// The result of one load_hparams call, with its log lines copied out so that a test can still
// inspect them after the capture has gone out of scope.
struct Read {
    sornak_status status = SORNAK_STATUS_OK;
    WhisperHparams hp;
    std::vector<std::string> log;
};

// Each call builds a fresh writer, fills it from the fixture and then applies the edit, so an edit
// can override or remove a key the fixture wrote and cannot leak into the next read. The capture
// is created last, just ahead of load_hparams, because the tests compare the exact number of
// lines.
Read read(const KeyEdit & edit = {}, const WhisperFixture & f = {}) {
    GgufWriter w;
    f.fill_keys(w);
    // An empty edit stands for the unchanged fixture and has to be skipped, as there is nothing to
    // call.
    if (edit) edit(w);
    Read out;
    test::LogCapture capture;
    out.status = load_hparams(w.raw(), &out.hp);
    out.log = capture.lines;
    return out;
}

TEST(WhisperHparams, FixtureReadsWithDefaultsForAbsentKeys) {
    const Read r = read([](GgufWriter & w) {
        for (const char * key : {"stt.whisper.transcribe_token_id", "stt.whisper.translate_token_id",
                                 "stt.frontend.n_samples", "stt.frontend.nb_max_frames"})
            w.remove(key);
        // Without the two window keys the check falls back to 480000 samples and 3000 frames, and
        // 480000 / 160 = 3000 passes. A hop such as 100 would have the load refused, as the last
        // test of this suite shows.
        w.u32("stt.frontend.hop_length", 160);
    });
    // The ternary keeps back() from being called on an empty log, which would be undefined
    // behaviour when a failure is reported without a line.
    ASSERT_EQ(r.status, SORNAK_STATUS_OK) << (r.log.empty() ? "" : r.log.back());
    const WhisperHparams & hp = r.hp;
    EXPECT_EQ(hp.encoder_n_layers, 1);
    EXPECT_EQ(hp.decoder_n_layers, 2);
    EXPECT_EQ(hp.decoder_vocab_size, WhisperIds::kVocab);
    EXPECT_EQ(hp.sot_token_id, WhisperIds::kStartOfTranscript);  // from decoder_start_token_id
    // An absent task token reads as -1 and not 0, because 0 is itself a valid index into the
    // vocabulary.
    EXPECT_EQ(hp.transcribe_token_id, -1);
    EXPECT_EQ(hp.translate_token_id, -1);
    EXPECT_EQ(hp.prev_sot_token_id, WhisperIds::kStartOfPrev);
    EXPECT_EQ(hp.suppress_tokens, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{0, WhisperIds::kEndOfText}));
    EXPECT_TRUE(hp.decoder_tie_word_embeddings);
    EXPECT_FALSE(hp.decoder_scale_embedding);
    EXPECT_EQ(hp.frontend_f_max, 8000.0f);
    EXPECT_EQ(hp.frontend_f_min, 0.0f);
    EXPECT_EQ(hp.frontend_pad_mode, "reflect");
    EXPECT_TRUE(hp.frontend_center);
    EXPECT_EQ(hp.frontend_mel_norm, "slaney");
    EXPECT_EQ(hp.frontend_n_samples, 0);  // the runs' 30 s default, which a 160 hop fits
    // The struct keeps 0 for "not given". The 3000 frames used in the consistency check are not
    // written back, so later readers have to apply the default themselves.
    EXPECT_EQ(hp.frontend_nb_max_frames, 0);
    EXPECT_TRUE(hp.capability_lang_detect);
    // Falling back to a default is silent; a line logged for any of the four removed keys would
    // fail here.
    EXPECT_TRUE(r.log.empty());
}

TEST(WhisperHparams, NullArgumentsAreInvalid) {
    WhisperHparams hp;
    EXPECT_EQ(load_hparams(nullptr, &hp), SORNAK_STATUS_INVALID_ARGUMENT);
    // This writer has none of the required keys, yet the expected answer is INVALID_ARGUMENT and
    // not a load error, so the null output has to be noticed before any key is looked up.
    GgufWriter w;
    EXPECT_EQ(load_hparams(w.raw(), nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
}

// Joins two edits for cases where changing one key alone would trip a different check first. They
// run in argument order, so b wins if both set the same key. The closure captures by copy because
// it outlives the parameters.
KeyEdit both(KeyEdit a, KeyEdit b) {
    return [=](GgufWriter & w) {
        a(w);
        b(w);
    };
}

// One row of the refusal table: name labels the failure output, edit breaks the fixture's keys,
// and message is text that has to occur within the single logged line.
struct BrokenCase {
    const char * name;
    KeyEdit edit;
    const char * message;
};

TEST(WhisperHparams, BrokenKeysAreRefusedWithTheirReason) {
    // Each edit must leave just one rule broken, since one log line is expected. Hence the pairs:
    // decoder width 8 comes with 2 heads so that it still divides and only the width comparison
    // fails, and 21 frames come with 3360 samples because 3360 / 160 = 21 satisfies the hop check
    // and leaves only the parity check. With 40 tokens the valid ids are 0 to 39, so 40 itself is
    // the smallest id refused.
    const BrokenCase cases[] = {
        {"required missing", drop_key("stt.whisper.decoder.vocab_size"),
         "whisper: required KV \"stt.whisper.decoder.vocab_size\" missing or wrong type"},
        {"required as int32", set_i32("stt.whisper.encoder.n_layers", 1),
         "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type"},
        {"activation missing", drop_key("stt.whisper.encoder.activation"),
         "whisper: required KV \"stt.whisper.encoder.activation\" missing or wrong type"},
        {"optional bool mistyped", set_u32("stt.whisper.decoder.scale_embedding", 0),
         "whisper: optional KV \"stt.whisper.decoder.scale_embedding\" has wrong type"},
        {"optional u32 mistyped", set_i32("stt.whisper.translate_token_id", 24),
         "whisper: KV stt.whisper.translate_token_id has wrong type"},
        {"optional f32 mistyped", set_u32("stt.frontend.f_max", 8000), "whisper: KV stt.frontend.f_max has wrong type"},
        {"suppress list mistyped", set_str("stt.whisper.suppress_tokens", "1,3"),
         "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {"encoder zero", set_u32("stt.whisper.encoder.ffn_dim", 0), "whisper: encoder hparams must be positive"},
        {"encoder heads", set_u32("stt.whisper.encoder.n_heads", 3),
         "whisper: encoder d_model (16) not divisible by n_heads (3)"},
        {"decoder zero", set_u32("stt.whisper.decoder.max_target_positions", 0),
         "whisper: decoder hparams must be positive"},
        {"decoder heads", set_u32("stt.whisper.decoder.n_heads", 5),
         "whisper: decoder d_model (16) not divisible by n_heads (5)"},
        {"widths differ", both(set_u32("stt.whisper.decoder.d_model", 8), set_u32("stt.whisper.decoder.n_heads", 2)),
         "whisper: encoder d_model (16) != decoder d_model (8); cross-attention would mismatch"},
        {"activation", set_str("stt.whisper.decoder.activation", "relu"),
         "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        {"untied", [](GgufWriter & w) { w.boolean("stt.whisper.decoder.tie_word_embeddings", false); },
         "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported"},
        {"scaled", [](GgufWriter & w) { w.boolean("stt.whisper.decoder.scale_embedding", true); },
         "whisper: stt.whisper.decoder.scale_embedding=true is not supported"},
        {"fft zero", set_u32("stt.frontend.n_fft", 0), "whisper: frontend dimensions must be positive"},
        {"short window", set_u32("stt.frontend.win_length", 16),
         "whisper: frontend win_length (16) != n_fft (32); only full-length window is supported"},
        {"mel count", set_u32("stt.frontend.num_mels", 80),
         "whisper: frontend num_mels (80) != encoder num_mel_bins (8)"},
        {"type", set_str("stt.frontend.type", "mfcc"), "whisper: unsupported frontend type \"mfcc\" (only \"mel\")"},
        {"window", set_str("stt.frontend.window", "hamming"),
         "whisper: unsupported frontend window \"hamming\" (only \"hann\"/\"hann_periodic\" is supported)"},
        {"normalize", set_str("stt.frontend.normalize", "per_utterance"),
         "whisper: unsupported frontend normalize \"per_utterance\" (only \"whisper_logmel\" is supported)"},
        {"mel norm", set_str("stt.frontend.mel_norm", "htk"),
         "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
        {"pad mode", set_str("stt.frontend.pad_mode", "constant"),
         "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
        {"not centered", [](GgufWriter & w) { w.boolean("stt.frontend.center", false); },
         "whisper: non-centered STFT is not supported"},
        {"dither", set_f32("stt.frontend.dither", 0.1f),
         "whisper: stt.frontend.dither=0.1 is not supported (frontend is deterministic; expected 0.0)"},
        // A front end analysing at another rate than the 16 kHz callers are told to send.
        {"sample rate", set_u32("stt.frontend.sample_rate", 8000),
         "whisper: frontend sample_rate (8000) is not supported (only 16000)"},
        // Front-end settings every run would trip over.
        {"odd frames", both(set_u32("stt.frontend.nb_max_frames", 21), set_u32("stt.frontend.n_samples", 3360)),
         "whisper: frontend nb_max_frames (21) must be even"},
        {"frames against hop", set_u32("stt.frontend.hop_length", 320),
         "whisper: frontend n_samples (3200) / hop_length (320) gives 10 frames, not nb_max_frames (20)"},
        // File ids that would index the embedding or the logits out of bounds.
        {"start id", set_u32("stt.whisper.decoder_start_token_id", WhisperIds::kVocab),
         "whisper: decoder_start_token_id (40) is outside the vocabulary (40 tokens)"},
        {"no-timestamps id", set_u32("stt.whisper.no_timestamps_token_id", 1000),
         "whisper: no_timestamps_token_id (1000) is outside the vocabulary (40 tokens)"},
        {"sot id", set_u32("stt.whisper.sot_token_id", 41),
         "whisper: sot_token_id (41) is outside the vocabulary (40 tokens)"},
        {"task id", set_u32("stt.whisper.transcribe_token_id", 99),
         "whisper: transcribe_token_id (99) is outside the vocabulary (40 tokens)"},
        {"prev id", set_u32("stt.whisper.prev_sot_token_id", 40),
         "whisper: prev_sot_token_id (40) is outside the vocabulary (40 tokens)"},
        {"suppressed id", set_i32s("stt.whisper.suppress_tokens", {1, 40}),
         "whisper: suppress_tokens holds 40, outside the vocabulary (40 tokens)"},
        {"negative suppressed id", set_i32s("stt.whisper.begin_suppress_tokens", {-1}),
         "whisper: begin_suppress_tokens holds -1, outside the vocabulary (40 tokens)"},
    };
    for (const BrokenCase & c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read(c.edit);
        EXPECT_EQ(r.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // This has to be an ASSERT because the next lines index log[0]. It also pins that the
        // loader reports one reason and stops. A failure here ends the whole test, so the cases
        // after it do not run.
        ASSERT_EQ(r.log.size(), 1u);
        EXPECT_NE(r.log[0].find(c.message), std::string::npos) << r.log[0];
        // With a start position of 0, rfind can match only at the very beginning of the line, so a
        // "3 " inside the message text does not count.
        EXPECT_EQ(r.log[0].rfind("3 ", 0), 0u) << r.log[0];  // error level
    }
}

// The defaults are checked against the file's hop just as stored values are: 480000 / 100 = 4800
// frames, which disagrees with 3000. A file can therefore be refused over window settings it does
// not contain.
TEST(WhisperHparams, DefaultWindowRefusesAHopItDoesNotDivideInto3000Frames) {
    const Read r = read([](GgufWriter & w) {
        w.remove("stt.frontend.n_samples");
        w.remove("stt.frontend.nb_max_frames");
        w.u32("stt.frontend.hop_length", 100);
    });
    EXPECT_EQ(r.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_NE(r.log[0].find("n_samples (480000) / hop_length (100) gives 4800 frames, not nb_max_frames (3000)"),
              std::string::npos);
}

}  // namespace
}  // namespace sornak::whisper
