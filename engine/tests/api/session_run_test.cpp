// Sessions and runs through the public calls, on the scripted test architecture: session set-up
// refusals, the order of a run's checks (which status wins when several inputs are bad, and that
// a refused run keeps the previous result), warnings and normalisation, dispatch and clean-up,
// and exception containment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/session.h"
#include "sornak.h"
#include "support/log_capture.h"
#include "support/scripted_arch.h"

namespace sornak {
namespace {

using Strings = std::vector<std::string>;
using test::ArchScript;
using test::LogCapture;
using test::RunHook;
using test::script;
using test::Throw;

// The samples below use these to reach the check for non-finite input.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Tells whether the scripted architecture recorded this hook since script() was last reset, so a
// test has to reset the script before the call it wants to observe.
bool called(const char * hook) {
    for (const auto & c : script().calls)
        if (c == hook) return true;
    return false;
}

// The model's language lists and features back to those of a fresh load.
void reset_model(test::ScriptedModel * m) {
    // Roles and the descriptor are not touched here; tests that change those restore them on their
    // own. The tokenizer is merely switched off, its pieces stay in place.
    m->features = 0;
    m->set_languages({});
    m->set_target_languages({});
    m->set_translation_pairs({});
    m->caps.translate = false;
    m->caps.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
    m->with_tokenizer = false;
}

// A tokenizer whose vocabulary holds the bar-form tag "<|en|>" and the control piece "[CTL]".
void give_tokenizer(test::ScriptedModel * m) {
    // A piece's position is its token id: "<|en|>" is 3 and "[CTL]" is 4, the ids quoted in the
    // expected refusals.
    std::vector<std::string> pieces = {"a", "b", " ", "<|en|>", "[CTL]"};
    const int32_t special[4] = {-1, -1, -1, -1};
    m->tok.set_raw_vocab(std::move(pieces), special);
    // One type per piece. "[CTL]" has a type of its own, while "<|en|>" shares type 1 with the
    // plain letters and so has to be recognised by its bar form. The two pieces therefore cover
    // two ways of finding a control token.
    m->tok.token_types = {1, 1, 1, 1, 3};
    m->with_tokenizer = true;
}

// Gives each test a fresh model and a cleared script. The script is shared by the whole program,
// so whatever a test sets there would otherwise carry over into the next one.
class SessionRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        script() = ArchScript{};
        model = test::load_scripted_model();
    }

    // Uses EXPECT because ASSERT needs a function returning void; after a failure the returned
    // pointer may hold null. The owner lives in the test body and is destroyed before the
    // fixture's model, which the session still points to.
    test::SessionPtr open_session() {
        sornak_session * s = nullptr;
        EXPECT_EQ(sornak_session_init(model.get(), nullptr, &s), SORNAK_STATUS_OK);
        return test::SessionPtr(s);
    }

    test::ModelPtr model;
    // Finite, non-zero samples that pass the sample check; tests that need bad ones alter a copy
    // or put the value back.
    std::vector<float> pcm = std::vector<float>(160, 0.25f);
};

// ---- session set-up ---------------------------------------------------------------------------

TEST_F(SessionRunTest, SessionInitRefusals) {
    struct Case {
        const char * what;
        // Changes the parameters, the model or the script just before the call.
        std::function<void(sornak_session_params &, test::ScriptedModel &)> edit;
        sornak_status status;
        // Whether the architecture's init_context hook is reached. On a failure it also tells
        // whether session_free is expected, since only the hook can have left a session to clean
        // up.
        bool hook_called;
        // Expected log lines, each made of the level, a space and the text; level 3 is an error
        // and 2 a warning.
        Strings log;
    };
    // The values are probed just past their valid range, such as kv_type 3 and -1. Statuses
    // returned by the hook pass through unchanged and log nothing, while exceptions are turned
    // into a status and one error line.
    const std::vector<Case> cases = {
        {"defaults", [](auto &, auto &) {}, SORNAK_STATUS_OK, true, {}},
        {"record of 15 bytes", [](auto & p, auto &) { p.struct_size = 15; }, SORNAK_STATUS_BAD_STRUCT_SIZE, false, {}},
        {"negative threads", [](auto & p, auto &) { p.n_threads = -1; }, SORNAK_STATUS_INVALID_ARGUMENT, false, {}},
        {"kv_type 3", [](auto & p, auto &) { p.kv_type = 3; }, SORNAK_STATUS_INVALID_ARGUMENT, false, {}},
        {"negative kv_type", [](auto & p, auto &) { p.kv_type = -1; }, SORNAK_STATUS_INVALID_ARGUMENT, false, {}},
        {"negative n_ctx", [](auto & p, auto &) { p.n_ctx = -1; }, SORNAK_STATUS_INVALID_ARGUMENT, false, {}},
        {"negative n_ctx beyond a 19-byte record",
         [](auto & p, auto &) {
             // A 19-byte record does not hold the whole of n_ctx, so the -1 must not be taken for
             // a negative value. The same value in a full record is refused in the case before.
             p.n_ctx = -1;
             p.struct_size = 19;
         },
         SORNAK_STATUS_OK,
         true,
         {}},
        // The role is checked before the record.
        {"no ASR role",
         [](auto & p, auto & m) {
             // Two faults at once, so the status shows which check comes first. An 8-byte record
             // alone would give BAD_STRUCT_SIZE.
             m.roles = SORNAK_ROLE_DIARIZE;
             p.struct_size = 8;
         },
         SORNAK_STATUS_ROLE_NOT_SERVED,
         false,
         {}},
        {"no descriptor", [](auto &, auto & m) { m.descriptor = nullptr; }, SORNAK_STATUS_NOT_IMPLEMENTED, false, {}},
        {"hook fails",
         [](auto &, auto &) { script().init_status = SORNAK_STATUS_OUT_OF_MEMORY; },
         SORNAK_STATUS_OUT_OF_MEMORY,
         true,
         {}},
        {"hook runs out of memory",
         [](auto &, auto &) { script().init_throw = Throw::bad_alloc; },
         SORNAK_STATUS_OUT_OF_MEMORY,
         true,
         {"3 sornak_session_init: out of memory"}},
        {"hook throws",
         [](auto &, auto &) { script().init_throw = Throw::runtime; },
         SORNAK_STATUS_BACKEND_ERROR,
         true,
         {"3 sornak_session_init: caught backend exception: scripted failure"}},
        {"hook throws a non-exception",
         [](auto &, auto &) { script().init_throw = Throw::other; },
         SORNAK_STATUS_BACKEND_ERROR,
         true,
         {"3 sornak_session_init: caught unknown backend exception"}},
    };
    for (const auto & c : cases) {
        // Cases alter the script, the roles and the descriptor, so all three are set back before
        // each one.
        script() = ArchScript{};
        model->roles = SORNAK_ROLE_ASR;
        model->descriptor = &test::kScriptedArch;
        sornak_session_params p;
        sornak_session_params_init(&p);
        c.edit(p, *model);
        // Created after the edit and right before the call, so it holds just the lines of this
        // call.
        LogCapture log;
        // Starts as a non-null value, which lets the failure branch prove that the call itself
        // stored null.
        sornak_session * s = reinterpret_cast<sornak_session *>(&p);  // must be overwritten
        EXPECT_EQ(sornak_session_init(model.get(), &p, &s), c.status) << c.what;
        EXPECT_EQ(log.lines, c.log) << c.what;
        EXPECT_EQ(called("init_context"), c.hook_called) << c.what;
        if (c.status == SORNAK_STATUS_OK) {
            ASSERT_NE(s, nullptr) << c.what;
            // The hook sees the size the caller passed, for instance 19, and not the engine's full
            // size.
            EXPECT_EQ(script().session_params.struct_size, p.struct_size) << c.what;
            // This pointer has no owner, so the session is freed by hand.
            sornak_session_free(s);
        } else {
            EXPECT_EQ(s, nullptr) << c.what;
            // A session the hook left behind was freed.
            EXPECT_EQ(called("session_free"), c.hook_called) << c.what;
        }
    }
    // Restores what the cases may have changed before the fixture releases the model.
    model->roles = SORNAK_ROLE_ASR;
    model->descriptor = &test::kScriptedArch;
}

