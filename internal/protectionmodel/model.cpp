#include "internal/protectionmodel/model.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/fileio/fileio.h"

namespace halyx::protectionmodel {

namespace json = boost::json;

namespace {

constexpr float kNoPath = -1e20f;

bool continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

bool outsideOrEnd(labelPrefix p) { return p == labelOutside || p == labelEnd || p == labelSingle; }
bool startsFresh(labelPrefix p) { return p == labelOutside || p == labelBegin || p == labelSingle; }

bool allowed(const privacyLabel& p, const privacyLabel& q) {
  if (outsideOrEnd(p.Prefix) && startsFresh(q.Prefix)) return true;
  return (p.Prefix == labelBegin || p.Prefix == labelInside) && (q.Prefix == labelInside || q.Prefix == labelEnd) &&
         !p.Category.empty() && p.Category == q.Category;
}

float bias(const viterbiBiases& b, labelPrefix p, labelPrefix q) {
  if (p == labelOutside && q == labelOutside) return b.BackgroundStay;
  if (p == labelOutside && (q == labelBegin || q == labelSingle)) return b.BackgroundStart;
  if ((p == labelEnd || p == labelSingle) && q == labelOutside) return b.EndBackground;
  if ((p == labelEnd || p == labelSingle) && (q == labelBegin || q == labelSingle)) return b.EndStart;
  if ((p == labelBegin || p == labelInside) && q == labelInside) return b.InsideContinue;
  if ((p == labelBegin || p == labelInside) && q == labelEnd) return b.InsideEnd;
  return 0;
}

errs::Error contextOrInference(const ctx::Context& c) {
  if (c.done()) return c.err();
  return errs::New("data protection inference failed");
}

errs::Error unexpectedShape() { return errs::New("data protection model output had unexpected shape"); }

}  // namespace

privacyLabel parseLabel(std::string_view name) {
  if (name == "O") return {};
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash + 1 >= name.size()) return {};
  std::string_view head = name.substr(0, dash);
  labelPrefix prefix;
  if (head == "B") {
    prefix = labelBegin;
  } else if (head == "I") {
    prefix = labelInside;
  } else if (head == "E") {
    prefix = labelEnd;
  } else if (head == "S") {
    prefix = labelSingle;
  } else {
    return {};
  }
  return {prefix, std::string(name.substr(dash + 1))};
}

errs::Result<std::vector<privacyLabel>> parseOrderedLabels(std::string_view configJSON) {
  boost::system::error_code ec;
  json::value doc = json::parse(configJSON, ec);
  if (ec || !doc.is_object()) return errs::fail("data protection config was invalid");
  std::vector<std::pair<int64_t, std::string>> kept;
  if (const json::value* m = doc.as_object().if_contains("id2label")) {
    if (!m->is_object()) return errs::fail("data protection config was invalid");
    for (const auto& [key, value] : m->as_object()) {
      if (!value.is_string()) return errs::fail("data protection config was invalid");
      std::string_view k = key;
      if (!k.empty() && k[0] == '+') k.remove_prefix(1);
      int64_t index = 0;
      auto [ptr, err] = std::from_chars(k.data(), k.data() + k.size(), index);
      if (k.empty() || err != std::errc() || ptr != k.data() + k.size() || index < 0) continue;
      kept.push_back({index, std::string(value.as_string())});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (kept.empty()) return errs::fail("data protection labels were invalid");
  std::vector<privacyLabel> labels;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].first != static_cast<int64_t>(i)) return errs::fail("data protection labels were invalid");
    labels.push_back(parseLabel(kept[i].second));
  }
  return labels;
}

