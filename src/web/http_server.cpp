/*
 * Runs an HTTP server on libmicrohttpd that collects each request into an HttpRequest, passes it
 * to one handler and sends back the HttpResponse it returns. Start gives the library a socket that
 * is already listening and a State holding the handler and limits. The library runs a thread per
 * connection and calls back into this file. For each request, RememberTarget creates an Exchange
 * when the target is read, Answer fills it across several calls, and Forget deletes it when the
 * request ends. The State must outlive the daemon, which the destructor ensures by stopping the
 * daemon first.
 */
#include "web/http_server.h"

#include <microhttpd.h>

#include <cstring>

#include "platform/listening_socket.h"

namespace vorna {

// Shared by all connection threads through the library's callback argument, so the handler may run
// on several threads at once.
struct HttpServer::State {
    HttpHandler handler;
    HttpLimits limits;
    MHD_Daemon* daemon = nullptr;
};

namespace {

// One request in progress: made when the request line has been read.
struct Exchange {
    HttpRequest request;
    // Set by the first Answer call, which only records the request's fields.
    bool headersSeen = false;
};

void* RememberTarget(void* /*cls*/, const char* uri, MHD_Connection* /*connection*/) {
    // The returned pointer becomes the request's context that Answer and Forget receive, and
    // Forget deletes it.
    auto* exchange = new Exchange;
    exchange->request.target = uri != nullptr ? uri : "";
    return exchange;
}

void Forget(void* /*cls*/, MHD_Connection* /*connection*/, void** context,
            MHD_RequestTerminationCode /*why*/) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
}

// The site decodes the target itself; the library's own decoding would hide "%2F" and
// "%00" inside a path segment.
size_t LeaveEscaped(void* /*cls*/, MHD_Connection* /*connection*/, char* text) {
    // Returning the full length keeps every byte as received.
    return std::strlen(text);
}

std::string Field(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    // An absent field reads as empty text.
    return value != nullptr ? value : "";
}

MHD_Result Send(MHD_Connection* connection, const HttpResponse& reply) {
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (!reply.contentType.empty())
        (void)MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
    for (const auto& [name, value] : reply.headers)
        (void)MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* /*url*/, const char* method,
                  const char* /*version*/, const char* uploadData, size_t* uploadSize,
                  void** context) {
    auto* state = static_cast<HttpServer::State*>(cls);
    auto* exchange = static_cast<Exchange*>(*context);
    // Without an Exchange there is no request to answer, and MHD_NO makes the library close the
    // connection.
    if (exchange == nullptr) return MHD_NO;
    HttpRequest& request = exchange->request;
    if (!exchange->headersSeen) {
        exchange->headersSeen = true;
        request.method = method != nullptr ? method : "";
        // The forwarded-for field and the peer address are kept as raw text for the handler to
        // judge.
        request.forwardedFor = Field(connection, "X-Forwarded-For");
        request.contentType = Field(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (info != nullptr) request.peer = PeerAddressText(info->client_addr);
        return MHD_YES;  // the body, if any, comes in the next calls
    }
    // A body over the limit is still read to the end but dropped, so the final call can answer
    // 413. Setting *uploadSize to 0 tells the library the chunk was consumed.
    if (*uploadSize > 0) {
        if (request.body.size() + *uploadSize > state->limits.bodyBytes)
            request.bodyTooLarge = true;
        else
            request.body.append(uploadData, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    // Reached on the call with no more data, which is the one that answers.
    HttpResponse reply;
    if (request.bodyTooLarge) {
        reply.status = 413;
        reply.contentType = "text/plain; charset=utf-8";
        reply.body = "Request too large.\n";
    } else {
        reply = state->handler(request);
    }
    return Send(connection, reply);
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
    // Stopping the daemon first ends the threads that use state_ before state_ is freed.
    if (state_ && state_->daemon != nullptr) MHD_stop_daemon(state_->daemon);
}

std::unique_ptr<HttpServer> HttpServer::Start(UniqueFd listening, HttpHandler handler,
                                              const HttpLimits& limits, std::string& problem) {
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->limits = limits;
    int fd = listening.Release();  // the library closes it when it stops
    state->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL, 0, nullptr,
        nullptr, &Answer, state.get(), MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
        limits.connections, MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.headerMemory, MHD_OPTION_URI_LOG_CALLBACK,
        &RememberTarget, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &Forget, nullptr,
        MHD_OPTION_UNESCAPE_CALLBACK, &LeaveEscaped, nullptr, MHD_OPTION_END);
    if (state->daemon == nullptr) {
        // The library did not take the socket, so it is wrapped again to be closed on return.
        UniqueFd closing(fd);
        problem = "the HTTP library would not start";
        return nullptr;
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

}  // namespace vorna
