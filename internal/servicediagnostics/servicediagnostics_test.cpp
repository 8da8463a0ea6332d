#include "internal/servicediagnostics/servicediagnostics.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace halyx::servicediagnostics {
namespace {

namespace json = boost::json;

domain::Service serviceWith(std::string id, std::string_view metadata) {
  domain::Service s;
  s.ID = std::move(id);
  s.State = "running";
  s.BaseURL = "http://127.0.0.1:39434";
  if (!metadata.empty()) s.Metadata = json::parse(metadata).as_object();
  return s;
}

std::string publicText(std::string_view metadata) {
  auto got = PublicServiceMetadata(serviceWith("ollama", metadata));
  return got ? json::serialize(*got) : "absent";
}

TEST(PublicServiceMetadataTest, OnlySafeValuesOfKnownKeysSurvive) {
  struct Case {
    std::string name;
    std::string metadata;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no metadata", "", "absent"},
      {"only unknown keys", R"({"pid":123,"runtimeStartedAt":"2026-01-01T00:00:00Z"})", "absent"},
      {"platform and managing program",
       R"({"platform":" linux ","managedBy":" quav-halyx ","pid":7})",
       R"({"platform":"linux","managedBy":"quav-halyx"})"},
      {"another managing program", R"({"managedBy":"someone"})", "absent"},
      {"unsafe status probe version kept out",
       R"({"statusProbe":{"version":"http://x/y","kind":"ready","ready":true,"statusCode":200.0,"url":"http://x"}})",
       R"({"statusProbe":{"kind":"ready","statusCode":200,"ready":true}})"},
      {"version with a path or line break",
       R"({"statusProbe":{"version":"a/b","runtimeStatus":"x\ny","statusCode":200.5}})", "absent"},
      {"seventeen platforms", R"({"platforms":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"]})",
       "absent"},
      {"one long platform", R"({"platforms":["linux","123456789012345678901234567890123"]})", "absent"},
      {"a number among platforms", R"({"platforms":["linux",3]})", "absent"},
      {"platforms trimmed", R"({"platforms":[" linux ","darwin"]})", R"({"platforms":["linux","darwin"]})"},
      {"executable probe",
       R"({"executableProbe":{"name":"ollama","available":true,"path":"/usr/bin/ollama","supported":["linux"]}})",
       R"({"executableProbe":{"name":"ollama","available":true,"supported":["linux"]}})"},
      {"install state sanitised",
       R"({"runtimeInstall":{"strategy":"managed","executable":"ollama","runtimeVersion":"0.5.1","backend":"CUDA",)"
       R"("executablePath":"bin/ollama","lastAction":"enable","updatedAt":"2026-01-02T03:04:05Z"}})",
       R"({"runtimeInstall":{"strategy":"managed","executable":"ollama","runtimeVersion":"0.5.1",)"
       R"("executablePath":"bin/ollama","updatedAt":"2026-01-02T03:04:05Z"}})"},
      {"install strategy with a capital", R"({"runtimeInstall":{"strategy":"Managed","executable":"ollama"}})",
       "absent"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(publicText(tc.metadata), tc.want);
  }
}