errs::Result<viterbiBiases> parseViterbiBiases(std::string_view calibrationJSON) {
  boost::system::error_code ec;
  json::value doc = json::parse(calibrationJSON, ec);
  auto invalid = [] { return errs::fail("data protection calibration was invalid"); };
  if (ec || !doc.is_object()) return invalid();
  const json::value* points = doc.as_object().if_contains("operating_points");
  if (points == nullptr || !points->is_object()) return invalid();
  const json::value* def = points->as_object().if_contains("default");
  if (def == nullptr || !def->is_object()) return invalid();
  viterbiBiases b;
  const json::value* biases = def->as_object().if_contains("biases");
  if (biases == nullptr || biases->is_null()) return b;
  if (!biases->is_object()) return invalid();
  auto read = [&](std::string_view key, float& out) -> bool {
    const json::value* v = biases->as_object().if_contains(key);
    if (v == nullptr) return true;
    if (v->is_double()) {
      out = static_cast<float>(v->as_double());
    } else if (v->is_int64()) {
      out = static_cast<float>(v->as_int64());
    } else if (v->is_uint64()) {
      out = static_cast<float>(v->as_uint64());
    } else {
      return false;
    }
    return true;
  };
  if (!read("transition_bias_background_stay", b.BackgroundStay) ||
      !read("transition_bias_background_to_start", b.BackgroundStart) ||
      !read("transition_bias_end_to_background", b.EndBackground) ||
      !read("transition_bias_end_to_start", b.EndStart) ||
      !read("transition_bias_inside_to_continue", b.InsideContinue) ||
      !read("transition_bias_inside_to_end", b.InsideEnd)) {
    return invalid();
  }
  return b;
}

errs::Result<std::vector<tokenWindow>> splitTokenWindows(const Encoding& e) {
  size_t n = e.IDs.size();
  if (e.Offsets.size() != n || e.SpecialTokensMask.size() != n) {
    return errs::fail("data protection tokenizer annotations are invalid");
  }
  std::vector<tokenWindow> windows;
  if (n == 0) return windows;
  size_t prefix = 0;
  while (prefix < n && e.SpecialTokensMask[prefix] == 1) ++prefix;
  size_t suffix = 0;
  while (suffix < n - prefix && e.SpecialTokensMask[n - 1 - suffix] == 1) ++suffix;
  int64_t specials = static_cast<int64_t>(prefix + suffix);
  if (specials >= maxPromptTokens) return errs::fail("data protection tokenizer special-token layout is invalid");
  size_t contentStart = prefix, contentEnd = n - suffix;
  if (contentStart >= contentEnd) {
    tokenWindow w;
    w.IDs = e.IDs;
    w.Offsets.assign(n, {0, 0});
    windows.push_back(std::move(w));
    return windows;
  }
  int64_t width = maxPromptTokens - specials;
  int64_t overlap = std::min<int64_t>(width - 1, promptTokenStride);
  int64_t step = std::max<int64_t>(width - overlap, 1);
  int64_t content = static_cast<int64_t>(contentEnd - contentStart);
  for (int64_t start = 0;; start += step) {
    int64_t end = std::min(start + width, content);
    tokenWindow w;
    w.IDs.reserve(static_cast<size_t>(end - start + specials));
    for (size_t i = 0; i < prefix; ++i) {
      w.IDs.push_back(e.IDs[i]);
      w.Offsets.push_back({0, 0});
    }
    for (int64_t i = start; i < end; ++i) {
      size_t k = contentStart + static_cast<size_t>(i);
      w.IDs.push_back(e.IDs[k]);
      w.Offsets.push_back(e.Offsets[k]);
    }
    for (size_t i = contentEnd; i < n; ++i) {
      w.IDs.push_back(e.IDs[i]);
      w.Offsets.push_back({0, 0});
    }
    windows.push_back(std::move(w));
    if (end >= content) break;
  }
  return windows;
}

