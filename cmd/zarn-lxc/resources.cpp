#include "cmd/zarn-lxc/resources.h"

#include <cmath>

#include "common/common.h"

namespace zarn {
namespace {

std::string WithoutSuffix(const std::string& text, size_t length) {
  return text.substr(0, text.size() - length);
}

// LXD reads a size of zero as no limit at all, so a quota that comes to less
// than 1 MiB in the form LXD is given (0.00GiB for 5MB, a negative size) would
// leave the tenant unlimited. Sizes that are no number are left to LXD.
bool BelowOneMiB(const std::string& size) {
  auto mebibytes = Mebibytes(LxdSize(size));
  return mebibytes && *mebibytes < 1;
}

// The converted memory limit, refused below 1 MiB.
Result<std::string> memoryLimit(const std::string& value) {
  auto mem = convertMemLimit(value);
  if (mem && BelowOneMiB(*mem)) {
    return fail("wrong --mem parameter format (less than 1MiB)");
  }
  return mem;
}

// The converted disk quota, refused below 1 MiB; 0GB and 0GiB stand for the
// default quota and pass.
Status checkQuota(const std::string& quota) {
  if (quota != "0GiB" && BelowOneMiB(quota)) {
    return fail("wrong --hd parameter format (less than 1MiB)");
  }
  return {};
}

}  // namespace

ResourceOptions ResourceOptionsFrom(const cli::OptionValues& options) {
  return {.mem = cli::OptionValue(options, "mem"),
          .mem_enforce = cli::OptionValue(options, "mem-enforce"),
          .cpu = cli::OptionValue(options, "cpu"),
          .hd = cli::OptionValue(options, "hd")};
}

void AddResourceOptions(cli::Command& command, std::string_view cpu_help,
                        std::string_view hd_help) {
  command.options = {
      {"mem", "Memory limit for container: 512MiB, 1GiB"},
      {"mem-enforce", "Memory limit enforce mode: {hard, soft}"},
      {"cpu", std::string(cpu_help)},
      {"hd", std::string(hd_help)},
  };
}

Result<std::string> convertMemLimit(const std::string& value) {
  if (value.ends_with("MiB")) {
    return value;
  }
  if (value.ends_with("MB")) {
    return WithoutSuffix(value, 2) + "MiB";
  }
  if (value.ends_with("GB")) {
    return WithoutSuffix(value, 2) + "GiB";
  }
  if (value.ends_with("GiB")) {
    return value;
  }
  return fail("wrong --mem parameter format");
}

Result<std::string> convertCPUallowance(const std::string& value) {
  auto number = ParseDecimal(value);
  if (!number) {
    return fail("wrong --cpu parameter format");
  }
  const double milliseconds = *number * 100;
  if (!std::isfinite(milliseconds)) {
    return fail("wrong --cpu parameter format");
  }
  return FormatFixed(milliseconds, 0) + "ms/100ms";
}

Result<std::string> convertHDQuota(const std::string& value) {
  auto quota = ConvertHDQuota(value);
  if (!quota) {
    return fail("wrong --hd parameter format");
  }
  return quota;
}

Result<CreationPlan> PlanCreation(ResourceOptions options) {
  CreationPlan plan;
  if (!options.mem.empty() && options.mem != "0") {
    TRY_ASSIGN(auto mem, memoryLimit(options.mem));
    plan.options.insert(plan.options.end(), {"-c", "limits.memory=" + mem});
  }
  if (options.mem == "0") {
    // No memory limit: enforcement is soft whatever was asked for.
    options.mem_enforce = "soft";
  }
  if (!options.mem_enforce.empty() && !options.mem.empty()) {
    plan.options.insert(plan.options.end(), {"-c", "limits.memory.enforce=" + options.mem_enforce});
  }
  if (!options.cpu.empty()) {
    TRY_ASSIGN(auto cpu, convertCPUallowance(options.cpu));
    plan.options.insert(plan.options.end(), {"-c", "limits.cpu.allowance=" + cpu});
  }
  TRY_ASSIGN(auto quota, ConvertHDQuota(options.hd));
  TRY(checkQuota(quota));
  plan.quota = quota;
  return plan;
}

Result<CreationPlan> PlanTenantCreation(ResourceOptions options, const Settings& settings) {
  if (options.mem.empty()) {
    options.mem = settings.default_mem;
  }
  if (options.cpu.empty()) {
    options.cpu = settings.default_cpu;
  }
  TRY_ASSIGN(auto plan, PlanCreation(std::move(options)));
  if (settings.limits_processes > 0) {
    plan.options.insert(plan.options.end(),
                        {"-c", "limits.processes=" + std::to_string(settings.limits_processes)});
  }
  return plan;
}

Result<ResourcePlan> PlanResources(const ResourceOptions& options) {
  ResourcePlan plan;
  if (options.mem == "0") {
    // As for init: no memory limit, soft enforcement.
    plan.limits["limits.memory"] = "0";
    plan.limits["limits.memory.enforce"] = "soft";
  } else if (!options.mem.empty()) {
    TRY_ASSIGN(auto mem, memoryLimit(options.mem));
    plan.limits["limits.memory"] = mem;
  }
  if (!options.mem_enforce.empty() && options.mem != "0") {
    plan.limits["limits.memory.enforce"] = options.mem_enforce;
  }
  if (!options.cpu.empty()) {
    TRY_ASSIGN(auto cpu, convertCPUallowance(options.cpu));
    plan.limits["limits.cpu.allowance"] = cpu;
  }
  if (!options.hd.empty()) {
    TRY_ASSIGN(auto quota, convertHDQuota(options.hd));
    TRY(checkQuota(quota));
    plan.quota = quota;
  }
  return plan;
}

}  // namespace zarn
