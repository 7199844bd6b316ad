#include "run/progress.hpp"

#include <fmt/format.h>

#include "common/progress_line.hpp"

namespace pak::tools::progress {
namespace {

std::string bake_line(const ProgressSnapshot& snapshot) {
    if (snapshot.total == 0) return fmt::format("{}...", snapshot.step);
    const double megabytes = static_cast<double>(snapshot.bytes) / 1e6;
    const double rate = snapshot.seconds > 0 ? megabytes / snapshot.seconds : 0;
    return fmt::format("{}: {} of {} entries, {:.1f} MB, {:.1f} MB/s", snapshot.step, snapshot.done, snapshot.total,
                       megabytes, rate);
}

ProgressLine& line() {
    static ProgressLine instance(bake_line);
    return instance;
}

}  // namespace

void start_if_terminal() {
    line().show_if_terminal();
    line().begin_step("starting", 0);
}

void begin_phase(std::string_view name, std::uint64_t total) { line().begin_step(name, total); }

void advance(std::uint64_t entries, std::uint64_t bytes) { line().advance(entries, bytes); }

void stop() { line().clear(); }

}  // namespace pak::tools::progress
