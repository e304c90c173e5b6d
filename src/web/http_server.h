// The HTTP/1.1 server under vorna-web, over GNU libmicrohttpd: one thread per connection
// (a slow search holds only its own), limits on connections, header memory, body size and
// idle time. The handler gets the request target exactly as sent, so the site decodes the
// path itself and can refuse what a decoder would hide (encoded slashes, NUL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace vorna {

struct HttpRequest {
    std::string method;        // "GET", "HEAD", "POST", ...
    std::string target;        // as sent: path and query, not decoded
    std::string peer;          // the connecting address
    std::string forwardedFor;  // the X-Forwarded-For field, as sent
    std::string contentType;
    std::string body;  // at most HttpLimits::bodyBytes
    bool bodyTooLarge = false;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpLimits {
    unsigned connections = 256;
    unsigned idleSeconds = 30;
    size_t headerMemory = 32 * 1024;  // request line and header fields of one connection
    size_t bodyBytes = 16 * 1024;     // forms only: nothing uploads files
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
  public:
    // Serves on the listening socket (which the server then owns) until destroyed. Null,
    // with the reason, when the library will not start.
    static std::unique_ptr<HttpServer> Start(UniqueFd listening, HttpHandler handler,
                                             const HttpLimits& limits, std::string& problem);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    struct State;

  private:
    explicit HttpServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vorna
