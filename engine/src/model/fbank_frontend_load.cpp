#include "model/fbank_frontend_load.h"

#include <string>
#include <utility>

#include "core/log.h"

namespace sornak {

sornak_status build_fbank_frontend(FbankConfig config, const char * name, std::optional<FbankFrontend> * out) {
    if (const std::string problem = fbank_config_problem(config); !problem.empty())
        return log_load_error(name, "%s", problem.c_str());
    out->emplace(std::move(config));
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
