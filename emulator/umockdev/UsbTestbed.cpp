#include "umockdev/UsbTestbed.h"

#include "device/DeviceDescription.h"
#include "device/MonotonicClock.h"
#include "umockdev/Preload.h"
#include "umockdev/SysfsEntry.h"
#include "umockdev/SysfsEntry.h"
#include "umockdev/UsbfsEmulation.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirel {
namespace {

constexpr const char* kEmulationKey = "mirel-emulation";
constexpr const char* kDirVariable = "UMOCKDEV_DIR";
constexpr const char* kIoctlDir = "/ioctl";
constexpr const char* kDefaultSocket = "/ioctl/_default";
constexpr int kRemoveFdLimit = 16;
// How long a going testbed waits for umockdev to see that the hosts have
// closed its nodes (it notices a close on its own thread, a moment after
// close() returns). A node still open after that keeps the testbed retired.
constexpr std::chrono::milliseconds kCloseNoticeLimit(500);
constexpr const char* kOwnDescriptors = "/proc/self/fd";
// Port numbers from which every name of a bus has the same number of
// digits, so that sorting the names sorts the ports.
constexpr unsigned kTwoDigitPorts = 10;
// Address 1 is the root hub's; a device's is its port + 1.
constexpr unsigned kDevnumAfterPort = 1;
// Modes of a shared bus. The root takes the sockets that each client's
// libusb creates for its uevents.
constexpr mode_t kSharedRootMode = 01777;
constexpr mode_t kSharedSocketMode = 0666;
constexpr mode_t kDeniedNodeMode = 0;
// While a shared device is added: what umockdev creates is open to all
// (it is a throw-away folder). A denied device's node starts as 0644,
// which no other user may open for writing, until it becomes 0000.
constexpr mode_t kSharedUmask = 0;
constexpr mode_t kDeniedUmask = 022;

// libusb lists devices in the reverse order of their sysfs names, so
// device 0 gets the last name: device K of N is on port N - K.
unsigned PortOf(size_t index, size_t count) {
  const unsigned port = static_cast<unsigned>(count - index);
  return count >= kTwoDigitPorts ? port + kTwoDigitPorts - 1 : port;
}

std::string NameOf(unsigned port) {
  return std::to_string(usb::kBusNumber) + "-" + std::to_string(port);
}

// How often a device that is to leave once done is looked at.
constexpr std::chrono::milliseconds kDoneLookInterval(20);

// Chosen ports: the devices take addresses from here in their order, the
// hubs after them.
constexpr unsigned kFirstChosenDevnum = 2;
constexpr unsigned kMaxPortNumber = 255;  // libusb keeps a port in a byte
constexpr size_t kMaxPortDepth = 7;       // hub tiers USB allows

// "1-4.2.3" -> the hubs "1-4" and "1-4.2".
std::vector<std::string> HubsOf(const std::string& port) {
  std::vector<std::string> hubs;
  for (size_t dot = port.find('.'); dot != std::string::npos; dot = port.find('.', dot + 1))
    hubs.push_back(port.substr(0, dot));
  return hubs;
}

void AddDevice(UMockdevTestbed* testbed, const std::string& description) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev rejected the device: " + message);
  }
}

std::string RootDirOf(UMockdevTestbed* testbed) {
  gchar* root = umockdev_testbed_get_root_dir(testbed);
  std::string dir = root;
  g_free(root);
  return dir;
}

// umockdev's uevent sender aborts the whole process when a client's event
// socket goes away between finding it and sending to it, which a libusb
// context that ends at that moment does; adding a device sends one too.
// So both run in a child, where such an abort costs one more try (a host
// that gets an event twice ignores the second: its list already says so).
constexpr int kUeventAttempts = 5;
// A child that has not finished by then is stuck (a lock another thread
// held at the fork) and is tried again.
constexpr std::chrono::milliseconds kChildLimit(2000);
// A child under a probe stops at its calls, so it is given longer.
constexpr std::chrono::milliseconds kProbedChildLimit(20000);
constexpr std::chrono::milliseconds kChildLook(1);
constexpr int kChildFailed = 1;

