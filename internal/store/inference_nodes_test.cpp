#include <gtest/gtest.h>

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::inference_nodes_tests {
namespace {

using namespace std::chrono_literals;
using testutil::at;
using testutil::TestStore;

const ctx::Context bg = ctx::background();

domain::Provider node_provider(std::string id) {
  domain::Provider p;
  p.ID = id;
  p.Name = id;
  p.Kind = "halyx";
  p.Scope = "local_network";
  p.Enabled = true;
  return p;
}

domain::InferenceNode node(std::string id, std::string installation, std::string provider, std::string name) {
  domain::InferenceNode n;
  n.ID = id;
  n.InstallationID = installation;
  n.Name = name;
  n.Scope = "local_network";
  n.ProviderID = provider;
  n.Enabled = true;
  n.PairedAt = n.CreatedAt = n.UpdatedAt = at("2026-03-01T10:00:00Z");
  return n;
}

TEST(InferenceNodes, UpsertKeepsCreationAndUniqueKeysHold) {
  TestStore ts;
  for (auto id : {"p1", "p2", "p3"}) ASSERT_TRUE(ts.store.PutProvider(bg, node_provider(id)));
  ASSERT_TRUE(ts.store.PutInferenceNode(bg, node("n1", "inst-1", "p1", "Studio")));
  auto changed = node("n1", "inst-1", "p1", "Studio 2");
  changed.Enabled = false;
  changed.KeepReady = true;
  changed.PairedAt = at("2026-03-02T10:00:00.5Z");
  changed.CreatedAt = changed.UpdatedAt = at("2026-03-02T10:00:00Z");
  ASSERT_TRUE(ts.store.PutInferenceNode(bg, changed));
  auto got = ts.store.FindInferenceNode(bg, "n1");
  ASSERT_TRUE(got && *got);
  auto want = changed;
  want.CreatedAt = at("2026-03-01T10:00:00Z");
  EXPECT_EQ(**got, want);
  EXPECT_EQ(**ts.store.FindInferenceNodeByInstallationID(bg, "inst-1"), want);
  EXPECT_FALSE(*ts.store.FindInferenceNodeByInstallationID(bg, "inst-9"));
  EXPECT_EQ(jsonx::encode(**got).find("inst-1"), std::string::npos);

  for (const auto& clash :
       {node("n2", "inst-1", "p2", "X"), node("n2", "inst-2", "p1", "X"), node("n2", "inst-2", "missing", "X")}) {
    auto st = ts.store.PutInferenceNode(bg, clash);
    ASSERT_FALSE(st);
    EXPECT_TRUE(sqlite::is_constraint(st.error())) << st.error().message();
  }
  EXPECT_EQ(ts.raw().one("select count(*) from inference_nodes"), "1");

  // A zero time is stored as the zero instant's text and reads back as zero.
  auto zero = node("n0", "inst-0", "p3", "Studio");
  zero.PairedAt = timex::Time();
  ASSERT_TRUE(ts.store.PutInferenceNode(bg, zero));
  EXPECT_EQ(ts.raw().one("select paired_at from inference_nodes where id = 'n0'"), "0001-01-01T00:00:00Z");
  std::string ids;
  auto nodes = ts.store.ListInferenceNodes(bg);
  ASSERT_TRUE(nodes);
  for (const auto& n : *nodes) ids += n.ID + " ";
  EXPECT_EQ(ids, "n0 n1 ");

  ASSERT_TRUE(ts.store.DeleteProvider(bg, "p1"));
  EXPECT_FALSE(*ts.store.FindInferenceNode(bg, "n1"));
  ASSERT_TRUE(ts.store.DeleteInferenceNode(bg, "n0"));
  ASSERT_TRUE(ts.store.DeleteInferenceNode(bg, "n0"));
  EXPECT_TRUE(*ts.store.FindProvider(bg, "p3"));
  EXPECT_TRUE(ts.store.ListInferenceNodes(bg)->empty());
}

TEST(InferenceNodes, ABadTimeFailsTheListing) {
  TestStore ts;
  ASSERT_TRUE(ts.store.PutProvider(bg, node_provider("p1")));
  ASSERT_TRUE(ts.store.PutInferenceNode(bg, node("n1", "inst-1", "p1", "Studio")));
  ts.raw().exec("update inference_nodes set updated_at = 'now'");
  EXPECT_FALSE(ts.store.ListInferenceNodes(bg));
  EXPECT_FALSE(ts.store.FindInferenceNode(bg, "n1"));
}

}  // namespace
}  // namespace halyx::store::inference_nodes_tests
