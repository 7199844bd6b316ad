/*
 * Sets the error level first and applies the environment's directives after it, since a later
 * set_level would overwrite the levels they choose.
 */
#include "logging.hpp"

#include <cstdlib>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace pak::tools {

void init_logging() {
    auto logger = spdlog::stderr_logger_st("pak-slice");
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::err);
    if (const char* directives = std::getenv(LOG_ENV_VARIABLE)) {
        spdlog::cfg::helpers::load_levels(directives);
    }
}

}  // namespace pak::tools
