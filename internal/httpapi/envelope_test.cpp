#include "internal/httpapi/envelope.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/requestid/requestid.h"

namespace halyx::httpapi {
namespace {

json::value parse(const std::string& text) {
  auto v = jsonx::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

TEST(Envelope, TypeFollowsStatus) {
  const std::pair<int, std::string_view> cases[] = {
      {401, "authentication_error"}, {403, "permission_error"}, {404, "not_found_error"},
      {429, "rate_limit_error"},     {408, "timeout_error"},    {504, "timeout_error"},
      {503, "api_error"},            {500, "api_error"},        {418, "invalid_request_error"},
      {200, "invalid_request_error"},
  };
  for (auto [status, type] : cases) {
    http::RecordingWriter w;
    writeAPIError(w, nullptr, status, "X", "m");
    EXPECT_EQ(w.code(), status);
    EXPECT_EQ(parse(w.body()).at("error").at("type").as_string(), type) << status;
  }
}

TEST(Envelope, MessageKeys) {
  EXPECT_EQ(messageKeyForCode("CLUSTER_WORKER_LOST"), "error.cluster.worker.lost");
  EXPECT_EQ(messageKeyForCode(""), "error.internal");
  EXPECT_EQ(warningMessageKeyForCode(""), "warning.generic");
  EXPECT_EQ(warningMessageKeyForCode("MODEL_REGISTRY_PARTIAL"), "warning.model.registry.partial");
}

TEST(Envelope, ExactBytesWithRequestIDAndNullParam) {
  http::RecordingWriter w;
  http::Request r = http::RequestBuilder("GET", "/x").build();
  r.context = requestid::WithContext(r.context, "hlx_req_abc");
  writeAPIError(w, &r, 404, "ROUTE_NOT_FOUND", "No <route>.");
  EXPECT_EQ(w.body(),
            R"({"type":"error","error":{"code":"ROUTE_NOT_FOUND","message":"No \u003croute\u003e.",)"
            R"("type":"not_found_error","param":null,"messageKey":"error.route.not.found"},"request_id":"hlx_req_abc"})"
            "\n");
  EXPECT_EQ(w.sent_header().get("Content-Type"), "application/json");
  EXPECT_EQ(w.sent_header().get("X-Request-Id"), "hlx_req_abc");
  EXPECT_EQ(w.sent_header().get("Request-Id"), "hlx_req_abc");
}

TEST(Envelope, ParamOnlyForInvalidRequest) {
  struct Case {
    std::string code;
    std::optional<json::value> details;
    json::value param;
  };
  const Case cases[] = {
      {"INVALID_REQUEST", json::value(json::object{{"field", "  model \t"}}), json::value("model")},
      {"INVALID_REQUEST", json::value(json::object{{"field", ""}}), json::value(nullptr)},
      {"INVALID_REQUEST", json::value(json::object{{"other", "x"}}), json::value(nullptr)},
      {"INVALID_REQUEST", json::value(json::object{{"field", 3}}), json::value(nullptr)},
      {"INVALID_REQUEST", std::nullopt, json::value(nullptr)},
      {"INVALID_JSON", json::value(json::object{{"field", "model"}}), json::value(nullptr)},
  };
  for (const auto& c : cases) {
    http::RecordingWriter w;
    writeAPIError(w, nullptr, 400, c.code, "m", c.details);
    json::value v = parse(w.body());
    EXPECT_EQ(v.at("error").at("param"), c.param) << w.body();
    EXPECT_EQ(v.at("error").as_object().contains("details"), c.details.has_value());
    EXPECT_TRUE(v.at("request_id").is_null());
  }
  http::RecordingWriter w;
  writeAPIError(w, nullptr, 400, "X", "m", json::value(json::object{}));
  EXPECT_NE(w.body().find(R"("details":{})"), std::string::npos);
}

TEST(Envelope, UnencodableReplyIs500PlainText) {
  http::RecordingWriter w;
  writeJSON(w, 200, std::vector<double>{1, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "failed to encode response\n");
  EXPECT_EQ(w.sent_header().get("Content-Type"), "text/plain; charset=utf-8");
}

errs::Result<GatewayBody> gateway(std::string body) {
  http::RecordingWriter w;
  http::Request r = http::RequestBuilder("POST", "/v1/chat/completions").body(std::move(body)).build();
  return readGatewayJSONBody(w, r);
}

TEST(GatewayBody, ObjectsOnly) {
  auto ok = gateway(" \r\n{\"model\": \"m\", \"n\": 1.50, \"model\":\"x\"}\t\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok->bytes, "{\"model\": \"m\", \"n\": 1.50, \"model\":\"x\"}");
  EXPECT_EQ(ok->fields.at("n"), "1.50");
  EXPECT_EQ(ok->fields.at("model"), "\"x\"");
  // The members are read in place: no value is copied out of the body.
  const char* first = ok->bytes->data();
  for (const auto& [name, text] : ok->fields) {
    EXPECT_TRUE(text.data() >= first && text.data() + text.size() <= first + ok->bytes->size()) << name;
  }

  auto empty_obj = gateway(" {} \n");
  ASSERT_TRUE(empty_obj.has_value());
  EXPECT_EQ(*empty_obj->bytes, "{}");
  EXPECT_TRUE(empty_obj->fields.empty());

  for (std::string body : {"null", "[1]", "\"s\"", "12", "true"}) {
    auto r = gateway(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errs::is(r.error(), errInvalidGatewayJSONObject)) << body;
  }
  // A vertical tab or form feed is no white space here.
  for (std::string body : {"", "{", "{}{}", "{} x", "\f{}"}) {
    auto r = gateway(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errs::is(r.error(), errInvalidGatewayJSON)) << body;
  }
}

TEST(GatewayBody, OversizedBodyIsTooLargeAndClosesTheConnection) {
  std::string body = "{\"x\":\"" + std::string(maxGatewayJSONBytes, 'a') + "\"}";
  http::RecordingWriter w;
  http::Request r = http::RequestBuilder("POST", "/v1/chat/completions").body(std::move(body)).build();
  auto res = readGatewayJSONBody(w, r);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errs::is(res.error(), http::ErrBodyTooLarge));
  EXPECT_EQ(w.header().get("Connection"), "close");
  writeGatewayBodyError(w, r, res.error());
  EXPECT_EQ(w.code(), 413);

  std::string exact(maxGatewayJSONBytes, ' ');
  exact.front() = '{';
  exact.back() = '}';
  EXPECT_TRUE(gateway(std::move(exact)).has_value());
}

struct Typed {
  std::string name;
  int64_t count = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("name", &Typed::name), jsonx::field("count", &Typed::count));
  }
};

errs::Status typed(std::string body, bool refuse, size_t limit = maxTypedJSONBytes) {
  Typed t;
  http::Request r = http::RequestBuilder("POST", "/x").body(std::move(body)).build();
  return decodeJSONRequestBody(r, t, refuse, limit);
}

TEST(TypedBody, OneValueOnly) {
  EXPECT_TRUE(typed("{\"name\":\"a\"} \n", true).has_value());
  auto two = typed("{} {}", true);
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(errs::is(two.error(), errTrailingJSONValue));
  auto stray = typed("{} x", true);
  ASSERT_FALSE(stray.has_value());
  EXPECT_FALSE(errs::is(stray.error(), errTrailingJSONValue));
  EXPECT_EQ(stray.error().message(), "invalid character 'x' looking for beginning of value");
  EXPECT_TRUE(typed("{\"extra\":1}", false).has_value());
  EXPECT_FALSE(typed("{\"extra\":1}", true).has_value());
  auto big = typed("{\"name\":\"" + std::string(100, 'a') + "\"}", true, 64);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(errs::is(big.error(), http::ErrBodyTooLarge));
}

TEST(TypedBody, ARoutesInvalidBodyAnswerBecomesTheSizeAnswerWhenTheBodyRanOverTheGeneralCap) {
  struct Case {
    std::string body;
    size_t limit;
    int status;
    std::string code;
  } cases[] = {
      {"{\"name\":\"" + std::string(maxTypedJSONBytes, 'a') + "\"}", maxTypedJSONBytes, 413, "INVALID_REQUEST"},
      // A route with a limit of its own answers a body over it as it says.
      {"{\"name\":\"" + std::string(100, 'a') + "\"}", 64, 400, "INVALID_JSON"},
      {"{\"name\":", maxTypedJSONBytes, 400, "INVALID_JSON"},  // malformed but small: the route's own answer
  };
  for (const auto& cs : cases) {
    Typed t;
    http::Request r = http::RequestBuilder("POST", "/x").body(cs.body).build();
    ASSERT_FALSE(decodeJSONRequestBody(r, t, true, cs.limit));
    http::RecordingWriter w;
    writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid thing.");
    EXPECT_EQ(w.code(), cs.status) << cs.body.substr(0, 32);
    auto v = jsonx::parse(w.body());
    ASSERT_TRUE(v) << w.body();
    EXPECT_EQ(v->at("error").at("code").as_string(), cs.code) << w.body();
    EXPECT_EQ(w.header().get("Connection"), cs.status == 413 ? "close" : "") << cs.body.substr(0, 32);
  }
}

TEST(SecretFields, RefusedWithThePath) {
  auto value = jsonx::parse(R"({"headers":[{"Bearer_Token":"x"}],"x-api-key":"fine"})");
  ASSERT_TRUE(value.has_value());
  http::RecordingWriter w;
  http::Request r = http::RequestBuilder("PUT", "/v1/providers/p").build();
  EXPECT_TRUE(rejectSecretFields(w, r, "metadata", &*value));
  EXPECT_EQ(w.code(), 400);
  json::value env = parse(w.body());
  EXPECT_EQ(env.at("error").at("code").as_string(), "INVALID_REQUEST");
  EXPECT_EQ(env.at("error").at("param").as_string(), "metadata.headers[0].Bearer_Token");
  EXPECT_EQ(env.at("error").at("details").at("field").as_string(), "metadata.headers[0].Bearer_Token");

  auto fine = jsonx::parse(R"({"x-api-key":"a","tokens":1,"secretName":"n"})");
  http::RecordingWriter w2;
  EXPECT_FALSE(rejectSecretFields(w2, r, "metadata", &*fine));
  EXPECT_FALSE(rejectSecretFields(w2, r, "metadata", nullptr));
  EXPECT_EQ(w2.status(), 0);

  auto root = jsonx::parse(R"({"password":"x"})");
  http::RecordingWriter w3;
  EXPECT_TRUE(rejectSecretFields(w3, r, "", &*root));
  EXPECT_EQ(parse(w3.body()).at("error").at("param").as_string(), "$.password");
}

}  // namespace
}  // namespace halyx::httpapi
