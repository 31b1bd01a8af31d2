/*
 * Finds the handler for a request, or builds the refusal that takes its place. find() runs the
 * screen first, then tries the routes in the order they were added, and the first that fits both
 * path and method wins; answer() calls it and then runs the handler. Refusals get their form from
 * the formatter given to the constructor, except those the screen makes itself.
 */
#include "httpd/http_router.h"

#include <algorithm>

namespace {

struct StatusReason {
  int status;
  const char* why;
};
constexpr StatusReason kReasons[] = {
    {400, "the request is malformed"},
    {401, "the request needs the token"},
    {404, "no such resource"},
    {405, "the method is not allowed here"},
    {408, "the request did not arrive in time"},
    {411, "the request needs a Content-Length"},
    {413, "the request's body is too long"},
    {414, "the path is too long"},
    {421, "the Host header names no address this server answers for"},
    {431, "the request's headers are too many or too long"},
    {500, "the request failed"},
    {503, "the server is busy; try again"},
};

}  // namespace

const char* reason_of(int status) {
  for (const StatusReason& row : kReasons) {
    if (row.status == status) return row.why;
  }
  return "the request cannot be answered";
}

HttpRouter::HttpRouter(HttpErrorFormat error) : format_(std::move(error)) {}

void HttpRouter::add(const std::string& method, const std::string& pattern, HttpHandler handler) {
  routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

HttpRouter::Found HttpRouter::find(const HttpRequest& request) const {
  Found found;
  if (screen_ && !screen_(request, found.refusal)) return found;
  const std::string& method = request.method;
  const std::string& path = request.path;
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    std::smatch match;
    if (!std::regex_match(path, match, route.pattern)) continue;
    if (route.method == method || (route.method == "GET" && method == "HEAD")) {
      // This points into routes_, so a later add(), which may move the vector's elements, would
      // leave it dangling.
      found.handler = &route.handler;
      for (const auto& part : match) found.matches.push_back(part.str());
      return found;
    }
    // With GET and POST routes on one path, a DELETE collects "GET, HEAD, POST"; the search keeps
    // a method from being listed twice.
    for (const std::string& m : {route.method, std::string(route.method == "GET" ? "HEAD" : "")}) {
      if (!m.empty() && std::find(allowed.begin(), allowed.end(), m) == allowed.end())
        allowed.push_back(m);
    }
  }
  if (allowed.empty()) {
    found.refusal = format_(request, 404, reason_of(404));
    return found;
  }
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  found.refusal = format_(request, 405, method + " is not allowed here; " + allow + " is");
  found.refusal.set_header("Allow", allow);
  return found;
}

HttpResponse HttpRouter::answer(HttpRequest request) const {
  Found found = find(request);
  if (found.handler == nullptr) return found.refusal;
  // The request is this function's own copy, so the captures can be put into it for the handler.
  request.matches = std::move(found.matches);
  return (*found.handler)(request);
}
