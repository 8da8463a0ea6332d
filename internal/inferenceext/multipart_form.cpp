#include "internal/entropy/entropy.h"
#include "internal/inferenceext/multipart_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>


#include "internal/http/file_body.h"
#include "internal/http/url.h"
#include "internal/providers/multipart.h"
#include "internal/http/pipe.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceext {

namespace multipart_form_detail {

errs::Status writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return errs::fail(errs::from_errno(errno, "write multipart file"));
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return {};
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !isTSpecial(c);
}
bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }
bool needsEncoding(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 || u > 0x7E) && c != '\t';
  });
}

// A media type with its parameters in name order, values plain when they
// are tokens, quoted when ASCII, and RFC 2231 encoded otherwise.
std::string formatMediaType(std::string_view type, const std::map<std::string, std::string>& params) {
  std::string out(type);
  for (const auto& [name, value] : params) {
    out += "; ";
    out += name;
    if (needsEncoding(value)) {
      out += "*=utf-8''";
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
          out += fmt::format("%{:02X}", u);
        } else {
          out.push_back(c);
        }
      }
    } else if (isToken(value)) {
      out += "=";
      out += value;
    } else {
      out += "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += "\"";
    }
  }
  return out;
}

std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool validPoolSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(slug[0])) return false;
  return std::all_of(slug.begin() + 1, slug.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

errs::Error classifyParseError(const errs::Error& err) {
  if (errs::is(err, http::ErrBodyTooLarge)) {
    return errs::Error::make(errMultipartFormTooLarge.message() + ": " + err.message(),
                             {errMultipartFormTooLarge, err});
  }
  return err;
}

}  // namespace multipart_form_detail

namespace mfd = multipart_form_detail;

// ---- the received form

receivedMultipartForm::~receivedMultipartForm() { removeTempFiles(); }

void receivedMultipartForm::removeTempFiles() {
  for (auto& [name, files] : File) {
    for (auto& f : files) {
      if (f.TempPath.empty()) continue;
      ::unlink(f.TempPath.c_str());
      f.TempPath.clear();
    }
  }
}

providers::MultipartForm receivedMultipartForm::providerForm() const {
  providers::MultipartForm out;
  out.Value = Value;
  for (const auto& [name, files] : File) {
    auto& list = out.File[name];
    for (const auto& f : files) {
      const receivedMultipartFile* part = &f;
      list.push_back(providers::MultipartFile{
          .Filename = f.Filename, .Size = f.Size, .Open = [part] { return openMultipartFile(*part); }});
    }
  }
  return out;
}

errs::Result<receivedMultipartForm> parseMultipartForm(std::shared_ptr<http::Body> body, std::string_view contentType,
                                                       const multipartParseOptions& opts) {
  auto media = providers::parse_media_type(contentType);
  if (!media) return errs::fail(media.error());
  if (!media->type.starts_with("multipart/")) return errs::fail("multipart: not a multipart content type");
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty())
    return errs::fail("multipart: no multipart boundary param in Content-Type");

  std::string dir = opts.tempDir.empty() ? std::filesystem::temp_directory_path().string() : opts.tempDir;
  providers::MultipartReader reader(std::move(body), boundary->second);
  receivedMultipartForm form;  // removes its temporary files on every failure below
  int64_t memoryLeft = opts.memoryBytes;
  int64_t valueBytes = 0;
  size_t parts = 0;
  size_t headerBytes = 0;
  std::string chunk(64 * 1024, '\0');

  for (;;) {
    auto next = reader.next_part();
    if (!next) return errs::fail(mfd::classifyParseError(next.error()));
    if (!*next) break;
    if (++parts > opts.maxParts) return errs::fail("multipart: too many parts");
    for (const auto& [k, v] : (*next)->header) headerBytes += k.size() + v.size();
    if (headerBytes > opts.maxHeaderBytes) return errs::fail("multipart: part headers too large");
    const std::string& name = (*next)->form_name;
    if (name.empty()) continue;

    if ((*next)->file_name.empty()) {
      std::string value;
      for (;;) {
        auto n = reader.read(chunk.data(), chunk.size());
        if (!n) return errs::fail(mfd::classifyParseError(n.error()));
        if (*n == 0) break;
        valueBytes += static_cast<int64_t>(*n);
        if (valueBytes > opts.memoryBytes) return errs::fail("multipart: value fields too large");
        value.append(chunk.data(), *n);
      }
      form.Value[name].push_back(std::move(value));
      continue;
    }

    auto& files = form.File[name];
    files.push_back(receivedMultipartFile{.Filename = (*next)->file_name, .Header = (*next)->header});
    receivedMultipartFile& file = files.back();
    std::string held;
    int fd = -1;
    struct fdCloser {
      int& fd;
      ~fdCloser() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    for (;;) {
      auto n = reader.read(chunk.data(), chunk.size());
      if (!n) return errs::fail(mfd::classifyParseError(n.error()));
      if (*n == 0) break;
      file.Size += static_cast<int64_t>(*n);
      std::string_view data(chunk.data(), *n);
      if (fd < 0 && file.Size <= memoryLeft) {
        held.append(data);
        continue;
      }
      if (fd < 0) {
        std::string tmpl = (std::filesystem::path(dir) / "multipart-XXXXXX").string();
        fd = ::mkstemp(tmpl.data());  // created 0600: owner only
        if (fd < 0) return errs::fail(errs::from_errno(errno, "create multipart file"));
        file.TempPath = tmpl;
        if (auto st = mfd::writeAllFd(fd, held); !st) return errs::fail(st.error());
        held.clear();
        held.shrink_to_fit();
      }
      if (auto st = mfd::writeAllFd(fd, data); !st) return errs::fail(st.error());
    }
    if (fd < 0) {
      memoryLeft -= file.Size;
      file.Content = std::make_shared<const std::string>(std::move(held));
    }
  }
  return form;
}