std::vector<int> decodeLabelsViterbi(const float* x, size_t count, size_t n, const std::vector<privacyLabel>& labels,
                                     const viterbiBiases& biases) {
  size_t L = labels.size();
  if (n == 0 || L == 0 || count != n * L) return {};
  // The allowed predecessors of each label, with their bias.
  std::vector<std::vector<std::pair<int, float>>> from(L);
  for (size_t q = 0; q < L; ++q)
    for (size_t p = 0; p < L; ++p)
      if (allowed(labels[p], labels[q]))
        from[q].push_back({static_cast<int>(p), bias(biases, labels[p].Prefix, labels[q].Prefix)});
  std::vector<float> prev(L, kNoPath), cur(L, kNoPath);
  std::vector<int> back(n * L, 0);
  for (size_t l = 0; l < L; ++l)
    if (startsFresh(labels[l].Prefix)) prev[l] = x[l];
  for (size_t t = 1; t < n; ++t) {
    const float* row = x + t * L;
    for (size_t q = 0; q < L; ++q) {
      float best = kNoPath;
      int bp = 0;
      for (const auto& [p, b] : from[q]) {
        float s = (b + prev[static_cast<size_t>(p)]) + row[q];
        if (s > best) {
          best = s;
          bp = p;
        }
      }
      cur[q] = best;
      back[t * L + q] = bp;
    }
    std::swap(prev, cur);
  }
  float best = kNoPath;
  int last = 0;
  for (size_t l = 0; l < L; ++l) {
    if (outsideOrEnd(labels[l].Prefix) && prev[l] > best) {
      best = prev[l];
      last = static_cast<int>(l);
    }
  }
  if (best <= -5e19f) {
    for (size_t l = 0; l < L; ++l) {
      if (prev[l] > best) {
        best = prev[l];
        last = static_cast<int>(l);
      }
    }
  }
  std::vector<int> path(n);
  path[n - 1] = last;
  for (size_t t = n - 1; t > 0; --t) path[t - 1] = back[t * L + static_cast<size_t>(path[t])];
  return path;
}

float tokenConfidence(const float* x, size_t count, size_t n, size_t L, size_t token, int label) {
  (void)n;
  if (L == 0 || (token + 1) * L > count || label < 0 || static_cast<size_t>(label) >= L) return 0;
  const float* row = x + token * L;
  float peak = row[0];
  for (size_t l = 1; l < L; ++l) peak = std::max(peak, row[l]);
  double total = 0;
  for (size_t l = 0; l < L; ++l) total += std::exp(static_cast<double>(row[l] - peak));
  return static_cast<float>(std::exp(static_cast<double>(row[label] - peak)) / total);
}

std::vector<Span> collectSpans(std::string_view text, const tokenWindow& w, const std::vector<int>& labelIndex,
                               const float* logits, size_t count, const std::vector<privacyLabel>& labels) {
  std::vector<Span> out;
  struct Open {
    bool active = false;
    std::string category;
    int64_t start = 0, end = 0;
    int count = 0;
    float sum = 0;
  } open;
  auto close = [&] {
    if (!open.active) return;
    out.push_back(Span{open.category, open.start, open.end, open.sum / static_cast<float>(std::max(open.count, 1))});
    open.active = false;
  };
  const int64_t length = static_cast<int64_t>(text.size());
  size_t L = labels.size();
  for (size_t i = 0; i < labelIndex.size(); ++i) {
    int li = labelIndex[i];
    if (li < 0 || static_cast<size_t>(li) >= L || i >= w.Offsets.size()) continue;
    int64_t s = std::clamp<int64_t>(w.Offsets[i].first, 0, length);
    int64_t e = std::clamp<int64_t>(w.Offsets[i].second, 0, length);
    while (s < length && continuation(static_cast<unsigned char>(text[static_cast<size_t>(s)]))) ++s;
    while (e < length && e > s && continuation(static_cast<unsigned char>(text[static_cast<size_t>(e)]))) --e;
    if (s >= e) continue;
    float conf = tokenConfidence(logits, count, labelIndex.size(), L, i, li);
    const privacyLabel& label = labels[static_cast<size_t>(li)];
    switch (label.Prefix) {
      case labelOutside:
        close();
        break;
      case labelBegin:
        close();
        open = Open{true, label.Category, s, e, 1, conf};
        break;
      case labelInside:
      case labelEnd:
        if (open.active && open.category == label.Category) {
          open.end = e;
          ++open.count;
          open.sum += conf;
          if (label.Prefix == labelEnd) close();
        } else {
          close();
          out.push_back(Span{label.Category, s, e, conf});
        }
        break;
      case labelSingle:
        close();
        out.push_back(Span{label.Category, s, e, conf});
        break;
    }
  }
  close();
  return mergeSpans(std::move(out));
}

