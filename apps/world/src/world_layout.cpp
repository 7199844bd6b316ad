/*
 * Decides what a world contains. The constructor turns the scale into id ranges for portal and
 * local files, a number of core files and a square of landblocks around the boot landblock. The
 * other methods answer from these and from the seed, keeping no random state of their own, so
 * separate writers agree on which files exist, which are damaged and what a landblock holds.
 */
#include "world_layout.hpp"

#include <algorithm>
#include <cmath>

namespace pak::world {
namespace {

// top_byte becomes the top eight bits of the range's first id. The minimum must stay above zero,
// because pick_placed takes a remainder by the range's count.
struct PortalPlan {
    PortalKind kind;
    std::uint32_t top_byte;
    std::uint32_t count_at_full_scale;
    std::uint32_t minimum;
};

// About 80,000 files at scale 1.0, in the proportions of a retail portal.
constexpr PortalPlan PORTAL_PLANS[] = {
    {PortalKind::GfxObj, 0x01, 24000, 40},        {PortalKind::Setup, 0x02, 8000, 16},
    {PortalKind::Animation, 0x03, 5000, 4},       {PortalKind::Palette, 0x04, 2000, 8},
    {PortalKind::SurfaceTexture, 0x05, 8000, 24}, {PortalKind::Texture, 0x06, 14000, 24},
    {PortalKind::Surface, 0x08, 10000, 32},       {PortalKind::Wave, 0x0A, 3000, 2},
    {PortalKind::Environment, 0x0D, 1000, 2},     {PortalKind::Misc, 0x0F, 600, 1},
    {PortalKind::Misc, 0x10, 1200, 1},            {PortalKind::Misc, 0x12, 300, 1},
    {PortalKind::Misc, 0x13, 50, 1},              {PortalKind::Misc, 0x20, 400, 1},
    {PortalKind::Misc, 0x22, 60, 1},              {PortalKind::Misc, 0x25, 400, 1},
    {PortalKind::Misc, 0x27, 300, 1},             {PortalKind::Misc, 0x30, 100, 1},
    {PortalKind::Misc, 0x32, 1200, 1},            {PortalKind::Misc, 0x33, 700, 1},
    {PortalKind::Misc, 0x34, 60, 1},              {PortalKind::Misc, 0x39, 20, 1},
};

// The game's tables: a fixed handful, whatever the scale.
constexpr std::uint32_t TABLE_COUNT = 32;

// The minimum takes over at small scales: at 0.001 the 300 layouts round to 0 and are raised to 2.
struct LocalPlan {
    LocalKind kind;
    std::uint32_t first_id;
    std::uint32_t count_at_full_scale;
    std::uint32_t minimum;
};

// About 5,000 files at scale 1.0.
constexpr LocalPlan LOCAL_PLANS[] = {
    {LocalKind::Texture, 0x06000000, 3300, 6},
    {LocalKind::StringTable, 0x23000000, 1500, 4},
    {LocalKind::Layout, 0x21000000, 300, 2},
    {LocalKind::Font, 0x40000000, 60, 1},
};

constexpr std::uint32_t CORE_FILES_AT_FULL_SCALE = 3000;

// Applied to each drawn reference, whereas DAMAGED_FILE_SHARE decides a lasting trait of a file
// id.
constexpr double MISSING_REFERENCE_SHARE = 0.02;
// Models of one kind that the landblocks of one region place; a region is a
// square of 4 x 4 landblocks.
constexpr std::uint32_t REGION_PALETTE = 24;
constexpr std::uint32_t REGION_SHIFT = 2;
constexpr double DAMAGED_FILE_SHARE = 0.02;
// Landblocks outside the boot neighbourhood with an info record, and of
// those the dungeons (many interior cells, no buildings needed).
constexpr double LANDBLOCK_INFO_SHARE = 0.35;
constexpr double DUNGEON_SHARE = 0.025;

// A landblock number holds x in bits 8 to 15 and y in bits 0 to 7: 0xA9B4 is x 0xA9 and y 0xB4.
std::uint32_t landblock_x(std::uint32_t landblock) { return (landblock >> 8) & 0xFF; }
std::uint32_t landblock_y(std::uint32_t landblock) { return landblock & 0xFF; }

// Centres a stretch of side landblocks and slides it back inside 0 to 255 where it would stick
// out. With a side of 26, centre 250 gives 237, moved to 230; centre 3 gives -10, moved to 0,
// which is why the sum is signed. side must not exceed 256.
std::uint32_t clamp_start(std::uint32_t centre, std::uint32_t side) {
    const std::int64_t start = static_cast<std::int64_t>(centre) - side / 2;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(start, 0, 256 - side));
}

}  // namespace

