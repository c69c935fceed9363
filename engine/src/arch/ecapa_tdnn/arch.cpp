// The ecapa_tdnn descriptor and its language-identification table; the load hook is in load.cpp,
// the run in run.cpp.
#include <memory>

#include "arch/ecapa_tdnn/model.h"
#include "model/arch_descriptors.h"

namespace sornak::ecapa_tdnn {

const sornak_langid_ops langid_ops = {
    .labels = langid_labels,
    .session_new = langid_session_new,
    .run = langid_run,
};

const sornak_arch_ops arch_ops = {
    .name = "ecapa_tdnn",
    .load = load,
    .langid_ops = &langid_ops,
};

const LabelTable * langid_labels(const sornak_model * base) {
    const auto * model = dynamic_cast<const Model *>(base);
    return model ? &model->labels : nullptr;
}

sornak_langid_session * langid_session_new() { return std::make_unique<Session>().release(); }

}  // namespace sornak::ecapa_tdnn
