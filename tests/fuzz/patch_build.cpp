// Build on arbitrary profile text. Whatever the profile says, the runtime configuration reads
// back, opens no listener or panel of the profile's, keeps the controller on 127.0.0.1 at our
// port, keeps allow-lan off, and Build's peak heap stays within 48 MiB + 16 x the profile size.
#include <fmt/format.h>
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "internal/patch/patch.h"
#include "platform/yaml/yaml.h"

using tavo::fuzz::check;

namespace {

// Heap in use while a Build runs, counted by the sanitizer allocator's hooks.
std::atomic<bool> counting{false};
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void onMalloc(const volatile void*, std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void onFree(const volatile void* p) {
  if (!counting.load(std::memory_order_relaxed) || p == nullptr) return;
  // Blocks allocated before counting began are not subtracted below zero.
  const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
  std::size_t cur = live.load(std::memory_order_relaxed);
  while (!live.compare_exchange_weak(cur, cur > size ? cur - size : 0, std::memory_order_relaxed)) {
  }
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The listeners and panels a profile may not bring into the runtime configuration.
constexpr std::string_view kForeignKeys[] = {"port",
                                             "socks-port",
                                             "redir-port",
                                             "tproxy-port",
                                             "listeners",
                                             "tunnels",
                                             "external-controller-unix",
                                             "external-controller-pipe",
                                             "external-controller-tls",
                                             "external-ui",
                                             "external-ui-url",
                                             "external-ui-name",
                                             "external-doh-server",
                                             "ss-config",
                                             "vmess-config",
                                             "tuic-server",
                                             "tcptun-config",
                                             "udptun-config",
                                             "bind-address",
                                             "lan-allowed-ips"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavo::patch::Options opts;
  opts.Profile.assign(reinterpret_cast<const char*>(data), size);
  opts.Secret = "fuzz-secret";
  // The input's length picks the tag stripping, so that both paths are reached from one corpus.
  opts.StripOperatorTags = size % 2 == 1;

  live = 0;
  peak = 0;
  counting = true;
  auto built = tavo::patch::Build(opts);
  counting = false;
  const std::size_t bound = 48 * kMiB + 16 * size;
  // TAVO_FUZZ_PEAK=1 prints the figures when replaying an input.
  if (std::getenv("TAVO_FUZZ_PEAK") != nullptr) {
    fmt::print(stderr, "Build: peak heap {} bytes, bound {} bytes, profile {} bytes, {}\n", peak.load(),
               bound, size, built ? "built" : built.error().text());
  }
  check(peak <= bound, "Build's peak heap exceeds 48 MiB + 16 x the profile size",
        fmt::format("peak {} bytes, bound {} bytes, profile {} bytes", peak.load(), bound, size));
  if (!built) return 0;

  auto cfg = tavo::yaml::parse(built->YAML);
  check(cfg.has_value(), "the runtime configuration does not read back", cfg ? "" : cfg.error().text());
  check(cfg->isMap(), "the runtime configuration is not a mapping", built->YAML);
  for (std::string_view key : kForeignKeys) {
    check(cfg->find(key) == nullptr, "a listener or panel key of the profile survives", key);
  }
  const auto* controller = cfg->find("external-controller");
  check(controller != nullptr && tavo::yaml::textForm(controller) == tavo::patch::ControllerAddress(),
        "the controller is not 127.0.0.1 at our port", tavo::yaml::textForm(controller));
  check(tavo::yaml::textForm(cfg->find("mixed-port")) == std::to_string(tavo::patch::MixedPort()),
        "the mixed port is not ours", tavo::yaml::textForm(cfg->find("mixed-port")));
  const auto* lan = cfg->find("allow-lan");
  check(lan != nullptr && tavo::yaml::textForm(lan) == "false", "allow-lan is not false",
        tavo::yaml::textForm(lan));
  check(tavo::yaml::textForm(cfg->find("secret")) == opts.Secret, "the controller secret is not ours");
  return 0;
}
