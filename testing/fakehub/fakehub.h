// Test support: a fake Hugging Face Hub on loopback TLS. It serves model
// information for repositories and their files by revision, honours byte
// ranges (206 with Content-Range), sends chosen files through a redirect to a
// second loopback authority (as the Hub sends large files to its storage
// hosts), lets a test script any answer first, and logs every request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/tlsserver/tlsserver.h"

namespace halyx::testing_support {

class FakeHub {
 public:
  using Reply = TLSServer::Reply;

  struct Request {
    // "hub" or "storage".
    std::string server;
    // Path and query as sent.
    std::string target;
    // The Range header, or "".
    std::string range;
    std::string head;
  };

  struct File {
    std::string content;
    std::string etag = "\"etag-1\"";
    // Listed with an LFS sha256 (else with a git blob id only).
    bool lfs = true;
    // Overrides the published sha256 (hex) of an LFS file.
    std::string published_sha256;
    // Served by the storage authority after a 302 from the hub.
    bool redirect = false;
  };

  FakeHub();

  // "https://127.0.0.1:<port>" of the hub.
  std::string base_url() const { return hub_.base_url(); }
  std::string storage_url() const { return storage_.base_url(); }
  // Both certificates, for the client to trust.
  std::string ca_pem() const { return hub_.certificate_pem() + storage_.certificate_pem(); }

  // A repository answering for "main" and for its commit.
  void add_repo(const std::string& repo, const std::string& sha, const std::string& license = "");
  // The repository's tags (["gguf"] unless set) and library name.
  void set_kind(const std::string& repo, std::vector<std::string> tags, std::string library = "");
  void add_file(const std::string& repo, const std::string& path, File file);
  // Reported as "usedStorage" in the model information.
  void set_used_storage(const std::string& repo, int64_t bytes);
  // Asked first for every request; an answer replaces the fake's own.
  void script(std::function<std::optional<Reply>(const Request&)> fn);

  std::vector<Request> requests();
  // Requests for files (".../resolve/..."), in arrival order.
  std::vector<Request> file_requests();

  static std::string sha256_hex(const std::string& data);
  // git's blob id of the content, as the Hub lists it.
  static std::string git_blob_id(const std::string& data);

 private:
  struct Repo {
    std::string sha;
    std::string license;
    int64_t used_storage = 0;
    std::vector<std::string> tags{"gguf"};
    std::string library;
    std::map<std::string, File> files;
  };
  std::optional<Reply> handle(const std::string& server, const std::string& head);
  Reply serve_file(const File& file, const std::string& range);
  std::string info_json(const std::string& repo, const Repo& r);

  std::mutex mu_;
  std::map<std::string, Repo> repos_;
  std::function<std::optional<Reply>(const Request&)> script_;
  std::vector<Request> log_;
  // Last, so they are destroyed first: their threads answer from the members
  // above until the servers have stopped.
  TLSServer hub_;
  TLSServer storage_;
};

}  // namespace halyx::testing_support
