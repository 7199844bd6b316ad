// The stream of a publish's shard uploads and link copies: a copy never
// goes before its shard is stored, each kind keeps to its transfers, and
// copies wait for the first uploads to arrive.

#include <gtest/gtest.h>

#include "write_queue.hpp"

namespace pak::cdn {
namespace {

using Kind = WriteQueue::Write::Kind;
constexpr std::uint32_t STORED = WriteQueue::SHARD_STORED;

// One step of a run: take a write (expecting it), find that none may start
// now, take one all the same (as the pump does with nothing in flight), or
// end one taken before.
struct Step {
    enum class Action { Take, Blocked, Forced, Stored, Failed } action;
    Kind kind = Kind::Nothing;
    std::size_t index = 0;
};

Step take(Kind kind, std::size_t index) { return {Step::Action::Take, kind, index}; }
Step blocked() { return {Step::Action::Blocked}; }
Step forced(Kind kind, std::size_t index = 0) { return {Step::Action::Forced, kind, index}; }
Step stored(Kind kind, std::size_t index) { return {Step::Action::Stored, kind, index}; }
Step failed(Kind kind, std::size_t index) { return {Step::Action::Failed, kind, index}; }

struct Case {
    const char* name;
    std::size_t uploads;
    std::vector<std::uint32_t> copy_waits_for;
    unsigned upload_transfers;
    unsigned copy_transfers;
    std::vector<Step> steps;
};

TEST(WriteQueue, CopiesFollowTheirShardsWithinTheirTransfers) {
    const Kind U = Kind::Upload;
    const Kind C = Kind::Copy;
    const std::vector<Case> cases = {
        {"a copy waits for its own shard, not for the others",
         3, {1, 0}, 2, 2,
         {take(U, 0), take(U, 1), blocked(), stored(U, 1), take(U, 2), blocked(), stored(U, 0), take(C, 0), take(C, 1),
          blocked()}},
        {"copies wait until as many uploads as there are transfers have arrived",
         4, {STORED, 0}, 2, 4,
         {take(U, 0), take(U, 1), blocked(), stored(U, 0), take(U, 2), stored(U, 1), take(C, 0), take(C, 1), take(U, 3)}},
        {"each kind keeps to its own transfers",
         3, {STORED, STORED, STORED}, 1, 2,
         {take(U, 0), stored(U, 0), take(C, 0), take(C, 1), take(U, 1), blocked(), stored(C, 0), take(C, 2), blocked()}},
        {"a shard that failed releases no copy",
         2, {0, 1}, 1, 1,
         {take(U, 0), failed(U, 0), take(U, 1), stored(U, 1), take(C, 1), stored(C, 1), forced(Kind::Nothing)}},
        {"no uploads: the copies of stored shards go at once",
         0, {STORED, STORED}, 4, 1, {take(C, 0), blocked(), stored(C, 0), take(C, 1)}},
        {"with nothing in flight, what is left goes whatever the lanes say",
         1, {STORED}, 1, 1, {take(U, 0), failed(U, 0), forced(C, 0), forced(Kind::Nothing)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteQueue queue(c.uploads, c.copy_waits_for, c.upload_transfers, c.copy_transfers);
        EXPECT_EQ(queue.total(), c.uploads + c.copy_waits_for.size());
        for (std::size_t at = 0; at < c.steps.size(); ++at) {
            SCOPED_TRACE(at);
            const Step& step = c.steps[at];
            switch (step.action) {
                case Step::Action::Take:
                case Step::Action::Forced: {
                    EXPECT_EQ(queue.ready(), step.action == Step::Action::Take);
                    const WriteQueue::Write write = queue.take();
                    EXPECT_EQ(write.kind, step.kind);
                    if (step.kind != Kind::Nothing) {
                        EXPECT_EQ(write.index, step.index);
                    }
                    break;
                }
                case Step::Action::Blocked: EXPECT_FALSE(queue.ready()); break;
                case Step::Action::Stored: queue.finished({step.kind, step.index}, true); break;
                case Step::Action::Failed: queue.finished({step.kind, step.index}, false); break;
            }
        }
    }
}

}  // namespace
}  // namespace pak::cdn