// The wait status of a child that ran `work`; a child that dies by a
// signal, or is ended as stuck, has failed its try.
bool Succeeded(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True when `work` ran to its end in a child. A probe, when given, takes
// the child over from its start (see BusOptions::childProbe).
bool InChild(const std::function<bool()>& work, const ChildProbe& probe, const char* what) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Its abort is expected and handled by the parent: no core file, no
    // message from umockdev.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    if (probe && (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0)) _exit(kChildFailed);
    _exit(work() ? 0 : kChildFailed);
  }
  if (probe) {
    // A stuck child is ended here too; the probe then sees it killed.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!ended.wait_for(lock, kProbedChildLimit, [&] { return done; })) kill(child, SIGKILL);
    });
    const int status = probe(child, what);
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    ended.notify_all();
    watchdog.join();
    return Succeeded(status);
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return Succeeded(status);
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(kChildLook);
  }
}

void SendUevent(UMockdevTestbed* testbed, const std::string& syspath, const char* action, const ChildProbe& probe) {
  for (int attempt = 0; attempt < kUeventAttempts; ++attempt)
    if (InChild(
            [&] {
              umockdev_testbed_uevent(testbed, syspath.c_str(), action);
              return true;
            },
            probe, action))
      return;
  std::fprintf(stderr, "UsbTestbed: the \"%s\" uevent for %s was not sent\n", action, syspath.c_str());
}

// What a device add may write: its sysfs entry and the links to it, and
// its node. Each client's event socket sits beside these, never in them.
constexpr const char* kAddedTrees[] = {"/sys", "/dev"};

void ListTree(const std::string& path, std::set<std::string>& entries) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    entries.insert(child);
    struct stat st {};
    if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ListTree(child, entries);
  }
  closedir(dir);
}

std::set<std::string> AddedTrees(const std::string& root) {
  std::set<std::string> entries;
  for (const char* tree : kAddedTrees) ListTree(root + tree, entries);
  return entries;
}

// Removes what a failed add left: every entry that was not there before
// it. umockdev refuses (aborts) an add over a link of an earlier one.
void RemoveLeftovers(const std::string& root, const std::set<std::string>& before) {
  const std::set<std::string> now = AddedTrees(root);
  // Reverse order: a folder's entries go before the folder.
  for (auto it = now.rbegin(); it != now.rend(); ++it)
    if (!before.count(*it)) remove(it->c_str());
}

// umockdev writes the device's node last, just before it sends the
// "add": a child that ended after that has left the whole device. One
// that ended before has left part of it, which goes before the next try.
void AddAnnounced(UMockdevTestbed* testbed, const std::string& root, const std::string& syspath,
                  const std::string& node, const std::string& description, const ChildProbe& probe) {
  const std::set<std::string> before = AddedTrees(root);
  for (int attempt = 0; attempt < kUeventAttempts; ++attempt) {
    if (InChild([&] { return umockdev_testbed_add_from_string(testbed, description.c_str(), nullptr) != FALSE; }, probe,
                "device"))
      return;
    if (access(node.c_str(), F_OK) == 0) {
      SendUevent(testbed, syspath, "add", probe);
      return;
    }
    RemoveLeftovers(root, before);
  }
  throw std::runtime_error("umockdev rejected the device " + syspath);
}

// umockdev complains when a client dies with a request open (a command
// killed mid-transfer) and its stream is dropped: the client is gone, which
// the testbed handles. That complaint alone is dropped.
constexpr const char* kVanishedClientComplaint = "Destroying IoctlClient with open stream";

void FilterLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message && std::strstr(message, kVanishedClientComplaint)) return;
  g_log_default_handler(domain, level, message, nullptr);
}

void QuietVanishedClients() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL, FilterLog, nullptr); });
}

