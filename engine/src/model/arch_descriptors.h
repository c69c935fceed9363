// The descriptors of the built-in architectures, each in its family's namespace, and the loaders
// of the two legacy ggml file formats.
#pragma once

#include "model/arch_ops.h"
#include "sornak.h"

// clang-format off
namespace sornak::parakeet { extern const sornak_arch_ops arch_ops; }
namespace sornak::cohere { extern const sornak_arch_ops arch_ops; }
namespace sornak::canary { extern const sornak_arch_ops arch_ops; }
namespace sornak::qwen3_asr { extern const sornak_arch_ops arch_ops; }
namespace sornak::voxtral { extern const sornak_arch_ops arch_ops; }
namespace sornak::voxtral_realtime { extern const sornak_arch_ops arch_ops; }
namespace sornak::canary_qwen { extern const sornak_arch_ops arch_ops; }
namespace sornak::whisper { extern const sornak_arch_ops arch_ops; }
namespace sornak::moonshine { extern const sornak_arch_ops arch_ops; }
namespace sornak::moonshine_streaming { extern const sornak_arch_ops arch_ops; }
namespace sornak::sensevoice { extern const sornak_arch_ops arch_ops; }
namespace sornak::funasr_nano { extern const sornak_arch_ops arch_ops; }
namespace sornak::gigaam { extern const sornak_arch_ops arch_ops; }
namespace sornak::granite { extern const sornak_arch_ops arch_ops; }
namespace sornak::granite_nar { extern const sornak_arch_ops arch_ops; }
namespace sornak::medasr { extern const sornak_arch_ops arch_ops; }
namespace sornak::moss { extern const sornak_arch_ops arch_ops; }
namespace sornak::sortformer { extern const sornak_arch_ops arch_ops; }
namespace sornak::granite5_ctc { extern const sornak_arch_ops arch_ops; }
namespace sornak::ecapa_tdnn { extern const sornak_arch_ops arch_ops; }
namespace sornak::silero_vad { extern const sornak_arch_ops arch_ops; }
// clang-format on

namespace sornak::whisper {
// A legacy ggml whisper file. Null path, params or out: INVALID_ARGUMENT with out untouched;
// otherwise *out is null first and holds the model only on success.
sornak_status load_legacy_bin(const char * path, const sornak_model_load_params * params, sornak_model ** out);
}  // namespace sornak::whisper

namespace sornak::silero_vad {
// A legacy ggml silero VAD file ("lmgg", u32 10, "silero-16k"). Null path or out: INVALID_ARGUMENT with
// out untouched; null params: the defaults. Otherwise *out is null first and holds the model only on success.
sornak_status load_legacy_bin(const char * path, const sornak_model_load_params * params, sornak_model ** out);
}  // namespace sornak::silero_vad
