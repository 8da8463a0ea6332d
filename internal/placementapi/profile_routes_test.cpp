// Profiles, plans, states and effective placements of local models.
#include <algorithm>
#include <thread>

#include "internal/controlapi/job_metadata.h"
#include "internal/placementapi/fixture_test.h"

namespace halyx::placementapi {
namespace {

using namespace testing;

const std::string kProfiles = "/v1/model-placement-profiles/" + kModel;

TEST_F(PlacementFixture, EveryRouteFindsALocalModelFirst) {
  start();
  struct Case {
    std::string id;
    int status;
    std::string message;
  } cases[] = {
      {"llamacpp/org/%25zz", 400, "Model ID path segment must be valid percent-encoding."},
      {"llamacpp/.hidden", 400, "Model ID must use path-safe model segments."},
      {"llamacpp/org/missing.gguf", 404, "Local model was not found."},
      {"openai/gpt-x", 404, "Local model was not found."},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/v1/model-placement-profiles/"},   {"PUT", "/v1/model-placement-profiles/"},
      {"POST", "/v1/model-placement-plans/"},     {"GET", "/v1/model-placement-states/"},
      {"GET", "/v1/model-effective-placements/"}, {"POST", "/v1/model-placement-applications/"},
      {"POST", "/v1/model-placement-rollbacks/"}, {"POST", "/v1/model-benchmarks/"},
      {"GET", "/v1/model-benchmarks/"},           {"GET", "/v1/model-benchmark-recommendations/"},
  };
  for (const auto& [method, prefix] : routes) {
    for (const auto& tc : cases) {
      Reply reply = send(method, prefix + tc.id, method == "GET" ? "" : "{}");
      EXPECT_EQ(reply.status, tc.status) << method << " " << prefix << tc.id << " " << reply.body;
      EXPECT_EQ(str(reply.json().at("error").at("message")), tc.message) << method << " " << prefix << tc.id;
      if (tc.status == 404) {
        EXPECT_EQ(reply.json().at("error").at("code"), "MODEL_NOT_FOUND");
      }
    }
  }
}

TEST_F(PlacementFixture, ProfileRevisionsAdvanceOnlyFromTheCurrentOne) {
  start();
  Reply first = send("GET", kProfiles);
  ASSERT_EQ(first.status, 200) << first.body;
  auto p = first.json().as_object();
  EXPECT_EQ(p.at("object"), "quav.halyx.model_placement_profile");
  EXPECT_EQ(str(p.at("modelId")), kModel);
  EXPECT_EQ(p.at("revision"), 1);
  EXPECT_EQ(p.at("goal"), "balanced");
  EXPECT_EQ(p.at("fallback"), "allow_cpu");
  EXPECT_EQ(p.at("kvCache").at("keyPrecision"), "automatic");
  EXPECT_FALSE(p.contains("updatedAt"));

  const std::string body = R"({"goal":"max_speed","contextLength":8192,"expectedRevision":1})";
  Reply saved = send("PUT", kProfiles, body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json().at("revision"), 2);
  EXPECT_EQ(saved.json().at("contextLength"), 8192);
  EXPECT_EQ(saved.json().at("updatedAt"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(send("GET", kProfiles).json().at("revision"), 2);

  Reply again = send("PUT", kProfiles, body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json().at("error").at("code"), "MODEL_PLACEMENT_REVISION_CONFLICT");
  auto d = again.json().at("error").at("details");
  EXPECT_EQ(d.at("field"), "expectedRevision");
  EXPECT_EQ(d.at("expectedRevision"), 1);
  EXPECT_EQ(d.at("currentRevision"), 2);

  // The save and its audit event are one change.
  auto events = raw->ListAuditEvents(ctx::background(), domain::AuditEventFilter{.ResourceType = "model"});
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Action, "model.updated");
  EXPECT_EQ((*events)[0].Metadata.at("placementProfileRevision"), 2);
}

TEST_F(PlacementFixture, OfConcurrentSavesOfOneRevisionOnlyOneWins) {
  start();
  constexpr int kSavers = 6;
  std::vector<int> statuses(kSavers);
  {
    std::vector<std::jthread> savers;
    for (int i = 0; i < kSavers; ++i) {
      savers.emplace_back([&, i] { statuses[i] = send("PUT", kProfiles, R"({"expectedRevision":1})").status; });
    }
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kSavers - 1);
  EXPECT_EQ(send("GET", kProfiles).json().at("revision"), 2);
}

TEST_F(PlacementFixture, RefusedSavesChangeNothing) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string code, message, field, reason;
  } cases[] = {
      {"", 400, "INVALID_JSON", "Placement profile must be valid JSON with known fields.", "", ""},
      {R"({"expectedRevision":1,"turbo":true})", 400, "INVALID_JSON",
       "Placement profile must be valid JSON with known fields.", "", ""},
      {R"({"expectedRevision":1} {"expectedRevision":1})", 400, "INVALID_JSON",
       "Placement profile must be valid JSON with known fields.", "", ""},
      {R"({"goal":"nonsense"})", 400, "INVALID_REQUEST", "expectedRevision is required.", "expectedRevision", ""},
      {R"({"expectedRevision":-3})", 400, "INVALID_REQUEST", "expectedRevision is required.", "expectedRevision", ""},
      {R"({"flashAttention":"enabled","expectedRevision":1})", 400, "INVALID_REQUEST", "Placement profile is invalid.",
       "goal", "custom_controls_require_custom_goal"},
  };
  for (const auto& tc : cases) {
    Reply reply = send("PUT", kProfiles, tc.body);
    EXPECT_EQ(reply.status, tc.status) << tc.body;
    auto e = reply.json().at("error");
    EXPECT_EQ(str(e.at("code")), tc.code) << tc.body;
    EXPECT_EQ(str(e.at("message")), tc.message) << tc.body;
    if (!tc.field.empty()) {
      EXPECT_EQ(str(e.at("details").at("field")), tc.field) << tc.body;
    }
    if (!tc.reason.empty()) {
      EXPECT_EQ(str(e.at("details").at("reasonCode")), tc.reason) << tc.body;
    }
  }
  EXPECT_EQ(send("GET", kProfiles).json().at("revision"), 1);
}

TEST_F(PlacementFixture, PlansTheSavedOrATrialProfileWithoutStoringIt) {
  start();
  const std::string plans = "/v1/model-placement-plans/" + kModel;
  Reply saved = send("POST", plans);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json().at("object"), "quav.halyx.model_placement_plan");
  EXPECT_EQ(saved.json().at("profileRevision"), 1);

