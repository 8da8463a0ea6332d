#include "internal/runtimeinstall/release_feed.h"

#include <charconv>
#include <limits>
#include <set>

#include "internal/logging/logging.h"
#include "internal/runtimerelease/reading.h"
#include "internal/runtimerelease/signature.h"
#include "internal/runtimeinstall/document_fetch.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

namespace {

using runtimerelease::feedError;
using runtimerelease::ReleaseManifestError;

ReleaseManifest manifestForm(const RuntimeRelease& release) {
  return ReleaseManifest{runtimerelease::ReleaseManifestSchemaVersion, release.RuntimeID, release.RuntimeVersion,
                         release.Artifacts};
}

// The releases this build can use, each with only its usable artifacts.
std::vector<RuntimeRelease> usableRuntimeReleases(int64_t schema, std::vector<RuntimeRelease> releases) {
  std::vector<RuntimeRelease> out;
  for (auto& release : releases) {
    auto descriptor = Find(textfmt::trim_space(release.RuntimeID));
    if (!descriptor) {
      logging::debug("runtime release feed: skipped a runtime this build does not have",
                     {{"runtimeId", release.RuntimeID}});
      continue;
    }
    std::vector<ReleaseArtifact> usable;
    for (auto& a : release.Artifacts) {
      if (textfmt::trim_space(a.Backend).empty() || !runtimerelease::validateReleaseArtifact("artifact", *descriptor, a)) {
        logging::debug("runtime release feed: skipped an artifact this build cannot use",
                       {{"runtimeId", release.RuntimeID}, {"os", a.OS}, {"arch", a.Arch}, {"backend", a.Backend}});
        continue;
      }
      usable.push_back(std::move(a));
    }
    release.Artifacts = std::move(usable);
    RuntimeReleaseFeed alone{schema, "", {release}};
    auto st = ValidateRuntimeReleaseFeed(alone);
    if (st) {
      out.push_back(std::move(release));
      continue;
    }
    const auto* feed_err = errs::as<RuntimeReleaseFeedError>(st.error());
    if (feed_err != nullptr && feed_err->Field == "schemaVersion") {
      out.push_back(std::move(release));
      continue;
    }
    logging::debug("runtime release feed: skipped a release this build cannot use",
                   {{"runtimeId", release.RuntimeID}, {"runtimeVersion", release.RuntimeVersion}});
  }
  return out;
}

UpstreamRuntimeArtifact upstreamArtifactOf(const SelectedRuntimeRelease& selected) {
  UpstreamRuntimeArtifact a;
  a.RuntimeVersion = selected.Release.RuntimeVersion;
  a.Backend = selected.Artifact.Backend;
  a.URL = selected.Artifact.URL;
  a.SHA256 = selected.Artifact.SHA256;
  a.ArchiveFormat = selected.Artifact.ArchiveFormat;
  a.SizeBytes = selected.Artifact.SizeBytes;
  return a;
}

errs::Error feedFetchError(const DocumentFetch& f) {
  switch (f.Failure) {
    case DocumentFetchFailure::RequestNotCreated: return feedError("feed.url", "request could not be created");
    case DocumentFetchFailure::RequestFailed: return feedError("feed.url", "request failed");
    case DocumentFetchFailure::NoResponse: return feedError("feed.response", "must not be nil");
    case DocumentFetchFailure::ResponseURLUnknown:
    case DocumentFetchFailure::Redirected: return feedError("feed.url", "redirects are not allowed");
    case DocumentFetchFailure::Status:
      if (f.Status == 404) {
        errs::Error record = feedError("feed.url", "returned HTTP 404");
        return errs::Error::make(record.message() + ": " + errRuntimeReleaseFeedNotFound.message(),
                                 {record, errRuntimeReleaseFeedNotFound});
      }
      return feedError("feed.url", fmt::format("returned HTTP {}", f.Status));
    case DocumentFetchFailure::NoBody:
    case DocumentFetchFailure::Empty: return feedError("feed.body", "must not be empty");
    case DocumentFetchFailure::DeclaredTooLarge:
    case DocumentFetchFailure::TooLarge: return feedError("feed.sizeBytes", "exceeds the maximum runtime release feed size");
    case DocumentFetchFailure::ReadFailed: return feedError("feed.body", "could not be read");
    case DocumentFetchFailure::None: break;
  }
  return {};
}

}  // namespace

// ---- the document

