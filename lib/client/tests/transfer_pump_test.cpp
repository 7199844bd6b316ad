// The pump's own rules, which neither source shows alone: each request's
// tries and deadline are its own, a request its maker refuses is never sent,
// and a consumer that stops the batch abandons the requests waiting to be
// tried again. The HTTP and S3 tests run the bodies and answers through it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <map>
#include <string>

#include "client/http_settings.hpp"
#include "client/transfer_pump.hpp"

namespace pak::client {
namespace {

using namespace std::chrono_literals;
using Kind = TransferEnd::Kind;

// Nothing listens on port 1: every attempt is refused at once, a transient failure.
constexpr const char* REFUSING_URL = "http://127.0.0.1:1/";

// A port that takes connections and never answers, so a request there ends at its deadline.
class SilentListener {
public:
    SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket_, 8) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    }
    ~SilentListener() { ::close(socket_); }
    const std::string& url() const { return url_; }

private:
    int socket_;
    std::string url_;
};

struct Planned {
    std::string url;
    unsigned tries = 1;
    std::chrono::milliseconds timeout = 10s;
    bool refused = false;
};

struct Ended {
    Kind kind;
    int code;
    unsigned attempts;
};

struct Outcome {
    std::map<std::size_t, unsigned> prepared;  // attempts set up, by request
    std::map<std::size_t, Ended> ended;
    std::uint64_t retried = 0;
};

// Runs the plan through a fresh pump; the consumer stops the batch when
// request `stop_at` ends.
Outcome pump(const std::vector<Planned>& plan, unsigned parallel, RetryPause pause, std::size_t stop_at = SIZE_MAX) {
    Outcome outcome;
    auto transfers = TransferPump::start();
    EXPECT_NE(transfers, nullptr);
    TransferBatch batch;
    batch.count = plan.size();
    batch.parallel = parallel;
    batch.max_parallel = 8;
    batch.pause = pause;
    batch.make = [&](std::size_t index) {
        auto transfer = std::make_unique<PumpedTransfer>();
        transfer->tries = plan[index].tries;
        transfer->timeout = plan[index].timeout;
        transfer->refused = plan[index].refused;
        transfer->body_limit = 1024;
        return transfer;
    };
    batch.prepare = [&](PumpedTransfer& transfer) {
        ++outcome.prepared[transfer.index];
        set_transfer_basics(transfer.easy, plan[transfer.index].url, 5s, 5s);
    };
    batch.finish = [&](PumpedTransfer& transfer, const TransferEnd& end) {
        EXPECT_FALSE(outcome.ended.contains(transfer.index)) << "request " << transfer.index << " ended twice";
        outcome.ended[transfer.index] = Ended{end.kind, end.code, transfer.attempt};
        return transfer.index != stop_at;
    };
    transfers->run(batch);
    outcome.retried = transfers->retried_requests();
    return outcome;
}

TEST(TransferPump, EachRequestHasItsOwnTriesAndARefusedOneIsNeverSent) {
    const Outcome outcome = pump({{REFUSING_URL, 1}, {REFUSING_URL, 3}, {REFUSING_URL, 3, 10s, true}, {REFUSING_URL, 0}},
                                 2, RetryPause{1ms, 2ms});
    EXPECT_EQ(outcome.prepared, (std::map<std::size_t, unsigned>{{0, 1}, {1, 3}, {3, 1}}));
    ASSERT_EQ(outcome.ended.size(), 4u);
    for (const std::size_t index : {0u, 1u, 3u}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(outcome.ended.at(index).kind, Kind::Ran);
        EXPECT_EQ(outcome.ended.at(index).code, CURLE_COULDNT_CONNECT);
    }
    EXPECT_EQ(outcome.ended.at(1).attempts, 3u);
    EXPECT_EQ(outcome.ended.at(2).kind, Kind::Refused);
    EXPECT_EQ(outcome.ended.at(2).attempts, 0u);
    EXPECT_EQ(outcome.retried, 1u);
}

// Request 0 fails at once and waits long to be tried again; request 1 ends at
// its own short deadline and stops the batch, which abandons request 0
// rather than waiting for it, and never starts request 2: a waiting request
// holds its slot.
TEST(TransferPump, AStopAbandonsTheWaitingAndStartsNothingMore) {
    const SilentListener silent;
    const Outcome outcome = pump({{REFUSING_URL, 5}, {silent.url(), 1, 200ms}, {REFUSING_URL, 1}}, 2,
                                 RetryPause{30s, 30s}, 1);
    EXPECT_EQ(outcome.prepared, (std::map<std::size_t, unsigned>{{0, 1}, {1, 1}}));
    ASSERT_EQ(outcome.ended.size(), 2u);
    EXPECT_EQ(outcome.ended.at(1).kind, Kind::Ran);
    EXPECT_EQ(outcome.ended.at(1).code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(outcome.ended.at(0).kind, Kind::Abandoned);
    EXPECT_EQ(outcome.ended.at(0).attempts, 1u);
}

TEST(TransferPump, HeaderLinesAreSplitAndTrimmed) {
    struct Case {
        std::string line;
        bool starts_answer;
        std::string name, value;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\n", true, "", ""},
        {"ETag: \"abc\"\r\n", false, "ETag", "\"abc\""},
        {"Last-Modified:\tTue, 05 Jan 2027 01:00:00 GMT \r\n", false, "Last-Modified", "Tue, 05 Jan 2027 01:00:00 GMT"},
        {"X-Empty:   \r\n", false, "X-Empty", ""},
        {"\r\n", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const HeaderLine line = read_header_line(c.line);
        EXPECT_EQ(line.starts_answer, c.starts_answer);
        EXPECT_EQ(line.name, c.name);
        EXPECT_EQ(line.value, c.value);
    }
    EXPECT_TRUE(same_header_name("etag", "ETag"));
    EXPECT_FALSE(same_header_name("etag", "etags"));
}

}  // namespace
}  // namespace pak::client