std::uint32_t LandblockPlan::cell_count() const {
    std::uint32_t total = dungeon_cells;
    for (const auto cells : building_cells) total += cells;
    return total;
}

WorldLayout::WorldLayout(std::uint64_t seed, double scale) : seed_(seed), scale_(scale) {
    for (const auto& plan : PORTAL_PLANS) {
        portal_ranges_.push_back({plan.kind, plan.top_byte << 24, scaled(plan.count_at_full_scale, plan.minimum)});
    }
    portal_ranges_.push_back({PortalKind::Table, 0x0E000000, TABLE_COUNT});
    // The ranges must be complete by now, since portal_kind_of searches them. A fixed id inside a
    // range is already written with it and must not be listed again; which ids those are depends
    // on the scale.
    for (const std::uint32_t id : FIXED_PORTAL_IDS) {
        if (portal_kind_of(id)) continue;
        extra_portal_.emplace_back(id, (id >> 24) == 0x06 ? PortalKind::Texture : PortalKind::Misc);
    }
    for (const auto& plan : LOCAL_PLANS) {
        local_ranges_.push_back({plan.kind, plan.first_id, scaled(plan.count_at_full_scale, plan.minimum)});
    }
    core_count_ = scaled(CORE_FILES_AT_FULL_SCALE, 20);
    // The area follows the scale, so the side follows its square root: 0.01 gives 25.6, rounded to
    // 26, or 676 landblocks. The clamp leaves room for the boot landblock and its neighbours and
    // stops at the full 256 x 256, so scales above 1 add no landblocks.
    const double side = std::round(256.0 * std::sqrt(std::max(scale, 0.0)));
    grid_side_ = static_cast<std::uint32_t>(std::clamp(side, 3.0, 256.0));
    grid_first_x_ = clamp_start(landblock_x(BOOT_LANDBLOCK), grid_side_);
    grid_first_y_ = clamp_start(landblock_y(BOOT_LANDBLOCK), grid_side_);
}

// The cap comes before the cast because converting a double that does not fit the integer type is
// undefined.
std::uint32_t WorldLayout::scaled(std::uint32_t at_full_scale, std::uint32_t minimum) const {
    const double count = std::round(at_full_scale * scale_);
    return std::max(minimum, static_cast<std::uint32_t>(std::min(count, 1e9)));
}

// The kind must have a range, as the search result is dereferenced directly. Misc has several
// ranges, of which this returns the first.
const PortalRange& WorldLayout::range_of(PortalKind kind) const {
    return *std::find_if(portal_ranges_.begin(), portal_ranges_.end(),
                         [kind](const PortalRange& range) { return range.kind == kind; });
}

std::optional<PortalKind> WorldLayout::portal_kind_of(std::uint32_t id) const {
    for (const auto& range : portal_ranges_) {
        // The first test keeps the subtraction from wrapping below zero.
        if (id >= range.first_id && id - range.first_id < range.count) return range.kind;
    }
    return std::nullopt;
}

// Both paths spend two draws, so a missing reference does not shift the rest of the caller's
// stream.
std::uint32_t WorldLayout::pick(PortalKind kind, RandomSource& random) const {
    const PortalRange& range = range_of(kind);
    if (random.chance(MISSING_REFERENCE_SHARE)) {
        // Past the end of the range: a file the world never had.
        return range.first_id + range.count + random.below(4096);
    }
    return range.first_id + random.below(range.count);
}

