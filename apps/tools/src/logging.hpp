// The process's logger and its PAK_SLICE_LOG filter.
#pragma once

namespace pak::tools {

// The environment variable that holds the logging filter directives.
inline constexpr const char* LOG_ENV_VARIABLE = "PAK_SLICE_LOG";

// Makes a standard-error logger the default and applies the directives of
// PAK_SLICE_LOG; without them only errors are shown.
void init_logging();

}  // namespace pak::tools
