// A history entry: its exact bytes, its checks and its file name.

#include <gtest/gtest.h>

#include "manifest/history.hpp"

namespace pak::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

HistoryEntry sample() {
    HistoryEntry entry;
    entry.counter = 7;
    entry.channel = "beta";
    entry.release = "0123456789abcdef0123456789abcdef";
    entry.sequence = 12;
    entry.time = "2027-01-05T02:30:00Z";
    entry.entries = 40;
    entry.bytes = 123456;
    entry.action = HistoryAction::Rollback;
    return entry;
}

TEST(History, WritesItsKeysInOrderAndReadsBackTheSame) {
    const std::string text = history_entry_to_json(sample());
    EXPECT_EQ(text, R"({
  "counter": 7,
  "channel": "beta",
  "release": "0123456789abcdef0123456789abcdef",
  "sequence": 12,
  "time": "2027-01-05T02:30:00Z",
  "entries": 40,
  "bytes": 123456,
  "action": "rollback"
}
)");
    auto parsed = parse_history_entry(bytes_of(text));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, sample());

    HistoryEntry unsigned_default = sample();
    unsigned_default.sequence.reset();
    unsigned_default.channel.clear();
    const std::string unsigned_text = history_entry_to_json(unsigned_default);
    EXPECT_NE(unsigned_text.find(R"("sequence": null)"), std::string::npos);
    auto reread = parse_history_entry(bytes_of(unsigned_text));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(*reread, unsigned_default);
}

TEST(History, RefusesEachMalformedField) {
    const std::string good = history_entry_to_json(sample());
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"[]", "not a JSON object"},
        {"{", "not valid JSON"},
        {replaced(R"("counter": 7)", R"("counter": 0)"), "counter: not a number from 1 to 100000"},
        {replaced(R"("counter": 7)", R"("counter": -7)"), "counter: not a whole number of 0 or more"},
        {replaced(R"("channel": "beta")", R"("channel": "../live")"), "channel: not a channel name"},
        {replaced(R"("channel": "beta")", R"("channel": "Beta")"), "channel: not a channel name"},
        {replaced("0123456789abcdef0123", "0123456789ABCDEF0123"),
         "release: not a release id of 32 lower-case hexadecimal digits"},
        {replaced(R"("sequence": 12)", R"("sequence": 0)"),
         "sequence: neither null nor a number from 1 to 9007199254740991"},
        {replaced(R"("sequence": 12)", R"("sequence": "12")"),
         "sequence: neither null nor a number from 1 to 9007199254740991"},
        {replaced("02:30:00Z", "02:30:00"), "time: not a time of the form YYYY-MM-DDTHH:MM:SSZ"},
        {replaced(R"("bytes": 123456)", R"("bytes": 1.5)"), "bytes: not a whole number of 0 or more"},
        {replaced(R"("action": "rollback")", R"("action": "undo")"),
         "action: not one of bake, publish, rollback, promote"},
        {replaced(R"(  "entries": 40,)", ""), "entries: missing"},
        {replaced(R"("entries": 40,)", R"("entries": 40, "extra": 1,)"), "extra: not a field of a history entry"},
        {replaced(R"("entries": 40,)", R"("entries": 40, "entries": 41,)"), "the key \"entries\" appears twice in one object"},
        {std::string(HISTORY_ENTRY_SIZE_LIMIT + 1, ' '), "4097 bytes, more than the 4096 a history entry may have"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_history_entry(bytes_of(c.text));
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

TEST(History, NamesEntriesByTheirCounter) {
    EXPECT_EQ(history_entry_path(42), "history/00000000000000000042.json");
    EXPECT_EQ(parse_history_entry_name("00000000000000000042.json"), 42u);
    EXPECT_EQ(parse_history_entry_name(history_entry_name(18446744073709551615u)), 18446744073709551615u);
    for (const std::string_view name : {"00000000000000000000.json", "0000000000000000042.json",
                                        "000000000000000000042.json", "0000000000000000004x.json",
                                        "00000000000000000042.json.tmp", "99999999999999999999.json"}) {
        EXPECT_EQ(parse_history_entry_name(name), std::nullopt) << name;
    }
}

}  // namespace
}  // namespace pak::manifest
