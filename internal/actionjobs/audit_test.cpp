#include "internal/actionjobs/audit.h"

#include <boost/json/parse.hpp>

#include "internal/actionjobs/testutil_test.h"
#include "internal/requestid/requestid.h"

namespace halyx::actionjobs {
namespace {

namespace json = boost::json;

TEST(NewAuditEvent, Defaults) {
  auto e = NewAuditEvent(ctx::background(), {"job.queued", "job", "job-1", "", "", {}});
  EXPECT_TRUE(e.ID.starts_with("audit-"));
  EXPECT_EQ(e.ID.size(), 6u + 36u);
  EXPECT_EQ(e.ActorType, "system");
  EXPECT_EQ(e.RequestID, "");
  EXPECT_FALSE(e.CreatedAt.is_zero());
  auto c = requestid::WithRequestID(ctx::background(), "hlx_req_x");
  auto u = NewAuditEvent(c, {"job.cancelled", "job", "job-1", "user", "tok-1", {}});
  EXPECT_EQ(u.RequestID, "hlx_req_x");
  EXPECT_EQ(u.ActorType, "user");
  EXPECT_NE(u.ID, e.ID);
  EXPECT_EQ(new_uuid()[14], '4');
}

TEST(JobAuditMetadata, CopiesTrimmedTexts) {
  domain::Job job{"job-1", "runtime.start", "queued", 0,
                  json::parse(R"({"action":"  start ","serviceId":7,"providerId":"","presetSlug":"p","backend":" cuda ",)"
                              R"("port":null,"runtimeVersion":"1.0","modelId":"m"})")
                      .as_object()};
  EXPECT_EQ(json::value(JobAuditMetadata(job)), json::parse(R"({"kind":"runtime.start","presetSlug":"p","action":"start"})"));
  EXPECT_EQ(json::value(RuntimeJobAuditMetadata(job)),
            json::parse(R"({"kind":"runtime.start","presetSlug":"p","action":"start","backend":"cuda","portConfigured":true})"));
  job.Metadata.erase("port");
  EXPECT_FALSE(RuntimeJobAuditMetadata(job).contains("portConfigured"));
}

// A store writer that offers no audited transaction and whose audit insert fails.
class PlainWriter : public store::Writer, public store::AuditWriter {
 public:
  explicit PlainWriter(store::SQLiteStore& s) : s_(s) {}
  errs::Status PutAuditEvent(const ctx::Context&, const domain::AuditEvent&) override { return errs::fail(audit_err); }
  errs::Status DeleteModel(const ctx::Context& c, std::string_view id) override { return s_.DeleteModel(c, id); }
  errs::Status DeletePresetBySlug(const ctx::Context& c, std::string_view v) override { return s_.DeletePresetBySlug(c, v); }
  errs::Status DeleteProvider(const ctx::Context& c, std::string_view id) override { return s_.DeleteProvider(c, id); }
  errs::Status DeleteResponseRoute(const ctx::Context& c, std::string_view id) override {
    return s_.DeleteResponseRoute(c, id);
  }
  errs::Status DeleteRoutePackBySlug(const ctx::Context& c, std::string_view v) override {
    return s_.DeleteRoutePackBySlug(c, v);
  }
  errs::Result<int64_t> DeleteTerminalJob(const ctx::Context& c, std::string_view id) override {
    return s_.DeleteTerminalJob(c, id);
  }
  errs::Result<int64_t> DeleteTerminalJobs(const ctx::Context& c) override { return s_.DeleteTerminalJobs(c); }
  errs::Status DeleteToken(const ctx::Context& c, std::string_view id) override { return s_.DeleteToken(c, id); }
  errs::Status PutJob(const ctx::Context& c, const domain::Job& v) override { return s_.PutJob(c, v); }
  errs::Status PutModel(const ctx::Context& c, const domain::Model& v) override { return s_.PutModel(c, v); }
  errs::Status PutPreset(const ctx::Context& c, const domain::Preset& v) override { return s_.PutPreset(c, v); }
  errs::Status PutProvider(const ctx::Context& c, const domain::Provider& v) override { return s_.PutProvider(c, v); }
  errs::Status PutResponseRoute(const ctx::Context& c, const domain::ResponseRoute& v) override {
    return s_.PutResponseRoute(c, v);
  }
  errs::Status PutRoutePack(const ctx::Context& c, const domain::RoutePack& v) override { return s_.PutRoutePack(c, v); }
  errs::Status PutService(const ctx::Context& c, const domain::Service& v) override { return s_.PutService(c, v); }
  errs::Status PutSettingsOverride(const ctx::Context& c, const domain::SettingsOverride& v) override {
    return s_.PutSettingsOverride(c, v);
  }
  errs::Status PutToken(const ctx::Context& c, const domain::Token& v) override { return s_.PutToken(c, v); }
  errs::Status TouchTokenLastUsedAt(const ctx::Context& c, std::string_view id, timex::Time t) override {
    return s_.TouchTokenLastUsedAt(c, id, t);
  }
  errs::Error audit_err = errs::New("audit table is full");

