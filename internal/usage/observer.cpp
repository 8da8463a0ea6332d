#include "internal/usage/observer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/textfmt/textfmt.h"

namespace halyx::usage {

namespace {

// Scratch buffers of holding mode, reused across requests.
class scratchPool {
 public:
  std::unique_ptr<char[]> get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<char[]>(streamScratchBytes);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

scratchPool& pool() {
  static scratchPool p;
  return p;
}

class streamObserver final : public http::Body {
 public:
  streamObserver(std::shared_ptr<http::Body> body, std::shared_ptr<Extractor> extractor, bool strip, DoneFunc onDone)
      : body_(std::move(body)), extractor_(std::move(extractor)), strip_(strip), onDone_(std::move(onDone)) {
    if (strip_) scratch_ = pool().get();
  }
  ~streamObserver() override {
    if (scratch_) pool().put(std::move(scratch_));
  }

  errs::Result<size_t> read(char* p, size_t n) override { return strip_ ? readHolding(p, n) : readPassThrough(p, n); }

  errs::Status close() override {
    errs::Status st = body_ ? body_->close() : errs::Status{};
    fireDone();
    if (scratch_) {
      pool().put(std::move(scratch_));
      if (!eof_ && !readErr_) readErr_ = errStreamObserverClosed;
    }
    return st;
  }

 private:
  enum class LineKind { Data, Blank, NonData };

  void fireDone() {
    if (doneFired_) return;
    doneFired_ = true;
    if (onDone_) onDone_(extractor_->Result());
  }

  errs::Result<size_t> savedEnd() {
    if (eof_) {
      fireDone();
      return size_t{0};
    }
    return errs::fail(readErr_);
  }

  size_t handOut(char* p, size_t n) {
    size_t k = std::min(n, out_.size() - outOffset_);
    std::memcpy(p, out_.data() + outOffset_, k);
    outOffset_ += k;
    if (outOffset_ == out_.size()) {
      out_.clear();
      outOffset_ = 0;
    }
    return k;
  }

  errs::Result<size_t> readPassThrough(char* p, size_t n) {
    if (n == 0) return size_t{0};
    if (outOffset_ < out_.size()) return handOut(p, n);
    if (eof_ || readErr_) return savedEnd();
    auto r = body_->read(p, n);
    if (!r) {
      readErr_ = r.error();
      return savedEnd();
    }
    if (*r == 0) {
      eof_ = true;
      return savedEnd();
    }
    feedLines(std::string_view(p, *r));
    return *r;
  }

  errs::Result<size_t> readHolding(char* p, size_t n) {
    if (n == 0) return size_t{0};
    while (outOffset_ >= out_.size()) {
      if (eof_ || readErr_) return savedEnd();
      if (!scratch_) {
        readErr_ = errStreamObserverClosed;
        continue;
      }
      auto r = body_->read(scratch_.get(), streamScratchBytes);
      if (r && *r > 0) {
        process(std::string_view(scratch_.get(), *r));
        continue;
      }
      if (r) {
        eof_ = true;
      } else {
        readErr_ = r.error();
      }
      // A held event still open at the end is delivered unchanged.
      out_.append(pending_);
      pending_.clear();
    }
    return handOut(p, n);
  }

  // ---- line classification, both modes

  LineKind observeCompletedLine(std::string_view bytes, std::string_view& payload) {
    std::string_view line = bytes;
    bool overflowed = false;
    if (!line_.empty() || lineOverflow_) {
      if (!lineOverflow_) {
        if (line_.size() + bytes.size() > maxSSELineBytes) {
          lineOverflow_ = true;
          line_.clear();
        } else {
          line_.append(bytes);
        }
      }
      overflowed = lineOverflow_;
      completed_.swap(line_);
      line_.clear();
      lineOverflow_ = false;
      line = completed_;
    } else if (bytes.size() > maxSSELineBytes) {
      overflowed = true;
    }
    if (overflowed) return LineKind::NonData;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return LineKind::Blank;
    if (!line.starts_with("data:")) return LineKind::NonData;
    payload = line.substr(5);
    if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    if (textfmt::trim_space(payload) == "[DONE]") terminalSeen_ = true;
    if (extractor_->streamDataMightMatter(payload)) extractor_->ObserveStreamData(payload);
    return LineKind::Data;
  }

  void appendPartial(std::string_view rest) {
    if (lineOverflow_) return;
    if (line_.size() + rest.size() > maxSSELineBytes) {
      lineOverflow_ = true;
      line_.clear();
    } else {
      line_.append(rest);
    }
  }

  void feedLines(std::string_view chunk) {
    size_t i = 0;
    for (;;) {
      size_t nl = chunk.find('\n', i);
      if (nl == std::string_view::npos) break;
      std::string_view payload;
      observeCompletedLine(chunk.substr(i, nl - i), payload);
      i = nl + 1;
    }
    if (i < chunk.size()) appendPartial(chunk.substr(i));
  }

  // ---- holding mode

  void movePendingOut() {
    out_.append(pending_);
    pending_.clear();
  }

  void hold(std::string_view bytes) {
    if (pendingOverflow_) {
      out_.append(bytes);
    } else if (pending_.size() + bytes.size() <= maxHeldEventBytes) {
      pending_.append(bytes);
    } else {
      pendingOverflow_ = true;
      movePendingOut();
      out_.append(bytes);
    }
  }