void ChangeMode(const std::string& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot change the mode of " + path);
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_saved(umask(mask)) {}
  ~ScopedUmask() { umask(m_saved); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_saved;
};

// A testbed whose node a client still had open when its UsbTestbed went
// away. Finalising it then would stop umockdev's worker while the client's
// socket stays open, and the client's next ioctl would wait forever. So
// it keeps answering (ENODEV) until the clients close their nodes.
struct Retired {
  UMockdevTestbed* testbed;
  std::vector<UMockdevIoctlBase*> handlers;
  std::vector<UsbfsEmulation*> emulations;
  std::string root;

  bool InUse() const {
    for (const UsbfsEmulation* e : emulations)
      if (e->Clients() > 0) return true;
    return false;
  }
};

std::mutex g_retiredMutex;
std::vector<Retired> g_retired;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// At exit nothing may block on a client, so only the files go.
void RemoveRetiredFiles() {
  std::lock_guard<std::mutex> lock(g_retiredMutex);
  for (const Retired& r : g_retired) nftw(r.root.c_str(), RemoveEntry, kRemoveFdLimit, FTW_DEPTH | FTW_PHYS);
}

void Release(UMockdevTestbed* testbed, const std::vector<UMockdevIoctlBase*>& handlers) {
  for (UMockdevIoctlBase* handler : handlers) g_object_unref(handler);
  g_object_unref(testbed);
}

// Finalises the retired testbeds nobody uses any more. A testbed clears
// UMOCKDEV_DIR when it is finalised, which must not hit a live one.
void ReleaseUnusedRetired() {
  std::lock_guard<std::mutex> lock(g_retiredMutex);
  for (auto it = g_retired.begin(); it != g_retired.end();) {
    if (it->InUse()) {
      ++it;
      continue;
    }
    const char* dir = std::getenv(kDirVariable);
    const std::string saved = dir ? dir : "";
    Release(it->testbed, it->handlers);
    if (!saved.empty()) setenv(kDirVariable, saved.c_str(), 1);
    it = g_retired.erase(it);
  }
}

// The time left until `deadline`, or none once it has passed.
std::chrono::milliseconds Until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
}

void Retire(Retired retired) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(RemoveRetiredFiles); });
  std::lock_guard<std::mutex> lock(g_retiredMutex);
  g_retired.push_back(std::move(retired));
}

std::vector<BusDevice> LegacyLayout(MirelDevice& device, const TestbedOptions& options) {
  if (options.devices < 0 || options.devices > 2) throw std::invalid_argument("UsbTestbed: devices must be 0, 1 or 2");
  BusDevice model;
  model.model = &device;
  model.noConfiguration = options.noConfiguration;
  model.interfaceBusy = options.interfaceBusy;
  model.failSetConfiguration = options.failSetConfiguration;
  BusDevice dead;
  dead.noConfiguration = options.noConfiguration;
  if (options.devices == 0) return {};
  if (options.devices == 1) return {model};
  return {dead, model};
}

}  // namespace

std::string PortError(const std::string& port) {
  const std::string bus = std::to_string(usb::kBusNumber) + "-";
  if (port.compare(0, bus.size(), bus) != 0) return "a port starts with the bus, " + bus + ": " + port;
  size_t depth = 0;
  size_t at = bus.size();
  for (;;) {
    size_t end = at;
    while (end < port.size() && port[end] >= '0' && port[end] <= '9') ++end;
    if (end == at || end - at > 3 || port[at] == '0' || std::stoul(port.substr(at, end - at)) > kMaxPortNumber)
      return "port numbers are 1 to " + std::to_string(kMaxPortNumber) + ": " + port;
    if (++depth > kMaxPortDepth) return "at most " + std::to_string(kMaxPortDepth) + " ports in a chain: " + port;
    if (end == port.size()) return "";
    if (port[end] != '.') return "ports are joined by '.': " + port;
    at = end + 1;
  }
}

struct UsbTestbed::Impl {
  using Clock = std::chrono::steady_clock;
  enum class State { Waiting, Plugged, Gone };
  struct Slot {
    BusDevice wanted;
    std::string name;
    unsigned devnum = 0;
    UMockdevIoctlBase* handler = nullptr;
    UsbfsEmulation* emulation = nullptr;  // owned by the handler
    State state = State::Waiting;
    bool deferred = false;  // its time came while its port was taken
  };

  BusOptions options;
  UMockdevTestbed* testbed = nullptr;
  std::string root;
  std::vector<Slot> slots;
  std::vector<std::string> hubs;  // of chosen ports, on the bus from the start
  // Guards the umockdev testbed and the slots' states: the timer thread
  // plugs in and unplugs, the caller's threads look.
  mutable std::mutex mutex;

  enum class Action { PlugIn, Unplug };
  struct DoneWatch {
    size_t index;
    std::chrono::milliseconds delay;
    bool afterReadBack;
  };
  std::mutex timerMutex;
  std::condition_variable timerWake;
  std::multimap<Clock::time_point, std::pair<size_t, Action>> timers;
  std::vector<DoneWatch> doneWatches;  // devices to unplug once done
  bool stopping = false;
  std::thread timerThread;