  Reply trial = send("POST", plans, R"({"profile":{"goal":"max_context","expectedRevision":1}})");
  ASSERT_EQ(trial.status, 200) << trial.body;
  EXPECT_EQ(trial.json().at("profileRevision"), 2);
  EXPECT_EQ(planner->planned.back().Goal, "max_context");
  EXPECT_EQ(send("GET", kProfiles).json().at("revision"), 1);

  Reply stale = send("POST", plans, R"({"profile":{"expectedRevision":4}})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json().at("error").at("details").at("field"), "profile.expectedRevision");
  Reply missing = send("POST", plans, R"({"profile":{}})");
  EXPECT_EQ(missing.json().at("error").at("message"), "profile.expectedRevision is required.");
  EXPECT_EQ(send("POST", plans, R"({"profiles":null})").json().at("error").at("code"), "INVALID_JSON");
}

TEST_F(PlacementFixture, PlannerFailuresBecomeReplies) {
  start();
  const std::string plans = "/v1/model-placement-plans/" + kModel;
  struct Case {
    errs::Error err;
    int status;
    std::string code, message, reason;
  } cases[] = {
      {errs::typed(placement::InputError{.Code = "GPU_PLACEMENT_MODEL_NOT_FOUND"}), 404, "MODEL_NOT_FOUND",
       "Local model was not found.", "GPU_PLACEMENT_MODEL_NOT_FOUND"},
      {errs::typed(placement::InputError{.Code = "GPU_PLACEMENT_MODEL_UNSUPPORTED"}), 409,
       "MODEL_PLACEMENT_NOT_APPLICABLE", "This runtime does not support GPU placement.",
       "GPU_PLACEMENT_MODEL_UNSUPPORTED"},
      {errs::wrap(
           errs::typed(placement::InputError{.Code = "GPU_PLACEMENT_CONTEXT_EXCEEDS_MODEL", .Field = "contextLength"}),
           "resolve"),
       400, "INVALID_REQUEST", "Context length is larger than this model supports.",
       "GPU_PLACEMENT_CONTEXT_EXCEEDS_MODEL"},
      {errs::typed(placement::InputError{.Code = "GPU_PLACEMENT_HARDWARE_UNAVAILABLE"}), 503,
       "MODEL_PLACEMENT_UNAVAILABLE", "Unable to inspect this model for placement.",
       "GPU_PLACEMENT_HARDWARE_UNAVAILABLE"},
      {errs::typed(placement::ValidationError{"kvCache.device", "unsupported_by_runtime"}), 400, "INVALID_REQUEST",
       "Placement profile is invalid.", ""},
      {errs::New("disk on fire"), 503, "MODEL_PLACEMENT_UNAVAILABLE", "Unable to build a placement plan.", ""},
  };
  for (const auto& tc : cases) {
    planner->err = tc.err;
    Reply reply = send("POST", plans);
    EXPECT_EQ(reply.status, tc.status) << tc.err.message();
    auto e = reply.json().at("error");
    EXPECT_EQ(str(e.at("code")), tc.code) << tc.err.message();
    EXPECT_EQ(str(e.at("message")), tc.message) << tc.err.message();
    if (!tc.reason.empty()) {
      EXPECT_EQ(str(e.at("details").at("reasonCode")), tc.reason);
    }
    EXPECT_EQ(reply.body.find("disk on fire"), std::string::npos);
  }
}

TEST_F(PlacementFixture, WithoutAPlannerPlanningIsUnavailable) {
  start(false);
  Reply reply = send("POST", "/v1/model-placement-plans/" + kModel);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json().at("error").at("message"), "GPU placement planning is unavailable.");
}