 private:
  store::SQLiteStore& s_;
};

domain::Job job_of(const std::string& id) { return domain::Job{id, "runtime.start", "queued", 0, {}}; }

TEST(WriteWithAuditEvent, TransactionalWriteIsAllOrNothing) {
  testutil::TempStore st;
  auto bg = ctx::background();
  auto event = NewAuditEvent(bg, {"job.queued", "job", "job-1", "", "", {}});
  ASSERT_TRUE(WriteWithAuditEventWithOptions(bg, *st, event, [](const ctx::Context& c, store::Writer& w) {
    return w.PutJob(c, job_of("job-1"));
  }));
  EXPECT_TRUE((*st).FindJob(bg, "job-1").value().has_value());
  EXPECT_EQ((*st).ListAuditEvents(bg, {}).value().size(), 1u);

  // The change fails after a first write: neither it nor the event stays.
  auto boom = errs::New("second write failed");
  auto event2 = NewAuditEvent(bg, {"job.queued", "job", "job-2", "", "", {}});
  auto st2 = WriteWithAuditEventWithOptions(bg, *st, event2, [&](const ctx::Context& c, store::Writer& w) -> errs::Status {
    if (auto s = w.PutJob(c, job_of("job-2")); !s) return s;
    return errs::fail(boom);
  });
  EXPECT_EQ(st2.error(), boom);
  EXPECT_FALSE((*st).FindJob(bg, "job-2").value().has_value());
  // An invalid event fails the whole write too.
  domain::AuditEvent invalid = event2;
  invalid.ResourceType = "";
  EXPECT_FALSE(WriteWithAuditEventWithOptions(bg, *st, invalid, [&](const ctx::Context& c, store::Writer& w) {
    return w.PutJob(c, job_of("job-3"));
  }));
  EXPECT_FALSE((*st).FindJob(bg, "job-3").value().has_value());
  EXPECT_EQ((*st).ListAuditEvents(bg, {}).value().size(), 1u);
}

TEST(WriteWithAuditEvent, PlainStoreReportsAuditFailureOnlyThroughFallback) {
  testutil::TempStore st;
  PlainWriter plain(*st);
  auto bg = ctx::background();
  auto event = NewAuditEvent(bg, {"job.queued", "job", "job-1", "", "", {}});
  errs::Error reported;
  WriteWithAuditEventOptions opts{[&](const errs::Error& e) { reported = e; }};
  auto s = WriteWithAuditEventWithOptions(
      bg, plain, event, [](const ctx::Context& c, store::Writer& w) { return w.PutJob(c, job_of("job-1")); }, &opts);
  EXPECT_TRUE(s);
  EXPECT_EQ(reported, plain.audit_err);
  EXPECT_TRUE((*st).FindJob(bg, "job-1").value().has_value());
  // A failing change is returned and no event is attempted.
  reported = {};
  auto boom = errs::New("write failed");
  EXPECT_EQ(WriteWithAuditEventWithOptions(
                bg, plain, event, [&](const ctx::Context&, store::Writer&) { return errs::Status(errs::fail(boom)); }, &opts)
                .error(),
            boom);
  EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace halyx::actionjobs
