// Time stamps (SOURCE_DATE_EPOCH and the clock) and the hex names of shards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"

namespace pak::tools {

// The 32 lower-case hexadecimal digits of a 16-byte digest: the name of a
// schema 2 shard.
std::string hex_encode_16(const manifest::Digest16& digest);

// The stamp of a run: the fixed instant when there is one, else the clock.
std::string generation_stamp(const std::optional<std::int64_t>& source_date_epoch);

}  // namespace pak::tools
