// Backend probe tools (rocminfo, sycl-ls, vulkaninfo, hipInfo): their device
// lists, and the matching of listed devices to the collection's inventory by
// PCI id, native id or model name.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "internal/hostinfo/internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostinfo {

namespace {

const RE2& hexHardwareIDPattern() {
  static const RE2 re("(?i)0x([0-9a-f]+)");
  return re;
}
const RE2& pnpHardwareIDPattern() {
  static const RE2 re("(?i)DEV_([0-9a-f]{4})");
  return re;
}
const RE2& vulkanGPUHeader() {
  static const RE2 re("(?i)^GPU[0-9]+:$");
  return re;
}
const RE2& hipDeviceHeader() {
  static const RE2 re("(?i)^device#\\s*([0-9]+)\\s*$");
  return re;
}

constexpr std::string_view probeStopWords[] = {
    "amd",     "ati",      "gpu",      "inc",        "card",       "intel", "micro", "device", "nvidia",
    "radeon",  "devices",  "display",  "geforce",    "advanced",   "graphics", "controller", "corporation"};

bool probeStopWord(std::string_view w) {
  return std::find(std::begin(probeStopWords), std::end(probeStopWords), w) != std::end(probeStopWords);
}

std::string lower(std::string_view s) { return textfmt::ascii_lower(s); }

std::string stripLeadingZeros(std::string s) {
  size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? std::string() : s.substr(nz);
}

std::vector<std::string_view> lines(std::string_view raw) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = raw.find('\n', start);
    out.push_back(textfmt::trim_space(raw.substr(start, nl == std::string_view::npos ? nl : nl - start)));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

uint64_t parseLeadingUint(std::string_view value) {
  auto f = textfmt::fields(value);
  if (f.empty()) return 0;
  return parseUintText(f[0]);
}

std::string valueOf(const std::map<std::string, std::string>& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? std::string() : it->second;
}

}  // namespace

// ---- text helpers

