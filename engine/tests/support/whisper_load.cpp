/*
 * Each function writes its model to a temporary directory, loads that file and returns the result
 * even when the load fails, so a test can examine the failure. A GGUF opens a load context and
 * calls the architecture's hook directly, while legacy bytes take the shared path loader.
 */
#include "support/whisper_load.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "model/load_context.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::test {

LoadedModel<whisper::WhisperModel> load_whisper(const WhisperFixture & f, const edits::KeyEdit & keys,
                                                const WhisperFixture::TensorEdit & tensors) {
    const TempDir dir;
    const std::string path = dir.file("whisper.gguf");
    {
        GgufWriter w;
        // Key edits run after the fixture has filled in its keys and tensors, so they can change
        // what it wrote.
        f.fill(w, tensors);
        if (keys) keys(w);
        w.write(path);
    }
    LoadContext ctx;
    EXPECT_EQ(ctx.open(path.c_str()), SORNAK_STATUS_OK);
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    params.backend_request = SORNAK_BACKEND_CPU;
    LoadedModel<whisper::WhisperModel> out;
    // Capture starts after the file is opened, so the log holds only what the load hook prints.
    LogCapture capture;
    sornak_model * model = nullptr;
    out.status = whisper::load(&ctx, &params, &model);
    out.model.reset(model);
    out.log = capture.lines;
    return out;
}

LoadedModel<whisper::WhisperModel> load_whisper_bin(const std::string & bytes) {
    const TempDir dir;
    const std::string path = dir.file("model.bin");
    {
        std::FILE * f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    return load_path<whisper::WhisperModel>(path);
}

}  // namespace sornak::test
