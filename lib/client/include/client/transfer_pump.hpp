#pragma once

// The libcurl transfer pump: every HTTP and S3 request of the client runs
// through one, in parallel on the calling thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "client/source.hpp"

struct curl_slist;

namespace pak::client {

// libcurl's room for the text of a failure (CURL_ERROR_SIZE).
inline constexpr std::size_t TRANSFER_ERROR_TEXT_SIZE = 256;

// One request as the pump carries it through its attempts. A caller keeps
// what else it needs of the request in a type derived from this one.
struct PumpedTransfer {
    virtual ~PumpedTransfer() = default;

    // Chosen by whoever makes the request, for it alone.
    unsigned tries = 1;                          // attempts in all, the first one included
    std::chrono::milliseconds timeout{600'000};  // each attempt ends by then, however slowly it goes on
    std::uint64_t body_limit = 0;                // most bytes of body kept; a longer body ends the attempt
    bool keep_error_body = true;                 // false: the body of an answer other than 200 is not read
    bool refused = false;                        // not to be made at all (the derived state says why)

    // Kept by the pump.
    std::size_t index = 0;
    unsigned attempt = 0;   // attempts started, the current one included
    std::uint64_t sent_as = 0;  // the batch's count of attempts sent when this attempt went
    void* easy = nullptr;   // the attempt's libcurl easy handle, until its end has been handed over
    Bytes body;             // of the current attempt
    bool too_large = false; // the body went past `body_limit` and was cut off
    char error_text[TRANSFER_ERROR_TEXT_SIZE] = {};
};

// How a request ended for good, or how an attempt of it ended.
struct TransferEnd {
    enum class Kind {
        Ran,        // libcurl ran it: `code` says how, `status` what was answered
        Refused,    // it was made refused
        NoHandle,   // libcurl gave no handle to make it with
        Abandoned,  // it was waiting to be tried again when the batch stopped
    };
    Kind kind = Kind::Ran;
    int code = 0;     // libcurl's CURLcode
    long status = 0;  // the answer's HTTP status; 0 when none came
};

// How long a request waits before it is tried again: `first`, doubled with
// each further failure up to `longest_doubled`, never longer than `longest`.
struct RetryPause {
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds longest{60'000};
    std::chrono::milliseconds longest_doubled{60'000};
    bool honour_retry_after = false;  // a Retry-After in the answer decides instead, up to `longest`
    bool spread = false;              // up to a quarter more at random, so that parallel retries do not arrive together
};

// A batch of requests and what the pump asks of their owner.
struct TransferBatch {
    std::size_t count = 0;
    // Requests in flight or waiting to be tried again at once, whatever is asked: from 1 to `max_parallel`.
    unsigned parallel = 1;
    unsigned max_parallel = 1;
    RetryPause pause;
    // A 503 or a 429 halves the requests in flight (once for the requests
    // sent before it), each answer of 2xx widens them again by one, up to
    // `parallel`: what S3 asks of a client it answers SlowDown, where
    // retrying each request at the same rate keeps the server as busy.
    // Widening by one per answer regains the width within a few rounds once
    // the server keeps up again.
    bool narrow_when_busy = false;
    // Makes request `index` just before it starts, so that a large batch holds only the requests in flight.
    std::function<std::unique_ptr<PumpedTransfer>(std::size_t index)> make;
    // Whether the next request may start now, for a batch whose requests
    // wait on the answers to others; unset: always. One held back is asked
    // for again when a request ends; with none in flight or waiting it is
    // made all the same, so that a batch never stalls.
    std::function<bool()> ready;
    // Sets the options of one attempt on its fresh easy handle (URL, method,
    // headers, the header callback); the pump has set the body, the error
    // text and the timeout.
    std::function<void(PumpedTransfer& transfer)> prepare;
    // Whether an attempt that ended so may go better another time; asked only
    // while tries are left. Unset: when `transient_failure` says so.
    std::function<bool(const PumpedTransfer& transfer, const TransferEnd& end)> worth_retrying;
    // Receives each request once it has ended for good (its easy handle still
    // there to be asked); false starts no further request, tries none again
    // and abandons those waiting to be.
    std::function<bool(PumpedTransfer& transfer, const TransferEnd& end)> finish;
};

// A 429 or a 5xx: the server is busy or failing.
bool transient_status(long status);
// A timeout, or a connection refused, dropped or cut off.
bool transient_code(int code);
// Either of the two.
bool transient_failure(const TransferEnd& end);

// A libcurl multi handle, whose connection cache serves every request run
// through it, and the easy handles kept for reuse. Not for two threads at once.
class TransferPump {
public:
    // Nothing when libcurl cannot start.
    static std::unique_ptr<TransferPump> start();
    ~TransferPump();
    TransferPump(const TransferPump&) = delete;
    TransferPump& operator=(const TransferPump&) = delete;

    // Runs every request of the batch to its end.
    void run(const TransferBatch& batch);

    // Requests tried more than once so far.
    std::uint64_t retried_requests() const { return retried_.load(std::memory_order_relaxed); }

private:
    class BatchRun;

    explicit TransferPump(void* multi) : multi_(multi) {}

    void* take_easy();
    void give_back(void* easy);

    void* multi_;
    std::vector<void*> idle_;
    std::atomic<std::uint64_t> retried_{0};
};

// One line a header callback is given: the status line that starts an
// answer (every answer, a retry's or an interim one, starts its headers
// afresh), or a field with its value trimmed.
struct HeaderLine {
    bool starts_answer = false;
    std::string_view name;   // empty when the line is no field
    std::string_view value;
};
HeaderLine read_header_line(std::string_view line);

// Header names compare without regard to case.
bool same_header_name(std::string_view a, std::string_view b);

// Frees a list of request header lines, wiping them first: they may hold credentials.
void free_header_lines(curl_slist* lines);

}  // namespace pak::client