TEST(PublicServiceMetadataTest, ExecutablePathsMustStayInsideTheirFolder) {
  struct Case {
    std::string path;
    bool kept;
  };
  std::vector<Case> cases = {{"bin/ollama", true},      {"ollama", true},      {"./bin/ollama", false},
                             {"bin//ollama", false},    {"/bin/ollama", false}, {"../bin/ollama", false},
                             {"bin/../../x", false},    {"~/ollama", false},    {"bin\\ollama", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    domain::Service s = serviceWith("ollama", "");
    s.Metadata["runtimeInstall"] =
        json::object{{"strategy", "path"}, {"executable", "ollama"}, {"executablePath", tc.path}};
    auto got = PublicServiceMetadata(s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->at("runtimeInstall").as_object().contains("executablePath"), tc.kept);
  }
}

std::string actionsText(const ServiceDiagnostics& d) {
  std::string out;
  for (const auto& a : d.Actions) {
    out += a.Action + "=" + (a.Supported ? "yes" : "no") + (a.JobKind.empty() ? "" : "(" + a.JobKind + ")") +
           (a.RequiresManagedProcess ? "*" : "") + " ";
  }
  return out;
}

TEST(BuildTest, ActionSupportFollowsCatalogueOwnershipAndHost) {
  struct Case {
    std::string name;
    std::string id;
    std::string metadata;
    std::string want;
  };
  std::vector<Case> cases = {
      {"managed runtime without mark", "ollama", "",
       "install=yes(runtime.install) start=yes(runtime.start) stop=no(runtime.stop)* restart=no(runtime.restart)* "
       "update=yes(runtime.update) rollback=yes(runtime.rollback) uninstall=yes(runtime.uninstall) "
       "disable=yes(runtime.disable) enable=yes(runtime.enable) "},
      {"marked as ours", "ollama", R"({"managedBy":" quav-halyx "})",
       "install=yes(runtime.install) start=yes(runtime.start) stop=yes(runtime.stop)* restart=yes(runtime.restart)* "
       "update=yes(runtime.update) rollback=yes(runtime.rollback) uninstall=yes(runtime.uninstall) "
       "disable=yes(runtime.disable) enable=yes(runtime.enable) "},
      {"ownership conflict", "ollama",
       R"({"managedBy":"quav-halyx","statusProbe":{"kind":"managed_runtime_ownership_conflict"}})",
       "install=no start=no stop=no* restart=no* update=no rollback=no uninstall=no "
       "disable=yes(runtime.disable) enable=yes(runtime.enable) "},
      {"unsupported platform", "ollama", R"({"executableProbe":{"kind":" unsupported_platform "}})",
       "install=no start=no stop=no* restart=no* update=no rollback=no uninstall=no disable=no enable=no "},
      {"not catalogued", "custom", R"({"managedBy":"quav-halyx"})",
       "install=no start=no stop=no* restart=no* update=no rollback=no uninstall=no disable=no enable=no "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(actionsText(Build(serviceWith(tc.id, tc.metadata), {})), tc.want);
  }
}

TEST(BuildTest, DocumentOfACatalogueRuntime) {
  domain::Service s = serviceWith(
      "ollama",
      R"({"modelsDir":" /models ","pid":42,)"
      R"("executableProbe":{"name":" ollama ","available":true,"kind":"path"},)"
      R"("statusProbe":{"kind":"ready","statusCode":200,"version":"0.5.1","detail":"/var/log/x"},)"
      R"("runtimeInstall":{"strategy":"managed","executable":"ollama","runtimeVersion":"0.5.1","releaseVersion":"0.5.1",)"
      R"("backend":"cpu","executablePath":"bin/ollama","lastAction":"install","updatedAt":"2026-01-02T03:04:05Z"}})");
  std::vector<runtimes::ManagedRuntimeVersion> versions = {{"ollama", "0.5.1", "0.5.1", "cpu", true},
                                                           {"ollama", "0.4.0", "", "", false}};
  // Keys in the document's order, the two lists shown elsewhere left out.
  json::object doc;
  for (const auto& kv : ToJSON(Build(s, versions))) {
    if (kv.key() != "actions" && kv.key() != "endpointFamilies") doc[kv.key()] = kv.value();
  }
  EXPECT_EQ(json::serialize(doc),
            R"({"serviceId":"ollama","name":"quav-halyx-ollama","kind":"ollama","state":"running",)"
            R"("baseUrl":"http://127.0.0.1:39434","managed":true,"cataloged":true,"defaultPort":39434,)"
            R"("executable":{"name":"ollama","checked":true,"available":true,"kind":"path"},)"
            R"("statusProbe":{"kind":"ready","statusCode":200,"version":"0.5.1"},)"
            R"("runtimeInstall":{"strategy":"managed","executable":"ollama","runtimeVersion":"0.5.1",)"
            R"("releaseVersion":"0.5.1","backend":"cpu","executablePath":"bin/ollama","lastAction":"install",)"
            R"("updatedAt":"2026-01-02T03:04:05Z"},"config":{"modelsDirConfigured":true},)"
            R"("managedVersions":[{"serviceId":"ollama","runtimeVersion":"0.5.1","releaseVersion":"0.5.1",)"
            R"("backend":"cpu","active":true},{"serviceId":"ollama","runtimeVersion":"0.4.0","active":false}]})");
}

TEST(BuildTest, ClusterAndUncataloguedServices) {
  domain::Service cluster = serviceWith("cluster", "");
  cluster.BaseURL = "http://10.0.0.5:39491";
  auto c = Build(cluster, {});
  EXPECT_EQ(c.Kind, "cluster");
  EXPECT_TRUE(c.BaseURL.empty());
  EXPECT_TRUE(c.Cataloged);
  EXPECT_FALSE(c.Executable.has_value());

  domain::Service custom = serviceWith("custom", R"({"modelsDir":"  "})");
  custom.Kind = "ollama";
  auto d = Build(custom, {});
  EXPECT_FALSE(d.Cataloged);
  EXPECT_EQ(d.DefaultPort, 0);
  EXPECT_FALSE(d.Executable.has_value());
  EXPECT_FALSE(d.Config.has_value());
  EXPECT_FALSE(d.EndpointFamilies.empty());
  json::object doc = ToJSON(d);
  EXPECT_FALSE(doc.contains("defaultPort"));
  EXPECT_FALSE(doc.contains("managedVersions"));
  EXPECT_FALSE(doc.contains("statusProbe"));
}

}  // namespace
}  // namespace halyx::servicediagnostics