// ---- form rules

std::vector<multipartFieldRequirement> multipartRequirementsForEndpoint(std::string_view endpoint,
                                                                        std::string_view upstreamPath) {
  if (endpoint == "openai.audio_transcriptions") {
    return {{"file", true, "Audio transcription requests must include a file part."}};
  }
  if (endpoint == "openai.images" && upstreamPath == "/images/edits") {
    return {{"image", true, "Image edit requests must include an image file part."},
            {"prompt", false, "Image edit requests must include prompt."}};
  }
  return {};
}

bool reservedMultipartModelField(std::string_view field) {
  std::string name = textfmt::ascii_lower(textfmt::trim_space(field));
  return name == "model" || name.starts_with("model[");
}

multipartModelValidationError invalidMultipartModelField(std::string_view field) {
  return {400, "INVALID_REQUEST", "Multipart request contains a conflicting model field.",
          {{"field", std::string(field)}}};
}

bool multipartFormHasField(const receivedMultipartForm& form, std::string_view field, bool isFile) {
  if (isFile) {
    for (const std::string& name : {std::string(field), std::string(field) + "[]"}) {
      auto it = form.File.find(name);
      if (it != form.File.end() && !it->second.empty()) return true;
    }
    return false;
  }
  auto it = form.Value.find(std::string(field));
  if (it == form.Value.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [](const std::string& v) { return !textfmt::trim_space(v).empty(); });
}

std::variant<std::string, multipartModelValidationError> trustedMultipartModel(std::string_view rawQuery,
                                                                               const receivedMultipartForm& form) {
  if (http::parse_query(rawQuery).values.has("model")) {
    return multipartModelValidationError{
        400, "INVALID_REQUEST", "Multipart model must be provided only as a form field.", {{"field", "model"}}};
  }
  for (const auto& [name, values] : form.Value) {
    if (name != "model" && reservedMultipartModelField(name)) return invalidMultipartModelField(name);
  }
  for (const auto& [name, files] : form.File) {
    if (reservedMultipartModelField(name)) return invalidMultipartModelField(name);
  }
  if (auto it = form.Value.find("model"); it != form.Value.end() && !it->second.empty()) {
    std::string_view first = textfmt::trim_space(it->second.front());
    if (!first.empty()) {
      if (it->second.size() == 1) return std::string(first);
      return multipartModelValidationError{400,
                                           "INVALID_REQUEST",
                                           "Multipart request must include exactly one model form field.",
                                           {{"field", "model"}}};
    }
  }
  return multipartModelValidationError{400, "MISSING_MODEL", "Multipart request must include a model form field.", {}};
}

bool validMultipartPoolModel(std::string_view model) {
  return model.starts_with("@pool/") && mfd::validPoolSlug(model.substr(6));
}

// ---- writing

