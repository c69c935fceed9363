// Builds the whisper model from a legacy ggml file: the record, tokenizer and language tables the
// file implies, the canonical tensors streamed from the file, and the file's own front-end tables.
#include "arch/whisper/legacy.h"

#include <ggml-backend.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <utility>

#include "arch/whisper/model.h"
#include "core/log.h"
#include "model/arch_descriptors.h"

namespace sornak::whisper {
namespace {

// Turns an old whisper .bin file into a ready WhisperModel. load_legacy_bin owns the model while
// load_into fills it: the parsed header yields the special token ids, and from these come the
// hyper-parameters, tokenizer and language lists. The tensors are then declared without data
// through the name maps, bound to the weight structure, given memory on the chosen back ends, and
// only then filled by reading the path again. LegacyTensorIndex carries the state from the
// declaring steps to the streaming step. The first step that fails ends the load with its status.
constexpr const char * kBin = "whisper-bin";
// 25 ms at 16 kHz. It sizes both the window (400 values) and the filter bank rows (400 / 2 + 1 =
// 201 bins).
constexpr int32_t kFftSize = 400;
constexpr int32_t kFirstLanguageToken = 50259;
constexpr int32_t kTimestampCount = 1501;  // 0.00 .. 30.00 s in 20 ms steps

// The position in this table is the token offset, so the order matters: "en" is 50259 and the last
// entry, "yue", has index 99 and id 50358. Inserting a code would shift the ids of those behind
// it.
constexpr const char * kLanguageCodes[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
// load_into clamps the file's language count to this, which keeps the loops over kLanguageCodes
// inside the array.
constexpr int32_t kMaxLanguages = static_cast<int32_t>(std::size(kLanguageCodes));

// Non-speech tokens of the two vocabularies.
const std::vector<int32_t> kSuppressMultilingual = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
    893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
    3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
    12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
    26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
// Like the multilingual list, this holds no control tokens; fill_hparams appends those.
const std::vector<int32_t> kSuppressEnglish = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,
    705,   796,   930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,
    2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,
    10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203,
    19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// The control-token layout both vocabularies share, relative to their own anchors.
struct SpecialIds {
    // -1 marks a token the vocabulary lacks: translate and transcribe in English-only files.
    int32_t end_of_text, start, translate, transcribe, timestamp_begin;
};

// English-only files use fixed ids. Multilingual files count the later tokens back from the end of
// the vocabulary, because the number of language tokens before them varies: with 51865 entries
// translate is 50358 and transcribe 50359, with 51866 each is one higher.
SpecialIds special_ids(const WhisperBin & file) {
    const int32_t n_vocab = file.hparams.n_vocab;
    if (!file.multilingual) return {50256, 50257, -1, -1, 50363};
    // The 1501 timestamps are the last ids: 51865 - 1501 = 50364 is "<|0.00|>" and 51864 is
    // "<|30.00|>".
    return {50257, 50258, n_vocab - 1507, n_vocab - 1506, n_vocab - 1501};
}

// Fields the header does not supply are set to constants here or keep the WhisperHparams defaults,
// such as "reflect" padding. load_into must check the widths first, since 4 * width is computed in
// int32.
void fill_hparams(const WhisperBin & file, const SpecialIds & ids, WhisperHparams * out) {
    const WhisperBinHparams & b = file.hparams;
    WhisperHparams hp;
    hp.encoder_n_layers = b.n_audio_layer;
    hp.encoder_d_model = b.n_audio_state;
    hp.encoder_n_heads = b.n_audio_head;
    hp.encoder_ffn_dim = 4 * b.n_audio_state;
    hp.encoder_num_mel_bins = b.n_mels;
    hp.encoder_max_source_positions = b.n_audio_ctx;
    hp.encoder_activation = "gelu";
    hp.decoder_n_layers = b.n_text_layer;
    hp.decoder_d_model = b.n_text_state;
    hp.decoder_n_heads = b.n_text_head;
    hp.decoder_ffn_dim = 4 * b.n_text_state;
    hp.decoder_max_target_positions = b.n_text_ctx;
    hp.decoder_vocab_size = b.n_vocab;
    hp.decoder_activation = "gelu";
    hp.decoder_tie_word_embeddings = true;
    hp.decoder_scale_embedding = false;
    hp.decoder_start_token_id = hp.sot_token_id = ids.start;
    // The tokens just below the first timestamp sit at fixed distances from it: 1 for
    // no-timestamps, 2 for no-speech, 3 for start-of-previous. fill_tokenizer uses the same
    // distances, so the two must change together.
    hp.no_timestamps_token_id = ids.timestamp_begin - 1;
    hp.transcribe_token_id = ids.transcribe;
    hp.translate_token_id = ids.translate;
    hp.prev_sot_token_id = ids.timestamp_begin - 3;
    hp.suppress_tokens = file.multilingual ? kSuppressMultilingual : kSuppressEnglish;
    if (file.multilingual) {
        const int32_t base = ids.translate;
        // With 51865 entries this appends 50258 and 50358 to 50362, ending at the no-speech token.
        // The no-timestamps token, 50363, stays out of the list.
        hp.suppress_tokens.insert(hp.suppress_tokens.end(), {50258, base, base + 1, base + 2, base + 3, base + 4});
    } else {
        // Written out because the English layout is fixed; 50361 is again the no-speech token, one
        // below no-timestamps.
        hp.suppress_tokens.insert(hp.suppress_tokens.end(), {50257, 50357, 50358, 50359, 50360, 50361});
    }
    hp.begin_suppress_tokens = {220, ids.end_of_text};
    hp.frontend_type = "mel";
    hp.frontend_num_mels = b.n_mels;
    hp.frontend_sample_rate = kSampleRate;
    hp.frontend_n_fft = kFftSize;
    hp.frontend_win_length = kFftSize;
    // 160 samples are 10 ms at 16 kHz, so a window of 480000 samples gives 3000 frames. The hop
    // and the two window sizes below have to agree.
    hp.frontend_hop_length = 160;
    hp.frontend_window = "hann_periodic";
    hp.frontend_normalize = "whisper_logmel";
    hp.frontend_f_max = 8000.0f;
    hp.frontend_chunk_length = 30;
    hp.frontend_n_samples = kDefaultWindowSamples;
    hp.frontend_nb_max_frames = kDefaultWindowFrames;
    hp.capability_lang_detect = file.multilingual;
    hp.capability_translate = file.multilingual;
    hp.capability_timestamps = true;
    *out = std::move(hp);
}

// Moves the vocabulary out of file, so file.vocab must not be read afterwards. The control tokens
// are added by text and id after set_raw_vocab has succeeded; if it fails, none are added.
sornak_status fill_tokenizer(WhisperBin & file, const SpecialIds & ids, int32_t n_languages, Tokenizer * vocab) {
    const int32_t special[4] = {-1, ids.end_of_text, ids.end_of_text, -1};
    const sornak_status st = vocab->set_raw_vocab(std::move(file.vocab), special);
    if (st != SORNAK_STATUS_OK) return st;
    vocab->add_special("<|endoftext|>", ids.end_of_text);
    vocab->add_special("<|startoftranscript|>", ids.start);
    vocab->add_special("<|startofprev|>", ids.timestamp_begin - 3);
    vocab->add_special("<|nospeech|>", ids.timestamp_begin - 2);
    vocab->add_special("<|notimestamps|>", ids.timestamp_begin - 1);
    if (file.multilingual) {
        vocab->add_special("<|translate|>", ids.translate);
        vocab->add_special("<|transcribe|>", ids.transcribe);
        // fill_languages gets the same n_languages, so each language it lists has its token text
        // registered here.
        for (int32_t i = 0; i < n_languages; ++i)
            vocab->add_special(std::string("<|") + kLanguageCodes[i] + "|>", kFirstLanguageToken + i);
    }
    char text[32];
    for (int32_t i = 0; i < kTimestampCount; ++i) {
        // i = 75 gives "<|1.50|>" and i = 1500 gives "<|30.00|>"; two decimals are enough to keep
        // the 20 ms steps distinct.
        std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
        vocab->add_special(text, ids.timestamp_begin + i);
    }
    return SORNAK_STATUS_OK;
}

void fill_languages(const WhisperBin & file, int32_t n_languages, WhisperModel & m) {
    // Has to come first: it turns language detection and translation on, and the English branch
    // turns them off again.
    set_capabilities(m);
    m.language_codes.clear();
    m.language_token_ids.clear();
    if (!file.multilingual) {
        m.caps.lang_detect = false;
        m.caps.translate = false;
        // English gets a code but no token id, so language_token_ids stays empty. In the
        // multilingual branch the two lists run in parallel, index by index.
        m.language_codes = {"en"};
    } else {
        for (int32_t i = 0; i < n_languages; ++i) {
            m.language_codes.emplace_back(kLanguageCodes[i]);
            m.language_token_ids.push_back(kFirstLanguageToken + i);
        }
    }
    m.set_languages(m.language_codes);
}

// pattern is the format string itself and must hold exactly one %d, as the block map entries do:
// layer 3 turns "enc.blocks.%d.attn.q.weight" into "enc.blocks.3.attn.q.weight". A result over 127
// characters would be cut.
std::string format_layer(const char * pattern, int layer) {
    char name[128];
    std::snprintf(name, sizeof name, pattern, layer);
    return name;
}

// Every name in the maps is required, and the first absent one ends the load. Stream slots are
// recorded in the order of these loops, not in that of the file.
sornak_status create_weight_tensors(LegacyTensorIndex & index, const WhisperBinHparams & hp) {
    for (const LegacyNameEntry & e : LegacyNameMap::fixed())
        if (const sornak_status st = make_legacy_tensor(index, e); st != SORNAK_STATUS_OK) return st;
    for (int i = 0; i < hp.n_audio_layer; ++i)
        for (const LegacyNameEntry & e : LegacyNameMap::encoder_block())
            if (const sornak_status st = make_legacy_block_tensor(index, e, i); st != SORNAK_STATUS_OK) return st;
    for (int i = 0; i < hp.n_text_layer; ++i)
        for (const LegacyNameEntry & e : LegacyNameMap::decoder_block())
            if (const sornak_status st = make_legacy_block_tensor(index, e, i); st != SORNAK_STATUS_OK) return st;
    return SORNAK_STATUS_OK;
}

// A tensor the map does not know would be silently dropped, so the file is refused instead.
sornak_status refuse_unused(const WhisperBin & file, const LegacyTensorIndex & index) {
    // Comparing counts is enough: load_into has refused duplicate names, and each used name came
    // from file.tensors, so equal sizes mean that every tensor was consumed. Otherwise the loop
    // names all the leftovers, not just the first.
    if (index.used.size() >= file.tensors.size()) return SORNAK_STATUS_OK;
    for (const WhisperBinTensor & t : file.tensors)
        if (!index.used.count(t.name))
            log_message(kLogInfo, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kBin,
                        t.name.c_str());
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

// The tensor must already have memory on a back end. The sizes have to match exactly: 80 mel bands
// need 80 * 201 * 4 = 64320 bytes.
sornak_status upload_table(ggml_tensor * t, const std::vector<float> & values, const char * what) {
    const size_t have = values.size() * sizeof(float);
    if (have != ggml_nbytes(t)) {
        log_message(kLogError, "%s: %s size mismatch (have %zu bytes, expected %zu)", kBin, what, have, ggml_nbytes(t));
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(t, values.data(), 0, have);
    return SORNAK_STATUS_OK;
}

sornak_status load_into(const char * path, const sornak_model_load_params & params, WhisperModel & m) {
    // Has to outlive index, whose by_name entries point into file.tensors.
    WhisperBin file;
    sornak_status st = read_whisper_bin(path, &file);
    if (st != SORNAK_STATUS_OK) return st;
    const WhisperBinHparams & hp = file.hparams;
    const SpecialIds ids = special_ids(file);
    const int32_t n_languages = file.multilingual ? std::min(file.n_languages, kMaxLanguages) : 0;

    m.variant = legacy_size_name(hp, file.multilingual);
    m.backend_name.clear();
    // The feed-forward width is derived as four times the model width, which must stay an int32.
    for (const int32_t width : {hp.n_audio_state, hp.n_text_state}) {
        // Dividing the limit avoids overflowing in the test itself: 536870911 is the largest width
        // to pass, and four times that, 2147483644, still fits.
        if (width > INT32_MAX / 4) {
            log_message(kLogError, "%s: model width %d is too large (feed-forward of 4 x width)", kBin, width);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    fill_hparams(file, ids, &m.hparams);
    if ((st = fill_tokenizer(file, ids, n_languages, &m.vocab)) != SORNAK_STATUS_OK) return st;
    fill_languages(file, n_languages, m);

    // Room for 24 tensors per decoder block, 15 per encoder block, and 111 more for the 11 fixed
    // ones, the two front-end tables and some slack. The factors equal the lengths of the block
    // maps, so an entry added there needs its factor raised. With 4 + 4 layers this is 96 + 60 +
    // 111 = 267 places for 169 tensors.
    const size_t n_tensors =
        24 * static_cast<size_t>(hp.n_text_layer) + 15 * static_cast<size_t>(hp.n_audio_layer) + 111;
    // The final true is no_alloc: the context holds only descriptors, and the data gets its memory
    // from m.storage.
    m.weight_ctx = ggml_init({ggml_tensor_overhead() * n_tensors, nullptr, true});
    if (!m.weight_ctx) return SORNAK_STATUS_OUT_OF_MEMORY;

    LegacyTensorIndex index;
    index.ctx = m.weight_ctx;
    for (const WhisperBinTensor & t : file.tensors) {
        if (!index.by_name.emplace(t.name, &t).second) {
            log_message(kLogError, "%s: duplicate tensor \"%s\" in .bin", kBin, t.name.c_str());
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // Both tables are created before the allocation so that they get memory along with the
    // weights. They have no stream slot; upload_table fills them at the end.
    ggml_tensor * bank = ggml_new_tensor_2d(m.weight_ctx, GGML_TYPE_F32, kFftSize / 2 + 1, hp.n_mels);
    ggml_tensor * window = ggml_new_tensor_1d(m.weight_ctx, GGML_TYPE_F32, kFftSize);
    if (!bank || !window) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    ggml_set_name(bank, "frontend.mel_filterbank");
    ggml_set_name(window, "frontend.window");
    if ((st = create_weight_tensors(index, hp)) != SORNAK_STATUS_OK) return st;
    if ((st = refuse_unused(file, index)) != SORNAK_STATUS_OK) return st;
    if ((st = bind_weights(m.weight_ctx, m.hparams, &m.weights)) != SORNAK_STATUS_OK) return st;

    if ((st = select_backends(params.backend_request, params.device, "whisper", &m.backends)) != SORNAK_STATUS_OK)
        return st;
    m.primary_backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.backends.primary);
    // Allocation sits between declaring and streaming: it covers the tensors present in
    // weight_ctx, and streaming writes into the memory it provides.
    if ((st = m.storage.allocate(m.weight_ctx, &m.backends, kBin)) != SORNAK_STATUS_OK) return st;
    if ((st = stream_whisper_bin_tensors(path, index.slots, "whisper")) != SORNAK_STATUS_OK) return st;

    std::vector<float> hann = hann_window_periodic(kFftSize);
    if ((st = upload_table(bank, file.mel_filters, "mel filterbank")) != SORNAK_STATUS_OK) return st;
    if ((st = upload_table(window, hann, "hann window")) != SORNAK_STATUS_OK) return st;
    // Moves both tables away, so this has to stay behind the two uploads.
    return make_mel_frontend(m.hparams, std::move(file.mel_filters), std::move(hann), &m.frontend);
}

}  // namespace

// Only the two convolution biases are flattened; the other tensors keep the shape the file
// records.
const std::vector<LegacyNameEntry> & LegacyNameMap::fixed() {
    static const std::vector<LegacyNameEntry> entries = {
        {"encoder.positional_embedding", "enc.pos_emb.weight", false},
        {"encoder.conv1.weight", "enc.conv.0.weight", false},
        {"encoder.conv1.bias", "enc.conv.0.bias", true},
        {"encoder.conv2.weight", "enc.conv.1.weight", false},
        {"encoder.conv2.bias", "enc.conv.1.bias", true},
        {"encoder.ln_post.weight", "enc.final_norm.weight", false},
        {"encoder.ln_post.bias", "enc.final_norm.bias", false},
        {"decoder.positional_embedding", "dec.pos_emb.weight", false},
        {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
        {"decoder.ln.weight", "dec.final_norm.weight", false},
        {"decoder.ln.bias", "dec.final_norm.bias", false},
    };
    return entries;
}

// The key projection has no bias, which makes 15 entries, the factor load_into applies to
// n_audio_layer.
const std::vector<LegacyNameEntry> & LegacyNameMap::encoder_block() {
    static const std::vector<LegacyNameEntry> entries = {
        {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight", false},
        {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias", false},
        {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight", false},
        {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias", false},
        {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight", false},
        {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight", false},
        {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias", false},
        {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight", false},
        {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias", false},
        {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight", false},
        {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias", false},
        {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight", false},
        {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias", false},
        {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight", false},
        {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias", false},
    };
    return entries;
}

// Self-attention and cross-attention bring 9 entries each, norms included, and the feed-forward
// part 6, which gives the 24 that load_into applies to n_text_layer.
const std::vector<LegacyNameEntry> & LegacyNameMap::decoder_block() {
    static const std::vector<LegacyNameEntry> entries = {
        {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight", false},
        {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias", false},
        {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight", false},
        {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias", false},
        {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight", false},
        {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight", false},
        {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias", false},
        {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight", false},
        {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias", false},
        {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight", false},
        {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias", false},
        {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight", false},
        {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias", false},
        {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight", false},
        {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight", false},
        {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias", false},
        {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight", false},
        {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias", false},
        {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight", false},
        {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias", false},
        {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight", false},
        {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias", false},
        {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight", false},
        {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias", false},
    };
    return entries;
}

// Type and shape come from the file's record, not from the hyper-parameters. No tensor data is
// read here; the slot notes where the bytes lie and which tensor they belong to.
sornak_status make_legacy_tensor(LegacyTensorIndex & index, const LegacyNameEntry & entry) {
    const auto found = index.by_name.find(entry.legacy);
    if (found == index.by_name.end()) {
        log_message(kLogError,
                    "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model", kBin,
                    entry.legacy, entry.canonical);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const WhisperBinTensor & t = *found->second;
    int64_t ne[4] = {t.ne[0], t.ne[1], t.ne[2], t.ne[3]};
    int n_dims = t.n_dims;
    if (entry.flatten) {
        // A bias recorded as 1 x 512 becomes a vector of 512. The byte count is unchanged, so the
        // slot can use t.nbytes as it is.
        ne[0] = t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3];  // the reader bounded the element count
        n_dims = 1;
    }
    ggml_tensor * tensor = ggml_new_tensor(index.ctx, static_cast<ggml_type>(t.type), n_dims, ne);
    if (!tensor) {
        log_message(kLogError, "%s: ggml_new_tensor failed for \"%s\"", kBin, entry.legacy);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_set_name(tensor, entry.canonical);
    index.slots.push_back({tensor, t.offset, t.nbytes});
    index.used[t.name] = true;
    return SORNAK_STATUS_OK;
}

// The entry points into local strings, which works because make_legacy_tensor uses them only
// during the call and ggml_set_name copies the name. The flatten flag of a block entry is not
// consulted.
sornak_status make_legacy_block_tensor(LegacyTensorIndex & index, const LegacyNameEntry & entry, int layer) {
    const std::string legacy = format_layer(entry.legacy, layer);
    const std::string canonical = format_layer(entry.canonical, layer);
    return make_legacy_tensor(index, {legacy.c_str(), canonical.c_str(), false});
}

// Dividing by n, not n - 1, makes the window periodic: for n = 400 it is 0 at i = 0, 0.5 at 100
// and 1 at 200, and the next zero, at 400, is not stored. Zero or a negative n gives an empty
// vector.
std::vector<float> hann_window_periodic(int n) {
    std::vector<float> w(n > 0 ? static_cast<size_t>(n) : 0);
    for (int i = 0; i < n; ++i) w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / n)));
    return w;
}

// The encoder depth picks the name and an unlisted depth gives plain "whisper"; 6 layers in an
// English-only file give "whisper-base.en".
std::string legacy_size_name(const WhisperBinHparams & hp, bool multilingual) {
    std::string name;
    switch (hp.n_audio_layer) {
        case 4:
            name = "whisper-tiny";
            break;
        case 6:
            name = "whisper-base";
            break;
        case 12:
            name = "whisper-small";
            break;
        case 24:
            name = "whisper-medium";
            break;
        case 32:
            // The decoder depth is tested before the mel count, so a file with 4 decoder layers is
            // named turbo even when it has 128 mel bands.
            name = hp.n_text_layer == 4 ? "whisper-large-v3-turbo"
                   : hp.n_mels == 128   ? "whisper-large-v3"
                                        : "whisper-large";
            break;
        default:
            name = "whisper";
    }
    return multilingual ? name : name + ".en";
}

// *out stays null unless the whole load succeeds, and then the caller owns the model. On failure
// the unique_ptr destroys whatever load_into had filled in.
sornak_status load_legacy_bin(const char * path, const sornak_model_load_params * params, sornak_model ** out) {
    if (!path || !params || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t start_us = ggml_time_us();
    auto model = std::make_unique<WhisperModel>();
    const sornak_status st = load_into(path, *params, *model);
    if (st != SORNAK_STATUS_OK) return st;
    model->load_us = ggml_time_us() - start_us;
    *out = model.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::whisper
