// GPU discovery on Linux: nvidia-smi for NVIDIA GPUs, the kernel's DRM cards
// (named through lspci) for every GPU with a kernel driver, merged with
// nvidia-smi taking precedence and without duplicates.
#include <glob.h>

#include <charconv>
#include <limits>

#include "internal/fileio/fileio.h"
#include "internal/hostinfo/internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostinfo {

namespace {

std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

Device nvidiaTemplate() {
  Device d;
  d.Kind = "gpu";
  d.Vendor = "NVIDIA";
  d.Backend = "cuda";
  d.AvailableBackends = {"cuda"};
  d.DriverStatus = "ready";
  d.MemoryKind = "dedicated";
  d.MemoryConfidence = "reported";
  return d;
}

std::string readTrimmed(const std::string& path) {
  auto text = fileio::read_file(path, 1 << 20);
  if (!text) return {};
  return std::string(textfmt::trim_space(*text));
}

}  // namespace

std::string cleanDeviceText(std::string_view text) {
  std::string out;
  for (auto word : textfmt::fields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  if (out.size() > 120) out.resize(120);
  return out;
}

uint64_t mibToBytes(std::string_view text) {
  std::string_view t = textfmt::trim_space(text);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return 0;
  if (v == 0 || v > 17592186044415ULL) return 0;
  return v * 1048576ULL;
}

uint64_t parseUintText(std::string_view text) {
  std::string_view t = textfmt::trim_space(text);
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    base = 2;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
    base = 8;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    t.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

int64_t safeInt64(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
  return static_cast<int64_t>(v);
}

// ---- nvidia-smi

std::vector<Device> parseNVIDIASMI(std::string_view output) {
  std::vector<Device> out;
  for (auto raw : splitOn(output, '\n')) {
    std::string_view line = textfmt::trim_space(raw);
    if (line.empty()) continue;
    auto f = splitOn(line, ',');
    if (f.size() < 4) continue;
    bool uuidFirst = textfmt::trim_space(f[0]).starts_with("GPU-");
    std::string_view uuid, name, driver;
    size_t memAt = 1;
    if (f.size() >= 7 && uuidFirst) {
      uuid = textfmt::trim_space(f[0]);
      name = f[1];
      driver = textfmt::trim_space(f[2]);
      memAt = 4;
    } else if (f.size() >= 5 && uuidFirst) {
      uuid = textfmt::trim_space(f[0]);
      name = f[1];
      memAt = 2;
    } else {
      name = f[0];
    }
    Device d = nvidiaTemplate();
    d.Name = cleanDeviceText(name);
    d.DriverVersion = cleanDeviceText(driver);
    d.MemoryTotalBytes = safeInt64(mibToBytes(f[memAt]));
    d.MemoryUsedBytes = safeInt64(mibToBytes(f[memAt + 1]));
    d.MemoryFreeBytes = safeInt64(mibToBytes(f[memAt + 2]));
    d.nativeID = std::string(uuid);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Device> collectNVIDIAGPUs(const ctx::Context& c, const CommandRunner& run) {
  if (!run) return {};
  if (auto out = run(c, "nvidia-smi",
                     {"--query-gpu=uuid,name,driver_version,compute_cap,memory.total,memory.used,memory.free",
                      "--format=csv,noheader,nounits"})) {
    return parseNVIDIASMI(*out);
  }
  if (auto out = run(c, "nvidia-smi",
                     {"--query-gpu=uuid,name,memory.total,memory.used,memory.free", "--format=csv,noheader,nounits"})) {
    return parseNVIDIASMI(*out);
  }
  return {};
}

// ---- lspci

std::string stripTrailingPCIIDs(std::string_view text) {
  std::string t(textfmt::trim_space(text));
  if (textfmt::ascii_lower(t).find(" (rev ") != std::string::npos && t.ends_with(")")) {
    t = std::string(textfmt::trim_space(std::string_view(t).substr(0, t.rfind(" (rev "))));
  }
  while (true) {
    size_t open = t.rfind(" [");
    if (open == std::string::npos || !t.ends_with("]")) break;
    std::string inside = t.substr(open + 2, t.size() - open - 3);
    if (inside.find(':') == std::string::npos && !textfmt::ascii_lower(inside).starts_with("rev ")) break;
    t = std::string(textfmt::trim_space(std::string_view(t).substr(0, open)));
  }
  return t;
}

std::map<std::string, std::string> parseLinuxPCINames(std::string_view output) {
  std::map<std::string, std::string> names;
  for (auto raw : splitOn(output, '\n')) {
    std::string_view line = textfmt::trim_space(raw);
    auto f = textfmt::fields(line);
    if (f.size() < 3) continue;
    std::string lower = textfmt::ascii_lower(line);
    if (lower.find("vga compatible controller") == std::string::npos &&
        lower.find("3d controller") == std::string::npos && lower.find("display controller") == std::string::npos) {
      continue;
    }
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos) continue;
    std::string name = stripTrailingPCIIDs(line.substr(sep + 2));
    if (!name.empty()) names[textfmt::ascii_lower(f[0])] = std::move(name);
  }
  return names;
}

// ---- DRM cards

std::optional<linuxDRMRecord> readLinuxDRMRecord(const std::string& deviceDir) {
  auto file = [&](std::string_view name) { return readTrimmed(deviceDir + "/" + std::string(name)); };
  linuxDRMRecord r;
  std::string vendor = textfmt::ascii_lower(file("vendor"));
  if (vendor == "0x1002") {
    r.Vendor = "AMD";
  } else if (vendor == "0x10de") {
    r.Vendor = "NVIDIA";
  } else if (vendor == "0x8086") {
    r.Vendor = "Intel";
  } else {
    return std::nullopt;
  }
  r.DeviceID = file("device");
  std::map<std::string, std::string> uevent;
  std::string ueventText = file("uevent");
  for (auto line : splitOn(ueventText, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    uevent[std::string(textfmt::trim_space(line.substr(0, eq)))] = std::string(textfmt::trim_space(line.substr(eq + 1)));
  }
  r.PCISlot = uevent["PCI_SLOT_NAME"];
  r.UniqueID = file("unique_id");
  r.VRAMTotal = parseUintText(file("mem_info_vram_total"));
  r.VRAMUsed = parseUintText(file("mem_info_vram_used"));
  r.ProductName = file("product_name");
  return r;
}

namespace {

bool linuxGPUIntegrated(std::string_view vendor, std::string_view name) {
  std::string lower = textfmt::ascii_lower(name);
  return (vendor == "Intel" && lower.find("arc") == std::string::npos) || lower.find("apu") != std::string::npos ||
         lower.find("integrated") != std::string::npos;
}

}  // namespace

std::optional<Device> deviceFromLinuxDRM(const linuxDRMRecord& record, const Host& host) {
  std::string vendor = cleanDeviceText(record.Vendor);
  if (vendor != "AMD" && vendor != "Intel" && vendor != "NVIDIA") return std::nullopt;
  std::string name = cleanDeviceText(record.Name);
  if (name.empty()) name = cleanDeviceText(record.ProductName);
  if (name.empty()) {
    std::string id = textfmt::ascii_lower(textfmt::trim_space(record.DeviceID));
    if (id.starts_with("0x")) id.erase(0, 2);
    name = vendor + " GPU";
    if (!id.empty()) name += " (" + id + ")";
  }
  int64_t total = safeInt64(record.VRAMTotal);
  int64_t used = safeInt64(record.VRAMUsed);
  int64_t free = total > 0 && used >= 0 && used <= total ? total - used : 0;
  bool integrated = linuxGPUIntegrated(vendor, name);
  Device d;
  d.Kind = "gpu";
  if (total > 0) {
    d.MemoryKind = "dedicated";
    d.MemoryTotalBytes = total;
    d.MemoryFreeBytes = free;
    d.MemoryConfidence = "reported";
  } else if (integrated) {
    d.MemoryKind = "unified";
    d.MemoryTotalBytes = host.TotalMemoryBytes;
    d.MemoryFreeBytes = host.AvailableMemoryBytes;
    d.MemoryConfidence = "estimated";
    d.Integrated = true;
  } else {
    d.MemoryKind = "unknown";
    d.MemoryConfidence = "unknown";
  }
  d.MemoryUsedBytes = used;
  d.nativeID = std::string(textfmt::trim_space(record.UniqueID));
  if (d.nativeID.empty()) d.nativeID = std::string(textfmt::trim_space(record.PCISlot));
  d.hardwareID = normalizeHardwareID(record.DeviceID);
  d.Name = std::move(name);
  d.Vendor = std::move(vendor);
  return d;
}

std::vector<Device> collectPlatformDevices(const ctx::Context& c, const CommandRunner& run, const Host& host,
                                           std::string_view root) {
  std::string pattern = underRoot(root, "sys/class/drm/card[0-9]*/device");
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) != 0) {
    ::globfree(&g);
    return {};
  }
  std::vector<std::string> paths(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  ::globfree(&g);
  std::map<std::string, std::string> pciNames;
  if (run) {
    if (auto out = run(c, "lspci", {"-D", "-nn"})) pciNames = parseLinuxPCINames(*out);
  }
  std::vector<Device> out;
  for (const auto& path : paths) {
    auto record = readLinuxDRMRecord(path);
    if (!record) continue;
    if (auto it = pciNames.find(textfmt::ascii_lower(record->PCISlot)); it != pciNames.end()) {
      record->Name = it->second;
    }
    if (auto d = deviceFromLinuxDRM(*record, host)) out.push_back(std::move(*d));
  }
  return out;
}

// ---- merging

std::vector<Device> removeVendorDevices(const std::vector<Device>& devices, std::string_view vendor) {
  std::vector<Device> out;
  std::string want = textfmt::ascii_lower(vendor);
  for (const auto& d : devices) {
    if (textfmt::ascii_lower(d.Vendor) != want) out.push_back(d);
  }
  return out;
}

std::vector<Device> compactDevices(const std::vector<Device>& devices) {
  std::vector<Device> out;
  std::vector<std::string> seen;
  for (Device d : devices) {
    d.Name = cleanDeviceText(d.Name);
    d.Vendor = cleanDeviceText(d.Vendor);
    if (d.Kind.empty()) d.Kind = "gpu";
    std::string native = textfmt::ascii_lower(textfmt::trim_space(d.nativeID));
    std::string key = !native.empty()
                          ? "native|" + native
                          : textfmt::ascii_lower(d.Kind + "|" + d.Name + "|" + d.Vendor + "|" + d.Backend);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Device> collectDevices(const ctx::Context& c, const CommandRunner& run, const Host& host,
                                   std::string_view root) {
  std::vector<Device> nvidia = collectNVIDIAGPUs(c, run);
  std::vector<Device> platform = collectPlatformDevices(c, run, host, root);
  if (!nvidia.empty()) platform = removeVendorDevices(platform, "NVIDIA");
  std::vector<Device> all = std::move(nvidia);
  all.insert(all.end(), platform.begin(), platform.end());
  all = compactDevices(all);
  backendProber prober(c, run, all);
  for (auto& d : all) d = finalizeDeviceReadinessWithProber(host, std::move(d), &prober);
  return all;
}

}  // namespace halyx::hostinfo
