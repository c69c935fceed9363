// Reading legacy ggml whisper files: the description of a sound file, the payloads streamed into
// tensors, and one refusal per broken field with its status and message.
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/whisper/whisper_bin.h"
#include "support/backend.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/whisper_bin_writer.h"

namespace sornak {
namespace {

using test::LegacyWhisperBin;

// Builds legacy files from LegacyWhisperBin, a model of the format whose fields a test can change,
// and checks what read_whisper_bin reports about them. read_file serialises the model, can cut
// bytes off its end, and returns status, description and log in a Read. Reading yields offsets and
// sizes only for the tensors; stream_whisper_bin_tensors later uses them to copy payloads into
// allocated ggml tensors, and the first test follows both steps. The broken cases change one thing
// each and expect a status and a single message.
struct Read {
    sornak_status status = SORNAK_STATUS_OK;
    WhisperBin bin;
    std::vector<std::string> log;
};

Read read_file(const LegacyWhisperBin & file, size_t cut = 0) {
    const test::TempDir dir;
    const std::string path = dir.file("model.bin");
    std::string bytes = file.bytes();
    // The cut must not exceed the file's size, since the unsigned subtraction would wrap to a huge
    // length.
    bytes.resize(bytes.size() - cut);
    { std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size())); }
    // The temporary stream above is already destroyed, so the bytes are flushed and the file
    // closed before it is read.
    Read out;
    test::LogCapture capture;
    out.status = read_whisper_bin(path.c_str(), &out.bin);
    out.log = capture.lines;
    return out;
}

