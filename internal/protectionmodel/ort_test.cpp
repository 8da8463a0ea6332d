// The detection model on the real ONNX Runtime: the library of the pinned npm
// package, and a tiny model written by the ONNX Python package that looks each
// token's label logits up in a table.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/protectionmodel/model.h"
#include "internal/protectionmodel/testmodel_test.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::protectionmodel {
namespace {

namespace fs = std::filesystem;

std::string sourceRoot() {
  const char* env = std::getenv("HALYX_SOURCE_DIR");
  return env != nullptr ? env : HALYX_SOURCE_ROOT;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ONNXRuntime, TinyModelMarksTheExpectedSpan) {
  std::string library =
      sourceRoot() + "/testing/onnxruntime/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1";
  if (!fs::exists(library)) GTEST_SKIP() << "ONNX Runtime is not installed (./dev test installs it): " << library;
  if (run("/usr/bin/python3 -c 'import onnx' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-onnx is not installed (./dev test installs it)";
  }

  testing::TempDir dir("halyx-ort");
  // Words from id 3: Jane, Doe, hello. Labels: O, B-, I-, E-, S-private_person.
  dir.write("tokenizer.json", testing_support::wordLevelTokenizer({"Jane", "Doe", "hello"}));
  dir.write("config.json",
            R"({"id2label":{"0":"O","1":"B-private_person","2":"I-private_person","3":"E-private_person","4":"S-private_person"}})");
  dir.write("viterbi_calibration.json", R"({"operating_points":{"default":{"biases":{"transition_bias_background_stay":0.1}}}})");
  dir.write("table.json", R"({"table":[[5,0,0,0,0],[5,0,0,0,0],[5,0,0,0,0],[0,6,0,0,1],[0,0,1,6,0],[5,0,0,0,0]]})");
  ASSERT_EQ(run("/usr/bin/python3 " + sourceRoot() + "/testing/onnxruntime/make_model.py " + dir.file("table.json") +
                " " + dir.path()),
            0);
  fs::create_directories(dir.file("onnxruntime"));
  fs::create_symlink(library, dir.file("onnxruntime/libonnxruntime.so"));

  {
    // The backend on its own first, for the runtime's own message.
    auto backend = openORTModelBackend(dir.path(), "libonnxruntime.so");
    ASSERT_TRUE(backend) << backend.error().message();
    EXPECT_EQ((*backend)->InputNames(), (std::vector<std::string>{"input_ids", "attention_mask"}));
    EXPECT_TRUE((*backend)->Close());
  }
  auto model = loadONNXModel(dir.path(), "libonnxruntime.so");
  ASSERT_TRUE(model) << model.error().message();
  auto one = (*model)->Redact(ctx::background(), "hello Jane Doe hello");
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->Spans.size(), 1u);
  EXPECT_EQ(one->Spans[0].Category, "private_person");
  EXPECT_EQ(one->Spans[0].Start, 6);
  EXPECT_EQ(one->Spans[0].End, 14);
  EXPECT_GT(one->Spans[0].Confidence, 0.9f);

  // Several texts of different lengths share padded batches.
  auto many = (*model)->RedactBatch(ctx::background(), {"Jane Doe", "hello hello hello Jane Doe", "hello", ""});
  ASSERT_TRUE(many) << many.error().message();
  ASSERT_EQ(many->size(), 4u);
  EXPECT_EQ((*many)[0].Spans, (std::vector<Span>{{"private_person", 0, 8, (*many)[0].Spans.at(0).Confidence}}));
  ASSERT_EQ((*many)[1].Spans.size(), 1u);
  EXPECT_EQ((*many)[1].Spans[0].Start, 18);
  EXPECT_TRUE((*many)[2].Spans.empty());
  EXPECT_TRUE((*many)[3].Spans.empty());
  EXPECT_TRUE((*model)->Close());

  // A model whose inputs differ from the contract is refused.
  fs::remove(dir.file("onnx/model_q4f16.onnx"));
  EXPECT_EQ(loadONNXModel(dir.path(), "libonnxruntime.so").error().message(), "ONNX Runtime could not be initialized");
}

}  // namespace
}  // namespace halyx::protectionmodel
