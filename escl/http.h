// A request as the service has read it and the answer it gives: the
// vocabulary of the HTTP edge, shared by the eSCL adapter and the page.
#ifndef PELORIN_ESCL_HTTP_H
#define PELORIN_ESCL_HTTP_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace escl {

struct Request
{
    std::string method;
    std::string path;          // without the query
    std::string host;          // the Host header, empty when there was none
    bool hasHost = false;
    int hostCount = 0;         // Host headers in the request
    int lengthCount = 0;       // Content-Length headers in the request
    bool lengthsDiffer = false; // two of them with different values
    std::string contentType;   // of a body
    long long contentLength = -1;
    std::string body;
    std::string client;        // the peer's address
    std::string owner;         // who the peer is, for its jobs
    bool secure = false;       // came over TLS
    std::map<std::string, std::string> headers; // those the page reads (kPageHeaders)
};

// An HTTP status and a body or, for a page, an open file.
struct Answer
{
    int status = 200;
    std::string contentType;
    std::string body;
    int fd = -1;              // a page: the file to send (the taker closes it)
    long long size = 0;
    std::string location;     // a new job's path
    int retryAfter = 0;       // seconds, for a 503
    std::vector<std::pair<std::string, std::string>> headers; // more response headers
};

Answer plainAnswer(int status, const std::string &text);

} // namespace escl

#endif