  Impl(std::vector<BusDevice> devices, BusOptions o);
  void Attach(size_t index);
  void Share();
  void AddHubs();
  void PlugIn(size_t index, bool announce);
  void Unplug(size_t index);
  // Unplug, from umockdev's worker thread: it must never wait there.
  void UnplugSoon(size_t index);
  // Plugged in, and not pulled out by its model (its removal may follow).
  static bool OnBus(const Slot& slot) {
    return slot.state == State::Plugged && !(slot.emulation && !slot.emulation->Connected());
  }
  void RunTimers();
  void StopTimers();
  void Schedule(size_t index, Action action, std::chrono::milliseconds delay);
  void StartTimers();  // with timerMutex held
  void WatchDone();
  bool Done(size_t index, bool afterReadBack) const;
  std::vector<UMockdevIoctlBase*> Handlers() const;
  std::vector<UsbfsEmulation*> Emulations() const;
};

UsbTestbed::Impl::Impl(std::vector<BusDevice> devices, BusOptions o) : options(o) {
  if (devices.size() > kMaxDevices)
    throw std::invalid_argument("UsbTestbed: at most " + std::to_string(kMaxDevices) + " devices");
  const bool chosen = std::any_of(devices.begin(), devices.end(), [](const BusDevice& d) { return !d.port.empty(); });
  for (size_t i = 0; i < devices.size(); ++i) {
    Slot slot;
    slot.wanted = devices[i];
    if (chosen) {
      const std::string error = PortError(slot.wanted.port);
      if (!error.empty()) throw std::invalid_argument("UsbTestbed: " + error);
      for (const Slot& other : slots)
        if (other.name == slot.wanted.port && !other.wanted.later && !slot.wanted.later)
          throw std::invalid_argument("UsbTestbed: two devices at " + other.name);
      slot.name = slot.wanted.port;
      slot.devnum = kFirstChosenDevnum + static_cast<unsigned>(i);
    } else {
      const unsigned port = PortOf(i, devices.size());
      slot.name = NameOf(port);
      slot.devnum = port + kDevnumAfterPort;
    }
    slots.push_back(slot);
  }
  for (const Slot& slot : slots)
    for (const std::string& hub : chosen ? HubsOf(slot.name) : std::vector<std::string>{}) {
      for (const Slot& other : slots)
        if (other.name == hub) throw std::invalid_argument("UsbTestbed: a device at " + hub + " is no hub");
      if (std::find(hubs.begin(), hubs.end(), hub) == hubs.end()) hubs.push_back(hub);
    }
}

std::vector<UMockdevIoctlBase*> UsbTestbed::Impl::Handlers() const {
  std::vector<UMockdevIoctlBase*> handlers;
  for (const Slot& s : slots)
    if (s.handler) handlers.push_back(s.handler);
  return handlers;
}

std::vector<UsbfsEmulation*> UsbTestbed::Impl::Emulations() const {
  std::vector<UsbfsEmulation*> emulations;
  for (const Slot& s : slots)
    if (s.emulation) emulations.push_back(s.emulation);
  return emulations;
}

UsbTestbed::UsbTestbed(MirelDevice& device, TestbedOptions options) : UsbTestbed(LegacyLayout(device, options)) {}

UsbTestbed::UsbTestbed(std::vector<BusDevice> devices, BusOptions options) {
  if (!UnderUmockdevPreload())
    throw std::runtime_error(
        "UsbTestbed needs umockdev's preload: run the program through "
        "umockdev-wrapper");
  m_impl = std::make_unique<Impl>(std::move(devices), options);
  QuietVanishedClients();
  ReleaseUnusedRetired();
  Impl& impl = *m_impl;
  impl.testbed = umockdev_testbed_new();
  impl.root = RootDirOf(impl.testbed);
  try {
    // Handlers first: a device plugged in later must answer from its
    // first open on.
    for (size_t i = 0; i < impl.slots.size(); ++i) impl.Attach(i);
    if (options.shared) impl.Share();
    impl.AddHubs();
    for (size_t i = 0; i < impl.slots.size(); ++i)
      if (!impl.slots[i].wanted.later) impl.PlugIn(i, false);
  } catch (...) {
    Release(impl.testbed, impl.Handlers());
    throw;
  }
}

