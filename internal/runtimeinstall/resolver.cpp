#include "internal/runtimeinstall/resolver.h"

#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

errs::Error runtimeReleaseNotPublishedError(const errs::Error& cause) {
  return errs::Error::make(cause.message(), {cause, ErrRuntimeReleaseNotPublished});
}

errs::Result<UpstreamRuntimeResolver*> RuntimeIDOverrideResolver::choose(const Descriptor& descriptor) const {
  auto it = override_.find(textfmt::trim_space(descriptor.ID));
  if (it != override_.end() && it->second) return it->second.get();
  if (default_) return default_.get();
  return errs::fail("runtime resolver is not configured");
}

errs::Result<UpstreamRuntimeArtifact> RuntimeIDOverrideResolver::Resolve(const ctx::Context& c,
                                                                         const Descriptor& descriptor,
                                                                         const RuntimePlatform& platform) {
  auto r = choose(descriptor);
  if (!r) return errs::fail(r.error());
  return (*r)->Resolve(c, descriptor, platform);
}

errs::Result<ResolvedWithBackends> RuntimeIDOverrideResolver::ResolveWithBackends(const ctx::Context& c,
                                                                                  const Descriptor& descriptor,
                                                                                  const RuntimePlatform& platform) {
  auto r = choose(descriptor);
  if (!r) return errs::fail(r.error());
  if (auto* aware = dynamic_cast<RuntimeBackendAwareResolver*>(*r)) return aware->ResolveWithBackends(c, descriptor, platform);
  auto artifact = (*r)->Resolve(c, descriptor, platform);
  if (!artifact) return errs::fail(artifact.error());
  return ResolvedWithBackends{std::move(*artifact), {}};
}

errs::Result<UpstreamRuntimeArtifact> RuntimeIDOverrideResolver::ResolveVersion(const ctx::Context& c,
                                                                                const Descriptor& descriptor,
                                                                                const RuntimePlatform& platform,
                                                                                std::string_view runtime_version) {
  auto r = choose(descriptor);
  if (!r) return errs::fail(r.error());
  if (auto* versioned = dynamic_cast<VersionedUpstreamRuntimeResolver*>(*r)) {
    return versioned->ResolveVersion(c, descriptor, platform, runtime_version);
  }
  auto artifact = (*r)->Resolve(c, descriptor, platform);
  if (!artifact) return errs::fail(artifact.error());
  if (artifact->RuntimeVersion != textfmt::trim_space(runtime_version)) {
    return errs::fail(runtimeReleaseNotPublishedError(errs::New("requested runtime version is not published")));
  }
  return artifact;
}

RuntimePlatform runtimePlatformForContext(const ctx::Context& c, const RuntimePlatform& fallback,
                                          const RuntimePlatformProvider& provider) {
  RuntimePlatform p = fallback;
  if (provider) {
    p = provider(c);
    if (p.OS.empty()) p.OS = fallback.OS;
    if (p.Arch.empty()) p.Arch = fallback.Arch;
  }
  if (p.OS.empty()) p.OS = "linux";
  if (p.Arch.empty()) p.Arch = "amd64";
  return p;
}

}  // namespace halyx::runtimeinstall
