// The core supervisor: everything about the `mihomo` child process. Finding the executable and
// its geodata, starting it, noticing its exit, telling when its REST controller is ready,
// capping its log and stopping it; and, for cores and daemons started by earlier invocations,
// recognising them through /proc (pid files, command lines, the owners of the listening
// sockets of the controller port) so that a reused pid or a foreign program is never signalled.
//
// Everything read from /proc goes through a ProcFS record, so tests can point it at a fixture
// tree; the plain forms read the real system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sys/sys.h"

namespace tavo::core {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// ---- One-shot signal ------------------------------------------------------------------

// Fires once and stays fired; any number of waiters. Copies share the same signal.
class Event {
 public:
  Event();
  void fire() const;
  bool fired() const;
  // True once fired; false if the deadline passed first.
  bool waitUntil(Deadline deadline) const;
  void wait() const { waitUntil(Deadline::max()); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> st_;
};

// ---- Process (a core started by this process) -------------------------------------------

// What Start runs; the parts the product fixes are filled by Start.
struct StartSpec {
  std::string exe;
  std::vector<std::string> args;  // after the executable name
  std::string dir;                // working directory
  std::string logPath;
  bool detach = false;   // new session (outlives us) rather than SIGTERM at our death
  bool keepLog = false;  // append to the log rather than starting it afresh
  // Runs in the parent between fork and exec, with the child's pid, while the child waits: a
  // pid file written here names the process before it is the core. When it fails, or when
  // this process dies before it returns, the child exits without running the executable.
  std::function<Status(pid_t)> beforeExec;
};

class Process {
 public:
  Process() = default;  // never started: Stop does nothing

  // Fires once the child has exited and been reaped.
  const Event& Done() const;
  // The exit result, set before Done fires: none for exit status 0, else "exit status N" or
  // "signal: NAME" (Go's signal names, such as "killed" and "terminated").
  std::optional<Error> ExitErr() const;
  bool Exited() const;
  pid_t Pid() const;
  // SIGTERM, up to 3 s, SIGKILL, up to 2 s; "core did not exit after kill" if it is still
  // there. Concurrent calls run one after the other; no signal once Done has fired.
  Status Stop() const;

  struct State;  // shared with the task that reaps the child

