// The trained context length of stored llama.cpp models, filled from their
// files' headers once at start-up.
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/ggufmeta/ggufmeta.h"
#include "internal/modelactions/file_sampling.h"
#include "internal/modelactions/runner.h"
#include "internal/runtimes/llamacpp_preset.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

namespace context_metadata_detail {

inline constexpr size_t maxLlamaCppContextHeaderBytes = size_t{256} << 10;

bool known_context_length(const json::object& md) {
  const auto* v = md.if_contains("contextLength");
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() > 0;
  if (v->is_uint64()) return v->get_uint64() > 0;
  if (v->is_double()) {
    double d = v->get_double();
    return d > 0 && std::floor(d) == d && d < 9223372036854775808.0;
  }
  return false;
}

}  // namespace context_metadata_detail

namespace cmd = context_metadata_detail;

bool managedLlamaCppContextCandidate(const domain::Model& model) {
  if (!model.IsLocal) return false;
  const auto* kind = model.Metadata.if_contains("modelRuntimeKind");
  std::string_view k = kind && kind->is_string() ? textfmt::trim_space(kind->get_string()) : std::string_view();
  if (k == domain::ProviderKindLlamaCpp) return true;
  return k.empty() && model.ProviderID == domain::ProviderKindLlamaCpp;
}

std::optional<ggufmeta::FitScalars> llamaCppHeaderScalars(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string prefix(cmd::maxLlamaCppContextHeaderBytes, '\0');
  size_t got = 0;
  while (got < prefix.size()) {
    ssize_t n = ::read(fd, prefix.data() + got, prefix.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  prefix.resize(got);
  http::StringBody body(std::move(prefix));
  auto fit = ggufmeta::ParseFitScalars(body);
  if (fit.err) return std::nullopt;
  return fit;
}

int64_t llamaCppModelContextLength(const std::string& path) {
  auto fit = llamaCppHeaderScalars(path);
  return fit ? ggufmeta::ContextLength(fit->meta, fit->scalars) : 0;
}

errs::Result<int> ReconcileLlamaCppContextMetadata(const ctx::Context& c, store::Store& st,
                                                   std::string_view model_cache_root) {
  if (textfmt::trim_space(model_cache_root).empty()) return 0;
  auto models = st.ListModels(c);
  if (!models) return errs::fail(errs::wrap(models.error(), "list models for llama.cpp context reconciliation"));
  int updated = 0;
  for (const auto& model : *models) {
    if (!managedLlamaCppContextCandidate(model) || cmd::known_context_length(model.Metadata)) continue;
    auto path = runtimes::LlamaCppManagedModelPath(model_cache_root, model);
    if (!path) continue;
    int64_t length = llamaCppModelContextLength(*path);
    if (length <= 0) continue;
    domain::Model next = model;
    next.Metadata["contextLength"] = length;
    if (auto put = st.PutModel(c, next); !put) {
      return errs::fail(errs::wrap(put.error(), "save llama.cpp context metadata"));
    }
    ++updated;
  }
  return updated;
}

}  // namespace halyx::modelactions
