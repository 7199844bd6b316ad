#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/trust_state.hpp"
#include "dat_testing/builders.hpp"
#include "signing/keys.hpp"

namespace pak::client {
namespace {

std::string contents_of(const std::filesystem::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Key ids are shown as minisign shows them, without leading zeros: one key
// in sixteen has fewer than 16 digits, and its state must read back too.
TEST(TrustState, RemembersEveryKeyIdAsItIsShown) {
    struct Case {
        std::uint64_t key_id;
        std::string line;  // as the file keeps it
    };
    const std::vector<Case> cases = {
        {0xCE72C6CD3EEE1BB1, "CE72C6CD3EEE1BB1 7\n"},
        {0x0E72C6CD3EEE1BB1, "0E72C6CD3EEE1BB1 7\n"},
        {0x1, "0000000000000001 7\n"},
    };
    for (const Case& test : cases) {
        signing::KeyId key_id{};
        for (std::size_t index = 0; index < key_id.size(); ++index) key_id[index] = static_cast<std::uint8_t>(test.key_id >> (8 * index));
        const std::string shown = signing::key_id_text(key_id);
        SCOPED_TRACE(shown);
        dat::testing::TempDir directory;
        const auto path = directory / "trusted";
        auto state = TrustState::load(path);
        ASSERT_TRUE(state) << state.error().display();
        ASSERT_TRUE(state->remember(shown, 7));
        EXPECT_EQ(contents_of(path), test.line);

        auto again = TrustState::load(path);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(again->highest(shown), 7u);
        // A lower sequence leaves the state as it is.
        ASSERT_TRUE(again->remember(shown, 3));
        EXPECT_EQ(contents_of(path), test.line);
    }
}

}  // namespace
}  // namespace pak::client
