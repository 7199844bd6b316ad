#include "client/transfer_pump.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <thread>

namespace pak::client {
namespace {

using Clock = std::chrono::steady_clock;

static_assert(TRANSFER_ERROR_TEXT_SIZE >= CURL_ERROR_SIZE);

constexpr long HTTP_OK = 200;
constexpr long HTTP_TOO_MANY_REQUESTS = 429;
constexpr long HTTP_SLOW_DOWN = 503;
// A body of unknown length gets room for this much at its first byte, and
// grows past it only by doubling; the room is address space, made resident
// only as the body fills it.
constexpr std::uint64_t ROOM_UP_FRONT = std::uint64_t{256} << 20;
// Room left over past this (and past the body's own size) goes back once the body is whole.
constexpr std::size_t ROOM_KEPT_SPARE = 65536;
// The longest sleep of the loop: it looks at its waiting requests at least this often.
constexpr std::chrono::milliseconds LONGEST_POLL{1000};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long response_code(CURL* easy) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Room for the whole body at its first byte: its announced length, or up to
// ROOM_UP_FRONT when it has none, never more than its limit. Growing by
// doubling instead would hold the old and the new buffer at once, half again
// the limit, just as a body too large is about to be abandoned.
void make_room(PumpedTransfer& transfer) {
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::uint64_t room = std::min(transfer.body_limit, ROOM_UP_FRONT);
    if (announced >= 0) room = std::min(room, static_cast<std::uint64_t>(announced));
    try {
        transfer.body.reserve(static_cast<std::size_t>(room));
    } catch (const std::bad_alloc&) {
        // No address space for it up front: the body grows as it comes.
    }
}

// Appends a piece of the body; answering less than was offered aborts the
// transfer, which ends unwanted bodies of errors and bodies over the limit at once.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<PumpedTransfer*>(user);
    const std::size_t length = size * count;
    if (!transfer.keep_error_body && response_code(transfer.easy) != HTTP_OK) return 0;
    Bytes& body = transfer.body;
    if (length > transfer.body_limit - std::min<std::uint64_t>(body.size(), transfer.body_limit)) {
        transfer.too_large = true;
        return 0;
    }
    if (body.capacity() == 0) make_room(transfer);
    body.insert(body.end(), data, data + length);
    return length;
}

// Room made up front for a body of unknown length goes back.
void give_back_spare_room(Bytes& body) {
    if (body.capacity() - body.size() > body.size() + ROOM_KEPT_SPARE) body.shrink_to_fit();
}

std::chrono::milliseconds retry_after(CURL* easy, const RetryPause& pause) {
    curl_off_t asked = -1;
    if (pause.honour_retry_after) curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &asked);
    if (asked <= 0) return std::chrono::milliseconds(-1);
    return std::chrono::milliseconds(std::min<curl_off_t>(asked, pause.longest.count() / 1000 + 1) * 1000);
}

// How long to wait after the `failures`-th failed attempt: what the server
// asked for when that is honoured, or a wait that doubles with each failure;
// never longer than the pause allows.
std::chrono::milliseconds pause_before_retry(const RetryPause& pause, unsigned failures, CURL* easy) {
    std::chrono::milliseconds wait = retry_after(easy, pause);
    if (wait.count() < 0) {
        wait = pause.first;
        for (unsigned step = 1; step < failures && wait < pause.longest_doubled; ++step) wait *= 2;
        wait = std::min(wait, pause.longest_doubled);
    }
    wait = std::min(wait, pause.longest);
    if (!pause.spread) return wait;
    thread_local std::minstd_rand random{std::random_device{}()};
    const auto spread = std::max<std::int64_t>(wait.count() / 4, 1);
    return wait + std::chrono::milliseconds(static_cast<std::int64_t>(random() % static_cast<unsigned>(spread)));
}

}  // namespace

bool transient_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

bool transient_code(int code) {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

bool transient_failure(const TransferEnd& end) {
    return transient_status(end.status) || (end.code != CURLE_OK && transient_code(end.code));
}

HeaderLine read_header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) return HeaderLine{true, {}, {}};
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t\r\n");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
    return HeaderLine{false, line.substr(0, colon), value};
}

