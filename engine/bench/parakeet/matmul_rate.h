// ggml's own matrix products on a parakeet encoder's weights: every weight matrix of the encoder,
// in the type the engine computes with, times a matrix of encoder frames, as one graph on the CPU
// back end. Its rate is the practical limit of the encoder's arithmetic on this machine.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <memory>
#include <string>

namespace sornak::bench {

class EncoderMatmuls {
  public:
    enum class Layout {
        kPlain,     // as stored in the file, the engine's layout
        kRepacked,  // on the CPU's repacking buffer type wherever it takes a matrix
    };

    // Reads the encoder's matrices from the model file; F16 pointwise-convolution weights become
    // F32 as the engine's load makes them on a CPU. Null with a reason when the file has no
    // encoder matrices, or (repacked layout) the CPU offers no repacking buffer type.
    static std::unique_ptr<EncoderMatmuls> load(const std::string & path, ggml_backend_t cpu, Layout layout,
                                                std::string * error);
    ~EncoderMatmuls();
    EncoderMatmuls(const EncoderMatmuls &) = delete;
    EncoderMatmuls & operator=(const EncoderMatmuls &) = delete;

    // Operations of one pass (2 per multiply-add) over `frames` columns, the position projection
    // over `positions`.
    double operations(int64_t frames, int64_t positions) const;
    // Wall seconds of one pass on `threads` threads; negative when it cannot be computed.
    double pass_seconds(int64_t frames, int64_t positions, int threads);

    int matrices() const;
    int repacked() const;  // matrices on the repacking buffer type

  private:
    struct State;
    explicit EncoderMatmuls(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace sornak::bench
