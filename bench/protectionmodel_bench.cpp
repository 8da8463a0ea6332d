// The model's own work around the network on 10k tokens: tokenising with a
// byte-level BPE file, cutting windows, decoding labels with the constrained
// Viterbi search and collecting spans (the logits are made up, no network runs).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "internal/protectionmodel/model.h"

namespace halyx::protectionmodel {
namespace {

std::string tokenizerJSON() {
  // Every byte is a token; a few merges make common pairs.
  std::string vocab;
  std::vector<std::string> chars;
  int id = 0;
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    chars.push_back(s);
  }
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  for (const auto& c : chars) {
    if (id > 0) vocab += ",";
    vocab += quote(c) + ":" + std::to_string(id);
    ++id;
  }
  std::string merges;
  for (const char* pair : {"t h", "th e", "a n", "i n", "o n", "e r"}) {
    std::string p = pair;
    std::string merged = p.substr(0, p.find(' ')) + p.substr(p.find(' ') + 1);
    vocab += "," + quote(merged) + ":" + std::to_string(id);
    ++id;
    merges += (merges.empty() ? "" : ",") + quote(p);
  }
  return R"({"normalizer":null,"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"use_regex":true},)"
         R"("model":{"type":"BPE","vocab":{)" + vocab + R"(},"merges":[)" + merges + "]}}";
}

void BM_TokenizeWindowsViterbi10kTokens(benchmark::State& state) {
  auto tokenizer = Tokenizer::FromJSON(tokenizerJSON());
  if (!tokenizer) {
    state.SkipWithError(tokenizer.error().message().c_str());
    return;
  }
  std::string text;
  while (tokenizer->Encode(text).IDs.size() < 10000) text += "the quick brown fox met Jane Doe in the station. ";
  std::vector<privacyLabel> labels{{labelOutside, ""}};
  for (const char* c : {"email", "phone", "name", "address", "date", "account", "url", "secret"})
    for (auto p : {labelBegin, labelInside, labelEnd, labelSingle}) labels.push_back({p, c});
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0, 2);
  std::vector<float> logits(512 * labels.size());
  for (auto& x : logits) x = noise(rng);
  for (auto _ : state) {
    Encoding e = tokenizer->Encode(text);
    auto windows = splitTokenWindows(e);
    size_t spans = 0;
    for (const auto& w : *windows) {
      size_t n = w.IDs.size();
      auto path = decodeLabelsViterbi(logits.data(), n * labels.size(), n, labels, {});
      spans += collectSpans(text, w, path, logits.data(), n * labels.size(), labels).size();
    }
    benchmark::DoNotOptimize(spans);
  }
}
BENCHMARK(BM_TokenizeWindowsViterbi10kTokens)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halyx::protectionmodel
