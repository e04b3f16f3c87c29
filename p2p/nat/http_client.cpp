/*
 * Performs one HTTP/1.1 exchange per call over a fresh non-blocking TCP socket. get turns a URL
 * into a Request and hands it to request, which checks the text, connects, sends and then loops
 * until the response is settled. Exchange owns the descriptor, the deadlines and the waiting,
 * while ResponseReader is a state machine that sees only bytes and an end reason. The two meet in
 * read_step, which either feeds received bytes to the reader or calls finish on it. The total
 * timer must start between sending and reading, because that limit covers only the response.
 */
#include "p2p/nat/http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "p2p/base/logger.h"
#include "p2p/base/monotonic_clock.h"

namespace libvell::http {

namespace {

constexpr const char* kModule = "http";
// poll cannot notice a change behind the cancel callback, so waits are cut into slices of this
// length and the callback is asked again between them.
constexpr int kCancelPollMs = 200;
// Keeps the wait within the int that poll takes. A longer limit still holds, because wait_for
// recomputes the remaining time after each slice.
constexpr int64_t kLongestWaitMs = 3600000;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Takes unsigned char on purpose: as a signed char, a byte such as 0xC3 would be negative and
// count as below 0x20.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// True for empty text as well, so callers test for emptiness first.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string endpoint_text(const std::string& host, uint16_t port) {
    return host + ":" + std::to_string(port);
}

// The status code as atoi reads it, saturating instead of overflowing.
int leading_number(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    // The cap is applied at each digit, so v * 10 stays small however long the digit run is.
    // Parsing stops at the first non-digit: "200 OK" gives 200.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        v = std::min<int64_t>(v * 10 + (s[i] - '0'), 1000000);
    return static_cast<int>(negative ? -v : v);
}

// Expects digits only. The test before each step asks whether v * 10 + d would pass UINT64_MAX:
// with v = 1844674407370955161 a final digit 5 still fits exactly, while a 6 returns the maximum.
uint64_t saturating_decimal(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// URLs

bool parse_url(std::string_view url, Url& out) {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    out = Url{};
    out.scheme = lower(url.substr(0, colon));

    std::string_view rest = url.substr(colon + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));

    // User information is discarded, not sent. Searching for the last '@' keeps an '@' inside it
    // from ending up in the host.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets are removed here and put back by build_request; in between, the bare
        // literal is what getaddrinfo needs.
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port_text = after.substr(1);
        }
    } else {
        // An IPv6 address without brackets is refused through this split: "::1" yields an empty
        // host, and "fe80::1" yields the port text ":1", which is not all digits.
        size_t c = authority.find(':');
        host = authority.substr(0, c);
        if (c != std::string_view::npos) port_text = authority.substr(c + 1);
    }
    if (host.empty()) return false;
    out.host = std::string(host);

    out.port = out.scheme == "https" ? 443 : 80;
    if (!port_text.empty()) {
        if (!all_digits(port_text)) return false;
        // Saturation makes an overlong number fail the range check instead of wrapping round into
        // a valid port.
        uint64_t port = saturating_decimal(port_text);
        if (port < 1 || port > 65535) return false;
        out.port = static_cast<uint16_t>(port);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Request text

bool request_is_safe(const Request& req) {
    auto clean = [](std::string_view s) {
        return std::none_of(s.begin(), s.end(),
                            [](char c) { return is_control(static_cast<unsigned char>(c)); });
    };
    if (!clean(req.method) || !clean(req.host) || !clean(req.path)) return false;
    std::string_view h = req.headers;
    while (!h.empty()) {
        size_t end = h.find("\r\n");
        // An empty line is refused because it would end the header block early and turn the
        // remaining lines into body.
        if (end == std::string_view::npos || end == 0) return false;
        std::string_view line = h.substr(0, end);
        // The explicit length 3 is needed: built from the literal alone, the view would stop at
        // the NUL and not search for it.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            return false;
        if (line.find(':') == std::string_view::npos) return false;
        h.remove_prefix(end + 2);
    }
    return true;
}

std::string build_request(const Request& req) {
    std::string text;
    text.reserve(128 + req.headers.size() + req.body.size());
    text += req.method;
    text += ' ';
    text += req.path.empty() ? std::string("/") : req.path;
    text += " HTTP/1.1\r\nHost: ";
    // A colon can only belong to an IPv6 literal here, since parse_url has split off the port. The
    // Host header needs the brackets to tell the address from the port.
    if (req.host.find(':') != std::string::npos) {
        text += '[' + req.host + ']';
    } else {
        text += req.host;
    }
    if (req.port != 80) {
        text += ':';
        text += std::to_string(req.port);
    }
    text += "\r\nConnection: close\r\n";
    text += req.headers;
    if (!req.body.empty()) {
        text += "Content-Length: ";
        text += std::to_string(req.body.size());
        text += "\r\n";
    }
    text += "\r\n";
    text += req.body;
    return text;
}

// ---------------------------------------------------------------------------------------------
// Response parsing

ResponseReader::ResponseReader(uint64_t max_body_bytes, bool head_request)
    : max_body_(max_body_bytes), head_request_(head_request) {}

// Only ever sets the truncated flag and never clears it, so done(false) keeps a cut that
// start_body recorded earlier.
ResponseReader::Status ResponseReader::done(bool truncated) {
    if (truncated) response_.truncated = true;
    phase_ = Phase::Finished;
    status_ = Status::Done;
    return status_;
}

// Clears held_, which invalidates the views that parse_header_block and end_chunk_line hold into
// it; both must return right after calling this.
ResponseReader::Status ResponseReader::fail(std::string text) {
    failure_ = std::move(text);
    phase_ = Phase::Finished;
    status_ = Status::Failed;
    held_.clear();
    return status_;
}

// Once the status is Done or Failed, further bytes are ignored. Header bytes gather in held_ until
// the blank line appears; whatever followed it in the same read is passed on as body.
ResponseReader::Status ResponseReader::feed(ByteView bytes) {
    if (status_ != Status::NeedMore || bytes.empty()) return status_;
    if (phase_ != Phase::Headers) {
        consume_body(bytes.data, bytes.size);
        return status_;
    }
    held_.append(reinterpret_cast<const char*>(bytes.data), bytes.size);
    size_t end = held_.find("\r\n\r\n", scan_from_);
    // The limit counts the bytes before the blank line. With 32772 bytes held, each possible start
    // from 0 to 32768 has been searched in full, so nothing acceptable can still arrive.
    if (end == std::string::npos || end > kMaxHeaderBytes) {
        // A header end found later could only lie beyond the limit.
        if (end != std::string::npos || held_.size() >= kMaxHeaderBytes + 4)
            return fail("response headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes");
        // Steps back three bytes because the terminator may be split between reads. If 100 bytes
        // end in "\r\n\r", the search resumes at 97 and matches once the last "\n" comes in.
        scan_from_ = held_.size() >= 3 ? held_.size() - 3 : 0;
        return status_;
    }
    if (parse_header_block(end) != Status::NeedMore) return status_;
    // Copied out before held_ is emptied, because consume_chunk_line reuses held_ for the first
    // chunk-size line.
    std::string rest = held_.substr(end + 4);
    held_.clear();
    if (status_ == Status::NeedMore && !rest.empty())
        consume_body(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    return status_;
}

// Returns NeedMore when a body is to follow, and Done or Failed when the response is already
// settled. In "HTTP/1.1 200 OK" the code is read from after the first space.
ResponseReader::Status ResponseReader::parse_header_block(size_t header_end) {
    std::string_view block(held_.data(), header_end);
    size_t line_end = block.find("\r\n");
    std::string_view status_line = block.substr(0, line_end);
    size_t space = status_line.find(' ');
    if (status_line.substr(0, 5) != "HTTP/" || space == std::string_view::npos)
        return fail("malformed HTTP response");
    int code = leading_number(status_line.substr(space + 1));
    if (code < 100 || code > 599) return fail("malformed HTTP response");
    response_.status = code;

    bool chunked = false;
    bool has_length = false;
    uint64_t length = 0;
    std::string_view lines =
        line_end == std::string_view::npos ? std::string_view() : block.substr(line_end + 2);
    while (!lines.empty()) {
        size_t e = lines.find("\r\n");
        std::string_view line = lines.substr(0, e);
        lines = e == std::string_view::npos ? std::string_view() : lines.substr(e + 2);
        size_t colon = line.find(':');
        // Lines without a colon are skipped rather than failing the response.
        if (colon == std::string_view::npos) continue;
        std::string name = lower(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        // The first usable length wins. An empty or non-numeric value does not set has_length, so
        // a later valid line can still count.
        if (name == "content-length" && !has_length && !value.empty() && all_digits(value)) {
            has_length = true;
            length = std::min<uint64_t>(saturating_decimal(value), INT64_MAX);
        } else if (name == "transfer-encoding" &&
                   lower(value).find("chunked") != std::string::npos) {
            chunked = true;
        }
    }

    // These responses end with their headers even if they state a length. A HEAD reply with
    // "Content-Length: 500" would otherwise keep the reader waiting for bytes that never come.
    if (head_request_ || (code >= 100 && code <= 199) || code == 204 || code == 304)
        return done(false);
    start_body(chunked, has_length, length);
    return status_;
}

// Chunked coding takes precedence over a stated length. Bodies with nothing to keep finish at
// once, since consume_body would otherwise wait for another byte.
void ResponseReader::start_body(bool chunked, bool has_length, uint64_t length) {
    if (chunked) {
        phase_ = Phase::ChunkSize;
    } else if (has_length) {
        phase_ = Phase::Sized;
        // The cut is known before any body byte is read. With length 5000 and a maximum of 1000,
        // the flag is set here and the reader finishes after 1000 bytes without draining the rest.
        if (length > max_body_) response_.truncated = true;
        body_limit_ = std::min(length, max_body_);
        if (body_limit_ == 0) done(false);
    } else {
        phase_ = Phase::ToClose;
        if (max_body_ == 0) done(true);
    }
}

// One read may span several phases, so each turn takes what the current phase can use and advances
// by that amount. The body never exceeds its limit, which keeps the unsigned subtractions below
// from wrapping.
void ResponseReader::consume_body(const uint8_t* p, size_t n) {
    std::string& body = response_.body;
    while (n > 0 && status_ == Status::NeedMore) {
        size_t take = 0;
        switch (phase_) {
            case Phase::Sized:
                take = static_cast<size_t>(std::min<uint64_t>(n, body_limit_ - body.size()));
                body.append(reinterpret_cast<const char*>(p), take);
                if (body.size() == body_limit_) done(false);
                break;
            case Phase::ToClose:
                take = static_cast<size_t>(std::min<uint64_t>(n, max_body_ - body.size()));
                body.append(reinterpret_cast<const char*>(p), take);
                // Without an announced length there is no telling whether more would follow, so
                // reaching the maximum counts as truncated.
                if (body.size() >= max_body_) done(true);
                break;
            case Phase::ChunkSize:
                take = consume_chunk_line(p, n);
                break;
            case Phase::ChunkData:
                // No check against max_body_ is needed, because end_chunk_line admitted the chunk
                // only if all of it fits.
                take = static_cast<size_t>(std::min<uint64_t>(n, chunk_left_));
                body.append(reinterpret_cast<const char*>(p), take);
                chunk_left_ -= take;
                if (chunk_left_ == 0) {
                    phase_ = Phase::ChunkGap;
                    gap_left_ = 2;
                }
                break;
            case Phase::ChunkGap:
                // The two bytes after the data are skipped unexamined.
                take = std::min(n, gap_left_);
                gap_left_ -= take;
                if (gap_left_ == 0) phase_ = Phase::ChunkSize;
                break;
            case Phase::Headers:
            case Phase::Finished:
                // Returning matters: a break would leave take at 0 and the loop would not advance.
                return;
        }
        p += take;
        n -= take;
    }
}

// Collects one chunk-size line up to its CR LF; returns the bytes used.
size_t ResponseReader::consume_chunk_line(const uint8_t* p, size_t n) {
    size_t used = 0;
    while (used < n) {
        char c = static_cast<char>(p[used++]);
        held_ += c;
        // Looks at held_ and not at p, so a CR from one read pairs with an LF from the next.
        if (c == '\n' && held_.size() >= 2 && held_[held_.size() - 2] == '\r') {
            held_.resize(held_.size() - 2);
            end_chunk_line();
            return used;
        }
        if (held_.size() > kMaxChunkLineBytes) {
            fail("");
            return used;
        }
    }
    return used;
}

// Drops any extension after ';' and reads the rest as hex: "1a;x=y" announces 26 bytes.
void ResponseReader::end_chunk_line() {
    std::string_view line(held_);
    line = trim(line.substr(0, line.find(';')));
    // Sixteen hex digits fill 64 bits exactly, so the shift below cannot lose any. Leading zeros
    // count towards the sixteen.
    if (line.empty() || line.size() > 16) {
        fail("");
        return;
    }
    uint64_t size = 0;
    for (char c : line) {
        int v = hex_value(c);
        if (v < 0) {
            fail("");
            return;
        }
        size = size << 4 | static_cast<uint64_t>(v);
    }
    // Must wait until the digits are read, because line is a view into held_.
    held_.clear();
    // The zero chunk ends the body. Trailer lines after it are not read, as the connection is
    // closed after the exchange anyway.
    if (size == 0) {
        done(false);
        return;
    }
    // A chunk that does not fit is left out whole.
    if (size > max_body_ - response_.body.size()) {
        done(true);
        return;
    }
    chunk_left_ = size;
    phase_ = Phase::ChunkData;
}

// Decides what an early end means, and always settles the response if it was still open. A stream
// without announced length ends normally when the peer closes. Other partly read bodies are kept
// as truncated on a close or time limit: 400 of 1000 announced bytes give Done with the flag set.
// Being stopped fails, as does an end inside the headers or a chunk-size line.
ResponseReader::Status ResponseReader::finish(End why) {
    if (status_ != Status::NeedMore) return status_;
    switch (phase_) {
        case Phase::Headers:
            return fail("no complete response headers (" + std::to_string(held_.size()) +
                        " bytes read)");
        case Phase::ChunkSize:
            return fail("");
        case Phase::ToClose:
            if (why == End::Closed) return done(false);
            [[fallthrough]];
        case Phase::Sized:
        case Phase::ChunkData:
        case Phase::ChunkGap:
            return why == End::Stopped ? fail("") : done(true);
        case Phase::Finished:
            break;
    }
    return status_;
}

// ---------------------------------------------------------------------------------------------
// The connection

namespace {

enum class Wait { Ready, Woken, TimedOut, Failed };

// A deadline-bound exchange on one socket; every wait goes through poll with the wake
// descriptor beside the socket and consults the cancel check first.
class Exchange {
  public:
    explicit Exchange(const Options& options) : options_(options) {}
    ~Exchange() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connect_to(const std::string& host, uint16_t port);
    bool send_all(const std::string& text);
    void start_total_timer();
    // One read step: data is fed to the reader, anything else ends it.
    void read_step(ResponseReader& reader);

  private:
    bool connect_address(const addrinfo* ai);
    Wait wait_for(short events, std::optional<Nanos> limit);

    // Held by reference, so the Options must outlive the exchange.
    const Options& options_;
    int fd_ = -1;
    // Unset until start_total_timer runs, and afterwards whenever the total limit is 0 or less.
    std::optional<Nanos> total_deadline_;
};

std::optional<Nanos> deadline_after(int32_t ms) {
    if (ms <= 0) return std::nullopt;
    return monotonic_ns() + from_ms(ms);
}

// Waits in slices until the socket is ready, the wake descriptor fires or the limit passes. With
// 10 seconds left and a cancel check set, poll gets 200 ms; if nothing happens, the loop asks the
// check again and recomputes the rest. Without a limit or a check it passes -1, which waits
// indefinitely.
Wait Exchange::wait_for(short events, std::optional<Nanos> limit) {
    for (;;) {
        if (options_.cancel && options_.cancel()) return Wait::Woken;
        int64_t wait_ms = -1;
        if (limit) {
            const int64_t left = to_ms(*limit - monotonic_ns());
            if (left < 1) return Wait::TimedOut;
            wait_ms = std::min<int64_t>(left, kLongestWaitMs);
        }
        if (options_.cancel && (wait_ms < 0 || wait_ms > kCancelPollMs)) wait_ms = kCancelPollMs;

        pollfd fds[2] = {{fd_, events, 0}, {options_.wake_fd, POLLIN, 0}};
        // Error and hang-up events also make revents non-zero and count as Ready; the caller's
        // next socket call then reports the actual error.
        int n = ::poll(fds, options_.wake_fd >= 0 ? 2 : 1, static_cast<int>(wait_ms));
        if (n < 0) {
            // A signal leads back to the top, where the cancel check runs and the remaining time
            // shrinks, so repeated signals cannot extend the limit.
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        // The socket wins when both are ready, so bytes that already arrived are not lost.
        if (fds[0].revents != 0) return Wait::Ready;
        if (options_.wake_fd >= 0 && fds[1].revents != 0) return Wait::Woken;
    }
}

bool Exchange::connect_address(const addrinfo* ai) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return false;
    // Stored before waiting, since wait_for polls fd_.
    fd_ = fd;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return true;
    if (errno == EINPROGRESS &&
        wait_for(POLLOUT, deadline_after(options_.connect_timeout_ms)) == Wait::Ready) {
        // Writability only says that the connection attempt is over. SO_ERROR tells whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return true;
    }
    ::close(fd);
    // Reset after the close so that the destructor does not close the same number again.
    fd_ = -1;
    return false;
}

// Tries one IPv6 and then one IPv4 address of the host, each with the full connect limit.
bool Exchange::connect_to(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
    bool ok = false;
    // Trying a single address per family bounds the work at two attempts, so the default limit of
    // 10 seconds allows at most 20 for connecting. Name resolution comes before this and is not
    // counted.
    for (int family : {AF_INET6, AF_INET}) {
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != family) continue;
            ok = connect_address(ai);
            break;
        }
        if (ok) break;
    }
    ::freeaddrinfo(list);
    return ok;
}

// send may accept only part of the text, so the loop continues from sent. When the socket buffer
// is full, each wait gets a fresh idle limit. MSG_NOSIGNAL turns a closed peer into an error
// return instead of a SIGPIPE that could end the process.
bool Exchange::send_all(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t k = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (k > 0) {
            sent += static_cast<size_t>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else if (k < 0 && errno == EAGAIN) {
            if (wait_for(POLLOUT, deadline_after(options_.idle_timeout_ms)) != Wait::Ready)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

void Exchange::start_total_timer() {
    total_deadline_ = deadline_after(options_.total_timeout_ms);
}

// Each call either feeds at least one byte or finishes the reader, which is why the loop in
// request comes to an end.
void Exchange::read_step(ResponseReader& reader) {
    auto idle = deadline_after(options_.idle_timeout_ms);
    auto limit = total_deadline_;
    // Takes the earlier deadline. With 5 seconds of the total left and an idle limit of 10, the
    // wait ends after 5. The idle deadline is new for each step, while the total one stays fixed.
    if (idle && (!limit || *idle < *limit)) limit = idle;
    for (;;) {
        switch (wait_for(POLLIN, limit)) {
            case Wait::Ready:
                break;
            case Wait::TimedOut:
                reader.finish(ResponseReader::End::TimeLimit);
                return;
            case Wait::Woken:
            case Wait::Failed:
                reader.finish(ResponseReader::End::Stopped);
                return;
        }
        uint8_t buf[kReadStepBytes];
        ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
        if (k > 0) {
            reader.feed(ByteView(buf, static_cast<size_t>(k)));
            return;
        }
        if (k == 0) {
            reader.finish(ResponseReader::End::Closed);
            return;
        }
        // After EINTR or EAGAIN the loop waits again under the same limit, so a false readiness
        // report does not prolong the step.
        if (errno != EINTR && errno != EAGAIN) {
            reader.finish(ResponseReader::End::Stopped);
            return;
        }
    }
}

}  // namespace

bool request(const Request& req, const Options& options, Response& out) {
    out = Response{};
    if (!request_is_safe(req)) {
        VELL_LOG(ERROR, kModule,
                 "refusing request with control characters in method, host, path or headers");
        return false;
    }
    Exchange exchange(options);
    if (!exchange.connect_to(req.host, req.port)) {
        VELL_LOG(DEBUG, kModule, "connect to " + endpoint_text(req.host, req.port) + " failed");
        return false;
    }
    if (!exchange.send_all(build_request(req))) {
        VELL_LOG(DEBUG, kModule, "failed to send request to " + endpoint_text(req.host, req.port));
        return false;
    }
    exchange.start_total_timer();

    // The method matters for parsing: a reply to HEAD has no body whatever its headers say.
    ResponseReader reader(options.max_body_bytes, req.method == "HEAD");
    while (reader.status() == ResponseReader::Status::NeedMore) exchange.read_step(reader);
    // Moved out before the status is checked, so out also receives partial data on failure; status
    // and failure text live outside the Response.
    out = std::move(reader.response());
    if (reader.status() == ResponseReader::Status::Done) return true;
    if (!reader.failure().empty()) VELL_LOG(DEBUG, kModule, reader.failure());
    return false;
}

// out is reset only inside request, so a URL refused here leaves it as it was.
bool get(std::string_view url, const Options& options, Response& out) {
    Url parsed;
    if (!parse_url(url, parsed)) {
        VELL_LOG(DEBUG, kModule, "unparsable URL: " + std::string(url));
        return false;
    }
    if (parsed.scheme != "http") {
        VELL_LOG(DEBUG, kModule,
                 "unsupported scheme '" + std::string(parsed.scheme) + "' (no TLS here)");
        return false;
    }
    Request req;
    req.host = parsed.host;
    req.port = parsed.port;
    req.method = "GET";
    req.path = parsed.path;
    // Each line needs its CR LF, or request_is_safe refuses the request. Host and Connection are
    // added by build_request.
    req.headers = "User-Agent: libvell\r\nAccept: */*\r\n";
    return request(req, options, out);
}

}  // namespace libvell::http