std::vector<Span> mergeSpans(std::vector<Span> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.End < b.End;
  });
  std::vector<Span> kept;
  for (auto& s : spans) {
    if (s.Start >= s.End || s.Category.empty()) continue;
    if (!kept.empty()) {
      Span& last = kept.back();
      if (s.Start < last.End || (s.Category == last.Category && s.Start == last.End)) {
        last.End = std::max(last.End, s.End);
        if (s.Confidence > last.Confidence) last.Category = s.Category;
        last.Confidence = std::max(last.Confidence, s.Confidence);
        continue;
      }
    }
    kept.push_back(std::move(s));
  }
  return kept;
}

onnxModel::onnxModel(Tokenizer tokenizer, std::vector<privacyLabel> labels, viterbiBiases biases,
                     std::unique_ptr<modelBackend> backend)
    : tokenizer_(std::move(tokenizer)), labels_(std::move(labels)), biases_(biases), backend_(std::move(backend)) {}

onnxModel::~onnxModel() { (void)Close(); }

errs::Status onnxModel::Close() {
  if (!backend_) return {};
  auto backend = std::move(backend_);
  return backend->Close();
}

errs::Result<RedactionResult> onnxModel::Redact(const ctx::Context& c, std::string_view text) {
  auto r = RedactBatch(c, {text});
  if (!r) return errs::fail(r.error());
  return std::move((*r)[0]);
}

errs::Status onnxModel::runSingle(const ctx::Context& c, const tokenWindow& w, std::string_view text,
                                  std::vector<Span>& out) {
  size_t n = w.IDs.size();
  if (n == 0) return {};
  std::vector<int64_t> attention(n, 1);
  auto r = backend_->Infer(c, w.IDs, attention, {1, static_cast<int64_t>(n)});
  if (!r) return errs::fail(contextOrInference(c));
  const auto& [logits, shape] = *r;
  int64_t L = static_cast<int64_t>(labels_.size());
  bool ok = (shape.size() == 3 && shape[0] == 1 && shape[1] == static_cast<int64_t>(n) && shape[2] == L) ||
            (shape.size() == 2 && shape[0] == static_cast<int64_t>(n) && shape[1] == L);
  if (!ok || logits.size() != n * labels_.size()) return errs::fail(unexpectedShape());
  auto path = decodeLabelsViterbi(logits.data(), logits.size(), n, labels_, biases_);
  auto spans = collectSpans(text, w, path, logits.data(), logits.size(), labels_);
  out.insert(out.end(), spans.begin(), spans.end());
  return {};
}

errs::Status onnxModel::collectBatch(const ctx::Context& c,
                                     const std::vector<std::pair<size_t, const tokenWindow*>>& batch,
                                     const std::vector<std::string_view>& texts,
                                     std::vector<std::vector<Span>>& spans) {
  size_t rows = batch.size();
  size_t longest = 0;
  for (const auto& [_, w] : batch) longest = std::max(longest, w->IDs.size());
  std::vector<int64_t> input(rows * longest, 0), attention(rows * longest, 0);
  for (size_t b = 0; b < rows; ++b) {
    const tokenWindow& w = *batch[b].second;
    std::copy(w.IDs.begin(), w.IDs.end(), input.begin() + static_cast<std::ptrdiff_t>(b * longest));
    std::fill_n(attention.begin() + static_cast<std::ptrdiff_t>(b * longest), w.IDs.size(), 1);
  }
  auto r = backend_->Infer(c, input, attention, {static_cast<int64_t>(rows), static_cast<int64_t>(longest)});
  if (!r) return errs::fail(contextOrInference(c));
  const auto& [logits, shape] = *r;
  size_t L = labels_.size();
  if (shape.size() != 3 || shape[0] != static_cast<int64_t>(rows) || shape[1] != static_cast<int64_t>(longest) ||
      shape[2] != static_cast<int64_t>(L) || logits.size() != rows * longest * L) {
    return errs::fail(unexpectedShape());
  }
  for (size_t b = 0; b < rows; ++b) {
    const auto& [textIndex, w] = batch[b];
    size_t n = w->IDs.size();
    const float* slot = logits.data() + b * longest * L;
    auto path = decodeLabelsViterbi(slot, n * L, n, labels_, biases_);
    auto found = collectSpans(texts[textIndex], *w, path, slot, n * L, labels_);
    spans[textIndex].insert(spans[textIndex].end(), found.begin(), found.end());
  }
  return {};
}

