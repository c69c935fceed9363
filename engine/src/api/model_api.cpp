// The public calls on a model handle.
#include "model/model.h"
#include "sornak.h"

extern "C" {

void sornak_model_free(sornak_model * model) { delete model; }

const char * sornak_model_backend(const sornak_model * model) { return model ? model->backend_name.c_str() : ""; }

bool sornak_model_accepts_ext_kind(const sornak_model * model, int kind, uint32_t tag) {
    if (!model || !model->descriptor || !model->descriptor->ext_supported) return false;
    return model->descriptor->ext_supported(model, kind, tag);
}

}  // extern "C"