TEST(WhisperBin, SoundFileIsDescribedAndItsPayloadsStreamed) {
    const test::TempDir dir;
    const std::string path = dir.file("model.bin");
    LegacyWhisperBin file;
    file.write(path);
    WhisperBin bin;
    ASSERT_EQ(read_whisper_bin(path.c_str(), &bin), SORNAK_STATUS_OK);
    EXPECT_EQ(bin.path, path);
    EXPECT_EQ(bin.hparams.n_vocab, 51864);
    EXPECT_EQ(bin.hparams.n_text_ctx, 448);
    EXPECT_EQ(bin.hparams.ftype, 1);
    EXPECT_EQ(bin.mel_rows, 80);
    EXPECT_EQ(bin.mel_cols, 201);
    ASSERT_EQ(bin.mel_filters.size(), 80u * 201u);
    // Index 201 is the first value of the second mel row, 201 × 0.25 = 50.25, which a float holds
    // exactly. A reader that lost or added a column would find a neighbour's value here.
    EXPECT_EQ(bin.mel_filters[201], 201 * 0.25f);
    // The file lists three tokens although n_vocab is 51864, so a shorter list is accepted, and an
    // empty token keeps its place.
    EXPECT_EQ(bin.vocab, (std::vector<std::string>{"!", "hello", ""}));
    ASSERT_EQ(bin.tensors.size(), 2u);
    const WhisperBinTensor & emb = bin.tensors[1];
    EXPECT_EQ(emb.name, "decoder.token_embedding.weight");
    EXPECT_EQ(emb.type, 1);
    EXPECT_EQ(emb.n_dims, 2);
    // Unused dimensions are filled with 1. The payload is then 2 × 3 half floats of 2 bytes, the
    // 12 bytes expected below.
    EXPECT_EQ(emb.ne, (std::array<int64_t, 4>{2, 3, 1, 1}));
    EXPECT_EQ(emb.nbytes, 12u);
    EXPECT_EQ(emb.offset, file.bytes().size() - 12);  // the file ends with its payload

    // With no_alloc set, the context has room for tensor descriptions only; the data memory comes
    // from the backend buffer allocated below.
    ggml_init_params params{4 * ggml_tensor_overhead(), nullptr, true};
    const ggml_context_ptr ctx(ggml_init(params));
    ggml_tensor * bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_tensor * table = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 2, 3);
    ggml_set_name(table, "table");
    // The buffer holds the tensors' data, so it has to stay alive until the last read. Declared
    // after the context, it is freed before it.
    const ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), test::cpu_backend()));
    // Each slot names a destination, a file offset and a byte count. The last argument becomes the
    // prefix of log messages, as the refusals below show.
    ASSERT_EQ(stream_whisper_bin_tensors(
                  path.c_str(), {{bias, bin.tensors[0].offset, bin.tensors[0].nbytes}, {table, emb.offset, emb.nbytes}},
                  "whisper-bin"),
              SORNAK_STATUS_OK);
    std::string got(12, '\0');
    ggml_backend_tensor_get(table, got.data(), 0, 12);
    EXPECT_EQ(got, std::string(12, '\2'));
    // This reads the first 12 of the bias tensor's 16 bytes, as many as the string holds. The two
    // payloads have different fill bytes, so swapped offsets would show.
    ggml_backend_tensor_get(bias, got.data(), 0, 12);
    EXPECT_EQ(got, std::string(12, '\1'));

    test::LogCapture capture;
    // The table is 2 × 3 half floats, 12 bytes. A slot claiming 16 has to be refused by size,
    // before the copy could run over the tensor's end.
    EXPECT_EQ(stream_whisper_bin_tensors(path.c_str(), {{table, emb.offset, 16}}, "whisper"),
              SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(capture.contains("whisper: tensor \"table\" byte-size mismatch (.bin says 16, ggml expects 12)"));
    EXPECT_EQ(stream_whisper_bin_tensors(path.c_str(), {{nullptr, 0, 0}}, "whisper"), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(capture.contains("whisper: stream slot has null dst tensor"));
}

TEST(WhisperBin, VocabularySizeGivesVariantAndLanguages) {
    // One id more than 51865 means one language more, 100 instead of 99. The file with 51864 is
    // not multilingual but still reports 99.
    const struct {
        int32_t n_vocab;
        bool multilingual;
        int32_t languages;
    } cases[] = {{51864, false, 99}, {51865, true, 99}, {51866, true, 100}};
    for (const auto & c : cases) {
        LegacyWhisperBin file;
        file.hparams[0] = c.n_vocab;
        const Read r = read_file(file);
        ASSERT_EQ(r.status, SORNAK_STATUS_OK) << c.n_vocab;
        EXPECT_EQ(r.bin.multilingual, c.multilingual) << c.n_vocab;
        EXPECT_EQ(r.bin.n_languages, c.languages) << c.n_vocab;
    }
}

TEST(WhisperBin, MissingAndNullPaths) {
    WhisperBin bin;
    EXPECT_EQ(read_whisper_bin(nullptr, &bin), SORNAK_STATUS_INVALID_ARGUMENT);
    const test::TempDir dir;
    // The directory is newly made, so the name cannot exist in it. A missing file has its own
    // status, apart from the one for a null path.
    EXPECT_EQ(read_whisper_bin(dir.file("absent.bin").c_str(), &bin), SORNAK_STATUS_FILE_NOT_FOUND);
}

// The edit changes the model before it is serialised and the cut shortens the finished bytes, so a
// case can break a field, the file's length or both.
struct BrokenBin {
    const char * name;
    std::function<void(LegacyWhisperBin &)> edit;
    size_t cut;  // bytes dropped from the end
    sornak_status status;
    const char * message;
};

TEST(WhisperBin, BrokenFilesAreRefusedWithTheirReason) {
    // The indices are positions in the header: 0 vocabulary size, 3 heads, 9 mel bands, 10 ftype.
    // The inner lambda copies i and v because it is called after hp has returned.
    const auto hp = [](size_t i, int32_t v) { return [=](LegacyWhisperBin & f) { f.hparams[i] = v; }; };
    // Replaces the tensor list by one tensor with an empty payload, so the refusal has to come
    // from its header fields or from the file's length.
    const auto tensor = [](std::vector<int32_t> dims, int32_t type = 0) {
        return [=](LegacyWhisperBin & f) { f.tensors = {{"t", type, dims, ""}}; };
    };
    // k5 goes with files whose hyperparameters fit no known geometry, k4 with the cases where the
    // file's structure is wrong.
    constexpr sornak_status k4 = SORNAK_STATUS_GGUF_LOAD_ERROR, k5 = SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE;
    const int32_t big = std::numeric_limits<int32_t>::max();
    // A few limits in numbers: 33 elements do not fill whole q4_0 blocks of 32, and {big, 4} in
    // 4-byte floats asks for about 34 GB from a tiny file. The payload case cuts a single byte,
    // which leaves the last tensor one byte short.
    const BrokenBin cases[] = {
        {"bad magic", [](LegacyWhisperBin & f) { f.magic = 0x46554747; }, 0, k4,
         "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c for legacy whisper.cpp .bin)"},
        {"vocabulary size", hp(0, 51867), 0, k5,
         "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=4 n_text_layer=4 n_mels=80 "
         "n_vocab=51867) — refusing to load as Whisper"},
        {"mel bands", hp(9, 64), 0, k5, "whisper-bin: hparams do not match a known Whisper geometry"},
        {"heads", hp(3, 5), 0, k5, "whisper-bin: hparams do not match a known Whisper geometry"},
        {"negative ftype", hp(10, -1), 0, k5, "whisper-bin: hparams do not match a known Whisper geometry"},
        {"mel rows", [](LegacyWhisperBin & f) { f.mel_rows = 128; }, 0, k4,
         "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
        {"mel columns", [](LegacyWhisperBin & f) { f.mel_cols = 257; }, 0, k4,
         "whisper-bin: mel filter n_fft=257 is not 201"},
        {"vocabulary count", [](LegacyWhisperBin & f) { f.vocab_count = 51864 + 65; }, 0, k4,
         "whisper-bin: implausible vocab count 51929 (hparams n_vocab=51864)"},
        {"token length", [](LegacyWhisperBin & f) { f.vocab[1] = std::string(1025, 'x'); }, 0, k4,
         "whisper-bin: vocab token 1 claims absurd length 1025"},
        {"no tensors", [](LegacyWhisperBin & f) { f.tensors.clear(); }, 0, k4, "whisper-bin: file declares no tensors"},
        {"cut header",
         [](LegacyWhisperBin & f) {
             // The cut removes the 4 payload bytes, the 1-byte name, the 4-byte dimension and 2
             // bytes of the three leading integers. That leaves 10 of 12 bytes, a partial header,
             // which has to be told apart from a clean end of file after the second tensor.
             f.tensors.push_back({"x", 0, {1}, "1234"});
         },
         4 + 1 + 4 + 2, k4, "whisper-bin: truncated tensor header (after 2 tensors)"},
        {"dims", tensor({1, 1, 1, 1, 1}), 0, k4, "whisper-bin: tensor n_dims=5 out of range"},
        {"name length", [](LegacyWhisperBin & f) { f.tensors[0].name = std::string(257, 'n'); }, 0, k4,
         "whisper-bin: tensor name_len=257 out of range"},
        {"type", tensor({4}, 4), 0, k4, "whisper-bin: unknown ttype 4"},
        {"zero dimension", tensor({4, 0}), 0, k4, "whisper-bin: tensor dim ne[1]=0 non-positive"},
        {"partial block", tensor({33}, 2), 0, k4,
         "whisper-bin: tensor \"t\" has 0 nbytes (type=q4_0, ne=[33,1,1,1] not a multiple of block size)"},
        // Four dimensions of 2^31 - 1 overflow any 64-bit count.
        {"element count overflow", tensor({big, big, big, big}), 0, k4,
         "whisper-bin: tensor \"t\" element count overflows (ne=[2147483647,2147483647,2147483647,2147483647])"},
        {"payload past the end", [](LegacyWhisperBin &) {}, 1, k4,
         "whisper-bin: tensor \"decoder.token_embedding.weight\" payload runs past end of file (offset="},
        // A payload larger than the whole file, which a relative seek would pass silently.
        {"huge payload", tensor({big, 4}), 0, k4, "whisper-bin: tensor \"t\" payload runs past end of file"},
    };
    for (const BrokenBin & c : cases) {
        SCOPED_TRACE(c.name);
        LegacyWhisperBin file;
        c.edit(file);
        const Read r = read_file(file, c.cut);
        EXPECT_EQ(r.status, c.status);
        ASSERT_EQ(r.log.size(), 1u);
        // A substring is enough, so a case may give only the start of a long message, such as the
        // one that goes on with offsets.
        EXPECT_NE(r.log[0].find(c.message), std::string::npos) << r.log[0];
        // rfind from position 0 tests the beginning of the string: the captured line has to start
        // with "3 ".
        EXPECT_EQ(r.log[0].rfind("3 ", 0), 0u);
    }
}

TEST(WhisperBin, TensorSizesFollowTheBlockRule) {
    // Six floats of 4 bytes make 24. A result of 0 is how this function reports a size it cannot
    // give, as the later lines expect.
    EXPECT_EQ(legacy_tensor_nbytes(0, {3, 2, 1, 1}), 24u);
    EXPECT_EQ(legacy_tensor_nbytes(1, {3, 2, 0, 1}), 12u);  // a dimension below 2 counts as 1
    // 128 elements are 4 blocks of 32. A q4_0 block takes 18 bytes, 16 for the 4-bit values and 2
    // for the scale, so 72 in total.
    EXPECT_EQ(legacy_tensor_nbytes(2, {64, 2, 1, 1}), 4u * 18u);
    EXPECT_EQ(legacy_tensor_nbytes(2, {33, 1, 1, 1}), 0u);
    EXPECT_EQ(legacy_tensor_nbytes(-1, {1, 1, 1, 1}), 0u);
    const int64_t big = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(legacy_tensor_nbytes(0, {big, big, big, big}), 0u);  // the count overflows
    // About 1.38e19 elements still fit an unsigned 64-bit count, but not once multiplied by 4
    // bytes each.
    EXPECT_EQ(legacy_tensor_nbytes(0, {big, big, 3, 1}), 0u);      // the byte size overflows
}

}  // namespace
}  // namespace sornak
