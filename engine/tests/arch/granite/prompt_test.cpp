// What a granite_speech run asks the model for, as tables: the run-parameter check, the chat
// prompt (role and plain formats, the instruction of every task and variant, vocabulary keywords,
// the transcript prefix), the translation targets, the output budget; and the two parsers of the
// tags the model writes (word timestamps, speaker turns).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/granite/prompt.h"
#include "arch/granite/result.h"
#include "model/arch_descriptors.h"
#include "support/granite_fixture.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/small_session.h"

namespace sornak::granite {
namespace {

using test::GraniteFixture;
using Loaded = test::LoadedModel<GraniteModel>;

// The expected texts are spelled out here instead of being taken from system_text, so an
// accidental change to the model's wording fails the tests.
constexpr const char * kSystem =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
// Holds two line breaks and ends without a full stop. Both belong to the text: the length test
// below counts 133 characters.
constexpr const char * kDatedSystem =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You "
    "are a helpful AI assistant";
// Has no leading space, unlike the plus variant's form of the same sentence. The difference
// changes the tokens, so the two must not be merged.
constexpr const char * kDefault = "can you transcribe the speech into a written format?";

// Switches on the four optional capabilities, so that a refusal in these tests comes from the
// request and not from a feature the model lacks.
Loaded load(const std::string & variant, bool role_pieces_in_template = true) {
    GraniteFixture f;
    f.variant = variant;
    f.word_timestamps = f.speaker_diarization = f.vocabulary = f.transcript_prefix = true;
    // The vocabulary keeps its role pieces here; just the template stops mentioning them. That
    // alone is enough to move the prompt to the plain format.
    if (!role_pieces_in_template) f.chat_template = "{{ messages }}";
    return test::load_fixture<GraniteModel>(f, "granite.gguf");
}

// Initialises through the library, so that each test sets the fields it is about and the rest hold
// the public defaults.
sornak_run_params defaults() {
    sornak_run_params p;
    sornak_run_params_init(&p);
    return p;
}

// Expected text in front of the audio: the closed system turn and the opened user turn. The line
// break after the end-of-text piece is part of the format.
std::string role_prefix(const std::string & system) {
    return "<|start_of_role|>system<|end_of_role|>" + system + "<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>";
}

// Expected text behind the audio: the instruction, the end of the user turn and the opened
// assistant turn. Nothing follows the last role piece, so a transcript prefix can be joined
// straight on.
std::string role_suffix(const std::string & instruction) {
    return instruction + "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>";
}

TEST(GranitePrompt, FixedTextsHaveTheirLengths) {
    // The lengths catch a lost space or line break that is hard to see when two long strings are
    // compared.
    EXPECT_EQ(std::string(system_text("granite-speech-4.1-2b-plus")).size(), 133u);
    EXPECT_EQ(std::string(system_text("")).size(), 90u);
    EXPECT_EQ(std::string(system_text("granite-speech-4.1-2b")), kSystem);
    EXPECT_EQ(std::string(default_instruction("granite-speech-4.1-2b")),
              "transcribe the speech with proper punctuation and capitalization.");
    // The leading space is intended and checked as such.
    EXPECT_EQ(std::string(default_instruction("granite-speech-4.1-2b-plus")),
              " can you transcribe the speech into a written format?");
    // A variant name that is not known gets the general instruction instead of an error.
    EXPECT_EQ(std::string(default_instruction("other")), kDefault);
}

// Covers two-letter codes, three-letter codes and English names. Case does not matter (GER,
// ZH-CN), but the whole string has to match: englishx is refused although it starts with a known
// name, and zh-tw is refused although zh-cn gives Mandarin.
TEST(GranitePrompt, TranslationTargetsMapToTheirNames) {
    struct Case {
        const char * code;
        const char * name;  // null: refused
    };
    const Case cases[] = {
        {"de", "German"},    {"GER", "German"},       {"german", "German"},  {"fr", "French"},   {"fre", "French"},
        {"spa", "Spanish"},  {"pt", "Portuguese"},    {"jpn", "Japanese"},   {"ita", "Italian"}, {"ZH-CN", "Mandarin"},
        {"cmn", "Mandarin"}, {"Chinese", "Mandarin"}, {"en", "English"},     {"eng", "English"}, {"ko", nullptr},
        {"", nullptr},       {"zh-tw", nullptr},      {"englishx", nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.code);
        const char * got = translation_target_name(c.code);
        // EXPECT_STREQ copes with a null result and reports it as a mismatch, so a code that is
        // wrongly refused fails the row without a crash. The gtest macros are written so that the
        // else still belongs to this if.
        if (!c.name)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.name);
    }
}

// One prompt and what it should decode to. The prompt is built in two halves, one for each side of
// the audio, and neither half contains the audio piece itself.
struct PromptCase {
    const char * what;
    const char * variant;
    bool roles;
    // Null is different from a function that does nothing: null passes a null pointer to
    // build_prompt, while an empty function passes the initialised defaults.
    std::function<void(sornak_run_params &)> set;  // null: no run parameters
    std::string prefix, suffix;                    // decoded
    std::string warning;                           // expected in the log, if any
};

// Compares decoded text, then checks a few ids that text alone cannot settle.
TEST(GranitePrompt, BuildPromptTable) {
    // The run parameters store a pointer to this array, so it has to live until the last row has
    // built its prompt.
    const char * ab[] = {"a", "b"};
    const auto terms = [&](sornak_run_params & p) {
        p.vocabulary = ab;
        p.n_vocabulary = 2;
    };
    // Asks for the tag form that parse_speaker_turns reads back, so the instruction and the parser
    // have to change together.
    const std::string speaker =
        " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
        "before speaker turns.";
    // The same tie holds for parse_word_timestamps: the example in this instruction, 45 and 82
    // centiseconds, is the first row of its table.
    const std::string words =
        " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
        "centiseconds, e.g. hello [T:45] world [T:82]";
    // Keywords go with plain transcription, and with translation on the 2b variant. Elsewhere they
    // are dropped with a warning and the prompt is still built. On the plus variant they also
    // change the sentence in front of them, from " can you" to " Can you".
    const std::vector<PromptCase> cases = {
        {"no parameters", "", true, {}, role_prefix(kSystem), role_suffix(kDefault), ""},
        {"plain transcription on the 2b variant", "granite-speech-4.1-2b", true, [](sornak_run_params &) {},
         role_prefix(kSystem), role_suffix("transcribe the speech with proper punctuation and capitalization."), ""},
        {"keywords on the plus variant", "granite-speech-4.1-2b-plus", true, terms, role_prefix(kDatedSystem),
         role_suffix(" Can you transcribe the speech into a written format? Keywords: a, b"), ""},
        {"keywords on another variant", "", true, terms, role_prefix(kSystem),
         role_suffix(std::string(kDefault) + " Keywords: a, b"), ""},
        {"plain format", "", false, terms, "USER: ", std::string(kDefault) + " Keywords: a, b\n ASSISTANT:", ""},
        {"plain format ignores the transcript prefix", "", false,
         [](sornak_run_params & p) { p.transcript_prefix = "The"; },
         "USER: ", std::string(kDefault) + "\n ASSISTANT:", ""},
        {"translation, the target in capitals", "", true,
         [](sornak_run_params & p) {
             // The target is read because the task is translation; the instruction then carries
             // the language's name, Mandarin, and not the code that was passed in.
             p.task = SORNAK_TASK_TRANSLATE;
             p.target_language = "ZH-CN";
         },
         role_prefix(kSystem), role_suffix("translate the speech to Mandarin."), ""},
        {"translation drops keywords on most variants", "granite-speech-4.1-2b-plus", true,
         [&](sornak_run_params & p) {
             terms(p);
             p.task = SORNAK_TASK_TRANSLATE;
             p.target_language = "fr";
         },
         role_prefix(kDatedSystem), role_suffix("translate the speech to French."),
         "granite: vocabulary is not supported with translation on this variant; ignoring 2 term(s)"},
        {"translation keeps keywords on the 2b variant", "granite-speech-4.1-2b", true,
         [&](sornak_run_params & p) {
             terms(p);
             p.task = SORNAK_TASK_TRANSLATE;
             p.target_language = "de";
         },
         role_prefix(kSystem), role_suffix("translate the speech to German. Keywords: a, b"), ""},
        {"speaker attribution, keywords ignored", "", true,
         [&](sornak_run_params & p) {
             // The terms are set together with speaker attribution to show that attribution wins:
             // its instruction appears without keywords.
             terms(p);
             p.diarize = SORNAK_TOGGLE_ON;
         },
         role_prefix(kSystem), role_suffix(speaker),
         "granite: vocabulary applies to plain transcription only (not word timestamps or speaker attribution); "
         "ignoring 2 term(s)"},
        {"word timestamps", "", true, [](sornak_run_params & p) { p.timestamps = SORNAK_TIMESTAMPS_WORD; },
         role_prefix(kSystem), role_suffix(words), ""},
        {"segment timestamps keep plain transcription", "", true,
         [](sornak_run_params & p) { p.timestamps = SORNAK_TIMESTAMPS_SEGMENT; }, role_prefix(kSystem),
         role_suffix(kDefault), ""},
        {"the transcript prefix after the assistant turn", "", true,
         [](sornak_run_params & p) { p.transcript_prefix = "The"; }, role_prefix(kSystem),
         role_suffix(kDefault) + "The", ""},
    };
    for (const PromptCase & c : cases) {
        SCOPED_TRACE(c.what);
        // Variant and template are read from the file, so each row needs a model of its own.
        const Loaded l = load(c.variant, c.roles);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        sornak_run_params p = defaults();
        if (c.set) c.set(p);
        std::vector<int32_t> prefix, suffix;
        // Starts at -1, so that a count which is never written cannot pass for the expected 0.
        int32_t counted = -1;
        // Made after the load, which keeps the load's own messages out of the capture.
        test::LogCapture log;
        // 100 is the token budget for the keywords, ample for the two short terms. The next test
        // covers a budget that is too small.
        ASSERT_EQ(build_prompt(l.m(), c.set ? &p : nullptr, 100, &prefix, &suffix, &counted), SORNAK_STATUS_OK);
        const Tokenizer & tok = l.m().vocab;
        EXPECT_EQ(tok.decode(prefix.data(), static_cast<int32_t>(prefix.size())), c.prefix);
        EXPECT_EQ(tok.decode(suffix.data(), static_cast<int32_t>(suffix.size())), c.suffix);
        // Rows with an empty warning do not check that the log stays silent.
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.contains(c.warning)) << c.warning;
        }
        // The keywords' tokens are counted where they were used.
        std::vector<int32_t> keywords;
        // Encoded by itself, with its leading space, to get a count that does not depend on
        // build_prompt. It equals the count inside the longer text only while the tokenizer splits
        // at that space.
        ASSERT_EQ(tok.encode(" Keywords: a, b", &keywords), SORNAK_STATUS_OK);
        const bool used = c.suffix.find("Keywords") != std::string::npos;
        EXPECT_EQ(counted, used ? static_cast<int32_t>(keywords.size()) : 0);
        if (c.roles) {
            // Shows that the role markers were encoded as single control ids. Text that was split
            // into ordinary pieces could decode to the same string.
            EXPECT_EQ(prefix.front(), l.m().pieces.start_of_role);
            // Both sides are true when the prompt ends at the opened assistant turn and both false
            // when a transcript prefix such as "The" follows it.
            EXPECT_EQ(suffix.back() == l.m().pieces.end_of_role, c.suffix.back() == '>');
        }
    }
}

