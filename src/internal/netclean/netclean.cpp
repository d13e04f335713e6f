#include "internal/netclean/netclean.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo::netclean {
namespace {

std::string base(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// The tool in the absolute folders of PATH, then in the system folders a service manager's
// PATH may lack (a cron job, procd on a router).
std::string findTool(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string dirs = env != nullptr ? env : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  return sys::lookPath(name, dirs).value_or("");
}

struct Ran {
  bool ok = false;     // exit status 0
  std::string output;  // standard output and standard error
};

// The tool with these arguments, no shell, standard input from /dev/null.
Ran run(const std::string& exe, const std::vector<std::string>& args) {
  auto ran = sys::capture(sys::SpawnSpec{.exe = exe, .args = args});
  if (!ran) return {false, ran.error().text()};
  return {WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0, std::move(ran->output)};
}

std::string firstLine(const std::string& s) {
  return std::string(text::trimSpace(std::string_view(s).substr(0, s.find('\n'))));
}

// Each entry of a folder (no "." or "..").
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  }
  return out;
}

bool digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The policy rules of one family that belong to the core: removed one by one by priority and
// table (every rule with both is the core's, so which of several goes first does not matter).
int sweepRules(const Env& env, const char* family, Report& rep) {
  const Ran listed = run(env.ip, {family, "rule", "show"});
  if (!listed.ok) return 0;  // the family may be off in this kernel
  int removed = 0;
  for (const auto& line : text::split(listed.output, '\n')) {
    const int prio = CorePriority(std::string(line));
    if (prio == 0) continue;
    const Ran del = run(env.ip, {family, "rule", "del", "priority", std::to_string(prio), "table",
                                 std::to_string(kRuleTable)});
    if (del.ok) {
      ++removed;
    } else {
      rep.notes.push_back("cannot remove the policy rule \"" + std::string(text::trimSpace(line)) +
                          "\": " + firstLine(del.output));
    }
  }
  return removed;
}

// The network namespace a process lives in ("net:[4026531840]"), empty where it cannot be read.
std::string netNamespace(const std::string& procDir) {
  char target[64];
  const ssize_t n = ::readlink((procDir + "/ns/net").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Env System(const std::string& root) {
  return Env{root, findTool("nft"), findTool("ip")};
}

bool TunHeld(const std::string& root, const std::string& name) {
  const std::string proc = base(root) + "/proc";
  const std::string want = "iff:\t" + name + "\n";
  // A TUN device belongs to one network namespace: a process of another one that holds a device
  // of the same name holds another device. Where a namespace cannot be read, the holder counts.
  const std::string ours = netNamespace(proc + "/self");
  for (const auto& pid : entries(proc)) {
    if (!digits(pid)) continue;
    if (!ours.empty()) {
      const std::string theirs = netNamespace(proc + "/" + pid);
      if (!theirs.empty() && theirs != ours) continue;
    }
    const std::string fdDir = proc + "/" + pid + "/fd";
    for (const auto& fd : entries(fdDir)) {
      char target[64];
      const ssize_t n = ::readlink((fdDir + "/" + fd).c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != "/dev/net/tun") continue;
      const auto info = sys::readFile(proc + "/" + pid + "/fdinfo/" + fd);
      if (info && info->find(want) != std::string::npos) return true;
    }
  }
  return false;
}

int CorePriority(const std::string& line) {
  // "9000:\tfrom all to 198.18.0.0/30 lookup 2022 "
  const auto colon = line.find(':');
  if (colon == std::string::npos) return 0;
  const std::string prio(text::trimSpace(std::string_view(line).substr(0, colon)));
  if (!digits(prio) || prio.size() > 5) return 0;
  const int p = std::stoi(prio);
  if (p < kFirstPriority || p > kLastPriority) return 0;
  const auto words = text::fields(std::string_view(line).substr(colon + 1));
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if ((words[i] == "lookup" || words[i] == "table") && words[i + 1] == std::to_string(kRuleTable)) return p;
  }
  return 0;
}

Report Sweep(const Env& env) {
  Report rep;
  if (TunHeld(env.root, kLink)) return rep;

  if (env.nft.empty()) {
    rep.notes.push_back("nft not found: the nftables table inet mihomo was not checked");
  } else if (run(env.nft, {"list", "table", "inet", kTable}).ok) {
    const Ran del = run(env.nft, {"delete", "table", "inet", kTable});
    if (del.ok) {
      rep.removed.push_back(std::string("nftables table inet ") + kTable);
    } else {
      rep.notes.push_back(std::string("cannot remove the nftables table inet ") + kTable + ": " +
                          firstLine(del.output));
    }
  }

  if (env.ip.empty()) {
    rep.notes.push_back("ip not found: the policy rules of table 2022 and the link Meta were not checked");
    return rep;
  }
  const int v4 = sweepRules(env, "-4", rep);
  const int v6 = sweepRules(env, "-6", rep);
  if (v4 + v6 > 0) {
    rep.removed.push_back(std::to_string(v4) + " IPv4 and " + std::to_string(v6) +
                          " IPv6 policy rules (priorities 9000-9010, table 2022)");
  }
  if (run(env.ip, {"link", "show", "dev", kLink}).ok) {
    const Ran del = run(env.ip, {"link", "delete", "dev", kLink});
    if (del.ok) {
      rep.removed.push_back(std::string("link ") + kLink);
    } else {
      rep.notes.push_back(std::string("cannot remove the link ") + kLink + ": " + firstLine(del.output));
    }
  }
  return rep;
}

}  // namespace tavo::netclean
