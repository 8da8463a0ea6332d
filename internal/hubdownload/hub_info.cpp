// The Hub's description of one repository at one revision.
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "internal/http/body.h"
#include "internal/jsonx/jsonx.h"
#include "internal/actionerrors/actionerrors.h"
#include "internal/hubdownload/huggingface.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hubdownload {

using actionerrors::CodeInvalidResponse;
using actionerrors::CodeRequestFailed;
using actionerrors::newActionError;

namespace hub_info_detail {

namespace json = boost::json;

inline constexpr auto mlxModelInfoTimeout = std::chrono::seconds(30);

std::string string_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

errs::Result<std::string> fetchHuggingFaceModelInfoOnce(httpclient::Doer& client, const ctx::Context& c,
                                                        const std::string& url) {
  ctx::Context attempt = c;
  ctx::CancelFunc release;
  if (!c.deadline()) std::tie(attempt, release) = ctx::with_timeout(c, mlxModelInfoTimeout);
  ctx::CancelGuard guard(release);
  downloadRequest request{url,
                          http::Header{{"Accept", "application/json"}, {"User-Agent", modelInstallerUserAgent}},
                          true};
  auto response = sendDownloadRequest(client, attempt, request);
  if (!response) {
    errs::Error cause = response.error();
    if (attempt.done() && !c.done()) cause = errs::join(errDownloadStalled, cause);
    return errs::fail(newActionError(CodeRequestFailed, "Unable to reach Hugging Face model metadata.", cause));
  }
  struct Closer {
    std::shared_ptr<http::Body> body;
    ~Closer() { (void)body->close(); }
  } closer{response->body};
  if (response->status < 200 || response->status > 299) {
    return errs::fail(downloadRejectedError(*response, "Hugging Face model metadata was rejected."));
  }
  auto body = http::read_all(*response->body, maxMLXModelInfoBytes + 1);
  if (!body) {
    if (errs::is(body.error(), http::ErrBodyTooLarge)) {
      return errs::fail(newActionError(CodeInvalidResponse, "Hugging Face model metadata exceeded the response limit."));
    }
    return errs::fail(newActionError(CodeRequestFailed, "Unable to read Hugging Face model metadata.", body.error()));
  }
  if (body->size() > maxMLXModelInfoBytes) {
    return errs::fail(newActionError(CodeInvalidResponse, "Hugging Face model metadata exceeded the response limit."));
  }
  return std::move(*body);
}

}  // namespace hub_info_detail

using namespace hub_info_detail;

bool validHexDigest(std::string_view text, size_t length) {
  text = textfmt::trim_space(text);
  if (text.size() != length) return false;
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  }
  return true;
}

errs::Result<std::string> huggingFaceModelInfoURL(std::string_view base, std::string_view repository,
                                                  std::string_view revision) {
  auto path = huggingFaceURL(base, {"api", "models", repository, "revision", revision});
  if (!path) return path;
  boost::urls::url u(*path);
  u.set_encoded_query(
      "blobs=true&expand=siblings&expand=sha&expand=tags&expand=library_name&expand=pipeline_tag&expand=cardData");
  return std::string(u.buffer());
}