void UsbTestbed::Impl::Attach(size_t index) {
  Slot& slot = slots[index];
  if (!slot.wanted.model) return;
  const bool configured = !slot.wanted.noConfiguration;
  slot.emulation = new UsbfsEmulation(*slot.wanted.model, configured, slot.wanted.interfaceBusy,
                                      slot.wanted.failSetConfiguration, [this, index] { UnplugSoon(index); });
  slot.handler = umockdev_ioctl_base_new();
  // umockdev keeps the handler while a client has the node open; the
  // emulation goes with it.
  g_object_set_data_full(G_OBJECT(slot.handler), kEmulationKey, slot.emulation,
                         [](gpointer p) { delete static_cast<UsbfsEmulation*>(p); });
  g_signal_connect(slot.handler, "handle-ioctl", G_CALLBACK(UsbfsEmulation::OnIoctl), slot.emulation);
  g_signal_connect(slot.handler, "client-connected", G_CALLBACK(UsbfsEmulation::OnClientConnected), slot.emulation);
  g_signal_connect(slot.handler, "client-vanished", G_CALLBACK(UsbfsEmulation::OnClientVanished), slot.emulation);
  const std::string node = usb::DeviceNode(slot.devnum);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), slot.handler, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev cannot emulate the node: " + message);
  }
  if (options.shared) ChangeMode(root + kIoctlDir + node, kSharedSocketMode);
}

void UsbTestbed::Impl::Share() {
  ChangeMode(root, kSharedRootMode);
  const std::string fallback = root + kDefaultSocket;
  if (access(fallback.c_str(), F_OK) == 0) ChangeMode(fallback, kSharedSocketMode);
}

void UsbTestbed::Impl::AddHubs() {
  unsigned devnum = kFirstChosenDevnum + static_cast<unsigned>(slots.size());
  for (const std::string& hub : hubs) {
    std::optional<ScopedUmask> mask;
    if (options.shared) mask.emplace(kSharedUmask);
    AddDevice(testbed, usb::HubSysfsDescription(hub, devnum++));
  }
}

void UsbTestbed::Impl::PlugIn(size_t index, bool announce) {
  std::lock_guard<std::mutex> lock(mutex);
  Slot& slot = slots.at(index);
  if (slot.state != State::Waiting) return;
  for (const Slot& other : slots)
    if (&other != &slot && other.name == slot.name && other.state == State::Plugged) {
      slot.deferred = true;  // plugged in once the other has left
      return;
    }
  slot.deferred = false;
  const BusDevice& wanted = slot.wanted;
  const int64_t at = MonotonicMicroseconds();
  const std::string node = root + usb::DeviceNode(slot.devnum);
  // The model is fresh before its node shows: a host that lists the bus
  // meanwhile may open it and ask at once, and its reply must stay.
  if (wanted.model) wanted.model->Replugged();
  {
    std::optional<ScopedUmask> mask;
    if (options.shared) mask.emplace(wanted.denyAccess ? kDeniedUmask : kSharedUmask);
    AddAnnounced(testbed, root, usb::SysfsPath(slot.name), node,
                 usb::SysfsDescription(slot.name, slot.devnum, !wanted.noConfiguration), options.childProbe);
  }
  if (!wanted.model)
    unlink(node.c_str());  // listed, but libusb_open fails on it
  else if (wanted.denyAccess)
    ChangeMode(node, kDeniedNodeMode);
  slot.state = State::Plugged;
  if (announce) SendUevent(testbed, usb::SysfsPath(slot.name), "add", options.childProbe);
  if (options.onChange) options.onChange(index, slot.name, true, at);
}

void UsbTestbed::Impl::UnplugSoon(size_t index) {
  // The board is gone for the host at once; its uevent and its removal
  // (each in a child, which may take seconds on a busy machine, and behind
  // a plug-in under way) follow on the timer thread, so that the worker
  // thread goes on answering the other boards' requests meanwhile.
  slots.at(index).emulation->Disconnect();
  Schedule(index, Action::Unplug, std::chrono::milliseconds(0));
}

