#include "testing/fakehub/fakehub.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "internal/hashing/hashing.h"
#include "internal/hashing/sha1.h"

namespace halyx::testing_support {

namespace json = boost::json;

namespace {

std::string header_value(const std::string& head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    size_t colon = head.find(':', pos);
    size_t eol = head.find("\r\n", pos);
    if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
    std::string key = head.substr(pos, colon - pos);
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      std::string v = head.substr(colon + 1, (eol == std::string::npos ? head.size() : eol) - colon - 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
  }
  return "";
}

}  // namespace

FakeHub::FakeHub() {
  hub_.set_handler([this](const std::string& head) { return handle("hub", head); });
  storage_.set_handler([this](const std::string& head) { return handle("storage", head); });
}

std::string FakeHub::sha256_hex(const std::string& data) { return hashing::sha256_hex(data); }

std::string FakeHub::git_blob_id(const std::string& data) {
  hashing::Sha1 h;
  h.update("blob " + std::to_string(data.size()) + std::string(1, '\0'));
  h.update(data);
  return h.finish_hex();
}

void FakeHub::set_kind(const std::string& repo, std::vector<std::string> tags, std::string library) {
  std::lock_guard lock(mu_);
  repos_[repo].tags = std::move(tags);
  repos_[repo].library = std::move(library);
}

void FakeHub::add_repo(const std::string& repo, const std::string& sha, const std::string& license) {
  std::lock_guard lock(mu_);
  repos_[repo].sha = sha;
  repos_[repo].license = license;
}

void FakeHub::set_used_storage(const std::string& repo, int64_t bytes) {
  std::lock_guard lock(mu_);
  repos_[repo].used_storage = bytes;
}

void FakeHub::add_file(const std::string& repo, const std::string& path, File file) {
  std::lock_guard lock(mu_);
  repos_[repo].files[path] = std::move(file);
}

void FakeHub::script(std::function<std::optional<Reply>(const Request&)> fn) {
  std::lock_guard lock(mu_);
  script_ = std::move(fn);
}

std::vector<FakeHub::Request> FakeHub::requests() {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<FakeHub::Request> FakeHub::file_requests() {
  std::vector<Request> out;
  for (auto& r : requests()) {
    if (r.target.find("/resolve/") != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

std::string FakeHub::info_json(const std::string& repo, const Repo& r) {
  json::array siblings;
  for (const auto& [path, f] : r.files) {
    json::object s{{"rfilename", path},
                   {"blobId", git_blob_id(f.content)},
                   {"size", static_cast<int64_t>(f.content.size())}};
    if (f.lfs) {
      s["lfs"] = json::object{{"sha256", f.published_sha256.empty() ? sha256_hex(f.content) : f.published_sha256}};
    }
    siblings.push_back(std::move(s));
  }
  json::array tags;
  for (const auto& t : r.tags) tags.push_back(json::value(t));
  json::object o{{"id", repo}, {"sha", r.sha}, {"tags", std::move(tags)}, {"siblings", std::move(siblings)}};
  if (!r.library.empty()) o["library_name"] = r.library;
  if (r.used_storage > 0) o["usedStorage"] = r.used_storage;
  if (!r.license.empty()) o["cardData"] = json::object{{"license", r.license}};
  return json::serialize(o);
}

FakeHub::Reply FakeHub::serve_file(const File& file, const std::string& range) {
  const int64_t total = static_cast<int64_t>(file.content.size());
  std::vector<std::pair<std::string, std::string>> headers{{"ETag", file.etag}};
  if (range.rfind("bytes=", 0) == 0) {
    int64_t a = 0, b = 0;
    if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &a, &b) == 2 && a < total) {
      b = std::min(b, total - 1);
      headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", a, b, total));
      return Reply{206, file.content.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)), headers};
    }
  }
  return Reply{200, file.content, headers};
}

std::optional<FakeHub::Reply> FakeHub::handle(const std::string& server, const std::string& head) {
  Request req;
  req.server = server;
  req.head = head;
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  req.range = header_value(head, "Range");
  std::function<std::optional<Reply>(const Request&)> script;
  {
    std::lock_guard lock(mu_);
    log_.push_back(req);
    script = script_;
  }
  if (script) {
    if (auto r = script(req)) return r;
  }
  std::string path = req.target.substr(0, req.target.find('?'));
  std::lock_guard lock(mu_);
  if (server == "hub" && path.rfind("/api/models/", 0) == 0) {
    // Without "/revision/" the Hub answers for "main".
    size_t rev = path.find("/revision/");
    std::string repo = path.substr(12, rev == std::string::npos ? std::string::npos : rev - 12);
    std::string revision = rev == std::string::npos ? "main" : path.substr(rev + 10);
    auto it = repos_.find(repo);
    if (it == repos_.end() || (revision != "main" && revision != it->second.sha)) return Reply{404, "{}"};
    return Reply{200, info_json(repo, it->second), {{"Content-Type", "application/json"}}};
  }
  size_t resolve = path.find("/resolve/");
  if (resolve == std::string::npos) return Reply{404, "not found"};
  std::string repo = path.substr(1, resolve - 1);
  std::string rest = path.substr(resolve + 9);
  size_t slash = rest.find('/');
  std::string revision = rest.substr(0, slash);
  std::string file = slash == std::string::npos ? "" : rest.substr(slash + 1);
  auto it = repos_.find(repo);
  if (it == repos_.end() || (revision != "main" && revision != it->second.sha)) return Reply{404, "not found"};
  auto f = it->second.files.find(file);
  if (f == it->second.files.end()) return Reply{404, "not found"};
  if (server == "hub" && f->second.redirect) {
    return Reply{302, "", {{"Location", storage_.base_url() + path}, {"X-Linked-Etag", f->second.etag},
                           {"X-Linked-Size", std::to_string(f->second.content.size())}}};
  }
  return serve_file(f->second, req.range);
}

}  // namespace halyx::testing_support
