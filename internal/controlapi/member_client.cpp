// The client of controller-to-member log reads: a 3 s time limit, no
// redirects, and bodies read only up to the caller's bound.
#include "internal/controlapi/control_api.h"
#include "internal/httpclient/client.h"

namespace halyx::controlapi {

namespace controlmember {

class HTTPMemberClient : public MemberClient {
 public:
  HTTPMemberClient() {
    httpclient::Options opts;
    opts.timeout = std::chrono::seconds(3);
    opts.redirects = httpclient::Redirects::DontFollow;
    client_ = std::make_unique<httpclient::Client>(std::move(opts));
  }
  errs::Result<MemberReply> Get(const ctx::Context& c, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                size_t max_body) override {
    httpclient::Request req;
    req.method = "GET";
    req.url = url;
    for (const auto& [k, v] : headers) req.header.set(k, v);
    auto resp = client_->Do(c, std::move(req));
    if (!resp) return errs::fail(resp.error());
    MemberReply reply;
    reply.Status = resp->status;
    // Reading past the bound is not an error here: the caller sees a
    // truncated body, which never decodes.
    auto body = httpclient::read_body(*resp, max_body);
    if (body) {
      reply.Body = std::move(*body);
    } else {
      reply.Body = std::string(max_body + 1, ' ');
    }
    return reply;
  }

 private:
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace controlmember

std::shared_ptr<MemberClient> NewHTTPMemberClient() { return std::make_shared<controlmember::HTTPMemberClient>(); }

}  // namespace halyx::controlapi
