// The public calls on a model handle.
#include "api/contain.h"
#include "model/loader.h"
#include "model/model.h"
#include "sornak.h"

extern "C" {

sornak_status sornak_model_load_file(const char * path, const sornak_model_load_params * params, sornak_model ** out) {
    const sornak_status st =
        sornak::contain_api("sornak_model_load_file", [&] { return sornak::load_model_file(path, params, out); });
    // An exception may have left a model behind.
    if (st != SORNAK_STATUS_OK && out && *out) {
        delete *out;
        *out = nullptr;
    }
    return st;
}

// Deleting a null pointer does nothing, so a null handle is accepted.
void sornak_model_free(sornak_model * model) { delete model; }

// The pointer refers to the model's own string and ends with the model at the latest.
const char * sornak_model_backend(const sornak_model * model) { return model ? model->backend_name.c_str() : ""; }

// A model whose descriptor lacks the ext_supported hook accepts no extension, so run_impl refuses
// a run that carries one.
bool sornak_model_accepts_ext_kind(const sornak_model * model, int kind, uint32_t tag) {
    if (!model || !model->descriptor || !model->descriptor->ext_supported) return false;
    return model->descriptor->ext_supported(model, kind, tag);
}

}  // extern "C"