errs::Result<huggingFaceModelInfo> decodeHuggingFaceModelInfo(std::string_view body) {
  auto parsed = jsonx::parse(body);
  if (!parsed || !parsed->is_object()) {
    return errs::fail(newActionError(CodeInvalidResponse, "Hugging Face model metadata was invalid.",
                                     parsed ? errs::New("not a JSON object") : parsed.error()));
  }
  const auto& o = parsed->get_object();
  huggingFaceModelInfo info;
  info.ID = string_member(o, "id");
  info.ModelID = string_member(o, "modelId");
  info.SHA = textfmt::trimmed(string_member(o, "sha"));
  info.LibraryName = string_member(o, "library_name");
  info.PipelineTag = string_member(o, "pipeline_tag");
  if (const auto* tags = o.if_contains("tags"); tags && tags->is_array()) {
    for (const auto& t : tags->get_array()) {
      if (t.is_string()) info.Tags.emplace_back(t.get_string());
    }
  }
  if (const auto* card = o.if_contains("cardData"); card && card->is_object()) {
    info.License = textfmt::trimmed(string_member(card->get_object(), "license"));
  }
  if (const auto* siblings = o.if_contains("siblings"); siblings && siblings->is_array()) {
    for (const auto& s : siblings->get_array()) {
      if (!s.is_object()) continue;
      const auto& so = s.get_object();
      huggingFaceModelSibling sib;
      sib.RFilename = string_member(so, "rfilename");
      sib.BlobID = string_member(so, "blobId");
      if (const auto* size = so.if_contains("size"); size && size->is_int64()) sib.Size = size->get_int64();
      if (const auto* size = so.if_contains("size"); size && size->is_uint64()) {
        sib.Size = static_cast<int64_t>(std::min<uint64_t>(size->get_uint64(), INT64_MAX));
      }
      if (const auto* lfs = so.if_contains("lfs"); lfs && lfs->is_object()) {
        sib.LFS = huggingFaceLFSFile{string_member(lfs->get_object(), "sha256")};
      }
      info.Siblings.push_back(std::move(sib));
    }
  }
  if (info.ID.empty() && !info.ModelID.empty()) info.ID = info.ModelID;
  if (info.ID.empty() || info.SHA.empty()) {
    return errs::fail(
        newActionError(CodeInvalidResponse, "Hugging Face model metadata did not include an id and sha."));
  }
  return info;
}

errs::Result<huggingFaceModelInfo> fetchHuggingFaceModelInfo(httpclient::Doer& client, const ctx::Context& c,
                                                             std::string_view repository, std::string_view revision) {
  auto url = huggingFaceModelInfoURL(huggingFaceModelDownloadBaseURL(), repository, revision);
  if (!url) return errs::fail(url.error());
  std::string body;
  auto st = retryDownload(c, [&](int) -> errs::Status {
    auto got = fetchHuggingFaceModelInfoOnce(client, c, *url);
    if (!got) return errs::fail(got.error());
    body = std::move(*got);
    return {};
  });
  if (!st) return errs::fail(st.error());
  return decodeHuggingFaceModelInfo(body);
}

std::map<std::string, mlxFileTarget> mlxSnapshotFileTargets(const huggingFaceModelInfo& info) {
  std::map<std::string, mlxFileTarget> out;
  for (const auto& sib : info.Siblings) {
    mlxFileTarget t;
    if (sib.Size && *sib.Size > 0) t.Size = *sib.Size;
    if (sib.LFS) {
      if (validHexDigest(sib.LFS->SHA256, 64)) t.Digest = "sha256:" + textfmt::ascii_lower(textfmt::trim_space(sib.LFS->SHA256));
    } else if (validHexDigest(sib.BlobID, 40)) {
      t.Digest = "git-sha1:" + textfmt::ascii_lower(textfmt::trim_space(sib.BlobID));
    }
    out[textfmt::trimmed(sib.RFilename)] = std::move(t);
  }
  return out;
}

errs::Status llamaCppVerifyPublishedDigest(std::string_view file, int64_t written, std::string_view digest,
                                           const huggingFaceModelInfo& info) {
  auto targets = mlxSnapshotFileTargets(info);
  auto it = targets.find(std::string(file));
  if (it == targets.end()) return {};
  if (it->second.Size > 0 && it->second.Size != written) {
    return errs::fail(
        newActionError(CodeInvalidResponse, "The downloaded model file has the wrong size.", errDownloadIntegrity));
  }
  if (!it->second.Digest.starts_with("sha256:") || digest.empty()) return {};
  if (it->second.Digest != digest) {
    return errs::fail(newActionError(CodeInvalidResponse,
                                     "The downloaded model file does not match its published checksum.",
                                     errDownloadIntegrity));
  }
  return {};
}

}  // namespace halyx::hubdownload