 private:
  friend Result<Process> startWith(const StartSpec&);
  std::shared_ptr<State> st_;
};

// Starts exe -d dataDir -f configPath in dataDir, standard input from /dev/null, standard
// output and error appended to logPath (truncated first unless keepLog, mode 0600). Detached children get a
// session of their own; others are sent SIGTERM by the kernel when the starting thread ends,
// so Start must be called from the thread that lives as long as the supervision (the main one).
// `beforeExec` as in StartSpec; its error is returned as it is.
Result<Process> Start(const std::string& exe, const std::string& dataDir, const std::string& configPath,
                      const std::string& logPath, bool detach, bool keepLog = false,
                      std::function<Status(pid_t)> beforeExec = {});
Result<Process> startWith(const StartSpec& spec);

// ---- The core's own check of a configuration ------------------------------------------------

// The payload of a configuration the core refused: its reason, as it logged it.
struct Refusal {
  std::string Reason;
};
// The payload of a check that did not end before its deadline.
struct CheckTimedOut {};

// How long the core's check may take: it parses the whole configuration and, for rules that
// need geodata it lacks, downloads the files first (the core's own limit is 90 s).
inline constexpr std::chrono::seconds kGeoDownloadLimit{90};
inline constexpr std::chrono::seconds kCheckTimeout{100};
// When a check or a start that takes long is first said to be waited for.
inline constexpr std::chrono::seconds kSlowNotice{3};

// Runs the core's test of a configuration (exe -d dataDir -f configPath -t, in dataDir, its
// output in logPath, which is removed afterwards) until the deadline; `slow` is called once
// when it takes longer than kSlowNotice. A refusal is "mihomo refused the configuration: "
// + the core's reason (payload Refusal); other errors: the core could not be run, or
// "mihomo did not finish checking the configuration in time" (payload CheckTimedOut).
Status Check(const std::string& exe, const std::string& dataDir, const std::string& configPath,
             const std::string& logPath, Deadline deadline, const std::function<void()>& slow = {});

// The reason the core gave for ending or refusing, from its log: the message of the last fatal
// line, else of the last error line, without the "Parse config error: " in front; empty when
// there is none.
std::string LoggedReason(std::string_view log);

// Go's text for a wait status: "exit status N", "signal: NAME" (+ " (core dumped)").
// Exit status 0 gives none.
using sys::exitText;

// ---- Locating the core and its geodata ---------------------------------------------------

// The explicit path (which must name an existing non-directory), or the first of the
// candidates that exists, or mihomo in PATH.
Result<std::string> Locate(const std::string& corePath, const std::string& dataDir);
// The candidate list in order of preference (TAVO_CORE first when set).
std::vector<std::string> locateCandidates(const std::string& dataDir);

// ---- Geodata ----------------------------------------------------------------------------------

// What the core reads from its home directory for the rules that need it, and downloads while
// it parses the configuration when the file is missing.
enum class GeoKind { GeoIP, GeoIPDat, GeoSite, ASN };
inline constexpr GeoKind kGeoKinds[] = {GeoKind::GeoIP, GeoKind::GeoIPDat, GeoKind::GeoSite, GeoKind::ASN};

// The names the core takes for a kind, matched without regard to case: Country.mmdb, geoip.db
// and geoip.metadb for the GeoIP database (the format is read from the file), GeoIP.dat,
// GeoSite.dat, ASN.mmdb.
std::vector<std::string_view> geoNames(GeoKind kind);
// The name the core downloads a kind under: geoip.metadb, GeoIP.dat, GeoSite.dat, ASN.mmdb.
std::string_view geoFileName(GeoKind kind);
// The names to tell a user who is to put the file in place ("geoip.metadb or Country.mmdb").
std::string geoFileNames(GeoKind kind);

// The entry of dir the core reads for the kind: the first name of the sorted listing that
// matches one of geoNames without regard to case and is not a directory; none when absent.
std::optional<std::string> findGeoFile(const std::string& dir, GeoKind kind);

// Writes the bytes read from the descriptor as the file `name` of the data directory, replacing
// it atomically (the store's durable write).
using GeoWriter = std::function<Status(const std::string& name, int source)>;

// For each kind that the data directory lacks, copies the file the core would read from the
// first source directory that holds one (geoSourceDirs), under the name it has there. A source
// that cannot be opened or written moves on to the next one; nothing is reported: the caller
// asks findGeoFile afterwards.
void EnsureGeoData(const std::string& dataDir, const GeoWriter& write);
void ensureGeoDataFrom(const std::string& dataDir, const std::vector<std::string>& sourceDirs,
                       const GeoWriter& write);
// The executable's directory and its "core" folder, then the system's shared folders.
std::vector<std::string> geoSourceDirs();
// A source file is opened only when it is a regular file, without blocking; a symbolic link
// is followed only in a directory that no other user can write (one of ours or root's, not
// writable by group or others): elsewhere a planted link could make us copy any file we can
// read.

bool isFile(const std::string& path);

// Truncates the file to zero when it is larger than maxBytes. Nothing is reported.
void CapLog(const std::string& path, long long maxBytes);
// The size above which the core's log is cut (2 MiB): a router's data directory is flash.
inline constexpr long long kLogCap = 2097152;

// ---- Start and stop, one at a time --------------------------------------------------------

// An exclusive advisory lock (flock) on a file, held while the object lives. The commands
// that change the stored settings of one data directory (starting and stopping the core among
// them) take it on a file there, so that two of them never interleave. The descriptor is
// close-on-exec: a core never inherits the lock.
class RunLock {
 public:
  bool held() const { return fd_.valid(); }
  void release();

