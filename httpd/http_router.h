#pragma once

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "httpd/http_message.h"

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// How an error answer looks on a listener: the request it answers (its path
// may choose JSON or text), the status and why.
using HttpErrorFormat =
    std::function<HttpResponse(const HttpRequest& request, int status, const std::string& why)>;

// Routes by method and a pattern the whole path must match. A path no route
// matches is 404; a path some route matches under another method is 405 with
// Allow. A GET route takes HEAD as well.
class HttpRouter {
 public:
  explicit HttpRouter(HttpErrorFormat error);

  void add(const std::string& method, const std::string& pattern, HttpHandler handler);
  // A check of every request's line and headers before the routes: a
  // refusal it gives is the answer.
  using Screen = std::function<bool(const HttpRequest& request, HttpResponse& refusal)>;
  void screen(Screen screen) { screen_ = std::move(screen); }

  // What a request of `method` on `path` meets: the handler and its captures,
  // or (handler null) the refusal, known before the body is read.
  struct Found {
    const HttpHandler* handler = nullptr;
    std::vector<std::string> matches;
    HttpResponse refusal;
  };
  // The request holds its line and headers, not yet its body.
  Found find(const HttpRequest& request) const;

  // Answers a request whole: the route's handler, or its refusal.
  HttpResponse answer(HttpRequest request) const;

  HttpResponse error(const HttpRequest& request, int status, const std::string& why) const {
    return format_(request, status, why);
  }

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
  HttpErrorFormat format_;
  Screen screen_;
};

// The usual text of a status the server gives by itself.
const char* reason_of(int status);
