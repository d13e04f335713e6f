// What a TUN or transparent core of this data directory left in the kernel when it died: found
// and removed on the roads that stop or replace a core (down, up, daemon's exit, logout).
#include "app.h"
#include "internal/netclean/netclean.h"

namespace tavo {

bool app::networkSweepable(const store::State& ran) {
  return (ran.Tun || ran.Transparent) && ownCore() == 0 && !netclean::TunHeld(root, netclean::kLink);
}

void app::sweepNetwork(const store::State& ran) {
  if (!networkSweepable(ran)) return;
  const netclean::Report rep = netclean::Sweep(netclean::System(root));
  for (const auto& note : rep.notes) warnf("{}", note);
  if (rep.removed.empty()) return;
  std::string what;
  for (const auto& r : rep.removed) what += (what.empty() ? "" : ", ") + r;
  warnf("removed what a TUN core that died left behind: {}", what);
}

}  // namespace tavo