std::string normalizeHardwareID(std::string_view value) {
  std::string digits;
  if (RE2::PartialMatch(value, pnpHardwareIDPattern(), &digits)) return stripLeadingZeros(lower(digits));
  re2::StringPiece input(value.data(), value.size());
  bool found = false;
  std::string match;
  while (RE2::FindAndConsume(&input, hexHardwareIDPattern(), &match)) found = true;
  if (found) return stripLeadingZeros(lower(match));
  std::string_view t = textfmt::trim_space(value);
  if (t.starts_with("0x")) t.remove_prefix(2);
  std::string rest = lower(textfmt::trim_space(t));
  if (rest.empty() || rest.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  return stripLeadingZeros(rest);
}

std::string probeVendor(std::string_view text) {
  std::string l = lower(text);
  auto has = [&](std::string_view w) { return l.find(w) != std::string::npos; };
  if (has("amd") || has("radeon") || has("instinct")) return "AMD";
  if (has("intel")) return "Intel";
  if (has("nvidia") || has("geforce")) return "NVIDIA";
  return {};
}

std::string normalizeProbeText(std::string_view text) {
  std::string l = lower(text);
  std::string out;
  size_t i = 0;
  while (i < l.size()) {
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!word(l[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < l.size() && word(l[j])) ++j;
    if (!out.empty()) out.push_back(' ');
    out.append(l, i, j - i);
    i = j;
  }
  return out;
}

bool probeNamesMatch(std::string_view left, std::string_view right) {
  std::string l = normalizeProbeText(left);
  std::string r = normalizeProbeText(right);
  if (l.empty() || r.empty()) return false;
  if (l.find(r) != std::string::npos || r.find(l) != std::string::npos) return true;
  auto leftWords = textfmt::fields(l);
  std::set<std::string_view> known(leftWords.begin(), leftWords.end());
  int count = 0;
  for (auto w : textfmt::fields(r)) {
    if (probeStopWord(w) || w.size() < 3 || !known.contains(w)) continue;
    if (w.find_first_of("0123456789") != std::string_view::npos) return true;
    ++count;
  }
  return count >= 2;
}

bool backendProbeDeviceMatches(const backendProbeDevice& candidate, const Device& device) {
  std::string a = normalizeHardwareID(candidate.hardwareID);
  std::string b = normalizeHardwareID(device.hardwareID);
  if (!a.empty() && !b.empty()) return a == b;
  std::string_view na = textfmt::trim_space(candidate.nativeID);
  std::string_view nb = textfmt::trim_space(device.nativeID);
  if (!na.empty() && !nb.empty() && textfmt::equal_fold(na, nb)) return true;
  return probeNamesMatch(candidate.name, device.Name);
}

std::string backendVisibilitySelector(std::string_view backend, std::string_view nativeID) {
  std::string_view value = textfmt::trim_space(nativeID);
  std::string b = lower(textfmt::trim_space(backend));
  if ((b == "cuda" || b == "rocm") && textfmt::ascii_upper(value).starts_with("GPU-")) return std::string(value);
  return {};
}

std::string backendProbeCommandName(std::string_view command) {
  std::string c(textfmt::trim_space(command));
  std::replace(c.begin(), c.end(), '\\', '/');
  if (size_t slash = c.rfind('/'); slash != std::string::npos) c.erase(0, slash + 1);
  c = lower(c);
  if (c.ends_with(".exe")) c.resize(c.size() - 4);
  return c;
}

// ---- parsers

std::vector<backendProbeDevice> parseROCmInfo(std::string_view raw) {
  std::vector<backendProbeDevice> out;
  std::map<std::string, std::string> record;
  auto flush = [&] {
    std::string type = lower(valueOf(record, "device type"));
    std::string uuid(textfmt::trim_space(valueOf(record, "uuid")));
    std::string feature = lower(valueOf(record, "feature"));
    bool gpu = type == "gpu" || lower(uuid).starts_with("gpu-") || feature.find("kernel_dispatch") != std::string::npos;
    if (gpu) {
      std::string name(textfmt::trim_space(valueOf(record, "marketing name")));
      if (name.empty()) name = std::string(textfmt::trim_space(valueOf(record, "name")));
      if (probeVendor(valueOf(record, "vendor name") + " " + name) == "AMD") {
        backendProbeDevice d;
        d.vendor = "AMD";
        d.name = name;
        d.hardwareID = normalizeHardwareID(valueOf(record, "chip id"));
        d.nativeID = uuid;
        d.index = static_cast<int64_t>(out.size());
        out.push_back(std::move(d));
      }
    }
    record.clear();
  };
  for (auto line : lines(raw)) {
    if (lower(line).starts_with("agent ")) {
      flush();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    record[lower(textfmt::trim_space(line.substr(0, colon)))] = std::string(textfmt::trim_space(line.substr(colon + 1)));
  }
  flush();
  return out;
}

std::vector<backendProbeDevice> parseSYCLLs(std::string_view raw) {
  std::vector<backendProbeDevice> all, levelZero;
  for (auto line : lines(raw)) {
    std::string l = lower(line);
    size_t close = l.find(']');
    if (close == std::string::npos) continue;
    std::string selector = l.substr(0, close + 1);
    std::string rest(textfmt::trim_space(line.substr(close + 1)));
    bool gpu = selector.find(":gpu:") != std::string::npos || lower(rest).starts_with("gpu :");
    if (!gpu || probeVendor(rest) != "Intel") continue;
    backendProbeDevice d;
    d.vendor = "Intel";
    d.name = rest;
    d.hardwareID = normalizeHardwareID(rest);
    all.push_back(d);
    if (selector.find("level_zero") != std::string::npos || selector.find("level-zero") != std::string::npos) {
      levelZero.push_back(d);
    }
  }
  std::vector<backendProbeDevice> out = levelZero.empty() ? std::move(all) : std::move(levelZero);
  for (size_t i = 0; i < out.size(); ++i) out[i].index = static_cast<int64_t>(i);
  return out;
}

std::vector<backendProbeDevice> parseVulkanInfo(std::string_view raw) {
  std::vector<backendProbeDevice> out;
  std::map<std::string, std::string> record;
  struct Heap {
    uint64_t size = 0, budget = 0, usage = 0;
    bool local = false, budgetSeen = false, usageSeen = false;
  } heap;
  bool inHeap = false;
  uint64_t localHeaps = 0, total = 0, budgetSum = 0, usageSum = 0;
  bool budgetsKnown = true;

  auto closeHeap = [&] {
    if (heap.local && heap.size > 0) {
      ++localHeaps;
      uint64_t sum = 0;
      total = __builtin_add_overflow(total, heap.size, &sum) ? 0 : sum;
      if (heap.budgetSeen && heap.usageSeen && heap.budget >= heap.usage) {
        uint64_t b = 0, u = 0;
        if (__builtin_add_overflow(budgetSum, heap.budget, &b) || __builtin_add_overflow(usageSum, heap.usage, &u)) {
          budgetsKnown = false;
        } else {
          budgetSum = b;
          usageSum = u;
        }
      } else {
        budgetsKnown = false;
      }
    }
    heap = Heap{};
    inHeap = false;
  };
  auto finishDevice = [&] {
    if (inHeap) closeHeap();
    std::string name(textfmt::trim_space(valueOf(record, "devicename")));
    std::string type = lower(textfmt::trim_space(valueOf(record, "devicetype")));
    std::string vendorID = normalizeHardwareID(valueOf(record, "vendorid"));
    std::string vendor = vendorID == "1002"   ? "AMD"
                         : vendorID == "10de" ? "NVIDIA"
                         : vendorID == "8086" ? "Intel"
                                              : probeVendor(name);
    if (!vendor.empty() && !name.empty() && type.find("gpu") != std::string::npos) {
      backendProbeDevice d;
      d.vendor = vendor;
      d.name = name;
      d.hardwareID = normalizeHardwareID(valueOf(record, "deviceid"));
      d.index = static_cast<int64_t>(out.size());
      d.memoryTotal = total;
      if (localHeaps > 0 && budgetsKnown) {
        d.memoryUsed = usageSum;
        if (budgetSum >= usageSum) {
          d.memoryFree = budgetSum - usageSum;
          d.memoryFreeKnown = true;
        } else {
          d.memoryUsed = 0;
        }
      }
      out.push_back(std::move(d));
    }
    record.clear();
    localHeaps = total = budgetSum = usageSum = 0;
    budgetsKnown = true;
  };

  for (auto line : lines(raw)) {
    if (RE2::FullMatch(line, vulkanGPUHeader())) {
      finishDevice();
      continue;
    }
    std::string l = lower(line);
    if (l.starts_with("memoryheaps[")) {
      if (inHeap) closeHeap();
      inHeap = true;
      continue;
    }
    if (inHeap && (l.starts_with("memorytypes[") || l.starts_with("memorytypecount"))) closeHeap();
    if (inHeap && l.find("memory_heap_device_local_bit") != std::string::npos) heap.local = true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(textfmt::trim_space(line.substr(0, eq)));
    std::string value(textfmt::trim_space(line.substr(eq + 1)));
    if (inHeap) {
      if (key == "size") {
        heap.size = parseLeadingUint(value);
      } else if (key == "usage") {
        heap.usage = parseLeadingUint(value);
        heap.usageSeen = true;
      } else if (key == "budget") {
        if (uint64_t b = parseLeadingUint(value); b != 0) {
          heap.budget = b;
          heap.budgetSeen = true;
        }
      }
    }
    record[key] = std::move(value);
  }
  finishDevice();
  return out;
}

std::vector<backendProbeDevice> parseHIPInfo(std::string_view raw) {
  std::vector<backendProbeDevice> out;
  int64_t pending = -1;
  for (auto line : lines(raw)) {
    std::string number;
    if (RE2::FullMatch(line, hipDeviceHeader(), &number)) {
      pending = number.size() > 18 ? -1 : std::stoll(number);
      continue;
    }
    std::string l = lower(line);
    if (pending >= 0 && l.starts_with("name:")) {
      std::string name(textfmt::trim_space(line.substr(5)));
      if (probeVendor(name) == "AMD") {
        backendProbeDevice d;
        d.vendor = "AMD";
        d.name = name;
        d.hardwareID = normalizeHardwareID(name);
        d.index = pending;
        out.push_back(std::move(d));
      }
      pending = -1;
      continue;
    }
    if (probeVendor(line) == "AMD" && l.find("device") != std::string::npos &&
        (l.find("radeon") != std::string::npos || l.find("instinct") != std::string::npos)) {
      backendProbeDevice d;
      d.vendor = "AMD";
      d.name = std::string(line);
      d.hardwareID = normalizeHardwareID(line);
      d.index = static_cast<int64_t>(out.size());
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<backendProbeDevice> backendProbeDevices(std::string_view command, std::string_view raw) {
  std::string name = backendProbeCommandName(command);
  if (name == "hipinfo") return parseHIPInfo(raw);
  if (name == "sycl-ls") return parseSYCLLs(raw);
  if (name == "rocminfo") return parseROCmInfo(raw);
  if (name == "vulkaninfo") return parseVulkanInfo(raw);
  return {};
}

// ---- the prober

backendProber::backendProber(ctx::Context c, CommandRunner run, std::vector<Device> inventory)
    : ctx_(std::move(c)), run_(std::move(run)), inventory_(std::move(inventory)) {}

std::vector<backendProbeDevice> backendProber::devices(std::string_view command, const std::vector<std::string>& args) {
  if (!run_) return {};
  std::string key(command);
  for (const auto& a : args) {
    key.push_back('\0');
    key += a;
  }
  auto it = results_.find(key);
  if (it == results_.end()) {
    auto [rc, cancel] = ctx::with_timeout(ctx_, backendProbeTimeout);
    ctx::CancelGuard guard(cancel);
    result r;
    if (auto out = run_(rc, command, args)) {
      r.raw = std::move(*out);
    } else {
      r.err = out.error();
    }
    it = results_.emplace(std::move(key), std::move(r)).first;
  }
  if (it->second.err) return {};
  return backendProbeDevices(command, it->second.raw);
}

bool backendProber::requiresDeviceMatch(const Device& device) const {
  std::set<std::string> prints;
  for (const auto& d : inventory_) {
    if (!textfmt::equal_fold(d.Vendor, device.Vendor)) continue;
    std::string print = normalizeHardwareID(d.hardwareID);
    if (print.empty()) print = normalizeProbeText(d.Name);
    if (!print.empty()) prints.insert(std::move(print));
  }
  return prints.size() > 1;
}

bool backendProber::supports(std::string_view command, const std::vector<std::string>& args, const Device& device) {
  std::vector<backendProbeDevice> same;
  for (auto& d : devices(command, args)) {
    if (textfmt::equal_fold(d.vendor, device.Vendor)) same.push_back(std::move(d));
  }
  if (same.empty()) return false;
  if (!requiresDeviceMatch(device)) return true;
  return std::any_of(same.begin(), same.end(), [&](const auto& d) { return backendProbeDeviceMatches(d, device); });
}

std::optional<backendProbeDevice> backendProber::reference(std::string_view command,
                                                            const std::vector<std::string>& args,
                                                            const Device& device) {
  auto listed = devices(command, args);
  std::string_view native = textfmt::trim_space(device.nativeID);
  for (const auto& d : listed) {
    if (!textfmt::equal_fold(d.vendor, device.Vendor)) continue;
    std::string_view theirs = textfmt::trim_space(d.nativeID);
    if (!native.empty() && !theirs.empty() && textfmt::equal_fold(native, theirs)) return d;
  }
  std::optional<backendProbeDevice> only;
  int matches = 0;
  for (const auto& d : listed) {
    if (!textfmt::equal_fold(d.vendor, device.Vendor) || !backendProbeDeviceMatches(d, device)) continue;
    ++matches;
    only = d;
  }
  if (matches != 1) return std::nullopt;
  return only;
}

bool backendProber::sawUnmatchedVendorDevice(const Device& device) const {
  if (!requiresDeviceMatch(device)) return false;
  for (const auto& [key, r] : results_) {
    if (r.err) continue;
    std::string command = key.substr(0, key.find('\0'));
    bool any = false, matched = false;
    for (const auto& d : backendProbeDevices(command, r.raw)) {
      if (!textfmt::equal_fold(d.vendor, device.Vendor)) continue;
      any = true;
      if (backendProbeDeviceMatches(d, device)) matched = true;
    }
    if (any && !matched) return true;
  }
  return false;
}

Device withBackendReference(std::string_view backend, backendProber* prober, std::string_view command,
                            const std::vector<std::string>& args, Device device) {
  if (prober == nullptr) return device;
  auto ref = prober->reference(command, args, device);
  if (!ref) return device;
  std::string key = lower(textfmt::trim_space(backend));
  device.backendIndices[key] = ref->index;
  if (std::string selector = backendVisibilitySelector(key, ref->nativeID); !selector.empty()) {
    device.backendSelectors[key] = std::move(selector);
  }
  return device;
}

Device withVulkanMemory(backendProber* prober, Device device) {
  if (prober == nullptr || device.Integrated) return device;
  if (device.MemoryConfidence == "reported" && device.MemoryFreeBytes > 0) return device;
  auto ref = prober->reference("vulkaninfo", {}, device);
  if (!ref) {
    if (auto it = device.backendIndices.find("vulkan"); it != device.backendIndices.end()) {
      for (const auto& d : prober->devices("vulkaninfo", {})) {
        if (d.index == it->second && textfmt::equal_fold(d.vendor, device.Vendor)) {
          ref = d;
          break;
        }
      }
    }
  }
  if (!ref || ref->memoryTotal == 0) return device;
  device.MemoryKind = "dedicated";
  device.MemoryTotalBytes = safeInt64(ref->memoryTotal);
  if (ref->memoryFreeKnown) {
    device.MemoryUsedBytes = safeInt64(ref->memoryUsed);
    device.MemoryFreeBytes = safeInt64(ref->memoryFree);
    device.MemoryConfidence = "reported";
  } else {
    device.MemoryConfidence = "partial";
  }
  return device;
}

}  // namespace halyx::hostinfo