// Uses the plus variant because its sentence with keywords differs from the one without. Falling
// back therefore has to restore the whole default instruction and not merely cut the list off.
TEST(GranitePrompt, KeywordsThatDoNotFitTheBudgetAreDropped) {
    const Loaded l = load("granite-speech-4.1-2b-plus");
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const char * ab[] = {"a", "b"};
    sornak_run_params p = defaults();
    p.vocabulary = ab;
    p.n_vocabulary = 2;
    std::vector<int32_t> prefix, suffix;
    int32_t counted = -1;
    test::LogCapture log;
    // A negative budget counts as none: no term is kept and the default instruction stays.
    ASSERT_EQ(build_prompt(l.m(), &p, -5, &prefix, &suffix, &counted), SORNAK_STATUS_OK);
    // The count goes from -1 to 0: it is written even when no keyword was kept.
    EXPECT_EQ(counted, 0);
    EXPECT_EQ(l.m().vocab.decode(suffix.data(), static_cast<int32_t>(suffix.size())),
              role_suffix(" can you transcribe the speech into a written format?"));
    EXPECT_TRUE(log.contains("granite: dropped 2 of 2 vocabulary terms (prompt budget: 0 tokens)"));
}

// Requests that build_prompt itself turns down, on a model that has the capabilities they ask for.
// The reason reaches the caller through the log, as the status is the same for each.
TEST(GranitePrompt, RefusedRequests) {
    struct Case {
        const char * what;
        std::function<void(sornak_run_params &)> set;
        std::string message;
    };
    const Case cases[] = {
        {"translation without a target", [](sornak_run_params & p) { p.task = SORNAK_TASK_TRANSLATE; },
         "granite: translate task requires --target-language"},
        {"a target the model does not name",
         [](sornak_run_params & p) {
             p.task = SORNAK_TASK_TRANSLATE;
             // The code ko is also among the refused ones of the target table. Here it has to
             // become an error instead of a prompt with no language name.
             p.target_language = "ko";
         },
         "granite: target_language 'ko' is not advertised"},
        {"speaker attribution with word timestamps",
         [](sornak_run_params & p) {
             // Each of the two is allowed alone. Both together would need two different
             // instructions, and a prompt carries one.
             p.diarize = SORNAK_TOGGLE_ON;
             p.timestamps = SORNAK_TIMESTAMPS_WORD;
         },
         "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other"},
        {"a transcript prefix outside plain transcription",
         [](sornak_run_params & p) {
             // The prefix is tied to plain transcription, so it is the combination that is refused
             // and not the prefix.
             p.diarize = SORNAK_TOGGLE_ON;
             p.transcript_prefix = "The";
         },
         "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
         "attribution)"},
        {"a control token in the transcript prefix",
         [](sornak_run_params & p) { p.transcript_prefix = "The <|end_of_text|>"; },
         "prefix contains the control token \"<|end_of_text|>\""},
    };
    // One model serves these rows, as they differ in their run parameters and not in the file.
    const Loaded l = load("");
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        sornak_run_params p = defaults();
        c.set(p);
        // Starts with one id in each half, so the checks below prove that a refusal clears the
        // outputs. A caller cannot run a leftover prompt by mistake.
        std::vector<int32_t> prefix{1}, suffix{1};
        test::LogCapture log;
        EXPECT_EQ(build_prompt(l.m(), &p, 100, &prefix, &suffix), SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        EXPECT_TRUE(prefix.empty());
        EXPECT_TRUE(suffix.empty());
    }
}