errs::Result<std::vector<RedactionResult>> onnxModel::RedactBatch(const ctx::Context& c,
                                                                  const std::vector<std::string_view>& texts) {
  if (c.done()) return errs::fail(c.err());
  if (!backend_) return errs::fail("data protection inference failed");
  std::vector<std::vector<tokenWindow>> windows(texts.size());
  std::vector<std::pair<size_t, const tokenWindow*>> all;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto w = splitTokenWindows(tokenizer_.Encode(texts[i]));
    if (!w) return errs::fail(w.error());
    windows[i] = std::move(*w);
  }
  for (size_t i = 0; i < texts.size(); ++i)
    for (const auto& w : windows[i]) all.push_back({i, &w});
  std::vector<std::vector<Span>> spans(texts.size());
  if (all.size() == 1) {
    if (auto r = runSingle(c, *all[0].second, texts[all[0].first], spans[all[0].first]); !r) return errs::fail(r.error());
  } else if (all.size() > 1) {
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.second->IDs.size() < b.second->IDs.size(); });
    size_t i = 0;
    while (i < all.size()) {
      std::vector<std::pair<size_t, const tokenWindow*>> batch{all[i]};
      size_t longest = all[i].second->IDs.size();
      size_t j = i + 1;
      while (j < all.size() && batch.size() < maxBatchWindows) {
        size_t candidateLongest = std::max(longest, all[j].second->IDs.size());
        if (static_cast<int64_t>((batch.size() + 1) * candidateLongest) > maxBatchPaddedTokens) break;
        batch.push_back(all[j]);
        longest = candidateLongest;
        ++j;
      }
      if (auto r = collectBatch(c, batch, texts, spans); !r) return errs::fail(r.error());
      i = j;
    }
  }
  std::vector<RedactionResult> out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) out[i].Spans = mergeSpans(std::move(spans[i]));
  return out;
}

errs::Result<std::unique_ptr<redactionModel>> loadONNXModelWithBackend(const std::string& root,
                                                                       const std::string& libraryName,
                                                                       const backendOpener& open) {
  auto tokenizer = Tokenizer::FromFile(root + "/tokenizer.json");
  if (!tokenizer) return errs::fail("data protection tokenizer could not be loaded");
  auto config = fileio::read_file(root + "/config.json");
  if (!config) return errs::fail("data protection config could not be read");
  auto labels = parseOrderedLabels(*config);
  if (!labels) return errs::fail(labels.error());
  auto calibration = fileio::read_file(root + "/viterbi_calibration.json");
  if (!calibration) return errs::fail("data protection calibration could not be read");
  auto biases = parseViterbiBiases(*calibration);
  if (!biases) return errs::fail(biases.error());
  auto backend = open(root, libraryName);
  if (!backend || !*backend) return errs::fail("ONNX Runtime could not be initialized");
  auto inputs = (*backend)->InputNames();
  auto outputs = (*backend)->OutputNames();
  if (inputs != std::vector<std::string>{"input_ids", "attention_mask"} || outputs != std::vector<std::string>{"logits"}) {
    (void)(*backend)->Close();
    return errs::fail("data protection model contract is invalid");
  }
  return std::unique_ptr<redactionModel>(
      std::make_unique<onnxModel>(std::move(*tokenizer), std::move(*labels), *biases, std::move(*backend)));
}

errs::Result<std::unique_ptr<redactionModel>> loadONNXModel(const std::string& root, const std::string& libraryName) {
  return loadONNXModelWithBackend(root, libraryName, openORTModelBackend);
}

}  // namespace halyx::protectionmodel
