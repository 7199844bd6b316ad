// A store's history as a reader walks it: the input is the text of
// history/00000000000000000001.json, then after each zero byte (which JSON
// text cannot hold) the next entry's. The parser runs on each on its own,
// and whatever it accepts must write back to the same value; the walk by
// counter must stop at the first missing entry and never hand back an entry
// under another counter than its name's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/history.hpp"
#include "manifest/history.hpp"

namespace {

using namespace pak::client;

class MemoryHistory final : public Source {
public:
    explicit MemoryHistory(std::vector<Bytes> entries) : entries_(std::move(entries)) {}

    const std::string& name() const override { return name_; }

    FetchResult fetch(std::string_view path, std::uint64_t size_limit) override {
        if (!is_safe_relative_path(path)) __builtin_trap();
        for (std::size_t index = 0; index < entries_.size(); ++index) {
            if (path != pak::manifest::history_entry_path(index + 1)) continue;
            if (entries_[index].size() > size_limit) return std::unexpected(FetchError{FetchError::Kind::TooLarge, "too large"});
            return entries_[index];
        }
        return std::unexpected(FetchError{FetchError::Kind::Missing, "missing"});
    }

    void fetch_many(std::span<const FetchRequest> requests, unsigned, const FetchConsumer& consume) override {
        for (std::size_t index = 0; index < requests.size(); ++index) {
            consume(index, fetch(requests[index].path, requests[index].size_limit));
        }
    }

private:
    std::string name_ = "memory";
    std::vector<Bytes> entries_;
};

void require(bool condition) {
    if (!condition) __builtin_trap();
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> entries;
    const std::span<const std::uint8_t> input(data, size);
    for (auto start = input.begin();;) {
        const auto split = std::find(start, input.end(), std::uint8_t{0});
        entries.emplace_back(start, split);
        if (split == input.end()) break;
        start = split + 1;
    }
    for (const Bytes& text : entries) {
        const auto entry = pak::manifest::parse_history_entry(text);
        if (!entry) continue;
        const auto again = pak::manifest::parse_history_entry(bytes_of(pak::manifest::history_entry_to_json(*entry)));
        require(again && *again == *entry);
    }
    MemoryHistory store(entries);
    const auto history = read_history(store);
    if (history) {
        require(history->size() <= entries.size());
        for (std::size_t index = 0; index < history->size(); ++index) require((*history)[index].counter == index + 1);
    }
    return 0;
}