// The check made before a run, on two models: one with each optional capability and one with word
// timestamps alone. It turns down conflicting requests earlier than build_prompt would.
TEST(GranitePrompt, ValidateRunTable) {
    const Loaded with = load("");
    GraniteFixture plain_fixture;
    plain_fixture.word_timestamps = true;
    const Loaded without = test::load_fixture<GraniteModel>(plain_fixture, "granite.gguf");
    ASSERT_EQ(with.status, SORNAK_STATUS_OK);
    ASSERT_EQ(without.status, SORNAK_STATUS_OK);
    // Declared after the models, so the sessions are destroyed before the models they refer to.
    const auto s_with = test::small_session(with.model.get());
    const auto s_without = test::small_session(without.model.get());
    struct Case {
        const char * what;
        // Chooses the session: true takes the model that can attribute speakers, false the one
        // that cannot.
        bool speakers_model;
        std::function<void(sornak_run_params &)> set;
        sornak_status status;
        // Whether the transcript prefix message is expected. It separates the two reasons for
        // INVALID_ARGUMENT: speaker attribution with translation gives the same status without
        // that message.
        bool logs;
    };
    // Speaker attribution goes with automatic timestamps; asking for segment or token timestamps
    // gives UNSUPPORTED_TIMESTAMPS, not INVALID_ARGUMENT. A caller can thus tell a wrong timestamp
    // choice from a clash of tasks.
    const Case cases[] = {
        {"plain request", true, [](sornak_run_params &) {}, SORNAK_STATUS_OK, false},
        {"a transcript prefix alone", true, [](sornak_run_params & p) { p.transcript_prefix = "The"; },
         SORNAK_STATUS_OK, false},
        {"a transcript prefix with word timestamps", true,
         [](sornak_run_params & p) {
             p.transcript_prefix = "The";
             p.timestamps = SORNAK_TIMESTAMPS_WORD;
         },
         SORNAK_STATUS_INVALID_ARGUMENT, true},
        {"a transcript prefix with speaker attribution", true,
         [](sornak_run_params & p) {
             p.transcript_prefix = "The";
             p.diarize = SORNAK_TOGGLE_ON;
         },
         SORNAK_STATUS_INVALID_ARGUMENT, true},
        {"speaker attribution with translation", true,
         [](sornak_run_params & p) {
             p.diarize = SORNAK_TOGGLE_ON;
             p.task = SORNAK_TASK_TRANSLATE;
         },
         SORNAK_STATUS_INVALID_ARGUMENT, false},
        {"speaker attribution with segment timestamps", true,
         [](sornak_run_params & p) {
             p.diarize = SORNAK_TOGGLE_ON;
             p.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
         },
         SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS, false},
        {"speaker attribution with token timestamps", true,
         [](sornak_run_params & p) {
             p.diarize = SORNAK_TOGGLE_ON;
             p.timestamps = SORNAK_TIMESTAMPS_TOKEN;
         },
         SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS, false},
        {"speaker attribution with automatic timestamps", true,
         [](sornak_run_params & p) { p.diarize = SORNAK_TOGGLE_ON; }, SORNAK_STATUS_OK, false},
        {"diarize on a model that does not attribute", false,
         [](sornak_run_params & p) {
             // The same request is refused above on the other model. Here the toggle has no
             // effect, because the model does not attribute speakers, and the request is judged
             // without it.
             p.diarize = SORNAK_TOGGLE_ON;
             p.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
         },
         SORNAK_STATUS_OK, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        sornak_run_params p = defaults();
        c.set(p);
        test::LogCapture log;
        EXPECT_EQ(arch_ops.validate_run(c.speakers_model ? s_with.get() : s_without.get(), &p), c.status);
        // Compared with the expected flag, so a message that appears where it should not fails the
        // row as well.
        EXPECT_EQ(log.contains("granite: a transcript prefix is supported in plain transcription only"), c.logs);
    }
    // Null parameters stand for the defaults, and a null session passes this check without being
    // read.
    EXPECT_EQ(arch_ops.validate_run(s_with.get(), nullptr), SORNAK_STATUS_OK);
    EXPECT_EQ(arch_ops.validate_run(nullptr, nullptr), SORNAK_STATUS_OK);
}

TEST(GranitePrompt, GenerationBudgetTable) {
    // No file is needed: the budget is worked out from the capabilities and the geometry fields
    // set here.
    GraniteModel m;
    m.caps.timestamps = SORNAK_TIMESTAMPS_WORD;
    sornak_run_params words = defaults();
    words.timestamps = SORNAK_TIMESTAMPS_WORD;
    // Copied from the word request, so it still asks for word timestamps. The changed task alone
    // keeps the budget at 12 instead of 36.
    sornak_run_params translate = words;
    translate.task = SORNAK_TASK_TRANSLATE;
    struct Case {
        double ms_per_token;
        int32_t n_audio;
        const sornak_run_params * params;
        int32_t budget;
    };
    // 27 embeddings of 40 ms are 1080 ms of audio. Word timestamps get 3 × 12 = 36 tokens, as a
    // tag follows each word. Zero or negative counts give 0, with or without the tripling, and the
    // last row would overflow and is held at the int32 maximum.
    const Case cases[] = {
        {40.0, 27, nullptr, 12},     // 1.08 s of audio
        {40.0, 27, &words, 36},      // tripled for word timestamps
        {40.0, 27, &translate, 12},  // not when translating
        {40.0, 0, nullptr, 0},
        {40.0, -3, &words, 0},
        {0.0, 27, nullptr, 27},  // unknown milliseconds: one token per audio embedding
        {1e12, 1000, &words, 2147483647},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.n_audio);
        // The model is shared between rows, so this field has to be set before each call.
        m.budget.ms_per_encoder_frame = c.ms_per_token;
        EXPECT_EQ(generation_budget(m, c.params, c.n_audio), c.budget);
    }
}