  void process(std::string_view chunk) {
    size_t i = 0;
    while (i < chunk.size()) {
      if (!strip_) {
        std::string_view rest = chunk.substr(i);
        out_.append(rest);
        feedLines(rest);
        return;
      }
      size_t nl = chunk.find('\n', i);
      if (nl == std::string_view::npos) {
        std::string_view rest = chunk.substr(i);
        hold(rest);
        appendPartial(rest);
        return;
      }
      routeLineBytes(chunk.substr(i, nl - i + 1), chunk.substr(i, nl - i));
      completeArmedLine(chunk.substr(i, nl - i));
      i = nl + 1;
    }
  }

  void routeLineBytes(std::string_view withLF, std::string_view without) {
    if (pending_.empty() && !pendingOverflow_ && !mightCarryJSONKey(without, "usage")) {
      out_.append(withLF);
    } else if (pendingOverflow_) {
      out_.append(withLF);
    } else {
      hold(withLF);
    }
  }

  void completeArmedLine(std::string_view bytes) {
    std::string_view payload;
    LineKind kind = observeCompletedLine(bytes, payload);
    if (kind == LineKind::Data) {
      int previous = eventDataCount_++;
      eventPayloadValid_ = false;
      if (previous == 0 && (!pending_.empty() || pendingOverflow_) && mightCarryJSONKey(payload, "usage")) {
        eventDataPayload_.assign(payload);
        eventPayloadValid_ = true;
      }
    } else if (kind == LineKind::Blank) {
      finishHeldEvent();
      return;
    } else {
      eventHasNonData_ = true;
    }
    bool candidate = eventDataCount_ == 1 && eventPayloadValid_ && !eventHasNonData_ && !terminalSeen_;
    if (!pending_.empty() && !candidate) movePendingOut();
  }

  void finishHeldEvent() {
    if (!pendingOverflow_ && !terminalSeen_ && eventDataCount_ == 1 && !eventHasNonData_ && eventPayloadValid_ &&
        extractor_->StripStreamChunk(eventDataPayload_)) {
      pending_.clear();
      strip_ = false;
    } else {
      movePendingOut();
    }
    if (terminalSeen_) strip_ = false;
    pendingOverflow_ = false;
    eventDataCount_ = 0;
    eventDataPayload_.clear();
    eventPayloadValid_ = false;
    eventHasNonData_ = false;
  }

  std::shared_ptr<http::Body> body_;
  std::shared_ptr<Extractor> extractor_;
  bool strip_;
  DoneFunc onDone_;
  bool doneFired_ = false;
  std::unique_ptr<char[]> scratch_;
  std::string out_;
  size_t outOffset_ = 0;
  bool eof_ = false;
  errs::Error readErr_;
  std::string line_;
  std::string completed_;
  bool lineOverflow_ = false;
  std::string pending_;
  bool pendingOverflow_ = false;
  int eventDataCount_ = 0;
  std::string eventDataPayload_;
  bool eventPayloadValid_ = false;
  bool eventHasNonData_ = false;
  bool terminalSeen_ = false;
};

class bodyObserver final : public http::Body {
 public:
  bodyObserver(std::shared_ptr<http::Body> body, std::shared_ptr<Extractor> extractor, DoneFunc onDone)
      : body_(std::move(body)),
        extractor_(std::move(extractor)),
        onDone_(std::move(onDone)),
        strategy_(extractor_->BodyCapture()) {}

  errs::Result<size_t> read(char* p, size_t n) override {
    auto r = body_->read(p, n);
    if (!r) return r;
    if (*r > 0) {
      capture(std::string_view(p, *r));
    } else if (!eofSeen_ && n > 0) {
      eofSeen_ = true;
      extractor_->ObserveBody(buf_, truncated_);
      fireDone();
    }
    return r;
  }

  errs::Status close() override {
    errs::Status st = body_->close();
    fireDone();
    return st;
  }

 private:
  void capture(std::string_view bytes) {
    if (strategy_ == CaptureTail) {
      buf_.append(bytes);
      if (buf_.size() > tailWindowBytes) {
        buf_.erase(0, buf_.size() - tailWindowBytes);
        truncated_ = true;
      }
      return;
    }
    if (truncated_) return;
    if (buf_.size() + bytes.size() <= maxFullBodyParseBytes) {
      buf_.append(bytes);
    } else {
      truncated_ = true;
      std::string().swap(buf_);
    }
  }

  void fireDone() {
    if (doneFired_) return;
    doneFired_ = true;
    if (onDone_) onDone_(extractor_->Result());
  }

  std::shared_ptr<http::Body> body_;
  std::shared_ptr<Extractor> extractor_;
  DoneFunc onDone_;
  bool doneFired_ = false;
  CaptureStrategy strategy_;
  std::string buf_;
  bool truncated_ = false;
  bool eofSeen_ = false;
};

}  // namespace

std::shared_ptr<http::Body> NewStreamObserver(std::shared_ptr<http::Body> body, std::shared_ptr<Extractor> extractor,
                                              bool strip, DoneFunc onDone) {
  return std::make_shared<streamObserver>(std::move(body), std::move(extractor), strip, std::move(onDone));
}

std::shared_ptr<http::Body> NewBodyObserver(std::shared_ptr<http::Body> body, std::shared_ptr<Extractor> extractor,
                                            DoneFunc onDone) {
  return std::make_shared<bodyObserver>(std::move(body), std::move(extractor), std::move(onDone));
}

}  // namespace halyx::usage
