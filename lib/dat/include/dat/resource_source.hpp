#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dat/error.hpp"

namespace pak::dat {

// The lookup key of a resource: a namespace label and a file id.
struct ResourceKey {
    std::string_view namespace_label;
    std::uint32_t file_id = 0;
};

// Read-only lookup of a file's bytes by namespace label and file id.
class ResourceSource {
public:
    virtual ~ResourceSource() = default;
    // An owned copy of the file's bytes, or why there is none.
    virtual DatResult<std::vector<std::uint8_t>> get_file_by_key(const ResourceKey& key) const = 0;
};

}  // namespace pak::dat
