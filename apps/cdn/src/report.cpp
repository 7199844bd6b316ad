/*
 * Collects findings under a mutex and turns them into text or JSON. Findings keeps problems and
 * notes in separate lists; its readers return sorted copies, which the printers walk after the
 * lock is released. The plain printer writes one line per finding, while the grouped one reduces
 * each message to its kind and folds findings of the same kind into one line. The rest are small
 * helpers for JSON output and counted nouns.
 */
#include "report.hpp"

#include <algorithm>
#include <unordered_map>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace pak::cdn {

void Findings::problem(std::string path, std::string message) {
    const std::lock_guard lock(mutex_);
    problems_.push_back({std::move(path), std::move(message)});
}

void Findings::note(std::string path, std::string message) {
    const std::lock_guard lock(mutex_);
    notes_.push_back({std::move(path), std::move(message)});
}

// Sorting a copy makes the output independent of the order in which threads added their findings,
// and leaves the stored list as it was.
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

// Replaces the parts of a message that vary between findings with an ellipsis, so that equal
// results mean the same kind. For example, 'entry 17, has url "a b" twice' becomes 'entry …, has
// url … twice'. A quoted text that never closes drops the rest of the message from the result.
std::string kind_of(std::string_view message) {
    std::vector<std::string> words;
    bool in_quote = false;  // inside a quoted text that spans several words
    while (!message.empty()) {
        const auto space = message.find(' ');
        const std::string_view word = message.substr(0, space);
        message = space == std::string_view::npos ? std::string_view() : message.substr(space + 1);
        const bool odd_quotes = std::count(word.begin(), word.end(), '"') % 2 == 1;
        // A digit or a slash marks a word as particular to one finding, as in counts and paths.
        bool particular = std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                          word.find('/') != std::string_view::npos;
        if (in_quote || word.starts_with('"')) {
            particular = true;
            // A word with an odd number of quotes opens or closes a quoted text.
            if (odd_quotes) in_quote = !in_quote;
            if (in_quote) continue;  // the word that closes it stands for all of it
        }
        if (!particular) {
            words.emplace_back(word);
            continue;
        }
        // Punctuation after the particular stays: "17," gives "…,".
        std::size_t kept = word.size();
        while (kept > 0 && std::string_view(",:;).").find(word[kept - 1]) != std::string_view::npos) --kept;
        words.push_back(fmt::format("\u2026{}", word.substr(kept)));
    }
    return fmt::format("{}", fmt::join(words, " "));
}

namespace {

void print_groups(const std::vector<Finding>& findings, std::string_view label) {
    struct Group {
        std::string first_path;
        std::string first_message;
        std::size_t count = 0;
    };
    // The map has no order of its own, so this list keeps the kinds in the order they first
    // appear.
    std::vector<std::string> order;
    std::unordered_map<std::string, Group> groups;
    for (const Finding& finding : findings) {
        std::string kind = kind_of(finding.message);
        auto [group, fresh] = groups.try_emplace(kind);
        if (fresh) {
            order.push_back(kind);
            group->second.first_path = finding.path;
            group->second.first_message = finding.message;
        }
        ++group->second.count;
    }
    for (const std::string& kind : order) {
        const Group& group = groups.at(kind);
        // A lone finding keeps its full message; three of one kind print the first path, "and 2
        // more" and the shortened kind.
        if (group.count == 1) {
            fmt::print("{}: {}{}\n", group.first_path, label, group.first_message);
        } else {
            fmt::print("{} and {} more: {}{}\n", group.first_path, group.count - 1, label, kind);
        }
    }
}

}  // namespace

void print_grouped_findings(const Findings& findings) {
    print_groups(findings.problems(), "");
    print_groups(findings.notes(), "note: ");
}

// Starting from an explicit array makes an empty list come out as [] rather than null.
nlohmann::ordered_json to_json(const std::vector<Finding>& findings) {
    auto list = nlohmann::ordered_json::array();
    for (const Finding& finding : findings) list.push_back({{"path", finding.path}, {"message", finding.message}});
    return list;
}

void print_json(const nlohmann::ordered_json& document) {
    // With the replace handler, bytes that are not valid UTF-8, as a path may hold, become U+FFFD;
    // the default handler would throw.
    fmt::print("{}\n", document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string count_of(std::uint64_t count, std::string_view singular, std::string_view plural) {
    return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

}  // namespace pak::cdn
