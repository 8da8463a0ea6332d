// The ONNX Runtime backend, bound at run time: the shared library of the
// bundle is opened with dlopen and its C API (version 23) is reached through
// the function table that OrtGetApiBase hands out. Only the entries used here
// are named, by their fixed place in that table.
#include <dlfcn.h>
#include <sched.h>

#include <atomic>
#include <cstring>

#include "internal/protectionmodel/model.h"

namespace halyx::protectionmodel {

namespace {

constexpr uint32_t kAPIVersion = 23;
constexpr int kLoggingLevelError = 3;
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kDeviceAllocator = 0;
constexpr int kMemTypeDefault = 0;

// Places of the C API's entries in its function table.
enum Slot : size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateRunOptions = 39,
  kRunOptionsSetTerminate = 46,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseRunOptions = 97,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

using Status = void*;  // an OrtStatus; null means success

struct APIBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

class API {
 public:
  explicit API(const void* table) : table_(static_cast<void* const*>(table)) {}
  template <class Fn>
  Fn fn(Slot s) const {
    return reinterpret_cast<Fn>(table_[s]);
  }
  // The status's message, releasing it; empty for success.
  std::string take(Status st) const {
    if (st == nullptr) return {};
    std::string msg = fn<const char* (*)(const void*)>(kGetErrorMessage)(st);
    fn<void (*)(void*)>(kReleaseStatus)(st);
    return msg.empty() ? std::string("onnx runtime error") : msg;
  }
  errs::Status check(Status st) const {
    if (st == nullptr) return {};
    return errs::fail(take(st));
  }
  template <class... Args>
  errs::Status call(Slot s, Args... args) const {
    return check(fn<Status (*)(Args...)>(s)(args...));
  }
  template <class T>
  void release(Slot s, T* p) const {
    if (p != nullptr) fn<void (*)(T*)>(s)(p);
  }

 private:
  void* const* table_;
};

int usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  return std::clamp(n, 1, maxInferenceThreads);
}

class ortModelBackend : public modelBackend {
 public:
  ortModelBackend(void* library, API api) : library_(library), api_(api) {}
  ~ortModelBackend() override { (void)Close(); }

  errs::Status open(const std::string& root) {
    if (auto r = api_.call(kCreateEnv, kLoggingLevelError, "quav-halyx-data-protection", &env_); !r) return r;
    void* options = nullptr;
    if (auto r = api_.call(kCreateSessionOptions, &options); !r) return r;
    auto st = api_.call(kSetIntraOpNumThreads, options, usableCPUs());
    std::string model = root + "/onnx/model_q4f16.onnx";
    if (st) st = api_.call(kCreateSession, static_cast<const void*>(env_), model.c_str(),
                           static_cast<const void*>(options), &session_);
    api_.release(kReleaseSessionOptions, options);
    if (!st) return st;
    if (auto r = api_.call(kCreateCpuMemoryInfo, kDeviceAllocator, kMemTypeDefault, &memory_); !r) return r;
    if (auto r = readNames(kSessionGetInputCount, kSessionGetInputName, inputs_); !r) return r;
    return readNames(kSessionGetOutputCount, kSessionGetOutputName, outputs_);
  }

  errs::Status Close() override {
    if (closed_.exchange(true)) return {};
    api_.release(kReleaseMemoryInfo, memory_);
    api_.release(kReleaseSession, session_);
    api_.release(kReleaseEnv, env_);
    memory_ = session_ = env_ = nullptr;
    if (library_ != nullptr && ::dlclose(library_) != 0) {
      const char* msg = ::dlerror();
      library_ = nullptr;
      return errs::fail(msg != nullptr ? msg : "close ONNX Runtime library");
    }
    library_ = nullptr;
    return {};
  }

  std::vector<std::string> InputNames() const override { return inputs_; }
  std::vector<std::string> OutputNames() const override { return outputs_; }