void UsbTestbed::Impl::Unplug(size_t index) {
  std::lock_guard<std::mutex> lock(mutex);
  Slot& slot = slots.at(index);
  const bool wasPlugged = slot.state == State::Plugged;
  slot.state = State::Gone;
  if (!wasPlugged) return;
  // Disconnect first: no transfer may complete once the remove is seen.
  if (slot.emulation) slot.emulation->Disconnect();
  const std::string syspath = usb::SysfsPath(slot.name);
  SendUevent(testbed, syspath, "remove", options.childProbe);
  umockdev_testbed_remove_device(testbed, syspath.c_str());
  if (options.onChange) options.onChange(index, slot.name, false, MonotonicMicroseconds());
  // The next board for this port, whose time has come, goes in now.
  for (size_t k = 0; k < slots.size(); ++k)
    if (slots[k].deferred && slots[k].name == slot.name) {
      Schedule(k, Action::PlugIn, std::chrono::milliseconds(0));
      break;
    }
}

void UsbTestbed::Impl::Schedule(size_t index, Action action, std::chrono::milliseconds delay) {
  if (index >= slots.size()) throw std::out_of_range("UsbTestbed: no such device");
  std::lock_guard<std::mutex> lock(timerMutex);
  if (stopping) return;
  timers.emplace(Clock::now() + delay, std::make_pair(index, action));
  StartTimers();
}

void UsbTestbed::Impl::StartTimers() {
  if (!timerThread.joinable()) timerThread = std::thread([this] { RunTimers(); });
  timerWake.notify_all();
}

bool UsbTestbed::Impl::Done(size_t index, bool afterReadBack) const {
  const Slot& slot = slots.at(index);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (slot.state != State::Plugged || !slot.emulation || slot.emulation->Claims() > 0) return false;
  }
  bool setInfo = false;
  for (const LogEntry& entry : slot.wanted.model->Log()) {
    if (entry.kind != LogEntry::Kind::Frame || entry.malformed) continue;
    if (!afterReadBack && entry.code == kCmdProgram) return true;
    if (setInfo && entry.code == kCmdGetInfo) return true;
    setInfo |= entry.code == kCmdSetInfo;
  }
  return false;
}

// Called without the timer lock: it asks the devices.
void UsbTestbed::Impl::WatchDone() {
  std::vector<DoneWatch> watches;
  {
    std::lock_guard<std::mutex> lock(timerMutex);
    watches = doneWatches;
  }
  for (const DoneWatch& watch : watches) {
    if (!Done(watch.index, watch.afterReadBack)) continue;
    {
      std::lock_guard<std::mutex> lock(timerMutex);
      doneWatches.erase(std::remove_if(doneWatches.begin(), doneWatches.end(),
                                       [&](const DoneWatch& w) { return w.index == watch.index; }),
                        doneWatches.end());
    }
    Schedule(watch.index, Action::Unplug, watch.delay);
  }
}

void UsbTestbed::Impl::RunTimers() {
  std::unique_lock<std::mutex> lock(timerMutex);
  while (!stopping) {
    if (!doneWatches.empty()) {
      lock.unlock();
      WatchDone();
      lock.lock();
      if (stopping) break;
    }
    // A device that is watched for being done is looked at this often.
    const Clock::time_point look = Clock::now() + kDoneLookInterval;
    if (timers.empty()) {
      if (doneWatches.empty())
        timerWake.wait(lock);
      else
        timerWake.wait_until(lock, look);
      continue;
    }
    const auto next = timers.begin();
    if (Clock::now() < next->first) {
      timerWake.wait_until(lock, doneWatches.empty() ? next->first : std::min(next->first, look));
      continue;
    }
    const auto [index, action] = next->second;
    timers.erase(next);
    lock.unlock();
    try {
      if (action == Action::PlugIn)
        PlugIn(index, true);
      else
        Unplug(index);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "UsbTestbed: device %zu was not plugged in or out: %s\n", index, e.what());
    }
    lock.lock();
  }
}

void UsbTestbed::Impl::StopTimers() {
  {
    std::lock_guard<std::mutex> lock(timerMutex);
    stopping = true;
  }
  timerWake.notify_all();
  if (timerThread.joinable()) timerThread.join();
}

