#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "p2p/base/byte_view.h"

// A minimal blocking HTTP/1.1 client for plain "http" URLs (no TLS). Each call opens a fresh TCP
// connection, sends one request with "Connection: close" and reads one response, bounded by a
// header limit, a body limit and three time limits. Nothing throws; failures return false and log
// one line with the module tag "http".
//
// Threads: every call blocks the calling thread and shares no state, so any thread may call at any
// time. Another thread interrupts a waiting call by making Options::wake_fd readable (the call then
// fails unless it had already finished); the wake descriptor is never read or drained here.
namespace libvell::http {

// Response header blocks (status line and header lines) are limited to this many bytes.
inline constexpr size_t kMaxHeaderBytes = 32768;
// A chunk-size line (hex size plus any extension) longer than this fails the response.
inline constexpr size_t kMaxChunkLineBytes = 4096;
// Bytes read from the socket in one step.
inline constexpr size_t kReadStepBytes = 4096;

struct Url {
    std::string scheme;      // lower-cased
    std::string host;        // IPv6 literal without brackets
    uint16_t port = 0;       // explicit port, else 443 for "https" and 80 otherwise
    std::string path = "/";  // from the first '/' after the authority, query included
};

struct Request {
    std::string host;
    uint16_t port = 80;
    std::string method = "GET";
    std::string path = "/";  // empty is sent as "/"
    // Extra header lines, each "Name: value" followed by CR LF, sent as they are.
    std::string headers;
    // When non-empty a Content-Length line is added.
    std::string body;
};

struct Options {
    int32_t connect_timeout_ms = 10000;  // 0 or less: no limit
    int32_t idle_timeout_ms = 10000;     // longest silence within one read step; 0 or less: none
    int32_t total_timeout_ms = 30000;    // whole response, from the moment the request was sent
    uint64_t max_body_bytes = 1048576;   // more makes the response truncated
    int wake_fd = -1;                    // readable: the exchange stops (-1: none)
    // Called on the calling thread before every wait; true stops the exchange. With a check
    // present no single wait exceeds 200 ms.
    std::function<bool()> cancel;
};

struct Response {
    int32_t status = 0;
    std::string body;  // chunked bodies already decoded
    // The body was cut: longer than max_body_bytes, or the stream ended or a time limit passed
    // before its announced end.
    bool truncated = false;
};

// Splits an absolute URL into its parts; false when it has no "scheme://", an empty scheme or
// host, a bad bracketed host or a port outside 1..65535. On failure `out` may be partly filled.
[[nodiscard]] bool parse_url(std::string_view url, Url& out);

// One exchange. True when a well-formed status line was read and the body (if any) was read or
// cut at a limit. Method, host and path with control bytes, or header lines that are not
// CR LF-terminated "Name: value" lines, are refused before anything is sent. `out` is reset first;
// after false it holds whatever was read before the failure and should not be used.
[[nodiscard]] bool request(const Request& req, const Options& options, Response& out);

// GET of an "http" URL with the header lines "User-Agent: libvell" and "Accept: */*".
[[nodiscard]] bool get(std::string_view url, const Options& options, Response& out);

// The request text as it goes on the wire. Callers check it with request_is_safe first.
std::string build_request(const Request& req);

// False when the method, host or path holds a control byte (below 0x20, or 0x7F), or the header
// text is not a sequence of non-empty CR LF-terminated lines with a ':' and without NUL, bare CR
// or bare LF: such text could add header lines or a second request.
[[nodiscard]] bool request_is_safe(const Request& req);

// Parses one response from the bytes of the connection as they arrive, without touching a socket.
// The header block must end within kMaxHeaderBytes; the body is read chunked, by Content-Length
// or up to the end of the stream, and never grows past max_body_bytes. Feed chunks of any size;
// memory held beyond the body is bounded by the header limit plus the largest chunk fed.
class ResponseReader {
  public:
    enum class Status { NeedMore, Done, Failed };
    // Why no more bytes will come: the peer closed, a time limit passed, or the exchange was
    // stopped (woken, cancelled or a receive error).
    enum class End { Closed, TimeLimit, Stopped };

    ResponseReader(uint64_t max_body_bytes, bool head_request);

    Status feed(ByteView bytes);
    Status finish(End why);

    Status status() const { return status_; }
    const Response& response() const { return response_; }
    Response& response() { return response_; }
    // The log text of a failure in the header block; empty for body failures, which log nothing.
    const std::string& failure() const { return failure_; }

  private:
    enum class Phase { Headers, Sized, ToClose, ChunkSize, ChunkData, ChunkGap, Finished };

    Status parse_header_block(size_t header_end);
    void start_body(bool chunked, bool has_length, uint64_t length);
    void consume_body(const uint8_t* p, size_t n);
    size_t consume_chunk_line(const uint8_t* p, size_t n);
    void end_chunk_line();
    Status done(bool truncated);
    Status fail(std::string text);

    uint64_t max_body_;
    bool head_request_;
    Status status_ = Status::NeedMore;
    Phase phase_ = Phase::Headers;
    Response response_;
    std::string failure_;
    std::string held_;         // header bytes, then the current chunk-size line
    size_t scan_from_ = 0;     // where the header-end search resumes
    uint64_t body_limit_ = 0;  // sized body: bytes to keep
    uint64_t chunk_left_ = 0;  // chunk data still expected
    size_t gap_left_ = 0;      // CR LF after chunk data still to skip
};

}  // namespace libvell::http