  errs::Result<std::pair<std::vector<float>, std::vector<int64_t>>> Infer(const ctx::Context& c,
                                                                          const std::vector<int64_t>& input,
                                                                          const std::vector<int64_t>& attention,
                                                                          const std::vector<int64_t>& shape) override {
    if (c.done()) return errs::fail(c.err());
    if (input.empty() || attention.size() != input.size() || shape.size() != 2) {
      return errs::fail("invalid inference input");
    }
    void* values[2] = {nullptr, nullptr};
    void* output = nullptr;
    void* runOptions = nullptr;
    void* info = nullptr;
    struct Cleanup {
      const API& api;
      void** values;
      void*& output;
      void*& runOptions;
      void*& info;
      ~Cleanup() {
        api.release(kReleaseValue, values[0]);
        api.release(kReleaseValue, values[1]);
        api.release(kReleaseValue, output);
        api.release(kReleaseTensorTypeAndShapeInfo, info);
        api.release(kReleaseRunOptions, runOptions);
      }
    } cleanup{api_, values, output, runOptions, info};

    // The tensors point at the caller's memory, which stays put for the call.
    auto* in = const_cast<int64_t*>(input.data());
    auto* mask = const_cast<int64_t*>(attention.data());
    size_t bytes = input.size() * sizeof(int64_t);
    if (auto r = api_.call(kCreateTensorWithDataAsOrtValue, static_cast<const void*>(memory_), static_cast<void*>(in),
                           bytes, shape.data(), shape.size(), kElementInt64, &values[0]);
        !r) {
      return errs::fail(r.error());
    }
    if (auto r = api_.call(kCreateTensorWithDataAsOrtValue, static_cast<const void*>(memory_), static_cast<void*>(mask),
                           bytes, shape.data(), shape.size(), kElementInt64, &values[1]);
        !r) {
      return errs::fail(r.error());
    }
    if (auto r = api_.call(kCreateRunOptions, &runOptions); !r) return errs::fail(r.error());
    errs::Status ran;
    {
      // A caller that gives up stops the run between operators.
      ctx::Registration stop = c.on_done([this, runOptions] { (void)api_.call(kRunOptionsSetTerminate, runOptions); });
      const char* inputNames[2] = {"input_ids", "attention_mask"};
      const char* outputNames[1] = {"logits"};
      const void* inputs[2] = {values[0], values[1]};
      ran = api_.call(kRun, session_, static_cast<const void*>(runOptions), static_cast<const char* const*>(inputNames),
                      static_cast<const void* const*>(inputs), size_t{2}, static_cast<const char* const*>(outputNames),
                      size_t{1}, &output);
    }
    if (c.done()) return errs::fail(c.err());
    if (!ran) return errs::fail(ran.error());
    if (output == nullptr) return errs::fail("missing logits output");
    if (auto r = api_.call(kGetTensorTypeAndShape, static_cast<const void*>(output), &info); !r) return errs::fail(r.error());
    int elementType = 0;
    size_t dims = 0, elements = 0;
    if (auto r = api_.call(kGetTensorElementType, static_cast<const void*>(info), &elementType); !r) return errs::fail(r.error());
    if (elementType != kElementFloat) return errs::fail("logits are not 32-bit floats");
    if (auto r = api_.call(kGetDimensionsCount, static_cast<const void*>(info), &dims); !r) return errs::fail(r.error());
    std::vector<int64_t> outShape(dims);
    if (auto r = api_.call(kGetDimensions, static_cast<const void*>(info), outShape.data(), dims); !r) return errs::fail(r.error());
    if (auto r = api_.call(kGetTensorShapeElementCount, static_cast<const void*>(info), &elements); !r) {
      return errs::fail(r.error());
    }
    void* data = nullptr;
    if (auto r = api_.call(kGetTensorMutableData, output, &data); !r) return errs::fail(r.error());
    std::vector<float> logits(elements);
    if (elements > 0) std::memcpy(logits.data(), data, elements * sizeof(float));
    return std::pair{std::move(logits), std::move(outShape)};
  }

 private:
  errs::Status readNames(Slot count, Slot name, std::vector<std::string>& out) {
    size_t n = 0;
    if (auto r = api_.call(count, static_cast<const void*>(session_), &n); !r) return r;
    void* allocator = nullptr;
    if (auto r = api_.call(kGetAllocatorWithDefaultOptions, &allocator); !r) return r;
    for (size_t i = 0; i < n; ++i) {
      char* value = nullptr;
      if (auto r = api_.call(name, static_cast<const void*>(session_), i, allocator, &value); !r) return r;
      out.emplace_back(value);
      (void)api_.call(kAllocatorFree, allocator, static_cast<void*>(value));
    }
    return {};
  }

  void* library_;
  API api_;
  void* env_ = nullptr;
  void* session_ = nullptr;
  void* memory_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  std::atomic<bool> closed_{false};
};

}  // namespace

errs::Result<std::unique_ptr<modelBackend>> openORTModelBackend(const std::string& root, const std::string& libraryName) {
  std::string path = root + "/onnxruntime/" + libraryName;
  // The runtime keeps threads and static state that do not survive being
  // unmapped, so the library stays mapped once loaded.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    const char* msg = ::dlerror();
    return errs::fail(msg != nullptr ? msg : "open ONNX Runtime library");
  }
  auto getBase = reinterpret_cast<const APIBase* (*)()>(::dlsym(library, "OrtGetApiBase"));
  const APIBase* base = getBase != nullptr ? getBase() : nullptr;
  const void* table = base != nullptr ? base->GetApi(kAPIVersion) : nullptr;
  if (table == nullptr) {
    ::dlclose(library);
    return errs::fail("ONNX Runtime does not offer C API version 23");
  }
  auto backend = std::make_unique<ortModelBackend>(library, API(table));
  if (auto r = backend->open(root); !r) {
    (void)backend->Close();
    return errs::fail(r.error());
  }
  return std::unique_ptr<modelBackend>(std::move(backend));
}

}  // namespace halyx::protectionmodel