// Tags hold centiseconds and mark the end of a word; its start is the end of the word before.
// [T:45] and [T:82] therefore give 0 to 450 ms and 450 to 820 ms.
TEST(GraniteResult, WordTimestampTable) {
    struct Word {
        std::string text;
        int64_t t0, t1;
    };
    struct Case {
        const char * what;
        std::string text;
        int64_t audio_ms;
        // The parser's return value, true when at least one tag was read. Words and segments are
        // filled without tags too: untagged text becomes a single word from 0 to the audio's
        // length.
        bool tagged;
        std::vector<Word> words;
        std::string joined;
    };
    // A tag smaller than the one before means that the counter went round at 1000. After 950, the
    // 30 is 1030 centiseconds or 10300 ms; 900, 10, 5 gives 900, 1010, 2005. An underscore yields
    // no word but its tag still moves the time: in "_ [T:10] go [T:20]" the word go starts at 100
    // ms.
    const Case cases[] = {
        {"the instruction's own example",
         "hello [T:45] world [T:82]",
         1000,
         true,
         {{"hello", 0, 450}, {"world", 450, 820}},
         "hello world"},
        {"a wrap", "a [T:950] b [T:30]", 0, true, {{"a", 0, 9500}, {"b", 9500, 10300}}, "a b"},
        {"two wraps",
         "a [T:900] b [T:10] c [T:5]",
         0,
         true,
         {{"a", 0, 9000}, {"b", 9000, 10100}, {"c", 10100, 20050}},
         "a b c"},
        {"text after the last tag runs to the end of the audio",
         "x [T:10] y",
         700,
         true,
         {{"x", 0, 100}, {"y", 100, 700}},
         "x y"},
        {"the end never before the last tag", "x [T:90] y", 500, true, {{"x", 0, 900}, {"y", 900, 900}}, "x y"},
        {"whitespace inside a tag and around words",
         "\tone [T: 12 ]\r\n two\n[T:20]",
         0,
         true,
         {{"one", 0, 120}, {"two", 120, 200}},
         "one two"},
        {"an underscore is no word", "_ [T:10] go [T:20] _", 0, true, {{"go", 100, 200}}, "go"},
        {"other brackets are text", "[x] [T:] [T:4", 300, false, {{"[x] [T:] [T:4", 0, 300}}, "[x] [T:] [T:4"},
        {"no text", "", 300, false, {}, ""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Old content has to be overwritten in each case, also by the empty string when there is
        // no text.
        std::string joined = "stale";
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        EXPECT_EQ(parse_word_timestamps(&joined, c.text, c.audio_ms, &words, &segments), c.tagged);
        EXPECT_EQ(joined, c.joined);
        ASSERT_EQ(words.size(), c.words.size());
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text);
            EXPECT_EQ(words[i].t0_ms, c.words[i].t0);
            EXPECT_EQ(words[i].t1_ms, c.words[i].t1);
            EXPECT_EQ(words[i].segment, 0);
            // The words come from the tags in the text, so they carry no token count.
            EXPECT_EQ(words[i].n_tokens, 0);
        }
        // Without words there is no segment either, and the checks below would read front() and
        // back() of an empty vector.
        if (c.words.empty()) {
            EXPECT_TRUE(segments.empty());
            continue;
        }
        // The words share one segment, which runs from the first word's start to the last word's
        // end and holds the joined text.
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].text, c.joined);
        EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
        EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
        EXPECT_EQ(segments[0].first_word, 0);
        EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
        // 0 stands for no speaker, the same meaning it has in the turn table below.
        EXPECT_EQ(segments[0].speaker, 0);
    }
}