bool same_header_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

void free_header_lines(curl_slist* lines) {
    for (curl_slist* line = lines; line != nullptr; line = line->next) {
        OPENSSL_cleanse(line->data, std::strlen(line->data));
    }
    curl_slist_free_all(lines);
}

std::unique_ptr<TransferPump> TransferPump::start() {
    init_curl_once();
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return nullptr;
    return std::unique_ptr<TransferPump>(new TransferPump(multi));
}

TransferPump::~TransferPump() {
    for (void* easy : idle_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
}

void* TransferPump::take_easy() {
    if (idle_.empty()) return curl_easy_init();
    void* easy = idle_.back();
    idle_.pop_back();
    curl_easy_reset(easy);
    return easy;
}

void TransferPump::give_back(void* easy) { idle_.push_back(easy); }

// One batch on its way through the pump: the requests handed to libcurl, those
// waiting to be tried again, and the next one to start.
class TransferPump::BatchRun {
public:
    BatchRun(TransferPump& pump, const TransferBatch& batch)
        : pump_(pump),
          batch_(batch),
          width_(std::clamp(batch.parallel, 1u, std::max(batch.max_parallel, 1u))),
          window_(width_) {}

    void run() {
        while (!active_.empty() || !waiting_.empty() || (next_ < batch_.count && !stopped_)) {
            const Clock::time_point earliest = send_due_again();
            while (!stopped_ && active_.size() + waiting_.size() < allowed() && next_ < batch_.count && next_ready()) {
                start(next_++);
            }
            if (active_.empty()) {
                if (!waiting_.empty()) std::this_thread::sleep_until(earliest);
                continue;
            }
            int running = 0;
            curl_multi_perform(pump_.multi_, &running);
            collect_ended();
            if (running > 0) wait_for_progress(earliest);
        }
    }

private:
    struct Waiting {
        std::unique_ptr<PumpedTransfer> transfer;
        Clock::time_point due;
    };

    // Requests in flight or waiting at once, as the server's answers allow now.
    std::size_t allowed() const { return window_; }

    bool next_ready() const { return !batch_.ready || (active_.empty() && waiting_.empty()) || batch_.ready(); }

    // Halves the requests in flight on a busy answer to a request sent after
    // the last halving (those sent before it met the same busy server), and
    // widens the window by one with each answer that went through. Called
    // once the answered request has left `active_`; it counts as in flight.
    // A batch whose `ready` holds requests back may have fewer in flight
    // than its window allows: halving the window would not slow it down.
    void adjust_window(const PumpedTransfer& transfer, const TransferEnd& end) {
        if (!batch_.narrow_when_busy || end.kind != TransferEnd::Kind::Ran) return;
        if (end.status == HTTP_SLOW_DOWN || end.status == HTTP_TOO_MANY_REQUESTS) {
            if (transfer.sent_as <= narrowed_after_) return;
            const std::size_t in_flight = std::min(window_, active_.size() + waiting_.size() + 1);
            window_ = std::max<std::size_t>(1, in_flight / 2);
            narrowed_after_ = sent_;
        } else if (end.code == 0 && end.status >= 200 && end.status <= 299) {
            window_ = std::min(width_, window_ + 1);
        }
    }

    void hand_over(PumpedTransfer& transfer, const TransferEnd& end) {
        if (!batch_.finish(transfer, end)) stopped_ = true;
    }

    void start(std::size_t index) {
        std::unique_ptr<PumpedTransfer> transfer = batch_.make(index);
        transfer->index = index;
        if (transfer->refused) {
            hand_over(*transfer, TransferEnd{TransferEnd::Kind::Refused});
            return;
        }
        send(std::move(transfer));
    }

    void send(std::unique_ptr<PumpedTransfer> transfer) {
        transfer->easy = pump_.take_easy();
        if (transfer->easy == nullptr) {
            hand_over(*transfer, TransferEnd{TransferEnd::Kind::NoHandle});
            return;
        }
        ++transfer->attempt;
        transfer->sent_as = ++sent_;
        transfer->body = Bytes();
        transfer->too_large = false;
        transfer->error_text[0] = '\0';
        CURL* easy = transfer->easy;
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer->timeout.count()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
        batch_.prepare(*transfer);
        // A handle libcurl did not take would never end, and the batch with it.
        if (curl_multi_add_handle(pump_.multi_, easy) != CURLM_OK) {
            transfer->easy = nullptr;
            pump_.give_back(easy);
            hand_over(*transfer, TransferEnd{TransferEnd::Kind::NoHandle});
            return;
        }
        active_.push_back(std::move(transfer));
    }

    // Sends again the waiting requests whose time has come, as far as the
    // window allows (or abandons them once the batch has stopped); the time
    // the next of the others is due. One held back by the window goes when a
    // request in flight ends, which wakes the loop.
    Clock::time_point send_due_again() {
        const auto now = Clock::now();
        auto earliest = now + LONGEST_POLL;
        for (auto at = waiting_.begin(); at != waiting_.end();) {
            if (at->due > now && !stopped_) {
                earliest = std::min(earliest, at->due);
                ++at;
                continue;
            }
            if (!stopped_ && active_.size() >= allowed()) {
                ++at;
                continue;
            }
            std::unique_ptr<PumpedTransfer> transfer = std::move(at->transfer);
            at = waiting_.erase(at);
            if (stopped_) {
                hand_over(*transfer, TransferEnd{TransferEnd::Kind::Abandoned});
            } else {
                send(std::move(transfer));
            }
        }
        return earliest;
    }

    void collect_ended() {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(pump_.multi_, &queued)) {
            if (message->msg == CURLMSG_DONE) ended(message->easy_handle, message->data.result);
        }
    }

    void ended(CURL* easy, CURLcode code) {
        const auto found = std::find_if(active_.begin(), active_.end(), [easy](const auto& t) { return t->easy == easy; });
        if (found == active_.end()) return;
        std::unique_ptr<PumpedTransfer> transfer = std::move(*found);
        active_.erase(found);
        curl_multi_remove_handle(pump_.multi_, easy);
        const TransferEnd end{TransferEnd::Kind::Ran, code, response_code(easy)};
        adjust_window(*transfer, end);
        if (transfer->attempt < transfer->tries && !stopped_ && worth_retrying(*transfer, end)) {
            wait_to_retry(std::move(transfer));
        } else {
            if (code == CURLE_OK) give_back_spare_room(transfer->body);
            hand_over(*transfer, end);
        }
        pump_.give_back(easy);
    }

    bool worth_retrying(const PumpedTransfer& transfer, const TransferEnd& end) const {
        return batch_.worth_retrying ? batch_.worth_retrying(transfer, end) : transient_failure(end);
    }

    void wait_to_retry(std::unique_ptr<PumpedTransfer> transfer) {
        if (transfer->attempt == 1) pump_.retried_.fetch_add(1, std::memory_order_relaxed);
        const auto due = Clock::now() + pause_before_retry(batch_.pause, transfer->attempt, transfer->easy);
        transfer->easy = nullptr;
        waiting_.push_back({std::move(transfer), due});
    }

    // Sleeps until a transfer moves or the next waiting request is due.
    void wait_for_progress(Clock::time_point earliest) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - Clock::now());
        const auto timeout = std::clamp(left, std::chrono::milliseconds(0), LONGEST_POLL);
        curl_multi_poll(pump_.multi_, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    }

    TransferPump& pump_;
    const TransferBatch& batch_;
    const std::size_t width_;
    std::size_t window_;             // requests the server's answers allow at once, from 1 to `width_`
    std::uint64_t sent_ = 0;         // attempts sent so far
    std::uint64_t narrowed_after_ = 0;  // `sent_` when the window was last halved
    std::vector<std::unique_ptr<PumpedTransfer>> active_;  // handed to libcurl
    std::vector<Waiting> waiting_;                         // in the order they failed
    std::size_t next_ = 0;
    bool stopped_ = false;
};

void TransferPump::run(const TransferBatch& batch) { BatchRun(*this, batch).run(); }

}  // namespace pak::client
