#include "internal/controlapi/job_metadata.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace halyx::controlapi {
namespace {

namespace json = boost::json;

json::object job_meta_obj(std::string_view text) {
  auto v = jsonx::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v->as_object();
}

std::string job_meta_public(std::string_view text) {
  auto out = publicJobMetadata(job_meta_obj(text));
  if (!out) return "none";
  return jsonx::encode(json::value(*out));
}

TEST(PublicJobMetadata, KeepsOnlyWhatPassesItsRule) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({})", "none"},
      {R"({"pid":12,"host":"a"})", "none"},
      {R"({"errorMessage":"  disk full  "})", R"({"errorMessage":"disk full"})"},
      {R"({"errorMessage":"cannot open /tmp/x"})", "none"},
      {R"({"errorMessage":"see ~ home"})", "none"},
      {R"({"errorMessage":"line\nbreak"})", "none"},
      {R"({"port":8080.0})", R"({"port":8080})"},
      {R"({"port":0})", "none"},
      {R"({"port":65536})", "none"},
      {R"({"port":80.5})", "none"},
      {R"({"port":"8080"})", "none"},
      {R"({"failedMemberIds":["mbr_a"," mbr_a ","","mbr_b c"]})", R"({"failedMemberIds":["mbr_a"]})"},
      {R"({"failedMemberIds":["mbr_a",3]})", "none"},
      {R"({"failureCodes":{"A":1,"B":-1}})", "none"},
      {R"({"failureCodes":{"a/b":1}})", "none"},
      {R"({"failureCodes":{" A ":2.0}})", R"({"failureCodes":{"A":2}})"},
      {R"({"action":" start "})", R"({"action":"start"})"},
      {R"({"action":"check"})", R"({"action":"check"})"},
      {R"({"action":"explode"})", "none"},
      {R"({"backend":" CUDA "})", R"({"backend":"cuda"})"},
      {R"({"backend":""})", "none"},
      {R"({"modelSource":"huggingface"})", R"({"modelSource":"huggingface"})"},
      {R"({"modelSource":" huggingface"})", "none"},
      {R"({"modelId":"ollama/smart-route-arch-router-q4_k_m"})", "none"},
      {R"({"modelId":" llama/x "})", R"({"modelId":"llama/x"})"},
      {R"({"cancellable":false})", R"({"cancellable":false})"},
      {R"({"clusterStage":"download"})", R"({"clusterMemberProgress":{},"clusterStage":"download"})"},
      {R"({"clusterStage":"bogus","clusterMemberProgress":{"mbr_a":{"progress":5,"state":"running"}}})", "none"},
      {R"({"clusterStage":"start","clusterMemberProgress":{"mbr_a":{"progress":5.0,"state":"running","x":1},"bad":{"progress":1,"state":"running"},"mbr_b":{"progress":101,"state":"running"}}})",
       R"({"clusterMemberProgress":{"mbr_a":{"progress":5,"state":"running"}},"clusterStage":"start"})"},
      {R"({"copySources":[{"source":"peer","path":"rdma","fileCount":2,"bytes":10,"fallbackReason":""},{"source":"x","path":"ftp","fileCount":1,"bytes":1}]})",
       R"({"copySources":[{"bytes":10,"fileCount":2,"path":"rdma","source":"peer"}]})"},
      {R"({"clusterCopyPaths":{"mbr_a":[{"source":"s","path":"http","fileCount":1,"bytes":2,"fallbackReason":"no_rdma"}],"mbr_b":[]}})",
       R"({"clusterCopyPaths":{"mbr_a":[{"bytes":2,"fallbackReason":"no_rdma","fileCount":1,"path":"http","source":"s"}]}})"},
      {R"({"downloadedBytes":1e3,"totalBytes":-1,"reused":true,"restarted":"yes"})",
       R"({"downloadedBytes":1000,"reused":true})"},
      {R"({"installedModelCount":9223372036854775808})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_meta_public(c.in), c.want) << c.in;
}

TEST(PublicJobMetadata, LengthLimitsDropWholeValues) {
  std::string ok(256, 'a');
  std::string too_long(257, 'a');
  EXPECT_EQ(job_meta_public(R"({"errorMessage":")" + ok + R"("})"), R"({"errorMessage":")" + ok + R"("})");
  EXPECT_EQ(job_meta_public(R"({"errorMessage":")" + too_long + R"("})"), "none");

  json::array ids;
  for (int i = 0; i < 65; i++) ids.emplace_back(json::string("mbr_" + std::to_string(i)));
  json::object m;
  m["failedMemberIds"] = ids;
  EXPECT_FALSE(publicJobMetadata(m).has_value());
  ids.pop_back();
  m["failedMemberIds"] = ids;
  ASSERT_TRUE(publicJobMetadata(m).has_value());

  json::object codes;
  for (int i = 0; i < 25; i++) codes["c" + std::to_string(i)] = i;
  EXPECT_EQ(job_meta_public(jsonx::encode(json::value{{"failureCodes", codes}})), "none");
}

TEST(PublicJobMetadata, IsIdempotentAndLeavesInputAlone) {
  const char* text =
      R"({"action":" install ","serviceId":"ollama","port":39434.0,"errorMessage":" x ","backend":"CPU",)"
      R"("failedMemberIds":["mbr_a","mbr_a"],"clusterStage":"model","copySources":[{"source":"a","path":"http","fileCount":1,"bytes":2}],)"
      R"("failureCodes":{"E":1},"secret":"k","runtimeInstalled":true})";
  json::object in = job_meta_obj(text);
  json::object before = in;
  auto once = publicJobMetadata(in);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(in, before);
  auto twice = publicJobMetadata(*once);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(jsonx::encode(json::value(*once)), jsonx::encode(json::value(*twice)));
  EXPECT_FALSE(once->contains("secret"));
}

TEST(PublicJobMetadata, IDValidators) {
  EXPECT_TRUE(validProviderID("a"));
  EXPECT_TRUE(validProviderID(std::string(128, 'a')));
  EXPECT_FALSE(validProviderID(std::string(129, 'a')));
  EXPECT_FALSE(validProviderID(".a"));
  EXPECT_FALSE(validProviderID("-a"));
  EXPECT_FALSE(validProviderID("a/b"));
  EXPECT_FALSE(validProviderID(""));
  EXPECT_TRUE(jobmeta::valid_member_id("mbr_x-1"));
  EXPECT_FALSE(jobmeta::valid_member_id("mbr_"));
  EXPECT_TRUE(jobmeta::valid_formation_id("f-1"));
  EXPECT_FALSE(jobmeta::valid_formation_id("F-1"));
}

}  // namespace
}  // namespace halyx::controlapi