errs::Result<RuntimeReleaseFeed> ParseRuntimeReleaseFeed(std::string_view bytes) {
  constexpr std::string_view prefix = "parse runtime release feed";
  auto read = runtimerelease::readOneValue(bytes);
  if (!read) return errs::fail(errs::wrap(read.error(), prefix));
  RuntimeReleaseFeed feed;
  if (auto st = jsonx::decode_value(read->value, feed, jsonx::DecodeOptions{}); !st) {
    return errs::fail(errs::wrap(st.error(), prefix));
  }
  feed.Releases = usableRuntimeReleases(feed.SchemaVersion, std::move(feed.Releases));
  if (auto st = ValidateRuntimeReleaseFeed(feed); !st) return errs::fail(st.error());
  return feed;
}

errs::Result<RuntimeReleaseFeed> ParseSignedRuntimeReleaseFeed(std::string_view envelope,
                                                               const ReleaseManifestTrustedKeys& trusted_keys) {
  auto signed_feed = runtimerelease::parseSignedRuntimeReleaseFeedEnvelope(envelope);
  if (!signed_feed) return errs::fail(signed_feed.error());
  if (signed_feed->SchemaVersion != runtimerelease::SignedRuntimeReleaseFeedSchemaVersion) {
    return errs::fail(feedError("schemaVersion", "must be 1"));
  }
  if (signed_feed->Feed.empty()) return errs::fail(feedError("feed", "must be set"));
  if (auto st = runtimerelease::VerifyReleaseManifestSignature(signed_feed->Feed, signed_feed->Signature, trusted_keys);
      !st) {
    return errs::fail(st.error());
  }
  return ParseRuntimeReleaseFeed(signed_feed->Feed);
}

errs::Status ValidateRuntimeReleaseFeed(const RuntimeReleaseFeed& feed) {
  if (feed.SchemaVersion != RuntimeReleaseFeedSchemaVersion && feed.SchemaVersion != RuntimeReleaseHistorySchemaVersion) {
    return errs::fail(feedError("schemaVersion", fmt::format("must be {} or {}", RuntimeReleaseFeedSchemaVersion,
                                                             RuntimeReleaseHistorySchemaVersion)));
  }
  if (feed.Releases.empty()) return errs::fail(feedError("releases", "must include at least one runtime release"));
  std::set<std::string, std::less<>> identities;
  std::set<std::string, std::less<>> promoted;
  for (size_t i = 0; i < feed.Releases.size(); ++i) {
    const auto& r = feed.Releases[i];
    std::string prefix = fmt::format("releases[{}]", i);
    if (textfmt::trim_space(r.Channel).empty()) return errs::fail(feedError(prefix + ".channel", "must be set"));
    if (!textfmt::trim_space(r.MinHalyxRuntimeVersion).empty() && !parseDottedHalyxVersion(r.MinHalyxRuntimeVersion)) {
      return errs::fail(feedError(prefix + ".minHalyxRuntimeVersion", "must be a dotted numeric version"));
    }
    for (size_t j = 0; j < r.Artifacts.size(); ++j) {
      if (textfmt::trim_space(r.Artifacts[j].Backend).empty()) {
        return errs::fail(feedError(fmt::format("{}.artifacts[{}].backend", prefix, j), "must be set for schemaVersion 2"));
      }
    }
    if (auto st = runtimerelease::ValidateReleaseManifest(manifestForm(r)); !st) return st;
    std::string identity = r.RuntimeID + '\0' + r.Channel + '\0' + r.RuntimeVersion;
    for (const auto& a : r.Artifacts) identity += '\0' + runtimerelease::releaseArtifactKey(a.OS, a.Arch, a.Backend);
    if (!identities.insert(identity).second) {
      return errs::fail(feedError(prefix, "duplicates a runtime/channel/version/platform release"));
    }
    for (size_t j = 0; j < r.Artifacts.size(); ++j) {
      const auto& a = r.Artifacts[j];
      std::string key = r.RuntimeID + '\0' + r.Channel + '\0' + runtimerelease::releaseArtifactKey(a.OS, a.Arch, a.Backend);
      bool fresh = promoted.insert(key).second;
      if (!fresh && feed.SchemaVersion == RuntimeReleaseFeedSchemaVersion) {
        return errs::fail(feedError(fmt::format("{}.artifacts[{}]", prefix, j),
                                    "duplicates a promoted runtime/channel/platform release"));
      }
    }
  }
  return {};
}

