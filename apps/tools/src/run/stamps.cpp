#include "run/stamps.hpp"

#include "common/hex.hpp"
#include "common/utc_stamp.hpp"

namespace pak::tools {
std::string hex_encode_16(const manifest::Digest16& digest) { return hex_encode(digest); }

std::string generation_stamp(const std::optional<std::int64_t>& source_date_epoch) {
    return utc_stamp(source_date_epoch.value_or(seconds_now()));
}

}  // namespace pak::tools