UsbTestbed::~UsbTestbed() {
  Impl& impl = *m_impl;
  impl.StopTimers();
  for (Impl::Slot& slot : impl.slots)
    if (slot.emulation) slot.emulation->DetachOwner();
  for (size_t i = 0; i < impl.slots.size(); ++i) impl.Unplug(i);
  Retired retired{impl.testbed, impl.Handlers(), impl.Emulations(), impl.root};
  const auto deadline = Impl::Clock::now() + kCloseNoticeLimit;
  for (UsbfsEmulation* emulation : retired.emulations) emulation->WaitUntilClosed(Until(deadline));
  if (retired.InUse())
    Retire(std::move(retired));
  else
    Release(impl.testbed, retired.handlers);
  // Earlier ones whose last client has gone since.
  ReleaseUnusedRetired();
}

bool UsbTestbed::ReleaseRetired(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    // Under the lock, so that no other testbed finalises one while it is
    // waited for.
    std::lock_guard<std::mutex> lock(g_retiredMutex);
    for (const Retired& retired : g_retired)
      for (UsbfsEmulation* emulation : retired.emulations) emulation->WaitUntilClosed(Until(deadline));
  }
  ReleaseUnusedRetired();
  std::lock_guard<std::mutex> lock(g_retiredMutex);
  return g_retired.empty();
}

void UsbTestbed::Unplug() {
  for (size_t i = 0; i < m_impl->slots.size(); ++i)
    if (m_impl->slots[i].wanted.model) m_impl->Unplug(i);
}

bool UsbTestbed::Plugged() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  for (const Impl::Slot& slot : m_impl->slots)
    if (slot.wanted.model && Impl::OnBus(slot)) return true;
  return false;
}

size_t UsbTestbed::Devices() const {
  return m_impl->slots.size();
}

void UsbTestbed::Unplug(size_t index) {
  m_impl->Unplug(index);
}

std::string UsbTestbed::Port(size_t index) const {
  return m_impl->slots.at(index).name;
}

bool UsbTestbed::Plugged(size_t index) const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return Impl::OnBus(m_impl->slots.at(index));
}

size_t UsbTestbed::Claims() const {
  size_t claims = 0;
  for (size_t i = 0; i < m_impl->slots.size(); ++i) claims += Claims(i);
  return claims;
}

size_t UsbTestbed::Claims(size_t index) const {
  const UsbfsEmulation* emulation = m_impl->slots.at(index).emulation;
  return emulation ? emulation->Claims() : 0;
}

size_t UsbTestbed::OpenHandles() const {
  size_t handles = 0;
  for (size_t i = 0; i < m_impl->slots.size(); ++i) handles += OpenHandles(i);
  return handles;
}

size_t UsbTestbed::OpenHandles(size_t index) const {
  const std::string node = m_impl->root + usb::DeviceNode(m_impl->slots.at(index).devnum);
  size_t handles = 0;
  DIR* fds = opendir(kOwnDescriptors);
  while (dirent* entry = fds ? readdir(fds) : nullptr) {
    char target[PATH_MAX];
    const std::string link = std::string(kOwnDescriptors) + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && node.compare(0, std::string::npos, target, size_t(n)) == 0) ++handles;
  }
  if (fds) closedir(fds);
  return handles;
}

void UsbTestbed::PlugIn(size_t index) {
  m_impl->PlugIn(index, true);
}

void UsbTestbed::PlugInAfter(size_t index, std::chrono::milliseconds delay) {
  m_impl->Schedule(index, Impl::Action::PlugIn, delay);
}

void UsbTestbed::UnplugAfter(size_t index, std::chrono::milliseconds delay) {
  m_impl->Schedule(index, Impl::Action::Unplug, delay);
}

void UsbTestbed::UnplugWhenDone(size_t index, std::chrono::milliseconds delay, bool afterReadBack) {
  Impl& impl = *m_impl;
  if (index >= impl.slots.size() || !impl.slots[index].wanted.model)
    throw std::out_of_range("UsbTestbed: no such device");
  std::lock_guard<std::mutex> lock(impl.timerMutex);
  if (impl.stopping) return;
  impl.doneWatches.push_back({index, delay, afterReadBack});
  impl.StartTimers();
}

std::string UsbTestbed::RootDir() const {
  return m_impl->root;
}

}  // namespace mirel
