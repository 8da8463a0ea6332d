#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fileio/fileio.h"
#include "internal/rawjson/rawjson.h"
#include "internal/selfupdate/fileutil.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::selfupdate {

bool validAppManagedRuntimeVersion(std::string_view version) {
  std::string_view v = textfmt::trim_space(version);
  if (v.empty() || v == "." || v == "..") return false;
  return v.find('/') == std::string_view::npos && v.find('\\') == std::string_view::npos;
}

errs::Status writeAppManagedUpdateRequest(std::string_view raw_path, std::string_view raw_version,
                                          const std::shared_ptr<timex::Clock>& clock) {
  std::string path(textfmt::trim_space(raw_path));
  std::string version(textfmt::trim_space(raw_version));
  if (path.empty() || path.front() != '/') return errs::fail("app-managed update request path must be absolute");
  if (!validAppManagedRuntimeVersion(version)) return errs::fail("app-managed update version is invalid");

  timex::Time now = clock ? clock->now() : timex::now();
  AppManagedUpdateRequest req{appManagedUpdateRequestSchemaVersion, version, now + appManagedUpdateActivationDelay};
  std::string text = jsonx::encode(req) + "\n";

  std::string p = clean_path(path);
  std::string dir = p.substr(0, std::max<size_t>(p.rfind('/'), 1));
  if (auto s = fileio::make_dirs(dir, 0755); !s) return s;

  return fileio::replace_file(p, text, {.mode = 0600, .temp_prefix = ".runtime-update-request-"});
}

errs::Result<AppManagedUpdateRequest> ReadAppManagedUpdateRequest(const std::string& path) {
  auto content = fileio::read_file(path);
  if (!content) return errs::fail(content.error());
  const std::string& text = *content;

  auto first = rawjson::parse_prefix(text);
  if (!first) return errs::fail(errs::wrap(first.error(), "read app-managed update request"));
  auto req = jsonx::decode<AppManagedUpdateRequest>(std::string_view(text).substr(0, first->end),
                                                    {.refuse_unknown = true});
  if (!req) return errs::fail(errs::wrap(req.error(), "read app-managed update request"));
  if (!textfmt::trim_space(std::string_view(text).substr(first->end)).empty())
    return errs::fail("app-managed update request has trailing data");
  if (req->SchemaVersion != appManagedUpdateRequestSchemaVersion || !validAppManagedRuntimeVersion(req->RuntimeVersion) ||
      req->ActivateAfter.is_zero())
    return errs::fail("app-managed update request is invalid");
  return std::move(*req);
}

}  // namespace halyx::selfupdate
