#include "report.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace pak::cdn {

void Findings::problem(std::string path, std::string message) {
    const std::lock_guard lock(mutex_);
    problems_.push_back({std::move(path), std::move(message)});
}

void Findings::note(std::string path, std::string message) {
    const std::lock_guard lock(mutex_);
    notes_.push_back({std::move(path), std::move(message)});
}

std::vector<Finding> Findings::problems() const {
    const std::lock_guard lock(mutex_);
    auto sorted = problems_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

std::vector<Finding> Findings::notes() const {
    const std::lock_guard lock(mutex_);
    auto sorted = notes_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

std::size_t Findings::problem_count() const {
    const std::lock_guard lock(mutex_);
    return problems_.size();
}

void print_findings(const Findings& findings) {
    for (const Finding& finding : findings.problems()) fmt::print("{}: {}\n", finding.path, finding.message);
    for (const Finding& finding : findings.notes()) fmt::print("{}: note: {}\n", finding.path, finding.message);
}

nlohmann::ordered_json to_json(const std::vector<Finding>& findings) {
    auto list = nlohmann::ordered_json::array();
    for (const Finding& finding : findings) list.push_back({{"path", finding.path}, {"message", finding.message}});
    return list;
}

void print_json(const nlohmann::ordered_json& document) {
    fmt::print("{}\n", document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string count_of(std::uint64_t count, std::string_view singular, std::string_view plural) {
    return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

}  // namespace pak::cdn