std::function<errs::Result<std::shared_ptr<http::Body>>(const receivedMultipartFile&)> openMultipartFile =
    [](const receivedMultipartFile& file) -> errs::Result<std::shared_ptr<http::Body>> {
  if (file.TempPath.empty()) {
    return std::shared_ptr<http::Body>(
        std::make_shared<http::StringBody>(file.Content ? *file.Content : std::string()));
  }
  int fd = ::open(file.TempPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open multipart file"));
  return std::shared_ptr<http::Body>(std::make_shared<http::FileBody>(fd, "read multipart file"));
};

multipartWriter::multipartWriter(std::function<errs::Status(std::string_view)> sink, std::string boundary)
    : sink_(std::move(sink)), boundary_(std::move(boundary)) {}

errs::Status multipartWriter::createPart(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = first_ ? "--" + boundary_ + "\r\n" : "\r\n--" + boundary_ + "\r\n";
  first_ = false;
  auto sorted = headers;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [k, v] : sorted) {
    if (mfd::hasLineBreak(k) || mfd::hasLineBreak(v)) return errs::fail("multipart: line break in a part header");
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  return sink_(head);
}

errs::Status multipartWriter::writeField(std::string_view name, std::string_view value) {
  auto st = createPart({{"Content-Disposition", "form-data; name=\"" + mfd::escapeQuotes(name) + "\""}});
  if (!st) return st;
  if (value.empty()) return {};
  return sink_(value);
}

errs::Status multipartWriter::close() {
  return sink_((first_ ? "--" : "\r\n--") + boundary_ + "--\r\n");
}

std::string randomMultipartBoundary() {
  unsigned char raw[30];
  if (!entropy::read(raw, sizeof raw)) {
    // The boundary only has to be unlikely to occur in the content.
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

errs::Status copyMultipartFile(multipartWriter& writer, std::string_view field, const receivedMultipartFile& file) {
  auto opened = openMultipartFile(file);
  if (!opened) return errs::fail(opened.error());
  std::shared_ptr<http::Body> content = *opened;
  struct closer {
    std::shared_ptr<http::Body>& b;
    ~closer() { (void)b->close(); }
  } closeOnReturn{content};

  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Disposition",
       mfd::formatMediaType("form-data", {{"filename", file.Filename}, {"name", std::string(field)}})}};
  if (std::string ct = file.Header.get("Content-Type"); !ct.empty()) headers.emplace_back("Content-Type", ct);
  if (mfd::hasLineBreak(file.Filename) || mfd::hasLineBreak(field))
    return errs::fail("multipart: line break in a part name");
  if (auto st = writer.createPart(headers); !st) return st;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = content->read(buf.data(), buf.size());
    if (!n) return errs::fail(n.error());
    if (*n == 0) return {};
    if (auto st = writer.write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

errs::Status writeMultipartForm(multipartWriter& writer, const receivedMultipartForm& form,
                                std::string_view upstreamModel) {
  if (auto st = writer.writeField("model", upstreamModel); !st) return st;
  for (const std::string& name : sortedFormKeys(form.Value)) {
    if (reservedMultipartModelField(name)) continue;
    for (const std::string& value : form.Value.at(name)) {
      if (auto st = writer.writeField(name, value); !st) return st;
    }
  }
  for (const std::string& name : sortedFormKeys(form.File)) {
    if (reservedMultipartModelField(name)) continue;
    for (const auto& file : form.File.at(name)) {
      if (auto st = copyMultipartFile(writer, name, file); !st) return st;
    }
  }
  return {};
}

multipartEncoder::multipartEncoder(std::shared_ptr<http::Body> reader, std::thread task,
                                   std::shared_ptr<errs::Error> result)
    : reader_(std::move(reader)), task_(std::move(task)), result_(std::move(result)) {}

multipartEncoder::~multipartEncoder() { (void)wait(); }

errs::Error multipartEncoder::wait() {
  if (waited_) return err_;
  waited_ = true;
  // A re-encoder still writing ends with the closed-pipe error.
  (void)reader_->close();
  if (task_.joinable()) task_.join();
  err_ = *result_;
  return err_;
}

multipartStream streamMultipartForm(const receivedMultipartForm& form, std::string upstreamModel) {
  auto [reader, writer] = http::make_pipe();
  std::string boundary = randomMultipartBoundary();
  auto result = std::make_shared<errs::Error>();
  multipartStream out;
  out.reader = reader;
  out.contentType = "multipart/form-data; boundary=" + boundary;
  std::thread task([&form, writer = writer, boundary, model = std::move(upstreamModel), result] {
    multipartWriter mw([&](std::string_view d) { return writer->write(d); }, boundary);
    auto st = writeMultipartForm(mw, form, model);
    if (st) st = mw.close();
    errs::Error err = st ? errs::Error{} : st.error();
    writer->close(err);
    *result = err;
  });
  out.done = std::make_unique<multipartEncoder>(reader, std::move(task), result);
  return out;
}

bool multipartEncodeFailed(const errs::Error& err) { return err && !errs::is(err, http::ErrClosedPipe); }

int64_t effectiveMultipartMaxBytes(int64_t configured) {
  return configured < 1 ? maxGatewayMultipartBytes : configured;
}

}  // namespace halyx::inferenceext
