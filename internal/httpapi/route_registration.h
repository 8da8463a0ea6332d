// How an API family serves its routes: a list of typed registrations, each
// naming an entry of the route table (method, path and the access class the
// family expects) and the handler that serves it. The server checks every
// registration against the table before it serves.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/response.h"

namespace halyx::httpapi {

struct RouteRegistration {
  std::string_view Method;
  std::string_view Path;
  // Must equal the table's class: a family states whom it expects to serve.
  std::string_view Access;
  http::Handler Handler;
};

// A handler that runs a member function of a family object; the handler
// keeps the object alive.
template <class Family>
http::Handler bindHandler(std::shared_ptr<Family> family,
                          void (Family::*method)(http::ResponseWriter&, http::Request&)) {
  return [family = std::move(family), method](http::ResponseWriter& w, http::Request& r) {
    ((*family).*method)(w, r);
  };
}

}  // namespace halyx::httpapi
