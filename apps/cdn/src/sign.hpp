#pragma once

#include <expected>
#include <string>

#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// Signs an existing bake: lists its manifest, boot pack and catalogs in the
// next release.json and signs it with the secret key, holding the bake's
// lock on the directory meanwhile. Prints one line naming the release.
CdnResult<bool> run_sign(const SignOptions& options);

}  // namespace pak::cdn
