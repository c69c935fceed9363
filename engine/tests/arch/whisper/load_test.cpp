// The whisper load hook on synthetic files: the model it builds (variant, capabilities, features,
// language tables, front end, weights on the back end), and the refusals that come after the
// hyper-parameters: tokenizer, front-end tables and language tokens.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "model/load_context.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/whisper_fixture.h"
#include "support/whisper_load.h"

namespace sornak::whisper {
namespace {

using test::GgufWriter;
using test::WhisperFixture;
using test::WhisperIds;
using namespace test::edits;

using ModelPtr = std::unique_ptr<sornak_model, test::ModelFree>;

using Loaded = test::LoadedModel<WhisperModel>;

// Checks run on models loaded from small synthetic files: a WhisperFixture describes the file,
// optional edits change its keys or tensors, and the load gives back a status, a model and the log
// lines. The first two tests read the fields of a model that loaded, the third expects a status, a
// null model and a message for each damaged file. The last one skips files and calls the front-end
// builder directly. With both edits left empty the fixture is loaded as it stands.
Loaded load_fixture(const WhisperFixture & f, const KeyEdit & keys = {},
                    const WhisperFixture::TensorEdit & tensors = {}) {
    return test::load_whisper(f, keys, tensors);
}

// Matches a part of a line in any position of the log, so a case may give just the telling piece
// of a message, as the filter bank size case does with the tensor's name.
bool logged(const Loaded & l, const std::string & text) {
    for (const auto & line : l.log)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(WhisperLoad, FixtureBuildsTheModel) {
    const Loaded l = load_fixture(WhisperFixture{});
    // Calling back() on an empty vector is undefined, hence the test for an empty log before the
    // last line is printed.
    ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
    const WhisperModel & m = l.m();
    EXPECT_EQ(m.variant, "whisper");
    EXPECT_FALSE(m.backend_name.empty());
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_GT(m.load_us, 0);
    ASSERT_TRUE(m.frontend.has_value());
    EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
    EXPECT_EQ(m.frontend->config().n_mels, 8);
    // 8 mel bands by 17 frequency bins make 136 values; 17 is 32 / 2 + 1, the bins of a 32-point
    // real FFT.
    EXPECT_EQ(m.frontend->config().mel_filterbank.size(), 8u * 17u);  // the file's own table
    EXPECT_EQ(m.vocab.pre, "gpt2");
    EXPECT_EQ(m.vocab.eos_id, WhisperIds::kEndOfText);
    EXPECT_EQ(m.features, 0x58F);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, SORNAK_TIMESTAMPS_SEGMENT);
    EXPECT_TRUE(m.caps.lang_detect);
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.language_codes, (std::vector<std::string>{"en", "de"}));
    // Parallel to language_codes: index 0 is "en" with kEn, index 1 is "de" with kDe. A change of
    // order in one list has to be made in the other.
    EXPECT_EQ(m.language_token_ids, (std::vector<int32_t>{WhisperIds::kEn, WhisperIds::kDe}));
    ASSERT_EQ(m.weights.decoder_blocks.size(), 2u);
    // Block 1 is the last of the two, and the size is asserted first because an index past the end
    // would be undefined.
    EXPECT_NE(m.weights.decoder_blocks[1].fc2_b->buffer, nullptr);  // stored on the back end
}

TEST(WhisperLoad, VariantAndCapabilityKeysOfTheFile) {
    WhisperFixture f;
    f.variant = "tiny-test";
    f.languages = {"en", "xx"};  // no "<|xx|>" token, not looked up without language detection
    const Loaded l = load_fixture(f, [](GgufWriter & w) {
        w.boolean("stt.capability.lang_detect", false).boolean("stt.capability.translate", false);
    });
    ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
    const WhisperModel & m = l.m();
    EXPECT_EQ(m.variant, "tiny-test");
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.translate);
    // Switching off the two other capabilities must leave the timestamps as they were.
    EXPECT_EQ(m.caps.timestamps, SORNAK_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(m.language_codes, (std::vector<std::string>{"en", "xx"}));
    // The codes are still listed but have no ids beside them, so code that indexes the ids by
    // language must first know that detection is on.
    EXPECT_TRUE(m.language_token_ids.empty());
}

// One damaged file and the message its refusal must log. An edit left empty changes nothing, so
// each row breaks the file in the place it names.
struct BrokenLoad {
    const char * name;
    WhisperFixture fixture;
    KeyEdit keys;
    WhisperFixture::TensorEdit tensors;
    const char * message;
};

// Extra tokens lengthen the tokenizer while the decoder's vocabulary keeps its size, which is how
// a row gets a token that exists but lies out of range.
WhisperFixture with_languages(std::vector<std::string> languages, std::vector<std::string> extra = {}) {
    WhisperFixture f;
    f.languages = std::move(languages);
    f.extra_tokens = std::move(extra);
    return f;
}

TEST(WhisperLoad, BrokenFilesAreRefusedWithNoModel) {
    // A vocabulary of 40 tokens has ids 0 to 39, so the one extra token gets id 40, the first
    // value past the end. The rows with "<|fr|>" and "<|extra|>" both rest on this, and a fixture
    // with another vocabulary size would need new numbers in their messages.
    const BrokenLoad cases[] = {
        {"hyper-parameter",
         {},
         drop_key("stt.frontend.type"),
         {},
         "whisper: required KV \"stt.frontend.type\" missing or wrong type"},
        {"language without token",
         with_languages({"en", "fr"}),
         {},
         {},
         "whisper: language 'fr' has no '<|fr|>' token in tokenizer vocab"},
        // A tokenizer longer than the decoder: the token exists but has no embedding row.
        {"language token past the vocabulary",
         with_languages({"en", "fr"}, {"<|fr|>"}),
         {},
         {},
         "whisper: language token '<|fr|>' (40) is outside the vocabulary (40 tokens)"},
        {"end of text past the vocabulary",
         with_languages({"en"}, {"<|extra|>"}),
         set_u32("tokenizer.ggml.eos_token_id", 40),
         {},
         "whisper: tokenizer eos_token_id (40) is outside the vocabulary (40 tokens)"},
        {"filter bank size", {}, {}, reshape("frontend.mel_filterbank", {16, 8}), "frontend.mel_filterbank"},
        {"filter bank absent",
         {},
         {},
         drop_tensor("frontend.mel_filterbank"),
         "whisper: missing tensor \"frontend.mel_filterbank\""},
        {"layer missing",
         {},
         {},
         drop_tensor("dec.blocks.1.cross_attn.k.weight"),
         "whisper: missing tensor \"dec.blocks.1.cross_attn.k.weight\""},
    };
    for (const BrokenLoad & c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load_fixture(c.fixture, c.keys, c.tensors);
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(l.model, nullptr);
        // The status is the same for every row, so the message is what proves that the file was
        // refused for the intended reason and not for an earlier one.
        EXPECT_TRUE(logged(l, c.message)) << (l.log.empty() ? "(no log)" : l.log.back());
    }
}

// The parameters are filled in by hand, so the names can be tried without writing a file for each.
TEST(WhisperLoad, FrontEndBuilderRefusesOtherNormalisations) {
    WhisperHparams hp;
    hp.frontend_sample_rate = 16000;
    hp.frontend_num_mels = 8;
    hp.frontend_n_fft = hp.frontend_win_length = 32;
    hp.frontend_hop_length = 160;
    hp.frontend_window = "hann";
    std::optional<MelFrontend> fe;
    // Two accepted names lead to one behaviour: whichever the file uses, the built front end
    // reports "per_utterance".
    for (const char * normalize : {"whisper_logmel", "per_utterance"}) {
        hp.frontend_normalize = normalize;
        EXPECT_EQ(make_mel_frontend(hp, {}, {}, &fe), SORNAK_STATUS_OK) << normalize;
        ASSERT_TRUE(fe.has_value());
        EXPECT_EQ(fe->config().normalize, "per_utterance");
    }
    hp.frontend_normalize = "per_feature";
    // Capturing starts just before the refused call, so the message found can only come from it
    // and not from the accepted builds above.
    test::LogCapture capture;
    EXPECT_EQ(make_mel_frontend(hp, {}, {}, &fe), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(capture.contains("whisper: unsupported fe_normalize='per_feature'"));
}

}  // namespace
}  // namespace sornak::whisper