TEST_F(PlacementFixture, StateAndEffectivePlacement) {
  start();
  Reply none = send("GET", "/v1/model-placement-states/" + kModel);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.json().at("status"), "unconfigured");
  EXPECT_EQ(str(none.json().at("modelId")), kModel);
  EXPECT_FALSE(none.json().as_object().contains("activePlan"));
  Reply noEffective = send("GET", "/v1/model-effective-placements/" + kModel);
  EXPECT_EQ(noEffective.status, 404);
  EXPECT_EQ(noEffective.json().at("error").at("code"), "MODEL_PLACEMENT_UNAVAILABLE");

  domain::ModelPlacementState s;
  s.Object = std::string(domain::ModelPlacementStateObject);
  s.ModelID = kModel;
  s.Status = "active";
  s.UpdatedAt = "2026-01-01T00:00:00Z";
  s.Effective = domain::ModelEffectivePlacement{.Object = std::string(domain::ModelEffectivePlacementObject),
                                                .ModelID = kModel,
                                                .Backend = "cuda",
                                                .Confidence = "verified"};
  ASSERT_TRUE(raw->PutModelPlacementState(ctx::background(), s).has_value());
  EXPECT_EQ(send("GET", "/v1/model-placement-states/" + kModel).json().at("status"), "active");
  Reply effective = send("GET", "/v1/model-effective-placements/" + kModel);
  ASSERT_EQ(effective.status, 200);
  EXPECT_EQ(effective.json().at("backend"), "cuda");
}

}  // namespace
}  // namespace halyx::placementapi