TEST_F(SessionRunTest, SessionInitArguments) {
    // Without a place for the session there is nothing to clear, so the status is the whole
    // answer.
    EXPECT_EQ(sornak_session_init(model.get(), nullptr, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    // Any non-null value will do: a null model must still lead to null being stored.
    sornak_session * s = reinterpret_cast<sornak_session *>(this);
    EXPECT_EQ(sornak_session_init(nullptr, nullptr, &s), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    // Null parameters are the defaults.
    ASSERT_EQ(sornak_session_init(model.get(), nullptr, &s), SORNAK_STATUS_OK);
    // With null parameters the hook receives a complete default record, its size filled in.
    EXPECT_EQ(script().session_params.struct_size, sizeof(sornak_session_params));
    EXPECT_EQ(s->model, model.get());
    sornak_session_free(s);
    EXPECT_TRUE(called("session_free"));
    // Freeing null must be harmless, so callers need no check of their own.
    sornak_session_free(nullptr);
}

// ---- the order of a run's checks --------------------------------------------------------------

struct RunSetup {
    // Initialised to the defaults before a case edits it, so each case names just what it changes.
    sornak_run_params p;
    test::ScriptedModel * model;
    sornak_session * session;
    // A copy for each case, so a spoiled sample does not reach the next one.
    std::vector<float> pcm;
};

// A 16-byte header and 8 bytes of body, which makes the 24 that the well-formed records below
// claim.
struct ExtRecord {
    sornak_ext_header header;
    uint8_t body[8];
};
// The tag the scripted architecture is told to accept through accepted_tag.
constexpr uint32_t kTag = SORNAK_EXT_TAG('T', 'E', 'S', 'T');

// Most refused cases carry two faults, and the status shows which check came first. The order is:
// samples, record size, open stream, extension, value ranges, timestamp granularity, languages,
// prompting inputs, warnings, translate capability, control tokens, and last the architecture's
// own check. Moving a check changes what callers see, even if each check still works alone.
TEST_F(SessionRunTest, RunCheckOrder) {
    // Static, so the lambdas can use it without a capture. It claims 12 bytes, fewer than the 16
    // of the header itself.
    static ExtRecord short_ext{{12, kTag}, {}};
    // Its size is fine and its tag is foreign, so a refusal can only come from the tag.
    static ExtRecord other_ext{{24, SORNAK_EXT_TAG('O', 'T', 'H', 'R')}, {}};
    static ExtRecord good_ext{{24, kTag}, {}};
    // The null is second, so the check has to walk the whole list and not stop at its first entry.
    static const char * const null_entry[] = {"a", nullptr};
    const std::string no_prefix =
        "3 sornak_run: this model does not support a transcript prefix (SORNAK_FEATURE_TRANSCRIPT_PREFIX)";
    const std::string pnc_warning =
        "2 sornak_run: caller requested pnc=ON but model 'sornak_test_scripted' (variant 'scripted-v1') does not "
        "support pnc control; output will use the model's default behavior. Use sornak_model_supports(model, "
        "SORNAK_FEATURE_PNC) to pre-check.";
    // Declares "fr" as a language and as a target but leaves out the pair "en>fr", so the pair
    // check can be reached with two languages that are each accepted.
    const auto lists = [](test::ScriptedModel * m) {
        m->set_languages({"en", "de", "fr"});
        m->set_target_languages({"de", "fr"});
        m->set_translation_pairs({"en>de", "de>en"});
        m->caps.translate = true;
    };

    struct Case {
        const char * what;
        // Applied to default parameters and to a model that has just been reset.
        std::function<void(RunSetup &)> edit;
        sornak_status status;
        Strings log;
    };
    const std::vector<Case> cases = {
        {"a good run", [](RunSetup &) {}, SORNAK_STATUS_OK, {}},
        // Non-finite samples are refused before anything else is looked at.
        {"+inf last sample and a short record",
         [](RunSetup & r) {
             // The last sample is the bad one, so the whole buffer must be scanned. The 8-byte
             // record alone would give BAD_STRUCT_SIZE.
             r.pcm.back() = kInf;
             r.p.struct_size = 8;
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {}},
        {"NaN sample", [](RunSetup & r) { r.pcm[3] = kNaN; }, SORNAK_STATUS_INVALID_ARGUMENT, {}},
        {"-inf sample", [](RunSetup & r) { r.pcm[0] = -kInf; }, SORNAK_STATUS_INVALID_ARGUMENT, {}},
        {"67-byte record and an open stream",
         [](RunSetup & r) {
             // One byte under the minimum of 68. The open stream alone would give
             // INVALID_ARGUMENT, so the size is checked before it.
             r.p.struct_size = 67;
             r.session->stream_open = 1;
         },
         SORNAK_STATUS_BAD_STRUCT_SIZE,
         {}},
        {"open stream and a 12-byte extension",
         [](RunSetup & r) {
             // The extension alone would give BAD_STRUCT_SIZE; INVALID_ARGUMENT shows that the
             // open stream was noticed first.
             r.session->stream_open = 1;
             r.p.ext = &short_ext;
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {}},
        // The extension is checked before the parameter values.
        {"12-byte extension and task 7",
         [](RunSetup & r) {
             r.p.ext = &short_ext;
             r.p.task = 7;
         },
         SORNAK_STATUS_BAD_STRUCT_SIZE,
         {}},
        {"extension the architecture does not take and word timestamps",
         [](RunSetup & r) {
             // Word timestamps alone would give UNSUPPORTED_TIMESTAMPS, so this status comes from
             // the extension's tag.
             r.p.ext = &other_ext;
             r.p.timestamps = SORNAK_TIMESTAMPS_WORD;
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {}},
        {"accepted extension", [](RunSetup & r) { r.p.ext = &good_ext; }, SORNAK_STATUS_OK, {}},
        {"task 3", [](RunSetup & r) { r.p.task = 3; }, SORNAK_STATUS_INVALID_ARGUMENT, {}},
        {"timestamps 5", [](RunSetup & r) { r.p.timestamps = 5; }, SORNAK_STATUS_INVALID_ARGUMENT, {}},
        {"pnc 3", [](RunSetup & r) { r.p.pnc = 3; }, SORNAK_STATUS_INVALID_ARGUMENT, {}},
        {"itn 3", [](RunSetup & r) { r.p.itn = 3; }, SORNAK_STATUS_INVALID_ARGUMENT, {}},
        {"negative diarize", [](RunSetup & r) { r.p.diarize = -1; }, SORNAK_STATUS_INVALID_ARGUMENT, {}},
        // Ranges before granularity.
        {"word timestamps and task 9",
         [](RunSetup & r) {
             // Word timestamps are a valid value that this model cannot serve, while task 9 is no
             // valid value at all. The second kind of fault is reported first.
             r.p.timestamps = SORNAK_TIMESTAMPS_WORD;
             r.p.task = 9;
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {}},
        {"word timestamps on a segment model",
         [](RunSetup & r) { r.p.timestamps = SORNAK_TIMESTAMPS_WORD; },
         SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS,
         {}},
        {"segment timestamps on a segment model",
         [](RunSetup & r) { r.p.timestamps = SORNAK_TIMESTAMPS_SEGMENT; },
         SORNAK_STATUS_OK,
         {}},
        {"no timestamps on a segment model",
         [](RunSetup & r) { r.p.timestamps = SORNAK_TIMESTAMPS_NONE; },
         SORNAK_STATUS_OK,
         {}},
        {"no timestamps on an AUTO model",
         [](RunSetup & r) {
             // A model that declares AUTO cannot be asked for NONE, although a segment model in
             // the case before accepts it.
             r.model->caps.timestamps = SORNAK_TIMESTAMPS_AUTO;
             r.p.timestamps = SORNAK_TIMESTAMPS_NONE;
         },
         SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS,
         {}},
        {"AUTO on a NONE model",
         [](RunSetup & r) {
             // The request AUTO leaves the choice to the model, so it passes even where the model
             // offers none.
             r.model->caps.timestamps = SORNAK_TIMESTAMPS_NONE;
             r.p.timestamps = SORNAK_TIMESTAMPS_AUTO;
         },
         SORNAK_STATUS_OK,
         {}},
        // Granularity before the language.
        {"word timestamps and an undeclared language",
         [&](RunSetup & r) {
             // The lists are needed for the second fault: without a declared list any language is
             // accepted.
             lists(r.model);
             r.p.timestamps = SORNAK_TIMESTAMPS_WORD;
             r.p.language = "xx";
         },
         SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS,
         {}},
        {"any language without a declared list", [](RunSetup & r) { r.p.language = "xx"; }, SORNAK_STATUS_OK, {}},
        {"undeclared language",
         [&](RunSetup & r) {
             lists(r.model);
             r.p.language = "xx";
         },
         SORNAK_STATUS_UNSUPPORTED_LANGUAGE,
         {}},
        {"declared language",
         [&](RunSetup & r) {
             lists(r.model);
             r.p.language = "fr";
         },
         SORNAK_STATUS_OK,
         {}},
        {"translate without the capability",
         [](RunSetup & r) { r.p.task = SORNAK_TASK_TRANSLATE; },
         SORNAK_STATUS_UNSUPPORTED_TASK,
         {}},
        // The target is checked before the translate capability.
        {"undeclared target on a model that cannot translate",
         [&](RunSetup & r) {
             // Has to follow lists(), which switches translation on. Without the capability the
             // later check would give UNSUPPORTED_TASK; the undeclared target is found before
             // that.
             lists(r.model);
             r.model->caps.translate = false;
             r.p.task = SORNAK_TASK_TRANSLATE;
             r.p.target_language = "es";
         },
         SORNAK_STATUS_UNSUPPORTED_LANGUAGE,
         {}},
        {"undeclared target",
         [&](RunSetup & r) {
             lists(r.model);
             r.p.task = SORNAK_TASK_TRANSLATE;
             r.p.target_language = "es";
         },
         SORNAK_STATUS_UNSUPPORTED_LANGUAGE,
         {}},
        {"declared target without a language",
         [&](RunSetup & r) {
             // With no source language there is no pair to look up, so being on the target list is
             // enough.
             lists(r.model);
             r.p.task = SORNAK_TASK_TRANSLATE;
             r.p.target_language = "fr";
         },
         SORNAK_STATUS_OK,
         {}},
        {"pair not declared",
         [&](RunSetup & r) {
             // Both languages are declared on their own; the refusal comes from "en>fr" missing
             // among the pairs.
             lists(r.model);
             r.p.task = SORNAK_TASK_TRANSLATE;
             r.p.language = "en";
             r.p.target_language = "fr";
         },
         SORNAK_STATUS_UNSUPPORTED_LANGUAGE,
         {}},
        {"declared pair",
         [&](RunSetup & r) {
             lists(r.model);
             r.p.task = SORNAK_TASK_TRANSLATE;
             r.p.language = "en";
             r.p.target_language = "de";
         },
         SORNAK_STATUS_OK,
         {}},
        // The target only matters for translation.
        {"undeclared target when transcribing",
         [&](RunSetup & r) {
             // The task is left at its default, so the same "es" that is refused for translation
             // is ignored.
             lists(r.model);
             r.p.target_language = "es";
         },
         SORNAK_STATUS_OK,
         {}},
        // The language before the prompting inputs.
        {"undeclared language and a negative vocabulary count",
         [&](RunSetup & r) {
             // The negative count would be refused with a log line, so the empty log confirms that
             // the language check ended the run first.
             lists(r.model);
             r.p.language = "xx";
             r.p.n_vocabulary = -1;
         },
         SORNAK_STATUS_UNSUPPORTED_LANGUAGE,
         {}},
        {"negative vocabulary count",
         [](RunSetup & r) { r.p.n_vocabulary = -1; },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {"3 sornak_run: vocabulary is NULL or n_vocabulary is negative"}},
        {"vocabulary count without an array",
         [](RunSetup & r) { r.p.n_vocabulary = 2; },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {"3 sornak_run: vocabulary is NULL or n_vocabulary is negative"}},
        {"null vocabulary entry",
         [](RunSetup & r) {
             // The model lacks the vocabulary feature here, yet the list is still checked:
             // malformed input is refused before an unsupported list would be dropped.
             r.p.vocabulary = null_entry;
             r.p.n_vocabulary = 2;
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {"3 sornak_run: vocabulary has a NULL entry"}},
        // The prompting inputs before the translate capability.
        {"negative vocabulary count on a translate request the model cannot serve",
         [](RunSetup & r) {
             // The missing capability alone would give UNSUPPORTED_TASK, which makes the count the
             // earlier check.
             r.p.task = SORNAK_TASK_TRANSLATE;
             r.p.n_vocabulary = -1;
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {"3 sornak_run: vocabulary is NULL or n_vocabulary is negative"}},
        {"transcript prefix without the feature",
         [](RunSetup & r) { r.p.transcript_prefix = "Dear"; },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {no_prefix}},
        {"empty transcript prefix without the feature",
         [](RunSetup & r) { r.p.transcript_prefix = ""; },
         SORNAK_STATUS_OK,
         {}},
        {"transcript prefix with the feature",
         [](RunSetup & r) {
             // Same text as in the refused case above; the feature bit makes the difference.
             r.model->features = SORNAK_FEATURE_TRANSCRIPT_PREFIX;
             r.p.transcript_prefix = "Dear";
         },
         SORNAK_STATUS_OK,
         {}},
        {"instruct without the feature",
         [](RunSetup & r) {
             // The empty prompt would be refused as well, but with INVALID_ARGUMENT. A model that
             // lacks the task says so first.
             r.p.task = SORNAK_TASK_INSTRUCT;
             r.p.prompt = "";
         },
         SORNAK_STATUS_UNSUPPORTED_TASK,
         {"3 sornak_run: this model does not support SORNAK_TASK_INSTRUCT (SORNAK_FEATURE_INSTRUCT)"}},
        {"instruct with an empty prompt",
         [](RunSetup & r) {
             // Prompt and target are both unacceptable here, and the log line shows that the
             // prompt is looked at first.
             r.model->features = SORNAK_FEATURE_INSTRUCT;
             r.p.task = SORNAK_TASK_INSTRUCT;
             r.p.prompt = "";
             r.p.target_language = "";
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {"3 sornak_run: SORNAK_TASK_INSTRUCT requires a non-empty prompt"}},
        {"instruct with an empty target",
         [](RunSetup & r) {
             // An empty target still counts as given, unlike an empty transcript prefix, which is
             // treated as absent. The segment timestamps are a second fault that must not be
             // reported instead.
             r.model->features = SORNAK_FEATURE_INSTRUCT;
             r.p.task = SORNAK_TASK_INSTRUCT;
             r.p.prompt = "summarise";
             r.p.target_language = "";
             r.p.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {"3 sornak_run: SORNAK_TASK_INSTRUCT does not take a target_language"}},
        {"instruct with segment timestamps",
         [](RunSetup & r) {
             // Segment timestamps suit this model in general, so the refusal belongs to the
             // instruct task. The prefix would be refused too, but later.
             r.model->features = SORNAK_FEATURE_INSTRUCT;
             r.p.task = SORNAK_TASK_INSTRUCT;
             r.p.prompt = "summarise";
             r.p.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
             r.p.transcript_prefix = "x";
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {"3 sornak_run: SORNAK_TASK_INSTRUCT supports timestamps NONE or AUTO only"}},
        {"instruct with a prefix",
         [](RunSetup & r) {
             // The model has the prefix feature, which leaves the combination with the instruct
             // task as the one reason to refuse.
             r.model->features = SORNAK_FEATURE_INSTRUCT | SORNAK_FEATURE_TRANSCRIPT_PREFIX;
             r.p.task = SORNAK_TASK_INSTRUCT;
             r.p.prompt = "summarise";
             r.p.transcript_prefix = "x";
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {"3 sornak_run: a transcript prefix is not supported with SORNAK_TASK_INSTRUCT"}},
        {"instruct",
         [](RunSetup & r) {
             // The well-formed request: feature, non-empty prompt, no target, no prefix and
             // timestamps off.
             r.model->features = SORNAK_FEATURE_INSTRUCT;
             r.p.task = SORNAK_TASK_INSTRUCT;
             r.p.prompt = "summarise";
             r.p.timestamps = SORNAK_TIMESTAMPS_NONE;
         },
         SORNAK_STATUS_OK,
         {}},
        // Warnings come before the translate capability and never change the status.
        {"pnc request and translate without the capability",
         [](RunSetup & r) {
             // The run is refused in the end, yet the warning has been logged by then.
             r.p.pnc = SORNAK_TOGGLE_ON;
             r.p.task = SORNAK_TASK_TRANSLATE;
         },
         SORNAK_STATUS_UNSUPPORTED_TASK,
         {pnc_warning}},
        // The translate capability before the control-token check.
        {"control token and translate without the capability",
         [](RunSetup & r) {
             // The feature is on so that the prefix gets past its own check; the empty log shows
             // that its text was not searched for control tokens before the refusal.
             give_tokenizer(r.model);
             r.model->features = SORNAK_FEATURE_TRANSCRIPT_PREFIX;
             r.p.transcript_prefix = "<|en|>";
             r.p.task = SORNAK_TASK_TRANSLATE;
         },
         SORNAK_STATUS_UNSUPPORTED_TASK,
         {}},
        // The control-token check before the architecture's own check.
        {"control token and a refusing architecture",
         [](RunSetup & r) {
             // The architecture would answer UNSUPPORTED_VARIANT, so INVALID_ARGUMENT shows that
             // it was not asked.
             give_tokenizer(r.model);
             r.model->features = SORNAK_FEATURE_TRANSCRIPT_PREFIX;
             r.p.transcript_prefix = "<|en|>";
             script().validate_status = SORNAK_STATUS_UNSUPPORTED_VARIANT;
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {"3 prefix contains the control token \"<|en|>\" (id 3); control tokens are not accepted in prompting "
          "text"}},
        {"the architecture refuses",
         [](RunSetup &) { script().validate_status = SORNAK_STATUS_UNSUPPORTED_VARIANT; },
         SORNAK_STATUS_UNSUPPORTED_VARIANT,
         {}},
        {"the architecture's check throws",
         [](RunSetup &) { script().validate_throw = Throw::runtime; },
         SORNAK_STATUS_BACKEND_ERROR,
         {"3 sornak_run: caught backend exception: scripted failure"}},
    };

    // One session serves all cases, since a result from an earlier run is needed to see whether a
    // refusal leaves it alone.
    test::SessionPtr session = open_session();
    for (const auto & c : cases) {
        // A previous result to keep.
        script() = ArchScript{};
        reset_model(model.get());
        script().run_text = "previous";
        // ASSERT, because without this earlier result the comparisons at the end of the pass would
        // mean nothing.
        ASSERT_EQ(sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OK);
        // Clears the recorded calls of the preparing run, so called() reports on the run under
        // test. It must come before the edit, because some cases set up the script themselves.
        script() = ArchScript{};
        script().accepted_tag = kTag;
        script().run_text = "fresh";

        RunSetup r{{}, model.get(), session.get(), pcm};
        sornak_run_params_init(&r.p);
        // Follows the initialiser, which would overwrite the fields a case sets, struct_size among
        // them.
        c.edit(r);
        LogCapture log;
        const sornak_status st = sornak_run(session.get(), r.pcm.data(), static_cast<int>(r.pcm.size()), &r.p);
        // A case may have marked a stream as open; left that way, the preparing run of the next
        // case would be refused.
        session->stream_open = 0;
        EXPECT_EQ(st, c.status) << c.what;
        EXPECT_EQ(log.lines, c.log) << c.what;
        // The refusals in this table all happen before dispatch, so the status alone tells whether
        // both hooks ran. That does not hold for runs that fail later.
        const bool ran = c.status == SORNAK_STATUS_OK;
        EXPECT_EQ(called("run"), ran) << c.what;
        EXPECT_EQ(called("end_run"), ran) << c.what;
        // "previous" proves that a refused run did not clear the old text; a run that was
        // dispatched replaces it with "fresh".
        EXPECT_STREQ(sornak_full_text(session.get()), ran ? "fresh" : "previous") << c.what;
        // The old and the new result both have two words, so the word list must survive a refusal
        // along with the text.
        EXPECT_EQ(sornak_n_words(session.get()), 2) << c.what;
    }
    reset_model(model.get());
}

// Follows the batch results left in a session: they are dropped once the samples have passed their
// check, before the record size is looked at.
TEST_F(SessionRunTest, RunArgumentsAndTheBatchResults) {
    test::SessionPtr session = open_session();
    const int n = static_cast<int>(pcm.size());
    const auto with_batch = [&] {
        // Filled anew for each call, so an earlier call that cleared them cannot hide what this
        // one does.
        session->batch_results.assign(2, UtteranceResult{});
        return session.get();
    };
    EXPECT_EQ(sornak_run(nullptr, pcm.data(), n, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    // Nothing to run: the batch results stay.
    EXPECT_EQ(sornak_run(with_batch(), pcm.data(), 0, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session->batch_results.size(), 2u);
    EXPECT_EQ(sornak_run(with_batch(), nullptr, n, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session->batch_results.size(), 2u);
    // Non-finite samples count as nothing to run, just like a null or empty buffer.
    pcm[5] = kNaN;
    EXPECT_EQ(sornak_run(with_batch(), pcm.data(), n, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session->batch_results.size(), 2u);
    // The later calls need good samples again.
    pcm[5] = 0.0f;
    // Real samples: the batch results go even when a later check refuses the run.
    sornak_run_params p;
    sornak_run_params_init(&p);
    // One byte short of the minimum, a fault found after the samples are accepted.
    p.struct_size = 67;
    EXPECT_EQ(sornak_run(with_batch(), pcm.data(), n, &p), SORNAK_STATUS_BAD_STRUCT_SIZE);
    EXPECT_TRUE(session->batch_results.empty());
    // Nothing has run in this test so far, so the script may not show a single run.
    EXPECT_FALSE(called("run"));
    // No descriptor: dispatched (the result is cleared, the run finished) but nothing runs.
    ASSERT_EQ(sornak_run(session.get(), pcm.data(), n, nullptr), SORNAK_STATUS_OK);
    // Drops the calls of the successful run; the exact comparison below would otherwise include
    // them.
    script() = ArchScript{};
    model->descriptor = nullptr;
    EXPECT_EQ(sornak_run(session.get(), pcm.data(), n, nullptr), SORNAK_STATUS_NOT_IMPLEMENTED);
    // Restored before the comparisons, so the model is whole again whatever they find.
    model->descriptor = &test::kScriptedArch;
    // validate_run and run are absent because there is no descriptor to supply them, while end_run
    // is reached all the same.
    EXPECT_EQ(script().calls, Strings{"end_run"});
    // A refusal in the checks keeps the old text; this failure happens after dispatch, so the text
    // is already gone.
    EXPECT_STREQ(sornak_full_text(session.get()), "");
}

TEST_F(SessionRunTest, RecordOfMinimumSizeTakesDefaultsForPromptingFields) {
    test::SessionPtr session = open_session();
    // With both features on, a vocabulary or prompt that was read by mistake would reach the hook
    // instead of being dropped on the way.
    model->features = SORNAK_FEATURE_VOCABULARY | SORNAK_FEATURE_CONTEXT_PROMPT;
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.struct_size = 68;
    p.n_vocabulary = -1;  // beyond the caller's record: never read
    p.prompt = "ignored";
    p.language = "de";
    ASSERT_EQ(sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SORNAK_STATUS_OK);
    // A reference to the parameters the run hook recorded, which shows what the architecture gets
    // after the engine has filled in its defaults.
    const sornak_run_params & seen = script().run_params;
    // The caller's size is passed on even though the fields behind it now hold defaults.
    EXPECT_EQ(seen.struct_size, 68u);
    EXPECT_STREQ(seen.language, "de");
    EXPECT_EQ(seen.arch_int_option, -1);
    // The default, not the caller's -1, which would have made the run fail.
    EXPECT_EQ(seen.n_vocabulary, 0);
    EXPECT_EQ(seen.vocabulary, nullptr);
    EXPECT_EQ(seen.prompt, nullptr);
    EXPECT_EQ(seen.transcript_prefix, nullptr);
    // Null parameters are the full default record.
    ASSERT_EQ(sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OK);
    EXPECT_EQ(script().run_params.struct_size, sizeof(sornak_run_params));
    EXPECT_EQ(script().run_params.timestamps, SORNAK_TIMESTAMPS_AUTO);
}

// ---- warnings and normalisation ---------------------------------------------------------------

TEST_F(SessionRunTest, WarningsAndNormalisation) {
    // Static, so the lambdas can name it without a capture and compare the pointer itself.
    static const char * const three[] = {"alpha", "beta", "gamma"};
    // Builds a whole expected line. For pnc=ON the three arguments are "pnc=ON", "pnc control" and
    // "SORNAK_FEATURE_PNC".
    const auto warning = [](const char * request, const char * control, const char * feature) {
        return "2 sornak_run: caller requested " + std::string(request) +
               " but model 'sornak_test_scripted' (variant 'scripted-v1') does not support " + control +
               "; output will use the model's default behavior. Use sornak_model_supports(model, " + feature +
               ") to pre-check.";
    };
    const std::string vocab_warning =
        "2 sornak_run: model 'sornak_test_scripted' does not support vocabulary; ignoring 3 term(s). Use "
        "sornak_model_supports(model, SORNAK_FEATURE_VOCABULARY) to pre-check.";
    const std::string prompt_warning =
        "2 sornak_run: model 'sornak_test_scripted' has no context-prompt slot; ignoring prompt. Use "
        "sornak_model_supports(model, SORNAK_FEATURE_CONTEXT_PROMPT) to pre-check, or SORNAK_TASK_INSTRUCT on "
        "models with SORNAK_FEATURE_INSTRUCT.";
    struct Case {
        const char * what;
        // The complete feature set for the case, not bits added to an earlier one.
        uint16_t features;
        std::function<void(sornak_run_params &)> edit;
        Strings log;
        std::function<void(const sornak_run_params &)> check;  // on the copy the run hook got
    };
    // Switching a control OFF is a request as well, so it is reported like ON. The three warnings
    // come in the order pnc, itn, diarize.
    const std::vector<Case> cases = {
        {"pnc ON",
         0,
         [](auto & p) { p.pnc = SORNAK_TOGGLE_ON; },
         {warning("pnc=ON", "pnc control", "SORNAK_FEATURE_PNC")},
         [](auto & p) { EXPECT_EQ(p.pnc, SORNAK_TOGGLE_ON); }},
        {"pnc, itn and diarize OFF",
         0,
         [](auto & p) { p.pnc = p.itn = p.diarize = SORNAK_TOGGLE_OFF; },
         {warning("pnc=OFF", "pnc control", "SORNAK_FEATURE_PNC"),
          warning("itn=OFF", "itn control", "SORNAK_FEATURE_ITN"),
          warning("diarize=OFF", "diarization control", "SORNAK_FEATURE_DIARIZATION")},
         [](auto &) {}},
        {"controls the model has",
         SORNAK_FEATURE_PNC | SORNAK_FEATURE_ITN | SORNAK_FEATURE_DIARIZATION,
         [](auto & p) { p.pnc = p.itn = p.diarize = SORNAK_TOGGLE_ON; },
         {},
         [](auto &) {}},
        {"vocabulary without the feature",
         0,
         [](auto & p) {
             p.vocabulary = three;
             p.n_vocabulary = 3;
         },
         {vocab_warning},
         [](auto & p) {
             // Pointer and count are cleared together, so the architecture never sees a count
             // without an array.
             EXPECT_EQ(p.vocabulary, nullptr);
             EXPECT_EQ(p.n_vocabulary, 0);
         }},
        {"vocabulary with the feature",
         SORNAK_FEATURE_VOCABULARY,
         [](auto & p) {
             p.vocabulary = three;
             p.n_vocabulary = 3;
         },
         {},
         [](auto & p) {
             // The very same pointer arrives: the terms are not copied, so the caller's array has
             // to stay alive during the run.
             EXPECT_EQ(p.vocabulary, three);
             EXPECT_EQ(p.n_vocabulary, 3);
         }},
        {"prompt without a context slot",
         0,
         [](auto & p) { p.prompt = "meeting notes"; },
         {prompt_warning},
         [](auto & p) { EXPECT_EQ(p.prompt, nullptr); }},
        {"prompt with a context slot",
         SORNAK_FEATURE_CONTEXT_PROMPT,
         [](auto & p) { p.prompt = "meeting notes"; },
         {},
         [](auto & p) { EXPECT_STREQ(p.prompt, "meeting notes"); }},
        {"instruction kept without a context slot",
         SORNAK_FEATURE_INSTRUCT,
         [](auto & p) {
             // For this task the prompt is the instruction itself and not context, so the missing
             // context slot is no reason to drop it.
             p.task = SORNAK_TASK_INSTRUCT;
             p.prompt = "summarise";
         },
         {},
         [](auto & p) { EXPECT_STREQ(p.prompt, "summarise"); }},
        {"empty texts become null",
         SORNAK_FEATURE_CONTEXT_PROMPT | SORNAK_FEATURE_TRANSCRIPT_PREFIX,
         [](auto & p) {
             p.prompt = "";
             p.transcript_prefix = "";
         },
         {},
         [](auto & p) {
             // Both features are present, so these texts were not dropped as unsupported. An
             // architecture can thus test for null alone and need not handle empty strings
             // separately.
             EXPECT_EQ(p.prompt, nullptr);
             EXPECT_EQ(p.transcript_prefix, nullptr);
         }},
    };
    test::SessionPtr session = open_session();
    for (const auto & c : cases) {
        script() = ArchScript{};
        // Replaces the bits of the previous case, so no reset of the model is needed between
        // cases.
        model->features = c.features;
        sornak_run_params p;
        sornak_run_params_init(&p);
        c.edit(p);
        LogCapture log;
        EXPECT_EQ(sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SORNAK_STATUS_OK) << c.what;
        EXPECT_EQ(log.lines, c.log) << c.what;
        // The expectations inside check() do not name their case, so the trace does it for them.
        SCOPED_TRACE(c.what);
        c.check(script().run_params);
    }
}

// Text from the caller may not contain a control token of the model's own vocabulary, since such
// text is placed in the prompt.
TEST_F(SessionRunTest, ControlTokensInCallerText) {
    // The first term is harmless and the second has the piece behind another letter, so each term
    // must be searched, and not just from its start.
    static const char * const terms[] = {"ab", "a[CTL]"};
    // Gives the expected line with the parameter's name, the offending piece and its token id.
    const auto refusal = [](const char * name, const char * span, int id) {
        return "3 " + std::string(name) + " contains the control token \"" + span + "\" (id " + std::to_string(id) +
               "); control tokens are not accepted in prompting text";
    };
    struct Case {
        const char * what;
        // False leaves the model without a tokenizer, in which case there is no vocabulary to
        // search for.
        bool tokenizer;
        std::function<void(sornak_run_params &)> edit;
        sornak_status status;
        Strings log;
    };
    // A piece is found at the start, in the middle or at the end of a text. In "a < b" the lone
    // angle bracket forms no tag and passes.
    const std::vector<Case> cases = {
        {"vocabulary term",
         true,
         [](auto & p) {
             p.vocabulary = terms;
             p.n_vocabulary = 2;
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {refusal("vocabulary", "[CTL]", 4)}},
        // The vocabulary is checked first, then the prompt, then the prefix.
        {"prompt and prefix",
         true,
         [](auto & p) {
             // Both texts carry a control token, but the first one found ends the check, so a
             // single line naming the prompt is logged.
             p.prompt = "x <|en|>";
             p.transcript_prefix = "[CTL]";
         },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {refusal("prompt", "<|en|>", 3)}},
        {"prefix",
         true,
         [](auto & p) { p.transcript_prefix = "[CTL] b"; },
         SORNAK_STATUS_INVALID_ARGUMENT,
         {refusal("prefix", "[CTL]", 4)}},
        {"no tokenizer, nothing checked", false, [](auto & p) { p.transcript_prefix = "[CTL]"; }, SORNAK_STATUS_OK, {}},
        {"ordinary text", true, [](auto & p) { p.prompt = "a < b"; }, SORNAK_STATUS_OK, {}},
    };
    test::SessionPtr session = open_session();
    for (const auto & c : cases) {
        script() = ArchScript{};
        // Also clears the features, so they have to be set after this call.
        reset_model(model.get());
        if (c.tokenizer) give_tokenizer(model.get());
        // All three features are on; otherwise a text could be dropped or refused as unsupported
        // before the control-token check.
        model->features = SORNAK_FEATURE_VOCABULARY | SORNAK_FEATURE_CONTEXT_PROMPT | SORNAK_FEATURE_TRANSCRIPT_PREFIX;
        sornak_run_params p;
        sornak_run_params_init(&p);
        c.edit(p);
        LogCapture log;
        EXPECT_EQ(sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), c.status) << c.what;
        EXPECT_EQ(log.lines, c.log) << c.what;
    }
    reset_model(model.get());
}

// ---- dispatch, clean-up and containment -------------------------------------------------------

TEST_F(SessionRunTest, DispatchResetsPerRunStateAndFinishesEveryRun) {
    test::SessionPtr session = open_session();
    // Leaves a result behind for the next run to clear.
    ASSERT_EQ(sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OK);

    struct Case {
        const char * what;
        // Sets up the script; it runs after the reset, which would undo it.
        std::function<void()> arrange;
        sornak_status status;
        // Whether the text and words written by the hook can still be read afterwards. This is
        // separate from the status: a run that fails after filling its result keeps it.
        bool has_result;
        Strings log;
    };
    const std::vector<Case> cases = {
        {"failure without a result",
         [] {
             // Returns without filling anything, so the session must end up empty and not show the
             // earlier result.
             script().run = [](sornak_session *, const float *, int, const sornak_run_params *) {
                 return SORNAK_STATUS_GGUF_LOAD_ERROR;
             };
         },
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         false,
         {}},
        {"truncated output keeps its result",
         [] { script().run_status = SORNAK_STATUS_OUTPUT_TRUNCATED; },
         SORNAK_STATUS_OUTPUT_TRUNCATED,
         true,
         {}},
        {"out of memory",
         [] { script().run_throw = Throw::bad_alloc; },
         SORNAK_STATUS_OUT_OF_MEMORY,
         true,
         {"3 sornak_run: out of memory"}},
        {"exception",
         [] { script().run_throw = Throw::runtime; },
         SORNAK_STATUS_BACKEND_ERROR,
         true,
         {"3 sornak_run: caught backend exception: scripted failure"}},
        {"not an exception",
         [] { script().run_throw = Throw::other; },
         SORNAK_STATUS_BACKEND_ERROR,
         true,
         {"3 sornak_run: caught unknown backend exception"}},
    };
    for (const auto & c : cases) {
        script() = ArchScript{};
        c.arrange();
        // Per-run state left from before, and a graph the run leaves behind.
        session->aborted = session->truncated = session->repetition = 1;
        // Any non-zero value works; it must read as zero inside the hook.
        session->frontend_us = session->encode_us = session->decode_us = 99;
        // Taken before the hook is replaced and captured by value. Calling script().run from
        // inside the wrapper would call the wrapper itself without end. It is empty unless the
        // case supplied its own hook.
        const RunHook inner = script().run;
        script().run = [inner](sornak_session * s, const float * x, int n, const sornak_run_params * p) {
            // These checks sit inside the hook because that is the one moment after the reset and
            // before new results are written.
            EXPECT_EQ(s->has_result, 0);
            EXPECT_EQ(s->aborted + s->truncated + s->repetition, 0);
            EXPECT_EQ(s->frontend_us + s->encode_us + s->decode_us, 0);
            EXPECT_TRUE(s->text.empty() && s->words.empty());
            // A small ggml context with room for one tensor's bookkeeping and no tensor data. The
            // hook leaves it on purpose, since the engine has to release it after the run.
            s->run_ctx = ggml_init({ggml_tensor_overhead(), nullptr, true});
            if (inner) return inner(s, x, n, p);
            // Comes before the throw, so the exception cases have a result that must survive.
            test::fill_result(s, "new");
            test::throw_as(script().run_throw);
            return script().run_status;
        };
        LogCapture log;
        EXPECT_EQ(sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), c.status) << c.what;
        EXPECT_EQ(log.lines, c.log) << c.what;
        // Comparing the whole list fixes the order and the count: end_run appears exactly once,
        // even after an exception.
        EXPECT_EQ(script().calls, (Strings{"validate_run", "run", "end_run"})) << c.what;
        // Shows that the context left by the hook was let go on each path, including the throwing
        // ones.
        EXPECT_EQ(session->run_ctx, nullptr) << c.what;
        // The scripted result has two words; zero is expected where the hook returned before
        // writing one.
        EXPECT_EQ(sornak_n_words(session.get()), c.has_result ? 2 : 0) << c.what;
        EXPECT_STREQ(sornak_full_text(session.get()), c.has_result ? "new" : "") << c.what;
    }
}

}  // namespace
}  // namespace sornak