// Spends one draw where pick spends two, so exchanging them changes everything later in the
// stream.
std::uint32_t WorldLayout::pick_existing(PortalKind kind, RandomSource& random) const {
    const PortalRange& range = range_of(kind);
    return range.first_id + random.below(range.count);
}

// Draws one of 24 slots and hashes kind, region and slot into an id, so a region's models need not
// be stored. Landblocks 0xA9B4 and 0xAAB5 both fall into region 0x2A2D and share them. Two slots
// may hash to the same id, so a region can have fewer than 24 different models.
std::uint32_t WorldLayout::pick_placed(PortalKind kind, std::uint32_t landblock, RandomSource& random) const {
    const PortalRange& range = range_of(kind);
    if (random.chance(MISSING_REFERENCE_SHARE)) return range.first_id + range.count + random.below(4096);
    const std::uint32_t region = ((landblock_x(landblock) >> REGION_SHIFT) << 8) | (landblock_y(landblock) >> REGION_SHIFT);
    const std::uint64_t slot = mix_seed(static_cast<std::uint64_t>(kind), region, random.below(REGION_PALETTE));
    return range.first_id + static_cast<std::uint32_t>(mix_seed(seed_, slot) % range.count);
}

// Depends only on the seed and the id, so every caller gets the same answer and no stream is
// advanced.
bool WorldLayout::is_damaged(std::uint32_t id) const {
    return fraction_for(*this, Stream::Damage, id) < DAMAGED_FILE_SHARE;
}

std::vector<std::uint32_t> WorldLayout::landblocks() const {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(std::size_t{grid_side_} * grid_side_);
    // x fills the high byte and is the outer loop, so the numbers come out in ascending order.
    for (std::uint32_t x = grid_first_x_; x < grid_first_x_ + grid_side_; ++x) {
        for (std::uint32_t y = grid_first_y_; y < grid_first_y_ + grid_side_; ++y) numbers.push_back((x << 8) | y);
    }
    return numbers;
}

// The boot landblock counts as its own neighbour, and distances do not wrap around the edge of the
// map.
bool WorldLayout::is_boot_neighbour(std::uint32_t landblock) const {
    const auto distance = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; };
    return distance(landblock_x(landblock), landblock_x(BOOT_LANDBLOCK)) <= 1 &&
           distance(landblock_y(landblock), landblock_y(BOOT_LANDBLOCK)) <= 1;
}

// Opens its stream anew on each call, so the same landblock always gets the same plan. A dungeon
// gets cells but no objects or buildings.
LandblockPlan WorldLayout::plan_landblock(std::uint32_t landblock) const {
    RandomSource random = stream_for(*this, Stream::Landblock, landblock);
    LandblockPlan plan;
    const bool neighbour = is_boot_neighbour(landblock);
    const bool dungeon = !neighbour && random.chance(DUNGEON_SHARE);
    // Neighbours always have a record and skip both chance draws. Elsewhere 2.5 percent are
    // dungeons and 35 percent of the rest have a record, about 37 percent together.
    plan.has_info = neighbour || dungeon || random.chance(LANDBLOCK_INFO_SHARE);
    if (!plan.has_info) return plan;
    if (dungeon) {
        plan.dungeon_cells = random.log_uniform(60, 500);
        return plan;
    }
    // The spawn area is a town: more objects and buildings than open country.
    plan.object_count = neighbour ? random.between(30, 80) : random.log_uniform(1, 40);
    const std::uint32_t buildings = neighbour ? random.between(4, 10) : random.below(5);
    for (std::uint32_t building = 0; building < buildings; ++building) {
        plan.building_cells.push_back(random.log_uniform(2, 24));
    }
    return plan;
}

// The stream number keeps uses of the same id apart. Opening the same pair again restarts the
// sequence, so one record should be drawn from a single source.
RandomSource stream_for(const WorldLayout& layout, Stream stream, std::uint64_t value) {
    return RandomSource(mix_seed(layout.seed(), static_cast<std::uint64_t>(stream), value));
}

double fraction_for(const WorldLayout& layout, Stream stream, std::uint64_t value) {
    return stable_fraction(layout.seed(), static_cast<std::uint64_t>(stream), value);
}

}  // namespace pak::world