std::optional<std::vector<int64_t>> parseDottedHalyxVersion(std::string_view text) {
  std::string lowered = textfmt::ascii_lower(textfmt::trim_space(text));
  std::string_view v = lowered;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  v = textfmt::trim_space(v);
  if (v.empty()) return std::nullopt;
  std::vector<int64_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::string_view digits = part;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    if (part.front() == '-' && n != 0) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool runtimeReleaseCompatibleWithHalyx(std::string_view minimum, std::string_view halyx_version) {
  if (textfmt::trim_space(minimum).empty()) return true;
  std::string_view service = textfmt::trim_space(halyx_version);
  if (textfmt::ascii_lower(service) == "dev") return true;
  // A release build reads "<dotted version>+<commit>"; the commit says nothing
  // about which releases it may install.
  service = service.substr(0, service.find('+'));
  auto have = parseDottedHalyxVersion(service);
  auto want = parseDottedHalyxVersion(minimum);
  if (!have || !want) return false;
  size_t n = std::max(have->size(), want->size());
  for (size_t i = 0; i < n; ++i) {
    int64_t h = i < have->size() ? (*have)[i] : 0;
    int64_t w = i < want->size() ? (*want)[i] : 0;
    if (h != w) return h > w;
  }
  return true;
}

errs::Result<std::optional<SelectedRuntimeRelease>> SelectRuntimeReleaseVersionForPlatform(
    const RuntimeReleaseFeed& feed, std::string_view runtime_id, std::string_view channel_in,
    std::string_view runtime_version, const RuntimePlatform& platform, std::string_view halyx_version) {
  std::string_view version = textfmt::trim_space(runtime_version);
  if (auto st = ValidateRuntimeReleaseFeed(feed); !st) return errs::fail(st.error());
  std::string_view id = textfmt::trim_space(runtime_id);
  std::string_view channel = textfmt::trim_space(channel_in);
  if (channel.empty()) channel = defaultRuntimeReleaseChannel;
  std::string_view service = textfmt::trim_space(halyx_version);
  for (const auto& r : feed.Releases) {
    if (r.RuntimeID != id || r.Channel != channel) continue;
    if (!version.empty() && r.RuntimeVersion != version) continue;
    if (!runtimeReleaseCompatibleWithHalyx(r.MinHalyxRuntimeVersion, service)) continue;
    ReleaseManifest m = manifestForm(r);
    auto artifact = runtimerelease::selectValidatedReleaseArtifact(m, platform);
    if (!artifact) continue;
    return std::optional<SelectedRuntimeRelease>(SelectedRuntimeRelease{r, std::move(m), std::move(*artifact)});
  }
  return std::optional<SelectedRuntimeRelease>();
}

std::vector<std::string> runtimeReleaseBackendsForPlatform(const RuntimeRelease& release, const RuntimePlatform& platform) {
  std::string key = runtimerelease::releasePlatformKey(platform.OS, platform.Arch);
  std::vector<std::string> out;
  for (const auto& a : release.Artifacts) {
    if (runtimerelease::releasePlatformKey(a.OS, a.Arch) == key) out.push_back(normalizeRuntimeBackend(a.Backend));
  }
  return out;
}

// ---- the resolver

RuntimePlatform RuntimeReleaseFeedResolver::completePlatform(const RuntimePlatform& platform) const {
  RuntimePlatform p = platform.OS.empty() ? o_.Platform : platform;
  if (p.OS.empty()) p.OS = runtimeHostGOOS;
  if (p.Arch.empty()) p.Arch = runtimeHostGOARCH;
  return p;
}

std::string RuntimeReleaseFeedResolver::channel() const {
  std::string_view c = textfmt::trim_space(o_.Channel);
  return std::string(c.empty() ? defaultRuntimeReleaseChannel : c);
}

errs::Result<ResolvedWithBackends> RuntimeReleaseFeedResolver::ResolveWithBackends(const ctx::Context& c,
                                                                                   const Descriptor& descriptor,
                                                                                   const RuntimePlatform& platform_in) {
  if (!o_.Source) return errs::fail(feedError("source", "release feed source is not configured"));
  RuntimePlatform platform = completePlatform(platform_in);
  auto feed = o_.Source->Feed(c);
  if (!feed) return errs::fail(feed.error());
  auto selected = SelectRuntimeReleaseVersionForPlatform(*feed, descriptor.ID, channel(), "", platform,
                                                         o_.HalyxRuntimeVersion);
  if (!selected) return errs::fail(selected.error());
  if (!*selected) {
    return errs::fail(runtimeReleaseNotPublishedError(feedError("releases", "compatible runtime release was not found")));
  }
  return ResolvedWithBackends{upstreamArtifactOf(**selected),
                              runtimeReleaseBackendsForPlatform((*selected)->Release, platform)};
}

errs::Result<UpstreamRuntimeArtifact> RuntimeReleaseFeedResolver::Resolve(const ctx::Context& c,
                                                                         const Descriptor& descriptor,
                                                                         const RuntimePlatform& platform) {
  auto r = ResolveWithBackends(c, descriptor, platform);
  if (!r) return errs::fail(r.error());
  return std::move(r->Artifact);
}

errs::Result<UpstreamRuntimeArtifact> RuntimeReleaseFeedResolver::ResolveVersion(const ctx::Context& c,
                                                                                const Descriptor& descriptor,
                                                                                const RuntimePlatform& platform_in,
                                                                                std::string_view runtime_version) {
  if (!o_.VersionSource && !o_.Source) {
    return errs::fail(feedError("source", "release history source is not configured"));
  }
  RuntimePlatform platform = completePlatform(platform_in);
  std::string version(textfmt::trim_space(runtime_version));
  errs::Error last;
  for (const auto& source : {o_.VersionSource, o_.Source}) {
    if (!source) continue;
    auto feed = source->Feed(c);
    if (!feed) {
      last = feed.error();
      continue;
    }
    auto selected = SelectRuntimeReleaseVersionForPlatform(*feed, descriptor.ID, channel(), version, platform,
                                                           o_.HalyxRuntimeVersion);
    if (!selected) {
      last = selected.error();
      continue;
    }
    if (*selected) return upstreamArtifactOf(**selected);
    last = feedError("releases", "requested runtime version was not found");
  }
  return errs::fail(runtimeReleaseNotPublishedError(last));
}

// ---- the signed feed over HTTP

errs::Status ValidateSignedRuntimeReleaseFeedHTTPSourceOptions(const SignedRuntimeReleaseFeedHTTPSourceOptions& o) {
  if (auto st = runtimerelease::validateReleaseURL("feed.url", o.FeedURL); !st) return st;
  if (o.TrustedKeys.empty()) return errs::fail(feedError("trustedKeys", "must include at least one trusted release key"));
  if (auto st = runtimerelease::validateSignedReleaseManifestTrustedKeys(o.TrustedKeys); !st) return st;
  if (o.MaxBytes == std::numeric_limits<int64_t>::max()) {
    return errs::fail(feedError("maxBytes", "must leave room for overflow detection"));
  }
  return {};
}

SignedRuntimeReleaseFeedHTTPSource::SignedRuntimeReleaseFeedHTTPSource(SignedRuntimeReleaseFeedHTTPSourceOptions options)
    : o_(std::move(options)) {
  o_.FeedURL = std::string(textfmt::trim_space(o_.FeedURL));
  o_.FallbackFeedURL = std::string(textfmt::trim_space(o_.FallbackFeedURL));
}

errs::Result<std::string> SignedRuntimeReleaseFeedHTTPSource::SignedFeed(const ctx::Context& c) {
  if (auto st = runtimerelease::validateReleaseURL("feed.url", o_.FeedURL); !st) return errs::fail(st.error());
  int64_t limit = o_.MaxBytes;
  if (limit == std::numeric_limits<int64_t>::max()) {
    return errs::fail(feedError("maxBytes", "must leave room for overflow detection"));
  }
  if (limit <= 0) limit = defaultRuntimeReleaseFeedMaxBytes;
  std::shared_ptr<RuntimeArtifactHTTPClient> client = o_.Client ? o_.Client : defaultManagedRuntimeHTTPClient();
  auto fetch = [&](const std::string& url) -> errs::Result<std::string> {
    DocumentFetch f = fetchBoundedDocument(c, *client, url, limit);
    if (f.Failure != DocumentFetchFailure::None) return errs::fail(feedFetchError(f));
    return std::move(f.Body);
  };
  auto primary = fetch(o_.FeedURL);
  if (primary || o_.FallbackFeedURL.empty() || !errs::is(primary.error(), errRuntimeReleaseFeedNotFound)) return primary;
  if (auto st = runtimerelease::validateReleaseURL("feed.fallbackUrl", o_.FallbackFeedURL); !st) {
    return errs::fail(st.error());
  }
  return fetch(o_.FallbackFeedURL);
}

errs::Result<RuntimeReleaseFeed> SignedRuntimeReleaseFeedHTTPSource::Feed(const ctx::Context& c) {
  auto envelope = SignedFeed(c);
  if (!envelope) return errs::fail(envelope.error());
  return ParseSignedRuntimeReleaseFeed(*envelope, o_.TrustedKeys);
}

}  // namespace halyx::runtimeinstall