// Splits the text at its speaker tags. A tag counts when its number is at least 1 and fits an
// int32; anything else in brackets stays part of the text, as "[Speaker 0]" does in the last row.
TEST(GraniteResult, SpeakerTurnTable) {
    struct Turn {
        std::string text;
        int32_t speaker;
    };
    struct Case {
        const char * what;
        std::string text;
        bool tagged;
        std::vector<Turn> turns;
        std::string joined;
    };
    // Text in front of the first tag becomes a turn of speaker 0. An empty turn keeps its segment,
    // but the joined text skips it, so "b" has no leading space. The colon and the spaces after a
    // tag are optional.
    const Case cases[] = {
        {"two speakers", "[Speaker 1]: hi [Speaker 2]: yes", true, {{"hi", 1}, {"yes", 2}}, "hi yes"},
        {"text before the first tag", "well [Speaker 2]:  ok", true, {{"well", 0}, {"ok", 2}}, "well ok"},
        {"no colon, no space", "[Speaker 3]x[Speaker 12]y", true, {{"x", 3}, {"y", 12}}, "x y"},
        {"an empty turn keeps its segment", "[Speaker 1]: [Speaker 2]: b", true, {{"", 1}, {"b", 2}}, "b"},
        {"speaker 0 is text", "[Speaker 0]: hi", false, {}, ""},
        {"a letter is text", "[Speaker x]: hi", false, {}, ""},
        {"a number past int32 is text", "[Speaker 99999999999]: hi", false, {}, ""},
        {"no closing bracket", "[Speaker 1: hi", false, {}, ""},
        {"a tag among text",
         "a [Speaker 0] b [Speaker 1]: c",
         true,
         {{"a [Speaker 0] b", 0}, {"c", 1}},
         "a [Speaker 0] b c"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // One entry in each vector beforehand serves both outcomes: it has to survive when there
        // is no tag and be replaced, not added to, when there is one.
        std::vector<SegmentEntry> segments(1);
        std::vector<SpeakerSegmentEntry> speakers(1);
        std::string joined = "stale";
        EXPECT_EQ(parse_speaker_turns(c.text, &segments, &speakers, &joined), c.tagged);
        // Unlike the word parser, this one touches none of its outputs when it finds no tag, so a
        // caller can keep the plain result it already has.
        if (!c.tagged) {
            // The result is left as it was.
            EXPECT_EQ(segments.size(), 1u);
            EXPECT_EQ(speakers.size(), 1u);
            EXPECT_EQ(joined, "stale");
            continue;
        }
        EXPECT_EQ(joined, c.joined);
        ASSERT_EQ(segments.size(), c.turns.size());
        // Index into the speaker entries. It lags behind the segment index, because turns of
        // speaker 0 have a segment but no speaker entry: "well [Speaker 2]:  ok" gives two
        // segments and one entry.
        size_t attributed = 0;
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].text, c.turns[i].text);
            EXPECT_EQ(segments[i].speaker, c.turns[i].speaker);
            // Speaker tags carry no times, so both ends stay 0.
            EXPECT_EQ(segments[i].t0_ms, 0);
            EXPECT_EQ(segments[i].t1_ms, 0);
            if (c.turns[i].speaker == 0) continue;
            // Has to stop the test, since the next line would index past the end.
            ASSERT_LT(attributed, speakers.size());
            EXPECT_EQ(speakers[attributed].speaker, c.turns[i].speaker);
            // The score is unknown and marked by NaN. NaN is not equal to itself, so EXPECT_EQ
            // could not check it.
            EXPECT_TRUE(std::isnan(speakers[attributed].score));
            ++attributed;
        }
        // Catches surplus speaker entries, which the loop above would not visit.
        EXPECT_EQ(speakers.size(), attributed);
    }
}

}  // namespace
}  // namespace sornak::granite
