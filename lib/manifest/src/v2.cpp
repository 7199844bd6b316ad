#include "manifest/v2.hpp"

#include <algorithm>

namespace pak::manifest {

BootPackV2 BootPackV2::from(BootPack boot_pack) {
    return BootPackV2{std::move(boot_pack.url), boot_pack.size, std::move(boot_pack.sha256)};
}

std::string namespace_slug(std::string_view label) {
    std::string slug(label);
    std::replace(slug.begin(), slug.end(), '/', '-');
    return slug;
}

}  // namespace pak::manifest
