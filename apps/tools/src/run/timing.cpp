#include "run/timing.hpp"

#include <spdlog/spdlog.h>

#include "run/tally.hpp"

namespace pak::tools {
namespace {

constexpr const char* LOGGER_NAME = "pak_slice::timing";

std::shared_ptr<spdlog::logger> timing_logger() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        try {
            if (auto existing = spdlog::get(LOGGER_NAME)) return existing;
            const auto& sinks = spdlog::default_logger()->sinks();
            auto created = std::make_shared<spdlog::logger>(LOGGER_NAME, sinks.begin(), sinks.end());
            // Registers it and applies the levels configured from the environment.
            spdlog::initialize_logger(created);
            return created;
        } catch (const spdlog::spdlog_ex&) {
            return std::shared_ptr<spdlog::logger>();
        }
    }();
    return logger;
}

}  // namespace

bool timing_enabled() {
    const auto logger = timing_logger();
    return logger && logger->should_log(spdlog::level::info);
}

void log_phase(std::string_view name, std::chrono::steady_clock::duration elapsed) {
    bake_tally::phase(name, elapsed);
    if (!timing_enabled()) return;
    const double milliseconds = std::chrono::duration<double, std::milli>(elapsed).count();
    timing_logger()->info("phase {} took {:.1f} ms", name, milliseconds);
}

}  // namespace pak::tools
