#include "tavrix/brain/device_diagnostics.hpp"

#include "linux_device_facts.hpp"

namespace tavrix::brain {

DeviceDiagnostics collect_device_diagnostics(const std::filesystem::path& storage_path) {
  return detail::collect_device_diagnostics(storage_path, detail::DiagnosticsEnv{});
}

base::OrderedJson serialize_gpu_info(const GpuInfo& gpu) {
  base::OrderedJson doc;
  doc["name"] = gpu.name;
  doc["vendor"] = gpu.vendor;
  doc["vram_mb"] = base::json_optional(gpu.vram_mb);
  doc["api"] = gpu.api;
  doc["discrete"] = gpu.discrete;
  return doc;
}

base::OrderedJson serialize_device_diagnostics(const DeviceDiagnostics& d) {
  base::OrderedJson gpus = base::OrderedJson::array();
  for (const GpuInfo& gpu : d.gpus) gpus.push_back(serialize_gpu_info(gpu));
  base::OrderedJson doc;
  doc["os"] = d.os;
  doc["os_version"] = d.os_version;
  doc["arch"] = d.arch;
  doc["cpu_brand"] = d.cpu_brand;
  doc["physical_cores"] = d.physical_cores;
  doc["logical_cores"] = d.logical_cores;
  doc["cpu_features"] = d.cpu_features;
  doc["total_ram_mb"] = d.total_ram_mb;
  doc["available_ram_mb"] = d.available_ram_mb;
  doc["storage_path"] = d.storage_path;
  doc["total_storage_gb"] = d.total_storage_gb;
  doc["available_storage_gb"] = d.available_storage_gb;
  doc["gpus"] = std::move(gpus);
  doc["npu"] = base::json_optional(d.npu);
  doc["supported_backends"] = d.supported_backends;
  doc["power_source"] = d.power_source;
  doc["battery_percent"] = base::json_optional(d.battery_percent);
  doc["thermal_state"] = d.thermal_state;
  doc["diagnostics_local_only"] = d.diagnostics_local_only;
  doc["telemetry_opt_in"] = d.telemetry_opt_in;
  return doc;
}

}  // namespace tavrix::brain