 private:
  friend Result<RunLock> AcquireRunLock(const std::string&, Deadline, const std::function<void()>&);
  friend std::optional<RunLock> TryRunLock(const std::string&);
  sys::Fd fd_;
};

// Waits for the lock on the file (created 0600 when missing) until the deadline, calling
// `waiting` once when another holder makes it wait. Errors: the file cannot be opened or
// locked; "timed out waiting for <path>" at the deadline.
Result<RunLock> AcquireRunLock(const std::string& path, Deadline deadline,
                               const std::function<void()>& waiting);
// The lock when nobody holds it right now; none otherwise (or when the file cannot be opened).
std::optional<RunLock> TryRunLock(const std::string& path);
// The processes that hold a lock on the file, as the kernel lists them (/proc/locks).
std::vector<pid_t> lockHolders(const std::string& path);
std::vector<pid_t> lockHolders(const std::string& procRoot, const std::string& path);

// ---- Health -----------------------------------------------------------------------------

// "controller port %d is held by another process (stop it, or kill a stale mihomo)" for the
// controller port; one shared value, compared by identity.
const Error& ErrPortHeld();

// GET http://127.0.0.1:<port>/version with the bearer secret, 1.5 s; true on status 200.
bool probe(const std::string& secret);
bool probeOn(int port, const std::string& secret);

// The pid owns a listener on the controller port and that port answers the probe.
bool Healthy(pid_t pid, const std::string& secret);

// Polls every 300 ms until the core answers (no error), the deadline passes, the port turns
// out to be held by another process (ErrPortHeld at the first tick that sees it) or `exited`
// fires. `exited` may be null.
Status WaitHealthy(Deadline deadline, pid_t pid, const std::string& secret, const Event* exited);

// ---- Network interfaces (/sys/class/net) ----------------------------------------------------

// The interface name the core gives its TUN device.
inline constexpr const char* kTunDevice = "Meta";

// A network interface named kTunDevice exists on this machine; `root` is prefixed to
// "/sys/class/net/Meta" (tests point it at a temporary tree).
bool TunDeviceExists(const std::string& root = "/");

// ---- Process identity (/proc) -------------------------------------------------------------

struct ProcFS {
  std::string root = "/proc";
  uid_t euid = 0;  // the effective uid the processes and listener owners are compared with
  static ProcFS system();
};

// What a pid file records: the pid, and the process's start time (clock ticks after boot, field
// 22 of /proc/<pid>/stat), which tells the recorded process from a later one the kernel handed
// the same pid. A file written by an earlier version holds the pid alone (start 0).
struct PidRecord {
  pid_t pid = 0;
  unsigned long long start = 0;
  friend bool operator==(const PidRecord&, const PidRecord&) = default;
};

// "PID\n" optionally followed by "start=TICKS\n", surrounding white space ignored; pid 0 when
// the text is anything else or the pid is not positive.
PidRecord parsePidRecord(std::string_view text);
// The record in a pid file; pid 0 when missing, unreadable or malformed.
PidRecord ReadPidRecord(const std::string& path);
// The pid alone.
int ReadPid(const std::string& path);
// The text of a pid file for a running process: its pid on the first line (what a script reads
// with `head -n1`), then "start=" and its start time when that can be read.
std::string PidFileText(pid_t pid);
std::string pidFileText(const ProcFS& fs, pid_t pid);
// The process's start time; none when it is gone or /proc cannot be read.
std::optional<unsigned long long> startTime(const ProcFS& fs, pid_t pid);

// What /proc shows about one live process.
struct ProcInfo {
  pid_t pid = 0;
  std::vector<std::string> argv;  // the command line's words; empty for a kernel thread
  std::string exe;                // the file /proc/<pid>/exe names, without " (deleted)"
  bool exeDeleted = false;        // that file has been removed or replaced since it started
  bool exeHidden = false;         // the link may not be read (the process has file capabilities)
  std::string cwd;                // its working directory; empty when it may not be read
  unsigned long long start = 0;   // start time, as in PidRecord
  long long uid = -1;             // effective uid; -1 when unknown
};

// None when the process is gone, has ended (a zombie) or its status cannot be read.
std::optional<ProcInfo> readProc(const ProcFS& fs, pid_t pid);
// The process the record names, when it still runs: alive and, when the record holds a start
// time, started then.
std::optional<ProcInfo> recorded(const ProcFS& fs, const PidRecord& rec);

// The arguments Start gives the core after the executable: "-d" dataDir "-f" configPath.
std::vector<std::string> coreArgs(const std::string& dataDir, const std::string& configPath);

// A core of this data directory: a process of our user, running the executable its first
// argument names (an absolute path; or the file it ran has been replaced since, as an upgrade
// does), with exactly the arguments of coreArgs. The configuration is compared by its file
// name, which is made from the data directory: the runtime directory may differ between
// invocations. A process whose executable is hidden from us counts when the rest holds.
bool isCore(const ProcFS& fs, const ProcInfo& p, const std::string& dataDir, const std::string& configPath);
// The record names a live core of this data directory.
bool Owned(const PidRecord& rec, const std::string& dataDir, const std::string& configPath);
bool Owned(const ProcFS& fs, const PidRecord& rec, const std::string& dataDir, const std::string& configPath);
// Every core of this data directory that runs, recorded or not (a scan of /proc).
std::vector<ProcInfo> findCores(const std::string& dataDir, const std::string& configPath);
std::vector<ProcInfo> findCores(const ProcFS& fs, const std::string& dataDir, const std::string& configPath);

// The executable this process runs (/proc/self/exe), empty when it cannot be read.
std::string selfExe();
// A process of our user that runs `exe` (normally selfExe(): a daemon of this program, also
// one started before the program was upgraded). Its arguments are the caller's to judge.
bool runsExe(const ProcFS& fs, const ProcInfo& p, const std::string& exe);

// The process exists and has not ended: a zombie (ended, not yet reaped by its parent) is not
// alive, so that a waiter for a process to go sees it gone as soon as it has exited.
bool Alive(pid_t pid);
// The recorded process is alive and, when the record holds a start time, is the one recorded.
bool Alive(const PidRecord& rec);
// /proc/<pid>/stat shows the process as ended, all its threads with it, but not reaped.
bool zombie(const ProcFS& fs, pid_t pid);
// /proc/<pid>/cmdline with the separators turned into single spaces; empty when unreadable.
std::string cmdline(pid_t pid);
std::string cmdline(const ProcFS& fs, pid_t pid);

// Signals go only to the recorded process: with a start time in the record, through a handle
// on the process (pidfd) checked against it, so that a pid reused in between is never hit.
// SIGTERM, 3 s, SIGKILL, 2 s; "process %d did not exit".
Status Terminate(const PidRecord& rec);
Status Terminate(pid_t pid);
// SIGTERM and wait; true once the process is gone.
bool TermAndWait(const PidRecord& rec, std::chrono::milliseconds timeout);
bool TermAndWait(pid_t pid, std::chrono::milliseconds timeout);
bool waitGone(const PidRecord& rec, std::chrono::milliseconds timeout);
bool waitGone(pid_t pid, std::chrono::milliseconds timeout);
// Sends the signal to the recorded process only; false when it is gone or is another one.
bool signalRecorded(const PidRecord& rec, int sig);

// ---- Listening sockets (/proc/net/tcp, tcp6) -----------------------------------------------

struct tcpListener {
  std::string inode;
  long long uid = -1;
  friend bool operator==(const tcpListener&, const tcpListener&) = default;
};

// The listening sockets of one kernel table on `port` whose local address conflicts with the
// controller (127.0.0.1, 0.0.0.0, ::, ::ffff:127.0.0.1, ::ffff:0.0.0.0).
std::vector<tcpListener> parseProcTCP(std::string_view table, int port);
std::vector<tcpListener> loopbackListeners(int port);
std::vector<tcpListener> loopbackListeners(const ProcFS& fs, int port);

// The errno behind a failed system call, reachable with as<Errno>() on the errors made here.
using sys::Errno;

// The socket inodes among the pid's descriptors.
Result<std::set<std::string>> socketInodes(pid_t pid);
Result<std::set<std::string>> socketInodes(const ProcFS& fs, pid_t pid);

bool listenerOwnedBy(pid_t pid, int port);
bool listenerOwnedBy(const ProcFS& fs, pid_t pid, int port);
bool portHeldByOther(pid_t pid, int port);
bool portHeldByOther(const ProcFS& fs, pid_t pid, int port);
// portHeldByOther for the controller port.
bool ControllerHeldByOther(pid_t pid);

// ---- Listeners the configuration asks for ---------------------------------------------------

// "mixed port %d is held by another process" for the brand's mixed port.
Error mixedPortHeld();

// Waits until the core (pid) holds the mixed port and it accepts a connection on 127.0.0.1, so
// that the proxy serves before a start says so; `slow` is called once when that takes longer
// than kSlowNotice (the core opens no listener before its providers have loaded). Errors: the
// port is held by another process (at once; mixedPortHeld() itself for the brand's port), the core logged
// that it could not open it, the core ended, or "mixed port %d did not open in time" at the deadline.
Status WaitServing(Deadline deadline, pid_t pid, const std::string& logPath, const Event* exited,
                   const std::function<void()>& slow = {});
Status waitServingOn(const ProcFS& fs, int port, Deadline deadline, pid_t pid, const std::string& logPath,
                     const Event* exited, const std::function<void()>& slow);
// A connection to 127.0.0.1:port is accepted right now.
bool accepts(int port);

// One socket the configuration has the core open (patch::Listener, as the command layer
// hands it over): "mixed", "redir", "tproxy" or "DNS"; "tcp" or "udp"; the address it binds
// (an IPv4 or IPv6 literal, 0.0.0.0 or :: for every address) and its port.
struct Listener {
  std::string kind;
  std::string network;
  std::string address;
  int port = 0;
};

// Who holds a listener's port for its address: the core (a socket of the pid covers the
// address), another process (a socket of someone else's would take some of its traffic: the
// same address, or a wildcard on either side), or nobody. A TCP socket counts only while it
// listens; a UDP socket whenever it is bound. When the pid's descriptors are hidden from us,
// the sockets of our own user count as the core's.
enum class Holder { Nobody, Core, Other };
Holder holderOf(const ProcFS& fs, pid_t pid, const Listener& l);
Holder holderOf(pid_t pid, const Listener& l);

// The machine has the IPv6 loopback address (/net/if_inet6 under the ProcFS root lists ::1).
bool hasIPv6Loopback(const ProcFS& fs);

// The payload of a port another process holds.
struct PortHeld {
  std::string kind;
  int port = 0;
};
// "<kind> port <port> is held by another process" (payload PortHeld); for the mixed port the
// text of mixedPortHeld.
Error portHeldError(const Listener& l);

// The machine has the listener's address: a socket of its network binds to it (on a port the
// kernel picks). Else "<kind> port <port> could not be opened: listen <network> <address>:<port>:
// bind: " + the system's reason, as the core would log it. A listener on ::1 of a machine without
// ::1 passes (nothing can reach it there).
Status addressPresent(const Listener& l);

// The listeners that another process holds right now, in order; `pid` is a core of ours whose
// sockets do not count (0: none).
std::vector<Listener> heldByOthers(pid_t pid, const std::vector<Listener>& want);
std::vector<Listener> heldByOthers(const ProcFS& fs, pid_t pid, const std::vector<Listener>& want);

// Waits until the core (pid) holds every listener. Errors, for the first listener that fails:
// another process holds it (portHeldError, at once), the core logged after `logFrom` (a byte
// offset in its log) that it could not open it ("<kind> port <port> could not be opened: " +
// the core's words), the core ended ("core exited prematurely"), or "<kind> port <port> did
// not open in time" at the deadline. A listener on ::1 of a machine that has no ::1 (IPv6 off)
// is not waited for: nothing can reach it there.
Status WaitListeners(Deadline deadline, pid_t pid, const std::vector<Listener>& want,
                     const std::string& logPath, std::size_t logFrom, const Event* exited);
Status waitListenersOn(const ProcFS& fs, Deadline deadline, pid_t pid, const std::vector<Listener>& want,
                       const std::string& logPath, std::size_t logFrom, const Event* exited);
// The core's log line (its message) about a listener it could not open, from the text of its
// log: an error line naming "listen <network> <address>:<port>"; empty when there is none.
std::string listenFailure(std::string_view log, const Listener& l);

// ---- Forms with an explicit controller port, for tests on ephemeral ports ------------------

bool healthyOn(const ProcFS& fs, int port, pid_t pid, const std::string& secret);
Status waitHealthyOn(const ProcFS& fs, int port, Deadline deadline, pid_t pid, const std::string& secret,
                     const Event* exited);

}  // namespace tavo::core
